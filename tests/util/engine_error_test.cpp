/*
 * Tests that raising an engine error turns a code and a set of named slot values into an
 * exception. The exception's message is "VARSEK Engine Error # <code> " followed by that code's
 * template filled from the slots, and every slot value is also kept in the exception. Raise calls
 * the shared reporter and returns the caught exception so each test can inspect it. Pending OS and
 * socket error numbers are kept per thread and consumed by the next raise. Replaced templates stay
 * in force until reset, so the fixture clears both around every test. Other tests check the code
 * table's order and lookup, the errno mapping, length limits, template replacement and concurrent
 * raises.
 */
#include "engine/util/engine_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/error_codes.h"
#include "engine/util/error_messages.h"

namespace varsek {
namespace {

// The table can be searched at compile time.
static_assert(FindErrorCode(VARSEK_KEYVIOL)->Name == "VARSEK_KEYVIOL");
// Slots lists the slot each placeholder of the template reads, in order, so index 0 is the first
// placeholder's slot.
static_assert(FindErrorCode(11306)->Slots[0] == TErrorSlot::EventName);
// No row has this code, so the lookup yields a null pointer rather than a nearby row.
static_assert(FindErrorCode(9728) == nullptr);

// Raises through a reporter and hands back the exception.
EVARSEKEngineError Raise(TEngineErrorReporter& reporter, uint16_t code, const TErrorSlots& slots) {
  // The caught exception is returned by value, so the caller can keep it after the handler ends.
  try {
    reporter.RaiseEngineError(code, slots);
  } catch (const EVARSEKEngineError& error) {
    return error;
  }
  // RaiseEngineError is expected to throw every time; if it returns, the test is marked failed and
  // an empty error lets the caller go on checking.
  ADD_FAILURE() << "RaiseEngineError returned";
  return EVARSEKEngineError(TErrorContext{});
}

class EngineErrorTest : public ::testing::Test {
 protected:
  // Pending errors recorded by another test on this thread would otherwise be attached to this
  // test's first raise.
  void SetUp() override { ClearPendingErrors(); }
  void TearDown() override {
    // Templates replaced in a test stay in use by later raises until reset, so they are restored
    // before the next test runs.
    ResetErrorMessageTemplates();
    ClearPendingErrors();
  }
  // One reporter serves every raise in a test, including raises from the extra threads in the
  // threaded tests.
  TEngineErrorReporter reporter_;
};

TEST_F(EngineErrorTest, DuplicateKeyReadsLikeTheMessageAndLeavesOtherSlotsEmpty) {
  EVARSEKEngineError error =
      Raise(reporter_, VARSEK_KEYVIOL, {.IndexName = "ByName", .TableName = "customer"});
  // Code 9729's template has two '%s' placeholders, filled first from IndexName and then from
  // TableName.
  EXPECT_STREQ(error.what(),
               "VARSEK Engine Error # 9729 Duplicate key found in the index 'ByName' of the table "
               "'customer'");
  EXPECT_EQ(error.Message(), error.what());
  EXPECT_EQ(error.ErrorCode(), 9729);
  EXPECT_EQ(error.IndexName(), "ByName");
  EXPECT_EQ(error.TableName(), "customer");
  // Slots not named in the initialiser default to empty strings, and the numeric ones below
  // default to zero.
  for (const std::string* text :
       {&error.ServerAddress(), &error.UserName(), &error.DatabaseName(), &error.FieldName(),
        &error.DetailMessage(), &error.ProcedureName(), &error.EventName()})
    EXPECT_EQ(*text, "");
  EXPECT_EQ(error.OSErrorCode(), 0);
  EXPECT_EQ(error.SocketErrorCode(), 0);
  EXPECT_EQ(error.Line(), 0);
  EXPECT_EQ(error.Column(), 0);
  // The engine error is usable through its EDatabaseError base, and the base reports the same
  // message.
  const EDatabaseError& base = error;  // caught as the framework's database error too
  EXPECT_EQ(base.Message(), error.what());
}

TEST_F(EngineErrorTest, PlaceholdersAreFilledFromTheirSlotsInOrder) {
  struct Case {
    uint16_t code;
    TErrorSlots slots;
    const char* text;
  };
  // The OSENOMEM case passes a TableName that its template never reads, and IMPORTERROR is given
  // Line and Column that its text does not print. Codes 11300, 11303 and 11307 are written as
  // numbers because their rows carry no name.
  const Case cases[] = {
      {VARSEK_EOF, {.TableName = "orders"}, "End of table 'orders' unexpectedly encountered"},
      {VARSEK_DATABASEFULL,
       {.DatabaseName = "c:\\db\\"},
       "The database 'c:\\db\\' is full and cannot contain any more tables"},
      {VARSEK_REQDERR,
       {.FieldName = "Name", .TableName = "customer"},
       "A value must be provided for the field 'Name' in the table 'customer'"},
      {VARSEK_INVALIDIDXDESC,
       {.FieldName = "7", .IndexName = "ByDate", .TableName = "vorgang"},
       "Invalid field number '7' specified in the index 'ByDate' for the table 'vorgang'"},
      {VARSEK_INVALIDFILTER,
       {.TableName = "t",
        .DetailMessage = "Expected ) but instead found AND",
        .Line = 2,
        .Column = 15},
       "Filter error for the table 't' - Expected ) but instead found AND at line 2, column 15"},
      {VARSEK_OSENOMEM,
       {.TableName = "ignored"},
       "There is insufficient operating system memory available for the current operation"},
      {VARSEK_REMOTEUNKNOWN,
       {.DetailMessage = "Access violation", .ServerAddress = "10.0.0.1"},
       "An unknown error ('Access violation') occurred with the connection to the database "
       "server at '10.0.0.1', please check the server log"},
      {VARSEK_REMOTENOTAUTH,
       {.UserName = "bob", .DatabaseName = "sales", .ServerAddress = "srv"},
       "The user 'bob' is not authorized to perform this operation with the database 'sales' "
       "on the database server at 'srv'"},
      {11300,
       {.ProcedureName = "Nightly", .ServerAddress = "srv"},
       "The procedure 'Nightly' does not exist on the database server at 'srv'"},
      {11303,
       {.UserName = "ann", .ProcedureName = "Nightly", .ServerAddress = "srv"},
       "The procedure user 'ann' does not exist for the database 'Nightly' on the database "
       "server at 'srv'"},
      {11307,
       {.EventName = "Backup", .ServerAddress = "srv"},
       "The event 'Backup' already exists on the database server at 'srv'"},
      {VARSEK_IMPORTERROR,
       {.TableName = "t", .DetailMessage = "bad date", .Line = 3, .Column = 9},
       "An error occurred during the import into the table 't' - bad date"},
      {VARSEK_SQLPARSE,
       {.DetailMessage = "Expected FROM", .Line = 1, .Column = 8},
       "SQL parsing error - Expected FROM at line 1, column 8"},
      {VARSEK_SEARCHCOLREQD,
       {.FieldName = "X", .IndexName = "I", .TableName = "T"},
       "Invalid field 'X' specified for the index 'I' in the table 'T'"},
      {VARSEK_UNCOMPRESS, {}, "Error uncompressing data"},
      {VARSEK_CANNOTLOADLDDRV,
       {.TableName = "t"},
       "The locale support for the table 't' is not available or installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EVARSEKEngineError error = Raise(reporter_, c.code, c.slots);
    EXPECT_EQ(error.ErrorCode(), c.code);
    // Worked example: code 8706 with TableName "orders" gives the prefix "VARSEK Engine Error #
    // 8706 " followed by "End of table 'orders' unexpectedly encountered".
    EXPECT_EQ(error.Message(), "VARSEK Engine Error # " + std::to_string(c.code) + " " + c.text);
    // Given only the code, GetErrorMessage returns the text filled with this raise's slot values
    // and without the prefix.
    EXPECT_EQ(reporter_.GetErrorMessage(c.code), c.text);
    // Slots travel in the exception even when the template does not show them.
    EXPECT_EQ(error.Line(), c.slots.Line);
    EXPECT_EQ(error.Column(), c.slots.Column);
    EXPECT_EQ(error.DetailMessage(), c.slots.DetailMessage);
  }
}

TEST_F(EngineErrorTest, OsErrorNumberFillsTheUnknownOsErrorMessage) {
  // SetOSError records the number as pending for this thread and returns its engine code. EIO has
  // no code of its own, so it maps to the unknown OS error.
  EXPECT_EQ(SetOSError(EIO), VARSEK_OSUNKNOWN);
  EVARSEKEngineError error = Raise(reporter_, VARSEK_OSUNKNOWN, {.TableName = "c:\\d\\a.dat"});
  EXPECT_EQ(error.OSErrorCode(), EIO);
  // The pending number fills the '%u' that comes first in 11047's template, ahead of the table
  // name.
  EXPECT_EQ(error.Message(), "VARSEK Engine Error # 11047 An unknown operating system error " +
                                 std::to_string(EIO) +
                                 " occurred with the table or backup file 'c:\\d\\a.dat'");
}

TEST_F(EngineErrorTest, CodeTableIsCompleteAndConsistent) {
  // The table holds exactly 112 rows, so adding or removing a row also means updating this count.
  EXPECT_EQ(kErrorCodeTable.size(), 112u);
  std::set<std::string_view> names;
  uint16_t previous = 0;
  for (const TErrorCodeInfo& row : kErrorCodeTable) {
    SCOPED_TRACE(row.Code);
    // Codes must rise strictly from row to row, so a code can never appear in two rows.
    EXPECT_TRUE(&row == &kErrorCodeTable.front() || row.Code > previous);
    previous = row.Code;
    // Lookup returns the address of the table row itself, so comparing pointers proves that the
    // row was found.
    EXPECT_EQ(FindErrorCode(row.Code), &row);
    EXPECT_EQ(GetErrorName(row.Code), row.Name);
    // Rows 11299 through 11307 have empty names, so they are left out of the prefix check and the
    // uniqueness check that every other row must pass.
    const bool server_configuration = row.Code >= 11299 && row.Code <= 11307;
    if (server_configuration) {
      EXPECT_EQ(row.Name, "");
    } else {
      EXPECT_TRUE(row.Name.starts_with("VARSEK_")) << row.Name;
      EXPECT_TRUE(names.insert(row.Name).second) << "duplicate " << row.Name;
    }
    // Only these two rows may have an empty template; every other row must have text.
    const bool without_template = row.Code == VARSEK_NONE || row.Code == VARSEK_REMOTECALLBACK;
    EXPECT_EQ(row.Template.empty(), without_template);
    EXPECT_EQ(GetErrorMessageTemplate(row.Code), row.Template);
  }
  // A few rows written out by hand.
  struct Expected {
    uint16_t code;
    std::string_view name;
    std::string_view text;
    std::vector<TErrorSlot> slots;
  };
  using enum TErrorSlot;
  const Expected expected[] = {
      {8705, "VARSEK_BOF", "Beginning of table '%s' unexpectedly encountered", {TableName}},
      {9729,
       "VARSEK_KEYVIOL",
       "Duplicate key found in the index '%s' of the table '%s'",
       {IndexName, TableName}},
      {10051,
       "VARSEK_INVALIDFILTER",
       "Filter error for the table '%s' - %s at line %u, column %u",
       {TableName, DetailMessage, Line, Column}},
      {11047,
       "VARSEK_OSUNKNOWN",
       "An unknown operating system error %u occurred with the table or backup file '%s'",
       {OSError, TableName}},
      {11284, "VARSEK_REMOTECALLBACK", "", {}},
      {11298,
       "VARSEK_REMOTEDUPDBUSER",
       "The database user '%s' already exists for the database '%s' on the database server at "
       "'%s'",
       {UserName, DatabaseName, ServerAddress}},
      {11305, "", "The event name is either invalid or blank", {}},
      {11308,
       "VARSEK_REMOTEINVREQUEST",
       "An invalid or unknown request was made to the database server at '%s'",
       {ServerAddress}},
      {15878,
       "VARSEK_CANNOTLOADLDDRV",
       "The locale support for the table '%s' is not available or installed",
       {TableName}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.code);
    const TErrorCodeInfo* row = FindErrorCode(e.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Name, e.name);
    EXPECT_EQ(row->Template, e.text);
    // Slots is a fixed-size array, and only its first SlotCount entries are in use, so only that
    // part is compared.
    EXPECT_EQ(std::vector<TErrorSlot>(row->Slots.begin(), row->Slots.begin() + row->SlotCount()),
              e.slots);
  }
  EXPECT_EQ(VARSEK_KEYVIOL, 9729);
  EXPECT_EQ(VARSEK_SQLEXEC, 11950);
  // 11311 lies between rows that do exist but has no row of its own.
  EXPECT_EQ(FindErrorCode(11311), nullptr);
  EXPECT_EQ(FindErrorCode(65535), nullptr);
}

// The members of TErrorSlots are declared in the order the templates read them, so that a
// designated initialiser can always name the slots in the message's order.
TEST_F(EngineErrorTest, SlotArgumentsAreDeclaredInTemplateOrder) {
  // The rank follows the declaration order of the TErrorSlots members. C++20 designated
  // initialisers must name members in that order, so ranks that rise along each template's slots
  // let callers write slots in message order.
  auto rank = [](TErrorSlot slot) {
    switch (slot) {
      case TErrorSlot::UserName:
        return 0;
      case TErrorSlot::DatabaseName:
        return 1;
      case TErrorSlot::ProcedureName:
        return 2;
      case TErrorSlot::EventName:
        return 3;
      case TErrorSlot::FieldName:
        return 4;
      case TErrorSlot::IndexName:
        return 5;
      case TErrorSlot::TableName:
        return 6;
      case TErrorSlot::DetailMessage:
        return 7;
      case TErrorSlot::Line:
        return 8;
      case TErrorSlot::Column:
        return 9;
      case TErrorSlot::ServerAddress:
        return 10;
      default:
        return -1;  // the OS error is not passed by the caller
    }
  };
  for (const TErrorCodeInfo& row : kErrorCodeTable) {
    int previous = -1;
    for (size_t i = 0; i < row.SlotCount(); ++i) {
      const int current = rank(row.Slots[i]);
      // The OS error slot has no rank and is skipped, so it may stand anywhere in a template; in
      // 11047 it comes first.
      if (current < 0) continue;
      EXPECT_GT(current, previous) << row.Code;
      previous = current;
    }
  }
}

// Each slot value is cut to 255 characters first, and the filled text is then cut to 254
// characters before the prefix is added.
TEST_F(EngineErrorTest, LongTextsAreCut) {
  const std::string long_table(300, 't');
  const std::string long_detail(1000, 'd');
  EVARSEKEngineError error = Raise(reporter_, VARSEK_TRIGGERERROR,
                                   {.TableName = long_table, .DetailMessage = long_detail});
  EXPECT_EQ(error.TableName(), std::string(255, 't'));
  EXPECT_EQ(error.DetailMessage(), std::string(255, 'd'));
  const std::string text = "An error occurred during a trigger on the table '" +
                           std::string(255, 't') + "' - " + std::string(255, 'd');
  // Filled with the 255-character values, 11314's text runs far past 254 characters, so only its
  // first 254 are kept; the prefix does not count toward that limit.
  EXPECT_EQ(error.Message(), "VARSEK Engine Error # 11314 " + text.substr(0, 254));

  // Cutting happens after filling: a short result is not cut.
  EVARSEKEngineError short_error =
      Raise(reporter_, VARSEK_SQLEXEC, {.DetailMessage = std::string(200, 'x')});
  // "SQL execution error - " is 22 characters, so with 200 more the text is 222 characters, under
  // the 254 limit and kept whole.
  EXPECT_EQ(short_error.Message(),
            "VARSEK Engine Error # 11950 SQL execution error - " + std::string(200, 'x'));
}

// Codes with no row (1234 and 65535) and rows with empty templates both fall back to the same
// unknown-error text, while the slots are still stored.
TEST_F(EngineErrorTest, CodesWithoutTemplateRaiseTheUnknownErrorText) {
  for (uint16_t code : {uint16_t(1234), VARSEK_REMOTECALLBACK, VARSEK_NONE, uint16_t(65535)}) {
    SCOPED_TRACE(code);
    EVARSEKEngineError error = Raise(reporter_, code, {.TableName = "t"});
    EXPECT_EQ(error.ErrorCode(), code);
    EXPECT_EQ(error.Message(),
              "VARSEK Engine Error # " + std::to_string(code) + " An unknown error occurred");
    EXPECT_EQ(error.TableName(), "t");
  }
  // A name is returned only for rows that have one, so it is empty for unknown codes and for the
  // unnamed server rows, but present for rows without a template.
  EXPECT_EQ(GetErrorName(1234), "");
  EXPECT_EQ(GetErrorName(VARSEK_REMOTECALLBACK), "VARSEK_REMOTECALLBACK");
  EXPECT_EQ(GetErrorName(11299), "");
  EXPECT_EQ(GetErrorName(VARSEK_NONE), "VARSEK_NONE");
}

TEST_F(EngineErrorTest, SecondRaiseSeesNoStaleSlots) {
  // The first raise takes this pending number along with all the slots; none of them may leak into
  // the next raise.
  SetOSError(ENOENT);
  Raise(reporter_, VARSEK_SQLPARSE,
        {.UserName = "u",
         .DatabaseName = "d",
         .ProcedureName = "p",
         .EventName = "e",
         .FieldName = "f",
         .IndexName = "i",
         .TableName = "t",
         .DetailMessage = "m",
         .Line = 4,
         .Column = 5,
         .ServerAddress = "s"});
  EVARSEKEngineError error = Raise(reporter_, VARSEK_TABLEEXISTS, {.TableName = "x"});
  // 13060's template reads only TableName, and every other field must come back empty or zero.
  EXPECT_EQ(error.Message(), "VARSEK Engine Error # 13060 The table 'x' already exists");
  for (const std::string* text :
       {&error.ServerAddress(), &error.UserName(), &error.DatabaseName(), &error.FieldName(),
        &error.IndexName(), &error.DetailMessage(), &error.ProcedureName(), &error.EventName()})
    EXPECT_EQ(*text, "");
  EXPECT_EQ(error.OSErrorCode(), 0);
  EXPECT_EQ(error.Line(), 0);
  EXPECT_EQ(error.Column(), 0);
}

TEST_F(EngineErrorTest, OsErrorsMapToEngineCodes) {
  // Several errno values can share one engine code, and errno 0 still maps to the unknown OS
  // error.
  const std::pair<int, uint16_t> cases[] = {
      {ENOENT, VARSEK_OSENOENT},
      {ENOTDIR, VARSEK_OSENOENT},
      {EMFILE, VARSEK_OSEMFILE},
      {EACCES, VARSEK_OSEACCES},
      {EAGAIN, VARSEK_OSEACCES},
      {EEXIST, VARSEK_OSEACCES},
      {EBADF, VARSEK_OSEBADF},
      {ENOMEM, VARSEK_OSENOMEM},
      {ENODEV, VARSEK_OSENODEV},
      {EXDEV, VARSEK_OSENOTSAM},
      {EIO, VARSEK_OSUNKNOWN},
      {ENOSPC, VARSEK_OSUNKNOWN},
      // A failure that left no error number behind still reads as a failure.
      {0, VARSEK_OSUNKNOWN},
  };
  for (auto [number, code] : cases) EXPECT_EQ(SetOSError(number), code) << number;

  errno = EACCES;
  // With no argument, SetOSError reads the current errno.
  EXPECT_EQ(SetOSError(), VARSEK_OSEACCES);
  // The number recorded by the call above is attached to the next raise on this thread.
  EXPECT_EQ(Raise(reporter_, VARSEK_OSEACCES, {.TableName = "a"}).OSErrorCode(), EACCES);
}

TEST_F(EngineErrorTest, PendingErrorsReachOnlyTheNextRaiseOnTheirThread) {
  SetOSError(ENOENT);
  EXPECT_THROW(
      {
        try {
          // SetSocketError records 104 as pending and then throws ESocketError, whose text is
          // fixed and whose number is the one given.
          SetSocketError(104);
        } catch (const ESocketError& error) {
          EXPECT_STREQ(error.what(), "Socket Error");
          EXPECT_EQ(error.ErrorNumber(), 104);
          throw;
        }
      },
      ESocketError);
  // An exception that is not an engine error maps to the unknown OS error code.
  EXPECT_EQ(ErrorCodeOf(std::make_exception_ptr(ESocketError(104))), VARSEK_OSUNKNOWN);

  // A raise on another thread sees neither.
  int32_t other_os = -1, other_socket = -1;
  // Pending numbers belong to the thread that recorded them, so a raise on another thread reports
  // zero for both.
  std::thread other([&] {
    EVARSEKEngineError error = Raise(reporter_, VARSEK_READERR, {.TableName = "b"});
    other_os = error.OSErrorCode();
    other_socket = error.SocketErrorCode();
  });
  other.join();
  EXPECT_EQ(other_os, 0);
  EXPECT_EQ(other_socket, 0);

  // The failing thread's next raise carries both, and consumes them.
  EVARSEKEngineError first = Raise(reporter_, VARSEK_OSENOENT, {.TableName = "a"});
  EXPECT_EQ(first.OSErrorCode(), ENOENT);
  EXPECT_EQ(first.SocketErrorCode(), 104);
  // The first raise consumed both pending numbers, so an identical second raise reports zero.
  EVARSEKEngineError second = Raise(reporter_, VARSEK_OSENOENT, {.TableName = "a"});
  EXPECT_EQ(second.OSErrorCode(), 0);
  EXPECT_EQ(second.SocketErrorCode(), 0);

  // A failure handled without raising can drop its pending error.
  SetOSError(EBADF);
  // This drops the pending EBADF, so the next raise carries no OS error number.
  ClearPendingErrors();
  EXPECT_EQ(Raise(reporter_, VARSEK_OSEBADF, {.TableName = "a"}).OSErrorCode(), 0);
}

TEST_F(EngineErrorTest, ErrorCodeOfEngineAndOtherExceptions) {
  EVARSEKEngineError engine_error = Raise(reporter_, VARSEK_NOCURRREC, {.TableName = "t"});
  // ErrorCodeOf accepts an exception object as well as an exception_ptr.
  EXPECT_EQ(ErrorCodeOf(engine_error), VARSEK_NOCURRREC);
  EXPECT_EQ(ErrorCodeOf(std::invalid_argument("'abc' is not a valid integer value")),
            VARSEK_OSUNKNOWN);
  EXPECT_EQ(ErrorCodeOf(EDatabaseError("Das Feld 'x' wurde nicht gefunden")), VARSEK_OSUNKNOWN);

  try {
    reporter_.RaiseEngineError(VARSEK_RECNOTFOUND, {.TableName = "t"});
  } catch (...) {
    EXPECT_EQ(ErrorCodeOf(std::current_exception()), VARSEK_RECNOTFOUND);
  }
  // A thrown value that is not an exception class also maps to the unknown OS error, while an
  // empty exception_ptr maps to VARSEK_NONE.
  EXPECT_EQ(ErrorCodeOf(std::make_exception_ptr(42)), VARSEK_OSUNKNOWN);
  EXPECT_EQ(ErrorCodeOf(std::exception_ptr()), VARSEK_NONE);
}

TEST_F(EngineErrorTest, ReplacedTemplatesAreUsedAndCanBeReset) {
  ASSERT_TRUE(SetErrorMessageTemplate(
      VARSEK_KEYVIOL, "Doppelter Schlüssel im Index '%s' der Tabelle '%s' (100%%, %s)"));
  // The slot text "%s%u" is inserted literally and not read as placeholders. '%%' prints one '%',
  // and the third '%s' has no slot left, so it prints nothing.
  EVARSEKEngineError error =
      Raise(reporter_, VARSEK_KEYVIOL, {.IndexName = "%s%u", .TableName = "kunde"});
  // Slot values are inserted as they are; a placeholder beyond the slots shows nothing.
  EXPECT_EQ(error.Message(),
            "VARSEK Engine Error # 9729 Doppelter Schlüssel im Index '%s%u' der Tabelle "
            "'kunde' (100%, )");
  // Only the output is formatted; the stored template keeps its '%%' and '%s' as written.
  EXPECT_EQ(GetErrorMessageTemplate(VARSEK_KEYVIOL),
            "Doppelter Schlüssel im Index '%s' der Tabelle '%s' (100%%, %s)");

  // A row without a template can be given one, and setting an empty template makes a code fall
  // back to the unknown-error text.
  ASSERT_TRUE(SetErrorMessageTemplate(VARSEK_REMOTECALLBACK, "Rückruf"));
  EXPECT_EQ(Raise(reporter_, VARSEK_REMOTECALLBACK, {}).Message(),
            "VARSEK Engine Error # 11284 Rückruf");
  ASSERT_TRUE(SetErrorMessageTemplate(VARSEK_EOF, ""));
  EXPECT_EQ(Raise(reporter_, VARSEK_EOF, {.TableName = "t"}).Message(),
            "VARSEK Engine Error # 8706 An unknown error occurred");
  // Codes without a row are refused with false and keep an empty template.
  EXPECT_FALSE(SetErrorMessageTemplate(1234, "x"));
  EXPECT_EQ(GetErrorMessageTemplate(1234), "");

  ResetErrorMessageTemplates();
  EXPECT_EQ(Raise(reporter_, VARSEK_KEYVIOL, {.IndexName = "i", .TableName = "t"}).Message(),
            "VARSEK Engine Error # 9729 Duplicate key found in the index 'i' of the table 't'");
  // Reset restores every row to its table template, including the empty one of REMOTECALLBACK.
  EXPECT_EQ(GetErrorMessageTemplate(VARSEK_REMOTECALLBACK), "");
}

// Each thread sets its own pending OS number and slot values and checks that every exception it
// catches carries only those values. Checks like this would catch raises on different threads
// mixing state in the shared reporter.
TEST_F(EngineErrorTest, ConcurrentRaisesGiveConsistentExceptions) {
  constexpr int kThreads = 6;
  constexpr int kRaises = 2000;
  const uint16_t codes[] = {VARSEK_KEYVIOL, VARSEK_REQDERR, VARSEK_INVALIDIDXDESC,
                            VARSEK_OSUNKNOWN};
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string table = "table" + std::to_string(t);
      const std::string index = "index" + std::to_string(t);
      const std::string field = "field" + std::to_string(t);
      for (int i = 0; i < kRaises; ++i) {
        // Rotating by (t + i) % 4 makes the threads raise different codes at the same moment. All
        // four templates quote the table name, which the message check below relies on.
        const uint16_t code = codes[(t + i) % 4];
        // 1000 + t is recorded as given and only has to be distinct per thread, so each exception
        // can be traced to its thread.
        SetOSError(1000 + t);
        try {
          reporter_.RaiseEngineError(
              code, {.FieldName = field, .IndexName = index, .TableName = table, .Line = i});
        } catch (const EVARSEKEngineError& error) {
          const std::string& message = error.Message();
          const bool consistent =
              error.ErrorCode() == code && error.TableName() == table &&
              error.IndexName() == index && error.FieldName() == field && error.Line() == i &&
              error.OSErrorCode() == 1000 + t &&
              message.starts_with("VARSEK Engine Error # " + std::to_string(code) + " ") &&
              message.find("'" + table + "'") != std::string::npos;
          // Each thread counts into its own element, so the threads never write the same counter.
          if (!consistent) ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace varsek
