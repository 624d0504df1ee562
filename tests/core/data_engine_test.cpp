/*
 * Tests for the engine object: its setting defaults and the rules its setters apply, the limits it
 * derives at Startup, and what Shutdown discards and keeps. They also cover session registration
 * across threads, block encryption and compression errors, the locale list with its collations and
 * format settings, word splitting for the full-text index, and the hooks for triggers, error
 * events and server procedures. Every test builds its own TDataEngine. Tests that need an active
 * engine call Startup first, because limits, memory files and custom functions exist only between
 * Startup and Shutdown.
 */
#include "engine/core/data_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_session.h"
#include "engine/storage/file_registry.h"
#include "engine/util/short_text.h"
#include "engine/util/sorted_string_list.h"
#include "platform/os_locale.h"

namespace varsek {
namespace {

constexpr uint32_t kEnglishUs = 1033;
constexpr uint32_t kGerman = 1031;
// A locale id the tests expect the engine not to know; it is used to reach the fallback paths of
// lookups, collations and format settings.
constexpr uint32_t kUnknownLocale = 0x7FFF1234;

// The code of the engine error a statement raises, 0 when it raises none.
template <typename F>
uint16_t RaisedCode(F&& statement) {
  // Only EVARSEKEngineError is caught, so any other exception escapes and fails the test. A
  // statement that returns normally yields 0, which lets tests compare the result with the
  // engine's error-code constants.
  try {
    statement();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// Cursor and directory stand-ins: the engine only passes them through to the hooks.
struct CallbackTargets {
  // Aligned raw storage whose addresses are passed where the engine expects a cursor and a
  // directory; the hook tests only compare these addresses with what their handlers receive.
  alignas(16) unsigned char cursor_storage[16] = {};
  alignas(16) unsigned char directory_storage[16] = {};
  TDataCursor& cursor() { return *reinterpret_cast<TDataCursor*>(cursor_storage); }
  TDataDirectory& directory() { return *reinterpret_cast<TDataDirectory*>(directory_storage); }
};

// --- settings -----------------------------------------------------------------------------------

TEST(DataEngineTest, SettingsStartWithTheirDefaults) {
  // A fresh engine is an inactive client with no sessions and no server, and every limit and
  // extension shows its built-in default.
  TDataEngine engine;
  EXPECT_EQ(engine.EngineType(), TEngineType::etClient);
  EXPECT_FALSE(engine.IsServer());
  EXPECT_FALSE(engine.Active());
  EXPECT_FALSE(engine.IsWindows95());
  EXPECT_EQ(engine.EngineSignature(), "QZXNGZ_OAC");
  // The digest is checked against Md5Of of the same text, so the engine keeps it in step with the
  // signature from construction on.
  EXPECT_EQ(engine.EngineSignatureDigest(), Md5Of("QZXNGZ_OAC"));
  EXPECT_FALSE(engine.LargeFileSupport());
  EXPECT_EQ(engine.LockFileName(), "varsek.lck");
  // Table buffer limits are in bytes for sizes and in buffers for counts; SetLargeFileSupport and
  // Startup do not change them.
  EXPECT_EQ(engine.MaxTableDataBufferSize(), 32768);
  EXPECT_EQ(engine.MaxTableDataBufferCount(), 8192);
  EXPECT_EQ(engine.MaxTableIndexBufferSize(), 65536);
  EXPECT_EQ(engine.MaxTableIndexBufferCount(), 8192);
  EXPECT_EQ(engine.MaxTableBlobBufferSize(), 32768);
  EXPECT_EQ(engine.MaxTableBlobBufferCount(), 8192);
  EXPECT_EQ(engine.TableDataExtension(), ".dat");
  EXPECT_EQ(engine.TableIndexExtension(), ".idx");
  EXPECT_EQ(engine.TableBlobExtension(), ".blb");
  EXPECT_EQ(engine.TableDataBackupExtension(), ".dbk");
  EXPECT_EQ(engine.TableIndexBackupExtension(), ".ibk");
  EXPECT_EQ(engine.TableBlobBackupExtension(), ".bbk");
  EXPECT_EQ(engine.TableDataUpgradeExtension(), ".dup");
  EXPECT_EQ(engine.TableIndexUpgradeExtension(), ".iup");
  EXPECT_EQ(engine.TableBlobUpgradeExtension(), ".bup");
  EXPECT_EQ(engine.TableDataTempExtension(), ".dat");
  EXPECT_EQ(engine.TableIndexTempExtension(), ".idx");
  EXPECT_EQ(engine.TableBlobTempExtension(), ".blb");
  EXPECT_FALSE(engine.CreateTempTablesInDatabase());
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 1);
  EXPECT_EQ(engine.TableReadLockWaitTime(), 3);
  EXPECT_EQ(engine.TableReadLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableWriteLockWaitTime(), 3);
  EXPECT_EQ(engine.TableWriteLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableTransLockWaitTime(), 3);
  EXPECT_EQ(engine.TableTransLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableMaxReadLockCount(), 100);
  EXPECT_EQ(engine.SessionCount(), 0u);
  EXPECT_EQ(engine.Server(), nullptr);
}

// Each extension setter prefixes a dot when the value lacks one, keeps a value that already starts
// with a dot, and turns an empty value into a lone ".".
TEST(DataEngineTest, EveryExtensionGetsALeadingDot) {
  TDataEngine engine;
  using Setter = void (TDataEngine::*)(std::string_view);
  using Getter = const std::string& (TDataEngine::*)() const;
  // Pairs of member-function pointers, so one loop drives all twelve setter and getter pairs
  // through the same three inputs.
  const std::pair<Setter, Getter> extensions[] = {
      {&TDataEngine::SetTableDataExtension, &TDataEngine::TableDataExtension},
      {&TDataEngine::SetTableIndexExtension, &TDataEngine::TableIndexExtension},
      {&TDataEngine::SetTableBlobExtension, &TDataEngine::TableBlobExtension},
      {&TDataEngine::SetTableDataBackupExtension, &TDataEngine::TableDataBackupExtension},
      {&TDataEngine::SetTableIndexBackupExtension, &TDataEngine::TableIndexBackupExtension},
      {&TDataEngine::SetTableBlobBackupExtension, &TDataEngine::TableBlobBackupExtension},
      {&TDataEngine::SetTableDataUpgradeExtension, &TDataEngine::TableDataUpgradeExtension},
      {&TDataEngine::SetTableIndexUpgradeExtension, &TDataEngine::TableIndexUpgradeExtension},
      {&TDataEngine::SetTableBlobUpgradeExtension, &TDataEngine::TableBlobUpgradeExtension},
      {&TDataEngine::SetTableDataTempExtension, &TDataEngine::TableDataTempExtension},
      {&TDataEngine::SetTableIndexTempExtension, &TDataEngine::TableIndexTempExtension},
      {&TDataEngine::SetTableBlobTempExtension, &TDataEngine::TableBlobTempExtension},
  };
  // The empty value is set last, so the next pair starts from whatever state that call left
  // behind.
  for (const auto& [set, get] : extensions) {
    (engine.*set)("tbl");
    EXPECT_EQ((engine.*get)(), ".tbl");
    (engine.*set)(".ndx");
    EXPECT_EQ((engine.*get)(), ".ndx");
    (engine.*set)("");
    EXPECT_EQ((engine.*get)(), ".");
  }
}

// Values below a setter's minimum are replaced, not clamped: index size 1000 becomes 32768, and
// the data size -5 and blob size 100 both become 8192. For counts, data 1 becomes 16, index 1
// becomes 8 and blob 31 becomes 32. A large blob count such as 100000 is kept unchanged.
TEST(DataEngineTest, ValueRulesOfTheSettings) {
  TDataEngine engine;
  engine.SetMaxTableIndexBufferSize(1000);
  EXPECT_EQ(engine.MaxTableIndexBufferSize(), 32768);
  engine.SetMaxTableDataBufferSize(-5);
  EXPECT_EQ(engine.MaxTableDataBufferSize(), 8192);
  engine.SetMaxTableDataBufferCount(1);
  EXPECT_EQ(engine.MaxTableDataBufferCount(), 16);
  engine.SetMaxTableIndexBufferCount(1);
  EXPECT_EQ(engine.MaxTableIndexBufferCount(), 8);
  engine.SetMaxTableBlobBufferSize(100);
  EXPECT_EQ(engine.MaxTableBlobBufferSize(), 8192);
  engine.SetMaxTableBlobBufferCount(31);
  EXPECT_EQ(engine.MaxTableBlobBufferCount(), 32);
  engine.SetMaxTableBlobBufferCount(100000);
  EXPECT_EQ(engine.MaxTableBlobBufferCount(), 100000);

  // 150 is rejected and the threshold drops back to 1, while 100 is accepted, so the accepted
  // range ends at 100.
  engine.SetTableFilterIndexThreshhold(150);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 1);
  engine.SetTableFilterIndexThreshhold(100);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 100);
  // Zero resets the read-lock count to its default of 100. Any other tested value, such as 7, is
  // stored as given.
  engine.SetTableMaxReadLockCount(0);
  EXPECT_EQ(engine.TableMaxReadLockCount(), 100);
  engine.SetTableMaxReadLockCount(7);
  EXPECT_EQ(engine.TableMaxReadLockCount(), 7);

  engine.SetEngineSignature("MYAPP");
  EXPECT_EQ(engine.EngineSignature(), "MYAPP");
  EXPECT_EQ(engine.EngineSignatureDigest(), Md5Of("MYAPP"));
  // A 300-character signature is cut to its first 255 characters, and the digest is computed over
  // the cut text, not over the text as passed in.
  std::string long_signature(300, 'S');
  engine.SetEngineSignature(long_signature);
  EXPECT_EQ(engine.EngineSignature().size(), 255u);
  EXPECT_EQ(engine.EngineSignatureDigest(), Md5Of(long_signature.substr(0, 255)));
}

// --- activation ---------------------------------------------------------------------------------

TEST(DataEngineTest, DerivedLimitsFollowLargeFileSupportAtEachActivation) {
  // The file-size, record and lock-region values are computed at Startup from the LargeFileSupport
  // setting in force at that moment, and are recomputed at every later Startup.
  TDataEngine engine;
  engine.Startup("locks.lck");
  EXPECT_TRUE(engine.Active());
  EXPECT_EQ(engine.LockFileName(), "locks.lck");
  // Without large-file support the lock regions hang down from the 32-bit top 4294967295. The
  // directory region is its top 65535 bytes, and the transaction region is the 4096 bytes below
  // that.
  EXPECT_EQ(engine.MaxTableFileSize(), 4'000'000'000);
  EXPECT_EQ(engine.MaxRecordCount(), 200'000'000);
  EXPECT_EQ(engine.LockRegionTop(), 4'294'967'295);
  EXPECT_EQ(engine.DirectoryLockRegionStart(), 4'294'967'295 - 65535);
  EXPECT_EQ(engine.TransLockRegionStart(), 4'294'967'295 - 65535 - 4096);
  // The record region is as long as the maximum record count: 4294967295 - 200000000 = 4094967295.
  EXPECT_EQ(engine.RecordLockRegionStart(), 4'294'967'295 - 200'000'000);
  EXPECT_EQ(engine.DirectoryLockRegionSize(), 65535);
  EXPECT_EQ(engine.TransLockRegionSize(), 4096);
  EXPECT_EQ(engine.TableLockRegionSize(), 65535);
  // The expected 268431360 equals 65535 × 4096, and the same number is expected again under
  // large-file support.
  EXPECT_EQ(engine.AllTablesLockRegionSize(), 268'431'360);
  EXPECT_EQ(engine.SemaphoreCount(), 1024);
  engine.Shutdown();
  EXPECT_FALSE(engine.Active());

  // The setting is changed while the engine is inactive; it takes effect only through the
  // following Startup.
  engine.SetLargeFileSupport(true);
  engine.Startup("varsek.lck");
  constexpr int64_t kTop = 9'223'372'036'854'775'807;
  // With large-file support the top moves to the largest int64. The regions keep their sizes and
  // shift with it, and the record region grows to 1000000000 entries.
  EXPECT_EQ(engine.MaxTableFileSize(), 128'000'000'000);
  EXPECT_EQ(engine.MaxRecordCount(), 1'000'000'000);
  EXPECT_EQ(engine.LockRegionTop(), kTop);
  EXPECT_EQ(engine.DirectoryLockRegionStart(), kTop - 65535);
  EXPECT_EQ(engine.TransLockRegionStart(), kTop - 65535 - 4096);
  EXPECT_EQ(engine.RecordLockRegionStart(), kTop - 1'000'000'000);
  EXPECT_EQ(engine.AllTablesLockRegionSize(), 268'431'360);
  engine.Shutdown();

  // Switching back and reactivating restores the 32-bit limits, so nothing from the earlier
  // activation is carried over.
  engine.SetLargeFileSupport(false);
  engine.Startup("varsek.lck");
  EXPECT_EQ(engine.MaxTableFileSize(), 4'000'000'000);
  EXPECT_EQ(engine.MaxRecordCount(), 200'000'000);
}

// Memory files belong to the activation, while sessions belong to the engine object and outlive
// Shutdown.
TEST(DataEngineTest, ShutdownDiscardsInMemoryFilesButSessionsSurvive) {
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession* session = engine.CreateSession();
  TBaseFile* file = nullptr;
  // The boolean picks the in-memory registry. A positive handle means success, and the new file is
  // returned through the last argument.
  int32_t handle = engine.Files(true).CreateFile("\\mem\\orders.dat", false, false, file);
  ASSERT_GT(handle, 0);
  ASSERT_NE(file, nullptr);
  // Lookup ignores case. A memory file is found only when the in-memory flag matches, so the same
  // name with false finds nothing.
  EXPECT_EQ(engine.FindFile("\\MEM\\ORDERS.DAT", true), file);
  EXPECT_TRUE(engine.FileExists("\\mem\\orders.dat", true));
  EXPECT_EQ(engine.FindFile("\\mem\\orders.dat", false), nullptr);

  // Shutdown drops the whole in-memory registry, so both lookup calls report the file as gone.
  engine.Shutdown();
  EXPECT_EQ(engine.FindFile("\\mem\\orders.dat", true), nullptr);
  EXPECT_FALSE(engine.FileExists("\\mem\\orders.dat", true));
  EXPECT_EQ(engine.SessionCount(), 1u);

  // After reactivation the memory database starts empty; the name can be created anew.
  engine.Startup("varsek.lck");
  std::vector<std::string> names;
  // Listing with the wildcard pattern returns nothing, which shows the registry was rebuilt empty
  // and not restored.
  engine.GetFileNames(true, "\\mem\\*.*", names, true);
  EXPECT_TRUE(names.empty());
  // Creating the same name again succeeds, so no stale entry blocks it after reactivation.
  EXPECT_GT(engine.CreateFile("\\mem\\orders.dat", true, false, false, file), 0);
  // The session created before the first Shutdown is still registered and can be freed normally.
  engine.FreeSession(session);
}

// OnGetCustomFunctions is asked once, during Startup, for an encoded descriptor table. The decoded
// list then serves FindCustomFunction until Shutdown clears it.
TEST(DataEngineTest, StartupLoadsCustomFunctionsAndShutdownFreesThem) {
  TDataEngine engine;
  // Fields in order: name, result type, result subtype, and the parameter list as pairs of data
  // type and subtype.
  TCustomFunctionDescriptor days{"DaysBetween", 6, 0, {{2, 0}, {2, 0}}};
  TCustomFunctionDescriptor hello{"Hello", 1, 0, {}};
  int supplied = 0;
  engine.OnGetCustomFunctions = [&] {
    ++supplied;
    return EncodeCustomFunctionTable({days, hello});
  };
  // Before Startup the hook has not run, so even a name that the hook would supply is not found.
  EXPECT_EQ(engine.FindCustomFunction("hello"), nullptr);  // loaded at activation only
  engine.Startup("varsek.lck");
  EXPECT_EQ(supplied, 1);
  ASSERT_EQ(engine.CustomFunctions().size(), 2u);
  // The search ignores case, but the descriptor keeps its name exactly as the table gave it.
  const TCustomFunctionDescriptor* found = engine.FindCustomFunction("DAYSBETWEEN");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Name, "DaysBetween");
  EXPECT_EQ(found->ResultType, 6);
  ASSERT_EQ(found->Params.size(), 2u);
  EXPECT_EQ(found->Params[1].DataType, 2);
  EXPECT_EQ(engine.FindCustomFunction("Goodbye"), nullptr);

  // Without OnCustomFunction a call yields null; with it the handler's value.
  TCustomFunctionValue result;
  // With no OnCustomFunction handler the call returns false and leaves the result marked null.
  EXPECT_FALSE(engine.CallCustomFunction(*found, {}, result));
  EXPECT_TRUE(result.IsNull);
  engine.OnCustomFunction = [](const TCustomFunctionDescriptor& function,
                               const std::vector<TCustomFunctionValue>& arguments,
                               TCustomFunctionValue& value) {
    value.IsNull = false;
    // The handler encodes the name length and argument count so the test can see both inputs
    // arrived: "DaysBetween" has 11 characters and two arguments were passed, giving {11, 2}.
    value.Data = {uint8_t(function.Name.size()), uint8_t(arguments.size())};
  };
  EXPECT_TRUE(engine.CallCustomFunction(*found, {{}, {}}, result));
  EXPECT_FALSE(result.IsNull);
  EXPECT_EQ(result.Data, (std::vector<uint8_t>{11, 2}));

  // Shutdown frees the loaded descriptors; a later Startup would have to ask the hook again.
  engine.Shutdown();
  EXPECT_TRUE(engine.CustomFunctions().empty());
  EXPECT_EQ(engine.FindCustomFunction("Hello"), nullptr);
}

TEST(DataEngineTest, CustomFunctionTableIsReadWithinItsLimits) {
  // A descriptor keeps 128 name characters and 64 parameters.
  TCustomFunctionDescriptor wide{std::string(200, 'f'), 7, 21, {}};
  // 70 parameters are set, six more than a descriptor can hold, so the decode can be seen to stop
  // at 64.
  wide.Params.assign(70, {6, 29});
  uint8_t bytes[TCustomFunctionDescriptor::kSize];
  // The buffer is pre-filled with a non-zero byte, so anything Encode does not write stays visibly
  // non-zero.
  std::memset(bytes, 0xEE, sizeof bytes);
  wide.Encode(bytes);
  // Decode keeps 128 name characters and 64 parameters, and the last kept parameter still carries
  // its subtype of 29.
  TCustomFunctionDescriptor read = TCustomFunctionDescriptor::Decode(bytes);
  EXPECT_EQ(read.Name, std::string(128, 'f'));
  EXPECT_EQ(read.ResultType, 7);
  EXPECT_EQ(read.ResultSubType, 21);
  ASSERT_EQ(read.Params.size(), 64u);
  EXPECT_EQ(read.Params[63].SubType, 29);

  // A count above 1023 reads 1023 descriptors.
  std::vector<TCustomFunctionDescriptor> many(1023, TCustomFunctionDescriptor{"f", 1, 0, {}});
  // The table begins with a two-byte count followed by one kSize block per descriptor.
  std::vector<uint8_t> table = EncodeCustomFunctionTable(many);
  // Five extra descriptor blocks are appended so that the bytes are present and only the count
  // limit can stop the read.
  table.resize(table.size() + 5 * TCustomFunctionDescriptor::kSize);
  // The count is stored low byte first: 0x07D0 is 2000, which is above the 1023 limit, and
  // decoding yields exactly 1023.
  table[0] = 0xD0;  // 2000
  table[1] = 0x07;
  EXPECT_EQ(DecodeCustomFunctionTable(table.data(), table.size()).size(), 1023u);

  // A table shorter than its count says holds only its complete descriptors.
  table = EncodeCustomFunctionTable({wide, wide, wide});
  // The buffer keeps the count header, two full descriptors and 100 bytes of the third, so only
  // the two complete descriptors are decoded.
  table.resize(2 + 2 * TCustomFunctionDescriptor::kSize + 100);
  EXPECT_EQ(DecodeCustomFunctionTable(table.data(), table.size()).size(), 2u);
  // A length of 1 cannot even hold the two-byte count, and a null buffer of length 0 is likewise
  // read as an empty table.
  EXPECT_TRUE(DecodeCustomFunctionTable(table.data(), 1).empty());
  EXPECT_TRUE(DecodeCustomFunctionTable(nullptr, 0).empty());
}

TEST(DataEngineTest, FailedActivationLeavesTheEngineInactive) {
  TDataEngine engine;
  // An exception from the hook propagates out of Startup unchanged, the engine stays inactive, and
  // no descriptors are kept.
  engine.OnGetCustomFunctions = []() -> std::vector<uint8_t> {
    throw EDatabaseError("No function result type for function 'X'");
  };
  EXPECT_THROW(engine.Startup("varsek.lck"), EDatabaseError);
  EXPECT_FALSE(engine.Active());
  EXPECT_TRUE(engine.CustomFunctions().empty());

  // A server engine needs the server layer's hook.
  engine.OnGetCustomFunctions = nullptr;
  // Without OnCreateServer hooked, Startup of a server engine throws EDatabaseError and leaves the
  // engine inactive.
  engine.SetEngineType(TEngineType::etServer);
  EXPECT_TRUE(engine.IsServer());
  EXPECT_THROW(engine.Startup("varsek.lck"), EDatabaseError);
  EXPECT_FALSE(engine.Active());
}

TEST(DataEngineTest, ServerEngineCreatesItsServerWithTheSettingsAndFreesItAtShutdown) {
  // The fake server flips the referenced flag in its constructor and destructor, so the test can
  // watch when the engine destroys the server it owns.
  struct FakeServer : TDataServerBase {
    explicit FakeServer(bool& alive) : alive_(alive) { alive_ = true; }
    ~FakeServer() override { alive_ = false; }
    bool& alive_;
  };
  TDataEngine engine;
  engine.SetEngineType(TEngineType::etServer);
  bool alive = false;
  int created = 0;
  std::string server_name;
  // The engine passes itself and the settings given to Startup, and takes ownership of the
  // returned server.
  engine.OnCreateServer = [&](TDataEngine& owner, const TServerSettings& settings) {
    EXPECT_EQ(&owner, &engine);
    ++created;
    server_name = settings.ServerName;
    return std::make_unique<FakeServer>(alive);
  };
  // A default TServerSettings carries ports 12005 and 12006 and its default config-file name; only
  // the server name is changed here.
  TServerSettings settings;
  EXPECT_EQ(settings.ServerMainPort, 12005);
  EXPECT_EQ(settings.ServerAdminPort, 12006);
  EXPECT_EQ(settings.ServerConfigFileName, "keltor.scf");
  settings.ServerName = "NORTH";
  engine.Startup("varsek.lck", settings);
  EXPECT_TRUE(engine.Active());
  EXPECT_NE(engine.Server(), nullptr);
  EXPECT_TRUE(alive);
  EXPECT_EQ(server_name, "NORTH");
  // A second Startup while active does nothing: the factory is not called again and the first
  // server stays in place.
  engine.Startup("varsek.lck", settings);  // already active: nothing
  EXPECT_EQ(created, 1);
  engine.Shutdown();
  // Shutdown destroys the server, so its destructor has run and Server() returns null.
  EXPECT_FALSE(alive);
  EXPECT_EQ(engine.Server(), nullptr);
}

TEST(DataEngineTest, RandomNumbersStayInRange) {
  TDataEngine engine;
  std::vector<int> seen(10, 0);
  // 2000 draws over 10 values average 200 each. Requiring more than 100 for every value catches a
  // generator that never or rarely reaches part of the range.
  for (int i = 0; i < 2000; ++i) {
    uint32_t n = engine.RandomNumber(10);
    ASSERT_LT(n, 10u);
    ++seen[n];
  }
  for (int count : seen) EXPECT_GT(count, 100);
  // A range of 0 yields 0 and does not fail.
  EXPECT_EQ(engine.RandomNumber(0), 0u);
}

// --- sessions -----------------------------------------------------------------------------------

TEST(DataEngineTest, SessionsAreRegisteredAndFreedOnlyWhenRegistered) {
  // Each CreateSession returns a distinct session tied back to this engine. FreeSession acts only
  // on registered sessions, so a second free of the same pointer and a free of null leave the
  // count unchanged.
  TDataEngine engine;
  TDataSession* a = engine.CreateSession();
  TDataSession* b = engine.CreateSession();
  EXPECT_NE(a, b);
  EXPECT_EQ(&a->Engine(), &engine);
  EXPECT_EQ(engine.SessionCount(), 2u);
  engine.FreeSession(a);
  EXPECT_EQ(engine.SessionCount(), 1u);
  engine.FreeSession(a);  // no longer registered: nothing
  engine.FreeSession(nullptr);
  EXPECT_EQ(engine.SessionCount(), 1u);
  engine.CreateSession();
  // FreeAllSessions frees every registered session, including ones never freed individually.
  engine.FreeAllSessions();
  EXPECT_EQ(engine.SessionCount(), 0u);
}

TEST(DataEngineTest, FreeAllSessionsFreesTheLastCreatedFirst) {
  // The component's destructor records its id, which reveals the order in which the sessions
  // holding it are destroyed.
  struct Recorder : TSessionComponentLink {
    Recorder(std::vector<int>& order, int id) : order_(order), id_(id) {}
    ~Recorder() override { order_.push_back(id_); }
    std::vector<int>& order_;
    int id_;
  };
  std::vector<int> order;
  TDataEngine engine;
  for (int id = 1; id <= 3; ++id)
    engine.CreateSession()->SetComponent(std::make_unique<Recorder>(order, id));
  engine.FreeAllSessions();
  // Sessions were created as 1, 2, 3 and are destroyed as 3, 2, 1.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(DataEngineTest, SessionsCanBeCreatedAndFreedFromSeveralThreads) {
  TDataEngine engine;
  constexpr int kThreads = 4, kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads each run 300 rounds. Every third round keeps its session, which is 100 sessions
  // per thread, and the rest are freed at once, so creation and freeing interleave across threads.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<TDataSession*> kept;
      for (int i = 0; i < kRounds; ++i) {
        TDataSession* session = engine.CreateSession();
        session->AddPassword("pw");
        if (session->FindPassword("pw") == nullptr) ++failures;
        // The session is used before it is freed, so a session damaged by a concurrent create or
        // free would show up as a missing password.
        if (i % 3 == 0)
          kept.push_back(session);
        else
          engine.FreeSession(session);
      }
      // Freeing the kept sessions and then creating one more leaves exactly one session per
      // thread.
      for (TDataSession* session : kept) engine.FreeSession(session);
      engine.CreateSession();  // one stays per thread
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // With 4 threads the final count must be exactly 4; any lost or doubled registration changes it.
  EXPECT_EQ(engine.SessionCount(), size_t(kThreads));
}

// --- encryption and compression -----------------------------------------------------------------

TEST(DataEngineTest, EncryptBufferWorksOnWholeBlocksAndAlwaysResets) {
  TDataEngine engine;
  int resets = 0;
  // The reset hook is wrapped to count calls while still running the default reset, so the
  // encryption itself is unchanged.
  engine.Crypto.OnCryptoReset = [&](CryptoContext& context) {
    ++resets;
    DefaultCryptoReset(context);
  };
  Md5Digest key = Md5Of("secret");
  // The context is keyed with the 16-byte MD5 digest of a passphrase, and its size is fixed at
  // 4184 bytes.
  std::unique_ptr<CryptoContext> context = engine.CryptoInit(key.data(), uint32_t(key.size()));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->Size(), 4184u);

  uint8_t original[20];
  for (int i = 0; i < 20; ++i) original[i] = uint8_t(i * 7 + 1);
  uint8_t buffer[20];
  std::memcpy(buffer, original, 20);
  // Only whole 8-byte blocks are encrypted: bytes 0 to 15 change and the trailing 4 of the 20 stay
  // as they were. The reset hook runs once for the call.
  engine.EncryptBuffer(*context, buffer, 20);
  EXPECT_EQ(resets, 1);
  EXPECT_NE(std::memcmp(buffer, original, 8), 0);
  EXPECT_NE(std::memcmp(buffer + 8, original + 8, 8), 0);
  EXPECT_EQ(std::memcmp(buffer + 16, original + 16, 4), 0);

  // The chain was reset: the first 16 bytes alone encrypt the same way.
  uint8_t first16[16];
  // If any chaining state carried over from the 20-byte call, these 16 bytes would come out
  // differently from that call's first two blocks.
  std::memcpy(first16, original, 16);
  engine.EncryptBuffer(*context, first16, 16);
  // Matching output shows every EncryptBuffer call restarts the chain from the reset state.
  EXPECT_EQ(std::memcmp(first16, buffer, 16), 0);

  engine.DecryptBuffer(*context, buffer, 20);
  // Decryption on the same context undoes both whole blocks, and the untouched tail already
  // matches.
  EXPECT_EQ(std::memcmp(buffer, original, 20), 0);

  resets = 0;
  uint8_t seven[7];
  std::memcpy(seven, original, 7);
  engine.EncryptBuffer(*context, seven, 7);
  // Seven bytes are less than one block, so nothing is encrypted, yet the reset still runs once.
  EXPECT_EQ(std::memcmp(seven, original, 7), 0);
  EXPECT_EQ(resets, 1);
}

TEST(DataEngineTest, CompressionFailuresRaise15001And15002) {
  TDataEngine engine;
  std::vector<uint8_t> data(1000, 'x'), packed, unpacked;
  // Level 6 is passed through to the compressor, and 1000 repeated bytes must shrink.
  engine.Compress(data.data(), data.size(), 6, packed);
  EXPECT_LT(packed.size(), data.size());
  engine.Decompress(packed.data(), packed.size(), unpacked);
  EXPECT_EQ(unpacked, data);

  std::vector<uint8_t> garbage(50, 0x55);
  // Input that is not compressed data makes Decompress raise an engine error with
  // VARSEK_UNCOMPRESS.
  EXPECT_EQ(RaisedCode([&] { engine.Decompress(garbage.data(), garbage.size(), unpacked); }),
            VARSEK_UNCOMPRESS);
  // A compression hook that throws is turned into an engine error with VARSEK_COMPRESS rather than
  // passing its own exception through.
  engine.Compression.OnCompress = [](const uint8_t*, size_t, uint8_t,
                                     std::vector<uint8_t>&) -> bool {
    throw std::runtime_error("out of memory");
  };
  EXPECT_EQ(RaisedCode([&] { engine.Compress(data.data(), data.size(), 6, packed); }),
            VARSEK_COMPRESS);
}

// --- locales and format settings ----------------------------------------------------------------

TEST(DataEngineTest, LocaleListStartsWithAnsiStandardThenSortsByName) {
  // Entry 0 is always the built-in ANSI Standard locale with id 0. The rest follow it sorted by
  // name without regard to case, and each has a non-zero id.
  TDataEngine engine;
  const auto& locales = engine.Locales();
  ASSERT_FALSE(locales.empty());
  EXPECT_EQ(locales[0]->Id(), 0u);
  EXPECT_EQ(locales[0]->Name(), "ANSI Standard");
  EXPECT_EQ(locales[0]->Abbreviation(), "ANSI");
  // The loop starts at 2, so entry 0 is left out of the order check and entry 1 is only compared
  // with entry 2; names are upper-cased before comparing.
  for (size_t i = 2; i < locales.size(); ++i) {
    std::string a = locales[i - 1]->Name(), b = locales[i]->Name();
    std::transform(a.begin(), a.end(), a.begin(), ::toupper);
    std::transform(b.begin(), b.end(), b.begin(), ::toupper);
    EXPECT_LE(a, b) << "at " << i;
    EXPECT_FALSE(locales[i]->Abbreviation().empty());
  }
  for (size_t i = 1; i < locales.size(); ++i) EXPECT_NE(locales[i]->Id(), 0u);

  ASSERT_NE(engine.FindLocale(kGerman), nullptr);
  // Lookup by name ignores case and finds the phone-book variant, whose id and abbreviation differ
  // from the plain German locale.
  const TDataLocale* phone_book = engine.FindLocale("german (german phone book)");
  ASSERT_NE(phone_book, nullptr);
  EXPECT_EQ(phone_book->Id(), kGermanPhoneBookLocaleId);
  EXPECT_EQ(phone_book->Abbreviation(), "DEP");

  // LocaleExists and LocaleIdOf match names without regard to case, and an unknown name gives
  // false and nullopt.
  EXPECT_TRUE(engine.LocaleExists("ansi STANDARD"));
  EXPECT_EQ(engine.LocaleIdOf("Ansi Standard"), 0u);
  const TDataLocale* english = engine.FindLocale(kEnglishUs);
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(engine.LocaleIdOf(english->Name()), kEnglishUs);
  EXPECT_FALSE(engine.LocaleExists("Klingon (Qo'noS)"));
  EXPECT_EQ(engine.LocaleIdOf("Klingon (Qo'noS)"), std::nullopt);

  // Id 0 counts as valid even though it comes from the built-in entry and not from the platform.
  EXPECT_TRUE(engine.IsValidLocale(0));
  EXPECT_TRUE(engine.IsValidLocale(kEnglishUs));
  EXPECT_FALSE(engine.IsValidLocale(kUnknownLocale));
}

TEST(DataEngineTest, CollationTablesPerLocale) {
  TDataEngine engine;
  TCollationTable identity;
  for (int i = 0; i < 256; ++i) identity[i] = uint8_t(i);
  // Locale 0 and an unknown locale both get the identity table, so comparisons there fall back to
  // plain byte order.
  EXPECT_EQ(engine.GetCollation(0), identity);
  EXPECT_EQ(engine.GetCollation(kUnknownLocale), identity);

  TCollationTable german = engine.GetCollation(kGerman);
  EXPECT_NE(german, identity);
  // The German table leaves bytes 0 to 30 in place and reorders higher bytes only.
  for (int i = 0; i <= 30; ++i) EXPECT_EQ(german[i], i);
  std::vector<uint8_t> sorted(german.begin(), german.end());
  std::sort(sorted.begin(), sorted.end());
  // Sorting the table's values gives back 0 to 255, so every byte maps to a distinct position.
  EXPECT_EQ(std::vector<uint8_t>(identity.begin(), identity.end()), sorted);  // a permutation
  EXPECT_EQ(engine.GetCollation(kGerman), german);                            // cached, stable
  // The locale returns the same stored table each time, so later calls are not rebuilt.
  EXPECT_EQ(&engine.FindLocale(kGerman)->Collation(), &engine.FindLocale(kGerman)->Collation());
}

TEST(DataEngineTest, FormatSettingsOfLocaleZeroAreFixed) {
  TDataEngine engine;
  // Locale 0 ignores the platform and returns fixed values: an empty currency string, ISO-style
  // dates with "-", a 12-hour clock and English month and day names.
  TFormatSettings s = engine.GetFormatSettings(0);
  EXPECT_EQ(s.currency_string, "");
  EXPECT_EQ(s.currency_format, 0);
  EXPECT_EQ(s.negative_currency_format, 0);
  EXPECT_EQ(s.thousand_separator, ',');
  EXPECT_EQ(s.decimal_separator, '.');
  EXPECT_EQ(s.currency_decimals, 2);
  EXPECT_EQ(s.date_separator, '-');
  EXPECT_EQ(s.short_date_format, "yyyy-mm-dd");
  EXPECT_EQ(s.long_date_format, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(s.time_separator, ':');
  EXPECT_EQ(s.time_am_string, "AM");
  EXPECT_EQ(s.time_pm_string, "PM");
  EXPECT_EQ(s.short_time_format, "hh:mm AMPM");
  EXPECT_EQ(s.long_time_format, "hh:mm:ss AMPM");
  EXPECT_EQ(s.short_month_names[0], "Jan");
  EXPECT_EQ(s.short_month_names[11], "Dec");
  EXPECT_EQ(s.long_month_names[8], "September");
  EXPECT_EQ(s.short_day_names[0], "Sun");
  EXPECT_EQ(s.long_day_names[6], "Saturday");
}

TEST(DataEngineTest, FormatSettingsOfOtherLocalesFallBackWhereItemsAreMissing) {
  TDataEngine engine;
  // An unknown locale still gets a complete set of settings. Items the platform cannot supply fall
  // back to US-style values such as "$", "/" and "M/d/yyyy".
  TFormatSettings unknown = engine.GetFormatSettings(kUnknownLocale);
  EXPECT_EQ(unknown.currency_string, "$");
  EXPECT_EQ(unknown.currency_format, 0);
  EXPECT_EQ(unknown.negative_currency_format, 0);
  EXPECT_EQ(unknown.thousand_separator, ',');
  EXPECT_EQ(unknown.decimal_separator, '.');
  EXPECT_EQ(unknown.currency_decimals, 2);
  EXPECT_EQ(unknown.date_separator, '/');
  EXPECT_EQ(unknown.short_date_format, "M/d/yyyy");
  EXPECT_EQ(unknown.long_date_format, "dddd, MMMM dd, yyyy");
  EXPECT_EQ(unknown.time_separator, ':');
  EXPECT_EQ(unknown.time_am_string, "AM");
  EXPECT_EQ(unknown.time_pm_string, "PM");
  EXPECT_EQ(unknown.short_month_names[4], "May");
  EXPECT_EQ(unknown.long_day_names[1], "Monday");

  // Known locales take their values from the platform; the US and German cases differ in decimal
  // separator and clock style.
  TFormatSettings us = engine.GetFormatSettings(kEnglishUs);
  EXPECT_EQ(us.currency_string, "$");
  EXPECT_EQ(us.decimal_separator, '.');
  EXPECT_EQ(us.long_month_names[0], "January");
  // The presence of "AMPM" in the short time format is how the test tells a 12-hour locale from a
  // 24-hour one.
  EXPECT_NE(us.short_time_format.find("AMPM"), std::string::npos);  // a 12-hour locale
  TFormatSettings german = engine.GetFormatSettings(kGerman);
  EXPECT_EQ(german.decimal_separator, ',');
  EXPECT_EQ(german.short_time_format.find("AMPM"), std::string::npos);
}

TEST(DataEngineTest, ProcessFormatSettingsAreSavedAndRestoredUnderTheGeneralLock) {
  TDataEngine engine;
  // The guard holds GeneralLock for the whole test, since the process-wide format settings are
  // shared by every session.
  platform::MutexGuard guard(engine.GeneralLock());
  TFormatSettings saved = engine.SaveFormatSettings();
  // Overwriting the process settings directly shows that RestoreFormatSettings puts back every
  // field that SaveFormatSettings copied.
  ProcessFormatSettings() = engine.GetFormatSettings(kGerman);
  EXPECT_EQ(ProcessFormatSettings().decimal_separator, ',');
  engine.RestoreFormatSettings(saved);
  EXPECT_EQ(ProcessFormatSettings().decimal_separator, saved.decimal_separator);
  EXPECT_EQ(ProcessFormatSettings().short_date_format, saved.short_date_format);
}

// --- full-text index ----------------------------------------------------------------------------

TEST(DataEngineTest, DefaultTextIndexParams) {
  std::vector<std::string> stop_words;
  TCharSet space{}, include{};
  // The space set is pre-filled with all bits set, so the exact comparison below also proves the
  // call rewrites the set instead of adding to it.
  space.fill(0xFF);
  TDataEngine::GetDefaultTextIndexParams(stop_words, space, include);
  // 22 upper-case stop words are returned, starting with "A" and ending with "WILL".
  ASSERT_EQ(stop_words.size(), 22u);
  EXPECT_EQ(stop_words.front(), "A");
  EXPECT_EQ(stop_words.back(), "WILL");
  EXPECT_NE(std::find(stop_words.begin(), stop_words.end(), "WHICH"), stop_words.end());

  std::string spaces, includes;
  // Each set is rebuilt as a string of its member bytes in rising order, so the expected strings
  // must follow that order too.
  for (int c = 0; c < 256; ++c) {
    if (CharSetContains(space, uint8_t(c))) spaces += char(c);
    if (CharSetContains(include, uint8_t(c))) includes += char(c);
  }
  std::string expected_spaces;
  for (int c = 1; c <= 32; ++c) expected_spaces += char(c);
  // The space set holds control bytes 1 to 32 plus this punctuation. Byte 0 and characters such as
  // "!" and "(" belong to neither set.
  expected_spaces += "*+,-./:;<=>\\`";
  EXPECT_EQ(spaces, expected_spaces);
  std::string expected_includes = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  // Bytes 128 to 254 count as word characters, while 255 and 127 fall in neither set.
  for (int c = 128; c <= 254; ++c) expected_includes += char(c);
  EXPECT_EQ(includes, expected_includes);
}

TEST(DataEngineTest, TextIndexFiltersUseTheHooksAndSwallowTheirErrors) {
  TDataEngine engine;
  // Without hooks the text passes through unchanged and every token is included.
  EXPECT_EQ(engine.TextIndexFilter("t", "f", "Text"), "Text");
  EXPECT_TRUE(engine.TextIndexTokenFilter("t", "f", "word"));

  // The text filter may rewrite the text in place; the table and field names are passed through to
  // it.
  engine.OnTextIndexFilter = [](std::string_view table, std::string_view field, std::string& text) {
    if (text == "boom") throw std::runtime_error("filter failed");
    text = std::string(table) + "." + std::string(field) + ":" + text;
  };
  engine.OnTextIndexTokenFilter = [](std::string_view, std::string_view, std::string_view token,
                                     bool& include) {
    if (token == "boom") throw EDatabaseError("token filter failed");
    include = token != "skip";
  };
  EXPECT_EQ(engine.TextIndexFilter("t", "f", "Text"), "t.f:Text");
  // When a hook throws, the exception is swallowed: the text filter returns the original text and
  // the token filter includes the token.
  EXPECT_EQ(engine.TextIndexFilter("t", "f", "boom"), "boom");
  EXPECT_FALSE(engine.TextIndexTokenFilter("t", "f", "skip"));
  EXPECT_TRUE(engine.TextIndexTokenFilter("t", "f", "keep"));
  EXPECT_TRUE(engine.TextIndexTokenFilter("t", "f", "boom"));
}

// One row of the word-splitting table: the input, both flags, and the exact list content expected.
struct SplitCase {
  const char* name;
  std::string text;
  bool allow_wildcard;
  bool distinct;
  // For each word the object is its start offset in the text, or its occurrence count when
  // distinct is set. Words appear in the list's sorted order.
  std::vector<std::pair<std::string, uint64_t>> words;  // in list order, with their objects
};

class SplitTextIntoWordsTest : public ::testing::TestWithParam<SplitCase> {};

// The default sets are used, but the stop-word list is not an argument of SplitTextIntoWords, so
// no stop word is removed here.
TEST_P(SplitTextIntoWordsTest, SplitsAsTheFullTextIndexNeeds) {
  const SplitCase& c = GetParam();
  TDataEngine engine;
  std::vector<std::string> stop_words;
  TCharSet space, include;
  TDataEngine::GetDefaultTextIndexParams(stop_words, space, include);
  TSortedStringList words;
  // The stale entry must be gone afterwards, which shows the list is cleared before splitting.
  words.Add("left over", 9);  // cleared first
  engine.SplitTextIntoWords("t", "f", c.allow_wildcard, c.distinct, include, space, words, c.text);
  std::vector<std::pair<std::string, uint64_t>> got;
  // Each word is paired with its object so the expected vectors can check text and number
  // together.
  for (size_t i = 0; i < words.Count(); ++i) got.emplace_back(words[i], words.Objects(i));
  EXPECT_EQ(got, c.words);
}

// 100 characters, well past the 61 a word keeps.
const std::string kLongWord(100, 'q');

// In the cases, "world" starts at offset 7. Without the wildcard flag "*" acts as a space, so
// "base" starts at 5. In "ab\xFFcd \x7Fx" the bytes 0xFF and 0x7F are skipped inside a word, and
// "x" sits at 7. A word's offset is that of its first included character, so "(!x)" gives 2. The
// long word keeps 61 characters, and "on" follows it at 3 + 100 + 1 = 104.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTextIntoWordsTest,
    ::testing::Values(
        SplitCase{"StartPositions", "Hello, world", false, false, {{"Hello", 0}, {"world", 7}}},
        SplitCase{"RepeatsKeepEachPosition", "b a b", false, false, {{"a", 2}, {"b", 0}, {"b", 4}}},
        SplitCase{"DistinctCounts", "b a b b", false, true, {{"a", 1}, {"b", 3}}},
        SplitCase{"Empty", "", false, false, {}},
        SplitCase{"OnlySpaces", " ,;\t\r\n ", false, true, {}},
        SplitCase{"WildcardKept", "data* ba*se", true, false, {{"ba*se", 6}, {"data*", 0}}},
        SplitCase{
            "WildcardIsASpaceOtherwise", "data*base", false, false, {{"base", 5}, {"data", 0}}},
        SplitCase{"LoneWildcard", "a * b", true, true, {{"*", 1}, {"a", 1}, {"b", 1}}},
        SplitCase{"SkippedCharactersDoNotEndAWord",
                  "ab\xFF"
                  "cd \x7F"
                  "x",
                  false,
                  false,
                  {{"abcd", 0}, {"x", 7}}},
        SplitCase{"StartIsTheFirstIncludedCharacter", "(!x)", false, false, {{"x", 2}}},
        SplitCase{"LongWordsAreCutAt61",
                  "go " + kLongWord + " on",
                  false,
                  false,
                  {{"go", 0}, {"on", 104}, {kLongWord.substr(0, 61), 3}}},
        SplitCase{"HighCharactersBelongToWords",
                  "caf\xE9 na\xEFve",
                  false,
                  false,
                  {{"caf\xE9", 0}, {"na\xEFve", 5}}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(DataEngineTest, SplitTextCountsDistinctWordsUpTo65535) {
  TDataEngine engine;
  std::vector<std::string> stop_words;
  TCharSet space, include;
  TDataEngine::GetDefaultTextIndexParams(stop_words, space, include);
  std::string text;
  // The text holds 70000 copies of "x" followed by one "y", so the count of "x" runs past what the
  // cap allows.
  for (int i = 0; i < 70000; ++i) text += "x ";
  text += "y";
  TSortedStringList words;
  engine.SplitTextIntoWords("t", "f", false, true, include, space, words, text);
  ASSERT_EQ(words.Count(), 2u);
  EXPECT_EQ(words[0], "x");
  // Distinct counts stop at 65535 rather than wrapping, while "y" counts 1.
  EXPECT_EQ(words.Objects(0), 65535u);
  EXPECT_EQ(words.Objects(1), 1u);
}

TEST(DataEngineTest, SplitTextAsksTheTokenFilterForEveryWord) {
  TDataEngine engine;
  std::vector<std::string> stop_words;
  TCharSet space, include;
  TDataEngine::GetDefaultTextIndexParams(stop_words, space, include);
  std::vector<std::string> asked;
  // The hook sees each token with its original case, in text order, together with the table and
  // field names.
  engine.OnTextIndexTokenFilter = [&](std::string_view table, std::string_view field,
                                      std::string_view token, bool& keep) {
    EXPECT_EQ(table, "orders");
    EXPECT_EQ(field, "memo");
    asked.emplace_back(token);
    if (token == "fails") throw std::runtime_error("hook failed");
    keep = token != "the";
  };
  // A list that ignores case, so tokens differing only in case merge into one entry.
  TSortedStringList words(0, false);  // case-insensitive list
  engine.SplitTextIntoWords("orders", "memo", false, true, include, space, words,
                            "the cat THE Cat fails");
  // All five tokens are asked about, including both case forms and the one whose hook call throws.
  EXPECT_EQ(asked, (std::vector<std::string>{"the", "cat", "THE", "Cat", "fails"}));
  ASSERT_EQ(words.Count(), 3u);
  EXPECT_EQ(words[0], "cat");
  EXPECT_EQ(words.Objects(0), 2u);  // "Cat" counted with "cat"
  // The hook threw for "fails", and the swallowed error leaves the word included.
  EXPECT_EQ(words[1], "fails");     // a failing hook includes the word
  // The hook compares exactly, so only lower-case "the" is dropped. The list sorts without regard
  // to case, placing "THE" after "fails".
  EXPECT_EQ(words[2], "THE");       // "the" excluded, "THE" not
}

// --- callbacks ----------------------------------------------------------------------------------

TEST(DataEngineTest, TriggersRunWithTheSessionMarkedAndTheMarkRestored) {
  TDataEngine engine;
  TDataSession* session = engine.CreateSession();
  CallbackTargets targets;
  // Distinct old and new images let the handler check that the old pointer arrives unchanged and
  // that writes to the new image reach the caller.
  uint8_t old_record[4] = {1, 2, 3, 4}, new_record[4] = {5, 6, 7, 8};

  // Without a hook nothing happens.
  engine.FireTrigger(TTriggerKind::BeforeInsert, *session, old_record, new_record, 0,
                     targets.cursor(), targets.directory());

  std::vector<TTriggerKind> kinds;
  // During the hook the session is marked as running local callbacks. Afterwards the mark returns
  // to the value it had before the call.
  engine.OnTrigger = [&](TTriggerKind kind, TDataSession& s, const uint8_t* old_image,
                         uint8_t* new_image, uint32_t record_number, TDataCursor& cursor,
                         TDataDirectory& directory) {
    EXPECT_EQ(&s, session);
    EXPECT_TRUE(s.LocalCallbacks());
    EXPECT_EQ(old_image, old_record);
    EXPECT_EQ(&cursor, &targets.cursor());
    EXPECT_EQ(&directory, &targets.directory());
    EXPECT_EQ(record_number, kind == TTriggerKind::AfterInsert ? 17u : 0u);
    // The write reaches the caller's buffer, so a trigger can adjust the record about to be
    // written.
    new_image[0] = 99;  // a before trigger may change the record
    kinds.push_back(kind);
    // A throwing handler is not swallowed here, unlike the text-index filters.
    if (kind == TTriggerKind::AfterDelete) throw std::runtime_error("handler failed");
  };
  engine.FireTrigger(TTriggerKind::BeforeInsert, *session, old_record, new_record, 0,
                     targets.cursor(), targets.directory());
  EXPECT_EQ(new_record[0], 99);
  EXPECT_FALSE(session->LocalCallbacks());

  // A mark already set before the call stays set afterwards, because the earlier value is what
  // gets restored.
  session->SetLocalCallbacks(true);  // already marked: stays marked
  engine.FireTrigger(TTriggerKind::AfterInsert, *session, old_record, new_record, 17,
                     targets.cursor(), targets.directory());
  EXPECT_TRUE(session->LocalCallbacks());
  session->SetLocalCallbacks(false);

  // The exception propagates, yet the mark is still restored to false.
  EXPECT_THROW(engine.FireTrigger(TTriggerKind::AfterDelete, *session, old_record, new_record, 0,
                                  targets.cursor(), targets.directory()),
               std::runtime_error);
  EXPECT_FALSE(session->LocalCallbacks());
  EXPECT_EQ(kinds, (std::vector<TTriggerKind>{TTriggerKind::BeforeInsert, TTriggerKind::AfterInsert,
                                              TTriggerKind::AfterDelete}));
}

TEST(DataEngineTest, ErrorEventsHandBackTheApplicationsAction) {
  TDataEngine engine;
  TDataSession* session = engine.CreateSession();
  CallbackTargets targets;
  uint8_t record[4] = {};
  // The same exception_ptr is expected inside the handler, so the error object is handed over as
  // is, without rethrowing or copying it.
  std::exception_ptr error = std::make_exception_ptr(std::runtime_error("key violation"));
  // Without a handler the action is daFail.
  EXPECT_EQ(engine.FireErrorEvent(TErrorEventKind::Update, *session, targets.cursor(),
                                  targets.directory(), record, error),
            TErrorAction::daFail);

  // The handler starts from daFail and may change both the action and the record buffer, and the
  // caller sees both changes.
  engine.OnErrorEvent = [&](TErrorEventKind kind, TDataSession& s, TDataCursor&, TDataDirectory&,
                            uint8_t* buffer, const std::exception_ptr& e, TErrorAction& action) {
    EXPECT_TRUE(s.LocalCallbacks());
    EXPECT_EQ(action, TErrorAction::daFail);
    EXPECT_EQ(e, error);
    buffer[0] = 1;  // corrected before the retry
    action = kind == TErrorEventKind::Delete ? TErrorAction::daAbort : TErrorAction::daRetry;
  };
  EXPECT_EQ(engine.FireErrorEvent(TErrorEventKind::Insert, *session, targets.cursor(),
                                  targets.directory(), record, error),
            TErrorAction::daRetry);
  // The correction made in the handler is visible in the caller's record, ready for the retry.
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(engine.FireErrorEvent(TErrorEventKind::Delete, *session, targets.cursor(),
                                  targets.directory(), record, error),
            TErrorAction::daAbort);
  // The mark set during the handler is cleared again after each call.
  EXPECT_FALSE(session->LocalCallbacks());
}

TEST(DataEngineTest, ServerProceduresRunOnlyInAServerEngine) {
  TDataEngine engine;
  TDataSession* session = engine.CreateSession();
  int calls = 0;
  // The handler replaces the parameter values; this is how a procedure passes results back.
  engine.OnServerProcedure = [&](TDataSession& s, std::string_view name, TProcedureParams& p) {
    ++calls;
    EXPECT_TRUE(s.LocalCallbacks());
    EXPECT_EQ(name, "Recalc");
    p.Values = {1, 2, 3};
  };
  TProcedureParams params;
  // One descriptor's worth of bytes and a single value are set, so a change to the parameters can
  // be detected.
  params.Descriptors.resize(TProcedureParams::kDescriptorSize);
  params.Values = {9};
  // A client engine never calls the handler.
  engine.CallServerProcedure(*session, "Recalc", params);  // client engine: not called
  EXPECT_EQ(calls, 0);
  // Even so, Count() reports 0 afterwards.
  EXPECT_EQ(params.Count(), 0u);

  // Once the engine type is switched to server, the same call reaches the handler, and the session
  // is unmarked again after it returns.
  engine.SetEngineType(TEngineType::etServer);
  engine.CallServerProcedure(*session, "Recalc", params);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(params.Values, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(session->LocalCallbacks());
}

}  // namespace
}  // namespace varsek
