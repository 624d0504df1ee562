// The client side of the cursor against a real server over loopback: each operation run through
// a remote session gives what it gives locally on the same table, errors arrive with their
// codes, sequential reads cost one request per record block, and two clients share one table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/remote_table.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "schema_test_support.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

constexpr int kRows = 60;

uint16_t ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

struct CursorDeleter {
  void operator()(TDataCursor* cursor) const { TDataCursor::FreeCursor(cursor); }
};
using CursorPtr = std::unique_ptr<TDataCursor, CursorDeleter>;

TIndexDescriptor Index(std::string name, int16_t field, bool unique) {
  TIndexDescriptor index;
  index.IndexName = std::move(name);
  index.Unique = unique;
  index.IndexFieldCount = 1;
  index.IndexFields[0] = field;
  return index;
}

// items: ID Integer (unique index ByID), Name String 20 (index ByName), Notes memo.
class RemoteCursorClientTest : public ::testing::Test {
 protected:
  RemoteCursorClientTest()
      : fixture_(false, [this](TConfigData& data) {
          fs::create_directories(ShopPath());
          data.Databases.push_back({"Shop", "the test database", ShopPath(), {}});
        }) {
    local_ = local_engine_.CreateSession();
    CursorPtr create(TDataCursor::CreateCursor(LocalShop()));
    create->SetTableName("items");
    TTableStructure structure;
    structure.Fields = {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 20),
                        MakeField(3, "Notes", kTypeBlob, 0, kSubtypeMemo)};
    structure.SecondaryIndexes = {Index("ByID", 1, true), Index("ByName", 2, false)};
    create->CreateTable(structure);
    CursorPtr fill = Local();
    std::vector<uint8_t> record(fill->RecordSize());
    for (int i = 1; i <= kRows; ++i) {
      // Names repeat every 7 rows, so that ByName has equal keys and an order of its own.
      Set(*fill, record, i, "Name" + std::to_string((i * 5) % 7),
          i % 3 == 0 ? "memo " + std::to_string(i) : "");
      fill->AppendRecord(record.data());
    }
  }
  ~RemoteCursorClientTest() override {
    for (TDataSession* session : clients_) client_engine_.FreeSession(session);
    local_engine_.FreeSession(local_);
  }

  std::string ShopPath() const { return fixture_.Dir().File("shop"); }
  TDataDirectory& LocalShop() { return local_->OpenDataDirectory("Shop", ShopPath(), false); }

  TDataSession& NewClient() {
    TRemoteDataSession* session = CreateRemoteSession(client_engine_);
    clients_.push_back(session);
    TRemoteSettings& settings = session->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = fixture_.Port();
    settings.User = "Admin";
    settings.Password = "TwHelmo";
    settings.Timeout = 20;
    settings.Trace = true;
    session->Callbacks.OnRemoteTrace = [this](const TTraceRecord& record) {
      if (record.EventKind == TTraceEventKind::tkSend) ++requests_;
    };
    ConnectRemoteSession(*session);
    return *session;
  }

  static CursorPtr OpenOn(TDataDirectory& directory, const std::string& index = "") {
    CursorPtr cursor(TDataCursor::CreateCursor(directory));
    cursor->SetTableName("items");
    cursor->OpenCursor();
    if (!index.empty()) cursor->SetIndexName(index);
    return cursor;
  }
  CursorPtr Local(const std::string& index = "") { return OpenOn(LocalShop(), index); }
  CursorPtr Remote(TDataSession& client, const std::string& index = "") {
    return OpenOn(client.OpenDataDirectory("Shop", "", false), index);
  }

  // Fills an image: ID, Name and (when not empty) the memo, written through the cursor's BLOB
  // buffer so that posting the record writes it.
  static void Set(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t id,
                  const std::string& name, const std::string& notes) {
    cursor.InitRecord(record.data());
    uint8_t value[4];
    le::PutI32(value, id);
    cursor.PutField(1, record.data(), value, 4);
    cursor.PutField(2, record.data(), reinterpret_cast<const uint8_t*>(name.data()), name.size());
    if (!notes.empty()) {
      cursor.OpenBlob(3, record.data(), TBlobOpenMode::ReadWrite);
      cursor.PutBlob(3, record.data(), 0, uint32_t(notes.size()),
                     reinterpret_cast<const uint8_t*>(notes.data()));
    }
  }
  static int32_t IdOf(const TDataCursor& cursor, const uint8_t* record) {
    uint8_t value[4] = {};
    if (!cursor.GetField(1, record, value)) return 0;
    return le::GetI32(value);
  }
  static std::string NotesOf(TDataCursor& cursor, std::vector<uint8_t> record) {
    const uint32_t size = cursor.OpenBlob(3, record.data(), TBlobOpenMode::Read);
    std::string text(size, '\0');
    cursor.GetBlob(3, record.data(), 0, size, reinterpret_cast<uint8_t*>(text.data()));
    cursor.FreeBlob(3, record.data());
    return text;
  }

  // What the cursor reports where it stands.
  struct Seen {
    uint16_t Status;
    uint32_t Number, Count, Physical;
    bool Bof, Eof;
    std::vector<uint8_t> Bookmark, Record;
    bool operator==(const Seen&) const = default;
  };
  static Seen Look(TDataCursor& cursor, uint16_t status, const std::vector<uint8_t>& record) {
    std::vector<uint8_t> bookmark(cursor.BookmarkSize() + 8);
    bookmark.resize(cursor.GetBookmark(bookmark.data()));
    return {status,
            cursor.RecordNumber(),
            cursor.RecordCount(),
            cursor.PhysicalRecordNumber(),
            cursor.Bof(),
            cursor.Eof(),
            bookmark,
            record};
  }
  // Every step of a walk in one direction, including the end.
  static std::vector<Seen> Walk(TDataCursor& cursor, bool forward) {
    std::vector<Seen> steps;
    std::vector<uint8_t> record(cursor.RecordSize());
    forward ? cursor.SetToBegin() : cursor.SetToEnd();
    for (;;) {
      uint16_t status =
          forward ? cursor.GetNextRecord(record.data()) : cursor.GetPriorRecord(record.data());
      steps.push_back(Look(cursor, status, record));
      if (status != 0) break;
    }
    return steps;
  }

  ServerFixture fixture_;
  TDataEngine local_engine_;
  TDataSession* local_ = nullptr;
  TDataEngine client_engine_;
  std::vector<TDataSession*> clients_;
  int requests_ = 0;
};

TEST_F(RemoteCursorClientTest, OpeningGivesTheTableDescription) {
  TDataSession& client = NewClient();
  CursorPtr remote = Remote(client);
  CursorPtr local = Local();
  EXPECT_TRUE(remote->IsRemote());
  EXPECT_FALSE(local->IsRemote());
  EXPECT_EQ(remote->RecordSize(), local->RecordSize());
  EXPECT_EQ(remote->RecordCount(), uint32_t(kRows));
  ASSERT_EQ(remote->Table()->Fields().size(), local->Table()->Fields().size());
  for (size_t i = 0; i < local->Table()->Fields().size(); ++i) {
    EXPECT_EQ(remote->Table()->Fields()[i].FieldName, local->Table()->Fields()[i].FieldName);
    EXPECT_EQ(remote->Table()->Fields()[i].FieldOffset, local->Table()->Fields()[i].FieldOffset);
  }
  EXPECT_EQ(remote->Table()->SecondaryIndexCount(), 2);
  EXPECT_EQ(remote->Table()->IndexDescriptor(2).IndexName, "ByName");
  remote->SetIndexName("byname");
  EXPECT_EQ(remote->IndexNumber(), 2);
  EXPECT_EQ(remote->KeyLength(), local->Table()->IndexFile().KeyLayout(2).KeyLength());
  EXPECT_EQ(remote->Table()->DataFile().RecordCount(), kRows);
  remote->CloseCursor();
  EXPECT_FALSE(remote->IsOpen());
  // Open again on the same server cursor.
  remote->OpenCursor();
  EXPECT_EQ(remote->RecordCount(), uint32_t(kRows));
}

// A remote cursor's table object is the remote form: it holds the description the server gave
// and opens no file of its own; what it would write, flush, reload or park is the server's; its
// user locks are bookkeeping whose bytes the server holds, so a local session's lock on the same
// record still succeeds. BLOB values of a remote record are read through the server.
TEST_F(RemoteCursorClientTest, TheTableOfARemoteCursorIsTheServers) {
  TDataSession& client = NewClient();
  CursorPtr remote = Remote(client);
  CursorPtr local = Local();
  ASSERT_NE(dynamic_cast<TRemoteDataTable*>(remote->Table()), nullptr);
  EXPECT_EQ(dynamic_cast<TRemoteDataTable*>(local->Table()), nullptr);
  TDataTable& table = *remote->Table();
  EXPECT_FALSE(table.DataFile().IsOpen());
  EXPECT_FALSE(table.IndexFile().IsOpen());
  EXPECT_FALSE(table.ReloadIfChanged());
  EXPECT_FALSE(table.CanPark());
  table.FlushChanges(true, true, true, true, true);
  table.FlushOSBuffers();
  EXPECT_FALSE(table.DataFile().IsOpen());

  EXPECT_FALSE(table.LockRecord(5));
  EXPECT_TRUE(table.UserLocks()->RecordLocked(5));
  EXPECT_FALSE(local->Table()->LockRecord(5));  // taken: no reload
  EXPECT_TRUE(local->Table()->UserLocks()->RecordLocked(5));
  local->Table()->UnlockRecord(5);
  table.UnlockRecord(5);
  EXPECT_FALSE(table.UserLocks()->RecordLocked(5));
  EXPECT_EQ(ErrorCodeOf([&] { table.UnlockRecord(5); }), VARSEK_UNLOCKFAILED);
  EXPECT_FALSE(table.LockTable());
  EXPECT_TRUE(table.TableLocked());
  EXPECT_FALSE(table.LockRecord(6));  // held by the table lock
  EXPECT_FALSE(table.UserLocks()->RecordLocked(6));
  table.UnlockTable();
  EXPECT_FALSE(table.TableLocked());
  EXPECT_FALSE(table.LockRecord(7));
  EXPECT_TRUE(table.UserLocks()->RecordLocked(7));
  remote->CloseCursor();  // the last user: the object closes, and the bookkeeping with it

  remote = Remote(client);
  EXPECT_FALSE(remote->Table()->UserLocks()->RecordLocked(7));
  std::vector<uint8_t> record(remote->RecordSize());
  ASSERT_TRUE(remote->SetToRecNo(3));
  ASSERT_EQ(remote->GetCurRecord(record.data()), 0);
  std::vector<uint8_t> notes;
  remote->ReadBlobValue(remote->Table()->Fields()[2], record.data(), notes);
  EXPECT_EQ(std::string(notes.begin(), notes.end()), "memo 3");
  ASSERT_TRUE(remote->SetToRecNo(1));
  ASSERT_EQ(remote->GetCurRecord(record.data()), 0);
  remote->ReadBlobValue(remote->Table()->Fields()[2], record.data(), notes);
  EXPECT_TRUE(notes.empty());
}

TEST_F(RemoteCursorClientTest, NavigationGivesTheLocalResults) {
  TDataSession& client = NewClient();
  for (const std::string index : {"", "ByID", "ByName"}) {
    SCOPED_TRACE("index '" + index + "'");
    CursorPtr remote = Remote(client, index);
    CursorPtr local = Local(index);
    for (bool forward : {true, false}) EXPECT_EQ(Walk(*remote, forward), Walk(*local, forward));

    // Absolute positions, bookmarks and the current record at each.
    std::vector<uint8_t> a(local->RecordSize()), b(local->RecordSize());
    for (int64_t n : {0, 1, 2, 17, kRows - 1, kRows, kRows + 1, -3}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(remote->SetToRecNo(n), local->SetToRecNo(n));
      uint16_t remote_status = remote->GetCurRecord(a.data());
      uint16_t local_status = local->GetCurRecord(b.data());
      EXPECT_EQ(Look(*remote, remote_status, a), Look(*local, local_status, b));
    }
    // A step after a partial block: the server cursor follows the client, not its read-ahead.
    remote->SetToBegin();
    local->SetToBegin();
    for (int i = 0; i < 5; ++i) {
      remote->GetNextRecord(a.data());
      local->GetNextRecord(b.data());
    }
    std::vector<uint8_t> mark(remote->BookmarkSize());
    ASSERT_EQ(remote->GetBookmark(mark.data()), mark.size());
    EXPECT_EQ(remote->GetPriorRecord(a.data()), local->GetPriorRecord(b.data()));
    EXPECT_EQ(Look(*remote, 0, a), Look(*local, 0, b));
    EXPECT_TRUE(remote->SetToBookmark(mark));
    EXPECT_TRUE(local->SetToBookmark(mark));
    remote->GetNextRecord(a.data());
    local->GetNextRecord(b.data());
    EXPECT_EQ(Look(*remote, 0, a), Look(*local, 0, b));
  }
}

TEST_F(RemoteCursorClientTest, SequentialReadsCostOneRequestPerBlock) {
  TDataSession& client = NewClient();
  CursorPtr remote = Remote(client);
  std::vector<uint8_t> record(remote->RecordSize());
  remote->SetToBegin();
  const int before = requests_;
  int read = 0;
  while (remote->GetNextRecord(record.data()) == 0) ++read;
  EXPECT_EQ(read, kRows);
  // Blocks of 16, 32, ... : a handful of requests for 60 records, not one each.
  EXPECT_GE(requests_ - before, 3);
  EXPECT_LE(requests_ - before, 4);
  EXPECT_TRUE(remote->Eof());
}

TEST_F(RemoteCursorClientTest, ModificationsThroughTheServerAreStored) {
  TDataSession& client = NewClient();
  CursorPtr remote = Remote(client, "ByID");
  std::vector<uint8_t> record(remote->RecordSize());

  Set(*remote, record, 1000, "Added", "a memo written remotely");
  remote->AppendRecord(record.data());
  EXPECT_EQ(IdOf(*remote, record.data()), 1000);
  EXPECT_GT(RecordLinkOf(record.data()), kRows);  // the new record's physical number
  EXPECT_EQ(remote->RecordCount(), uint32_t(kRows + 1));
  EXPECT_EQ(remote->RecordNumber(), uint32_t(kRows + 1));

  // A duplicate of the unique ID fails with its code and adds nothing.
  Set(*remote, record, 1000, "Again", "");
  EXPECT_EQ(ErrorCodeOf([&] { remote->AppendRecord(record.data()); }), VARSEK_KEYVIOL);
  EXPECT_EQ(remote->RecordCount(), uint32_t(kRows + 1));

  // Modify the record with ID 10, delete the one with ID 11.
  std::vector<uint8_t> search(remote->RecordSize());
  Set(*remote, search, 10, "", "");
  ASSERT_TRUE(remote->Find(search.data(), false, 0, false, 0, record.data()));
  ASSERT_EQ(remote->GetCurRecord(record.data(), true), 0);
  remote->PutField(2, record.data(), reinterpret_cast<const uint8_t*>("Changed"), 7);
  remote->ModifyRecord(record.data());
  Set(*remote, search, 11, "", "");
  ASSERT_TRUE(remote->Find(search.data(), false, 0, false, 0, record.data()));
  remote->DeleteRecord(record.data());
  EXPECT_EQ(remote->RecordCount(), uint32_t(kRows));
  ASSERT_EQ(remote->GetCurRecord(record.data()), 0);
  EXPECT_EQ(IdOf(*remote, record.data()), 12);  // the following record

  // The local session reads what the server wrote.
  CursorPtr local = Local("ByID");
  std::vector<uint8_t> got(local->RecordSize());
  Set(*local, search, 10, "", "");
  ASSERT_TRUE(local->Find(search.data(), false, 0, false, 0, got.data()));
  char name[21] = {};
  ASSERT_TRUE(local->GetField(2, got.data(), reinterpret_cast<uint8_t*>(name)));
  EXPECT_STREQ(name, "Changed");
  Set(*local, search, 11, "", "");
  EXPECT_FALSE(local->Find(search.data(), false, 0, false, 0, got.data()));
  Set(*local, search, 1000, "", "");
  ASSERT_TRUE(local->Find(search.data(), false, 0, false, 0, got.data()));
  EXPECT_EQ(NotesOf(*local, got), "a memo written remotely");

  // A record changed by another session since it was read: refused with its code.
  Set(*remote, search, 20, "", "");
  ASSERT_TRUE(remote->Find(search.data(), false, 0, false, 0, record.data()));
  Set(*local, search, 20, "", "");
  ASSERT_TRUE(local->Find(search.data(), false, 0, false, 0, got.data()));
  local->PutField(2, got.data(), reinterpret_cast<const uint8_t*>("Local"), 5);
  local->ModifyRecord(got.data());
  EXPECT_EQ(ErrorCodeOf([&] {
              remote->GetCurRecord(record.data(), true);
              remote->ModifyRecord(record.data());
            }),
            VARSEK_KEYORRECDELETED);
}

TEST_F(RemoteCursorClientTest, SearchesAndRangesGiveTheLocalResults) {
  TDataSession& client = NewClient();
  CursorPtr remote = Remote(client, "ByID");
  CursorPtr local = Local("ByID");
  std::vector<uint8_t> search(local->RecordSize()), a(local->RecordSize()), b(local->RecordSize());

  struct FindCase {
    int32_t Id;
    bool Nearest;
  };
  for (FindCase c : std::vector<FindCase>{
           {1, false}, {30, false}, {kRows, false}, {0, true}, {kRows + 5, true}}) {
    SCOPED_TRACE(c.Id);
    Set(*local, search, c.Id, "", "");
    EXPECT_EQ(remote->Find(search.data(), false, 0, c.Nearest, 0, a.data()),
              local->Find(search.data(), false, 0, c.Nearest, 0, b.data()));
    EXPECT_EQ(Look(*remote, 0, a), Look(*local, 0, b));
  }

  // Locate by name, with and without case, and a name nobody has.
  for (const char* name : {"Name3", "NAME3", "Nobody"}) {
    for (bool no_case : {false, true}) {
      SCOPED_TRACE(std::string(name) + (no_case ? " no case" : ""));
      Set(*local, search, 0, name, "");
      const int16_t fields[] = {2};
      remote->SetToBegin();
      local->SetToBegin();
      EXPECT_EQ(remote->Locate(fields, search.data(), no_case, 0, a.data()),
                local->Locate(fields, search.data(), no_case, 0, b.data()));
      EXPECT_EQ(Look(*remote, 0, a), Look(*local, 0, b));
    }
  }

  // A range of IDs 10 .. 20 from record images, then walked; then reset.
  std::vector<uint8_t> low(local->RecordSize()), high(local->RecordSize());
  Set(*local, low, 10, "", "");
  Set(*local, high, 20, "", "");
  remote->SetRange(low.data(), 0, high.data(), 0);
  local->SetRange(low.data(), 0, high.data(), 0);
  EXPECT_TRUE(remote->RangeActive());
  EXPECT_EQ(remote->RecordCount(), 11u);
  EXPECT_EQ(Walk(*remote, true), Walk(*local, true));
  EXPECT_EQ(Walk(*remote, false), Walk(*local, false));
  // Ranges whose walks end exactly at a block's end (16 records, then 0).
  for (int32_t high_id : {25, 5}) {
    SCOPED_TRACE(high_id);
    Set(*local, high, high_id, "", "");
    remote->SetRange(low.data(), 0, high.data(), 0);
    local->SetRange(low.data(), 0, high.data(), 0);
    EXPECT_EQ(Walk(*remote, true), Walk(*local, true));
    EXPECT_EQ(Walk(*remote, false), Walk(*local, false));
  }
  remote->ResetRange();
  local->ResetRange();
  EXPECT_FALSE(remote->RangeActive());
  EXPECT_EQ(remote->RecordCount(), uint32_t(kRows));
}

TEST_F(RemoteCursorClientTest, FiltersGiveTheLocalResults) {
  TDataSession& client = NewClient();
  CursorPtr remote = Remote(client, "ByName");
  CursorPtr local = Local("ByName");
  TFilter* remote_expr = remote->AddExprFilter("ID > 40");
  TFilter* local_expr = local->AddExprFilter("ID > 40");
  remote->ActivateFilter(remote_expr);
  local->ActivateFilter(local_expr);
  EXPECT_TRUE(remote->FilterActive());
  EXPECT_EQ(remote->RecordCount(), 20u);
  EXPECT_EQ(Walk(*remote, true), Walk(*local, true));
  EXPECT_EQ(remote->GetFilterOptimizeLevel(remote_expr), local->GetFilterOptimizeLevel(local_expr));

  // A callback filter is asked on the client (callback kind 1) about the records.
  int asked = 0;
  auto even = [&asked](void*, uint16_t size, const uint8_t* record, uint32_t) {
    ++asked;
    EXPECT_GT(size, 8);
    return le::GetI32(record + 25 + 1) % 2 == 0;  // ID: the first field's value
  };
  TFilter* remote_even = remote->AddCallbackFilter(even, nullptr);
  TFilter* local_even =
      local->AddCallbackFilter([](void*, uint16_t, const uint8_t* record,
                                  uint32_t) { return le::GetI32(record + 25 + 1) % 2 == 0; },
                               nullptr);
  remote->ActivateFilter(remote_even);
  local->ActivateFilter(local_even);
  EXPECT_GT(asked, 0);
  EXPECT_EQ(remote->RecordCount(), 10u);
  EXPECT_EQ(Walk(*remote, true), Walk(*local, true));

  remote->DropFilter(nullptr);
  local->DropFilter(nullptr);
  EXPECT_FALSE(remote->FilterActive());
  EXPECT_EQ(remote->RecordCount(), uint32_t(kRows));
  EXPECT_EQ(ErrorCodeOf([&] { remote->ActivateFilter(remote_even); }), VARSEK_NOSUCHFILTER);
}

// The filter options travel in the tree's nodes: case-insensitive comparisons and LIKE, a
// trailing "*" as a prefix match unless partial compares are off. Each filter passes what the
// same filter passes locally, with the same optimize level, which the client then knows without
// asking. A text that does not parse fails on the client as it fails locally.
TEST_F(RemoteCursorClientTest, FilterOptionsAndParseErrorsAsLocally) {
  TDataSession& client = NewClient();
  CursorPtr remote = Remote(client, "ByName");
  CursorPtr local = Local("ByName");
  struct Case {
    const char* Text;
    TExprFilterOptions Options;
  };
  const Case cases[] = {
      {"Name = 'name1*'", {.CaseInsensitive = true}},
      {"Name = 'Name1*'", {}},
      {"Name = 'Name1*'", {.NoPartialCompare = true}},
      {"Name <> 'NAME2'", {.CaseInsensitive = true}},
      {"Name = 'NAME2'", {}},
      {"Name like 'NAME3%'", {.CaseInsensitive = true}},
      {"Name like 'na%5'", {.CaseInsensitive = true}},
      {"ID > 50 or Name = 'Name4'", {.OrderedLast = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TFilter* remote_filter = remote->AddExprFilter(c.Text, c.Options);
    TFilter* local_filter = local->AddExprFilter(c.Text, c.Options);
    remote->ActivateFilter(remote_filter);
    local->ActivateFilter(local_filter);
    EXPECT_EQ(remote->RecordCount(), local->RecordCount());
    EXPECT_EQ(Walk(*remote, true), Walk(*local, true));
    const int before = requests_;
    EXPECT_EQ(remote->GetFilterOptimizeLevel(remote_filter),
              local->GetFilterOptimizeLevel(local_filter));
    EXPECT_EQ(requests_, before);
    remote->DropFilter(remote_filter);
    local->DropFilter(local_filter);
  }
  EXPECT_EQ(remote->RecordCount(), uint32_t(kRows));

  for (const char* text : {"ID = ", "ID = 1 1", "Name = 'open", "ID in (1,"}) {
    SCOPED_TRACE(text);
    const auto failure = [](TDataCursor& cursor, const char* filter) {
      try {
        cursor.AddExprFilter(filter);
      } catch (const EVARSEKEngineError& error) {
        return std::make_tuple(error.ErrorCode(), error.DetailMessage(), error.Line(),
                               error.Column());
      }
      return std::make_tuple(uint16_t(0), std::string(), 0, 0);
    };
    const int before = requests_;
    const auto remote_failure = failure(*remote, text);
    EXPECT_EQ(requests_, before);  // refused before anything travels
    EXPECT_EQ(std::get<0>(remote_failure), VARSEK_INVALIDFILTER);
    EXPECT_EQ(remote_failure, failure(*local, text));
  }
  // A text that parses but does not verify against the table fails on the server as locally.
  EXPECT_EQ(ErrorCodeOf([&] { remote->AddExprFilter("Name + 1"); }), VARSEK_INVALIDFILTER);
  EXPECT_EQ(ErrorCodeOf([&] { remote->AddExprFilter("Nope = 3"); }), VARSEK_INVALIDFILTER);
  EXPECT_EQ(Walk(*remote, true).size(), size_t(kRows + 1));
}

// The text indexing parameters of a table come from the server as the local cursor reads them:
// the engine's defaults for a table without its own, else the table's stop words and sets.
TEST_F(RemoteCursorClientTest, TextIndexParamsAsLocally) {
  TTextIndexParams own;
  own.StopWords = {"and", "der", "oder"};
  own.SpaceChars[' ' / 8] = uint8_t(1 << (' ' % 8));
  own.IncludeChars['a' / 8] = uint8_t(1 << ('a' % 8));
  own.IncludeChars['0' / 8] = uint8_t(1 << ('0' % 8));
  CursorPtr create(TDataCursor::CreateCursor(LocalShop()));
  create->SetTableName("texts");
  TTableStructure structure;
  structure.Fields = {MakeField(1, "ID", kTypeInteger), MakeField(2, "Body", kTypeString, 40)};
  structure.TextIndexFields = {2};
  structure.TextIndexParams = own;
  create->CreateTable(structure);

  TDataSession& client = NewClient();
  for (const char* table : {"items", "texts"}) {
    SCOPED_TRACE(table);
    CursorPtr remote(TDataCursor::CreateCursor(client.OpenDataDirectory("Shop", "", false)));
    CursorPtr local(TDataCursor::CreateCursor(LocalShop()));
    remote->SetTableName(table);
    local->SetTableName(table);
    remote->OpenCursor();
    local->OpenCursor();
    TTextIndexParams got, expected;
    remote->GetTextIndexParams(got);
    local->GetTextIndexParams(expected);
    EXPECT_EQ(got.StopWords, expected.StopWords);
    EXPECT_EQ(got.SpaceChars, expected.SpaceChars);
    EXPECT_EQ(got.IncludeChars, expected.IncludeChars);
    if (std::string(table) == "texts") {
      EXPECT_EQ(got.StopWords, own.StopWords);
      EXPECT_EQ(got.IncludeChars, own.IncludeChars);
    } else {
      EXPECT_FALSE(got.StopWords.empty());  // the engine's defaults
    }
  }
  CursorPtr closed(TDataCursor::CreateCursor(client.OpenDataDirectory("Shop", "", false)));
  TTextIndexParams none;
  EXPECT_THROW(closed->GetTextIndexParams(none), EDatabaseError);  // as a closed local cursor
}

TEST_F(RemoteCursorClientTest, BlobsReadAndWriteThroughTheServer) {
  TDataSession& client = NewClient();
  CursorPtr remote = Remote(client, "ByID");
  std::vector<uint8_t> search(remote->RecordSize()), record(remote->RecordSize());
  Set(*remote, search, 9, "", "");
  ASSERT_TRUE(remote->Find(search.data(), false, 0, false, 0, record.data()));
  EXPECT_EQ(NotesOf(*remote, record), "memo 9");

  // A longer value replaces it: opened, cut, written at two offsets, posted.
  const std::string text(5000, 'x');
  ASSERT_EQ(remote->OpenBlob(3, record.data(), TBlobOpenMode::ReadWrite), 6u);
  remote->TruncateBlob(3, record.data(), 0);
  remote->PutBlob(3, record.data(), 0, 2500, reinterpret_cast<const uint8_t*>(text.data()));
  remote->PutBlob(3, record.data(), 2500, 2500, reinterpret_cast<const uint8_t*>(text.data()));
  EXPECT_EQ(remote->GetBlobSize(3, record.data()), 5000u);
  remote->ModifyRecord(record.data());

  CursorPtr local = Local("ByID");
  std::vector<uint8_t> got(local->RecordSize());
  ASSERT_TRUE(local->Find(search.data(), false, 0, false, 0, got.data()));
  EXPECT_EQ(NotesOf(*local, got), text);
  // A BLOB request on a field that is no BLOB fails with its code.
  EXPECT_EQ(ErrorCodeOf([&] { remote->OpenBlob(2, record.data(), TBlobOpenMode::Read); }),
            VARSEK_NOTABLOB);
}

// The client keeps small BLOB values: a write travels with the posted record, a read is one
// GETBLOB, and what is stored is what a local cursor would have stored.
TEST_F(RemoteCursorClientTest, BlobValuesTravelWithThePostedRecord) {
  TDataSession& client = NewClient();
  CursorPtr remote = Remote(client, "ByID");
  CursorPtr local = Local("ByID");
  std::vector<uint8_t> record(remote->RecordSize()), search(remote->RecordSize());
  std::vector<uint8_t> got(local->RecordSize());
  const auto stored = [&](int32_t id) {
    local->RefreshCursor();
    Set(*local, search, id, "", "");
    if (!local->Find(search.data(), false, 0, false, 0, got.data())) return std::string("(none)");
    return NotesOf(*local, got);
  };
  const auto find = [&](int32_t id) {
    Set(*remote, search, id, "", "");
    ASSERT_TRUE(remote->Find(search.data(), false, 0, false, 0, record.data()));
  };
  const auto put = [&](uint32_t offset, const std::string& text) {
    remote->PutBlob(3, record.data(), offset, uint32_t(text.size()),
                    reinterpret_cast<const uint8_t*>(text.data()));
  };

  // A new record with a memo: the open and the append, nothing between.
  int before = requests_;
  Set(*remote, record, 500, "New", "six\nlines\nof\na\nmemo\n");
  remote->AppendRecord(record.data());
  EXPECT_EQ(requests_ - before, 2);
  EXPECT_EQ(stored(500), "six\nlines\nof\na\nmemo\n");

  // Reading a memo in pieces asks for its value once.
  find(9);
  before = requests_;
  ASSERT_EQ(remote->OpenBlob(3, record.data(), TBlobOpenMode::Read), 6u);
  std::string piece(4, '\0');
  EXPECT_EQ(remote->GetBlob(3, record.data(), 0, 4, reinterpret_cast<uint8_t*>(piece.data())), 4u);
  EXPECT_EQ(piece, "memo");
  EXPECT_EQ(remote->GetBlob(3, record.data(), 4, 10, reinterpret_cast<uint8_t*>(piece.data())), 2u);
  EXPECT_EQ(piece.substr(0, 2), " 9");
  EXPECT_EQ(remote->GetBlob(3, record.data(), 6, 4, reinterpret_cast<uint8_t*>(piece.data())), 0u);
  EXPECT_EQ(remote->GetBlobSize(3, record.data()), 6u);
  remote->FreeBlob(3, record.data());
  EXPECT_EQ(requests_ - before, 2);  // OPENBLOB, GETBLOB; FREEBLOB goes with the next request

  // Writing into the middle of an existing value keeps the rest of it.
  ASSERT_EQ(remote->GetCurRecord(record.data(), true), 0);
  ASSERT_EQ(remote->OpenBlob(3, record.data(), TBlobOpenMode::ReadWrite), 6u);
  put(0, "MEMO");
  put(6, "!");
  remote->ModifyRecord(record.data());
  EXPECT_EQ(stored(9), "MEMO 9!");

  // A value that grows past what the client keeps goes to the server's buffer on the way.
  find(12);
  ASSERT_EQ(remote->GetCurRecord(record.data(), true), 0);
  remote->OpenBlob(3, record.data(), TBlobOpenMode::ReadWrite);
  remote->TruncateBlob(3, record.data(), 0);
  const std::string head = "head ", big(300 * 1024, 'b');
  put(0, head);
  put(uint32_t(head.size()), big);
  EXPECT_EQ(remote->GetBlobSize(3, record.data()), head.size() + big.size());
  remote->TruncateBlob(3, record.data(), uint32_t(head.size() + 10));
  remote->ModifyRecord(record.data());
  EXPECT_EQ(stored(12), head + big.substr(0, 10));

  // A post that fails keeps the written value for the next try; a cancel drops it, as does
  // freeing the buffer before the post.
  Set(*remote, record, 1, "Duplicate", "kept for the retry");
  EXPECT_EQ(ErrorCodeOf([&] { remote->AppendRecord(record.data()); }), VARSEK_KEYVIOL);
  uint8_t id[4];
  le::PutI32(id, 501);
  remote->PutField(1, record.data(), id, 4);
  remote->AppendRecord(record.data());
  EXPECT_EQ(stored(501), "kept for the retry");

  find(15);
  ASSERT_EQ(remote->GetCurRecord(record.data(), true), 0);
  remote->OpenBlob(3, record.data(), TBlobOpenMode::ReadWrite);
  put(0, "cancelled");
  remote->CancelRecord();
  find(15);
  ASSERT_EQ(remote->GetCurRecord(record.data(), true), 0);
  remote->OpenBlob(3, record.data(), TBlobOpenMode::ReadWrite);
  put(0, "freed");
  remote->FreeBlob(3, record.data());
  remote->ModifyRecord(record.data());
  EXPECT_EQ(stored(15), "memo 15");
  // A buffer opened for reading takes no writes, as locally.
  find(18);
  ASSERT_EQ(remote->GetCurRecord(record.data(), true), 0);
  remote->OpenBlob(3, record.data(), TBlobOpenMode::Read);
  put(0, "ignored");
  EXPECT_EQ(remote->GetBlobSize(3, record.data()), 7u);
  remote->ModifyRecord(record.data());
  EXPECT_EQ(stored(18), "memo 18");
}

TEST_F(RemoteCursorClientTest, ErrorsArriveWithTheirCodes) {
  TDataSession& client = NewClient();
  TDataDirectory& shop = client.OpenDataDirectory("Shop", "", false);
  CursorPtr missing(TDataCursor::CreateCursor(shop));
  missing->SetTableName("nothing");
  CursorPtr local_missing(TDataCursor::CreateCursor(LocalShop()));
  local_missing->SetTableName("nothing");
  const uint16_t local_code = ErrorCodeOf([&] { local_missing->OpenCursor(); });
  EXPECT_NE(local_code, 0);
  EXPECT_EQ(ErrorCodeOf([&] { missing->OpenCursor(); }), local_code);
  EXPECT_FALSE(missing->IsOpen());

  CursorPtr remote = Remote(client);
  EXPECT_EQ(ErrorCodeOf([&] { remote->SetIndexName("NoSuchIndex"); }), VARSEK_INVALIDINDEXNAME);
  // The cursor still works after the error.
  EXPECT_EQ(Walk(*remote, true).size(), size_t(kRows + 1));
}

TEST_F(RemoteCursorClientTest, TwoClientsShareOneTable) {
  TDataSession& first = NewClient();
  TDataSession& second = NewClient();
  CursorPtr one = Remote(first, "ByID");
  CursorPtr two = Remote(second, "ByID");
  std::vector<uint8_t> record(one->RecordSize());
  for (int i = 0; i < 10; ++i) {
    TDataCursor& cursor = i % 2 == 0 ? *one : *two;
    Set(cursor, record, 5000 + i, "Shared", "");
    cursor.AppendRecord(record.data());
  }
  // Each sees the other's records at its next operation.
  one->SetToBegin();
  two->SetToBegin();
  EXPECT_EQ(one->RecordCount(), uint32_t(kRows + 10));
  EXPECT_EQ(two->RecordCount(), uint32_t(kRows + 10));
  EXPECT_EQ(Walk(*one, true), Walk(*two, true));
  // A record both edit: the second post fails, the first stays.
  std::vector<uint8_t> search(one->RecordSize()), a(one->RecordSize()), b(one->RecordSize());
  Set(*one, search, 5003, "", "");
  ASSERT_TRUE(one->Find(search.data(), false, 0, false, 0, a.data()));
  ASSERT_TRUE(two->Find(search.data(), false, 0, false, 0, b.data()));
  one->PutField(2, a.data(), reinterpret_cast<const uint8_t*>("One"), 3);
  one->ModifyRecord(a.data());
  two->PutField(2, b.data(), reinterpret_cast<const uint8_t*>("Two"), 3);
  EXPECT_EQ(ErrorCodeOf([&] { two->ModifyRecord(b.data()); }), VARSEK_KEYORRECDELETED);
  ASSERT_TRUE(two->Find(search.data(), false, 0, false, 0, b.data()));
  char name[21] = {};
  two->GetField(2, b.data(), reinterpret_cast<uint8_t*>(name));
  EXPECT_STREQ(name, "One");
}

}  // namespace
}  // namespace varsek::testing
