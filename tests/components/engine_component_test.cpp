// The engine component: the singleton rules, the settings with their minimums and the guard while
// active, activation and deactivation, the session registry and the relays of triggers, error
// events and hooks.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "components/query_params.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/parameter_block.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::DatabaseErrorOf;
using testing::EngineCodeOf;

// Message that every setter of a fixed setting throws while the engine is active and the new value
// differs from the current one.
const char* const kEngineActive = "Cannot perform this operation when the engine is active";

// Leaves the engine inactive with its defaults after every test.
class EngineComponentTest : public ComponentTest {
 protected:
  // The base teardown runs first, then the binder is cleared and the defaults restored. The engine
  // is a process-wide singleton, so a setting left by one test would reach the next.
  void TearDown() override {
    ComponentTest::TearDown();
    engine().SetRecordWrapperBinder(nullptr);
    engine().ResetToDefaults();
  }
  static TVARSEKEngine& engine() { return TVARSEKEngine::Global(); }
};

TEST_F(EngineComponentTest, DefaultsAreThoseOfTheEngine) {
  TVARSEKEngine& e = engine();
  EXPECT_FALSE(e.Active());
  EXPECT_EQ(e.EngineVersion(), "4.22 Build 6");
  // The setter is accepted but changes nothing, as the next read shows.
  e.SetEngineVersion("1.0");
  EXPECT_EQ(e.EngineVersion(), "4.22 Build 6");
  EXPECT_EQ(e.EngineType(), TEngineType::etClient);
  EXPECT_EQ(e.EngineSignature(), "QZXNGZ_OAC");
  EXPECT_EQ(e.LockFileName(), "varsek.lck");
  EXPECT_TRUE(e.FilterRecordCounts());
  EXPECT_EQ(e.MaxTableDataBufferSize(), 32768);
  EXPECT_EQ(e.MaxTableIndexBufferSize(), 65536);
  EXPECT_EQ(e.TableDataExtension(), ".dat");
  EXPECT_EQ(e.TableBlobBackupExtension(), ".bbk");
  EXPECT_EQ(e.TableIndexUpgradeExtension(), ".iup");
  EXPECT_EQ(e.TableBlobTempExtension(), ".blb");
  EXPECT_EQ(e.TableFilterIndexThreshhold(), 1);
  EXPECT_EQ(e.TableReadLockRetryCount(), 32768);
  EXPECT_EQ(e.TableMaxReadLockCount(), 100);
  EXPECT_EQ(e.ServerName(), "KELTOR");
  EXPECT_EQ(e.ServerDescription(), "VARSEK Database Server");
  EXPECT_EQ(e.ServerMainPort(), 12005);
  EXPECT_EQ(e.ServerAdminPort(), 12006);
  EXPECT_EQ(e.ServerMainThreadCacheSize(), 10);
  EXPECT_EQ(e.ServerAdminThreadCacheSize(), 1);
  EXPECT_EQ(e.ServerEncryptionPassword(), "quilmarsode");
  EXPECT_EQ(e.ServerConfigFileName(), "keltor.scf");
  EXPECT_EQ(e.ServerConfigPassword(), "quilmarsode");
}

// A value below a buffer minimum is raised to that minimum, not refused. For example, a data
// buffer size of 1 gives 8192, while 8192 + 1000 = 9192 is kept as given.
TEST_F(EngineComponentTest, BufferMinimumsAndIgnoredValues) {
  TVARSEKEngine& e = engine();
  struct Case {
    void (TVARSEKEngine::*set)(int32_t);
    int32_t (TVARSEKEngine::*get)() const;
    int32_t minimum;
  };
  const Case cases[] = {
      {&TVARSEKEngine::SetMaxTableDataBufferSize, &TVARSEKEngine::MaxTableDataBufferSize, 8192},
      {&TVARSEKEngine::SetMaxTableDataBufferCount, &TVARSEKEngine::MaxTableDataBufferCount, 16},
      {&TVARSEKEngine::SetMaxTableIndexBufferSize, &TVARSEKEngine::MaxTableIndexBufferSize, 32768},
      {&TVARSEKEngine::SetMaxTableIndexBufferCount, &TVARSEKEngine::MaxTableIndexBufferCount, 8},
      {&TVARSEKEngine::SetMaxTableBlobBufferSize, &TVARSEKEngine::MaxTableBlobBufferSize, 8192},
      {&TVARSEKEngine::SetMaxTableBlobBufferCount, &TVARSEKEngine::MaxTableBlobBufferCount, 32},
  };
  // The calls go through member pointers, so one loop covers all six setter and getter pairs, each
  // with its own minimum.
  for (const Case& c : cases) {
    (e.*c.set)(1);
    EXPECT_EQ((e.*c.get)(), c.minimum);
    (e.*c.set)(c.minimum + 1000);
    EXPECT_EQ((e.*c.get)(), c.minimum + 1000);
  }
  // 1000 is below the index buffer minimum of 32768 and is raised too, so raising applies to any
  // value under the minimum, not only to 1.
  e.SetMaxTableIndexBufferSize(1000);
  EXPECT_EQ(e.MaxTableIndexBufferSize(), 32768);

  // In each pair the second value is dropped and the first stays: the threshold keeps 50 over 150,
  // and the read lock count keeps 7 over 0.
  e.SetTableFilterIndexThreshhold(50);
  e.SetTableFilterIndexThreshhold(150);
  EXPECT_EQ(e.TableFilterIndexThreshhold(), 50);
  e.SetTableMaxReadLockCount(7);
  e.SetTableMaxReadLockCount(0);
  EXPECT_EQ(e.TableMaxReadLockCount(), 7);

  // Extension setters add a leading dot when the value has none and keep one that is there, so
  // "ndx" becomes ".ndx".
  e.SetTableIndexExtension("ndx");
  EXPECT_EQ(e.TableIndexExtension(), ".ndx");
  e.SetTableDataBackupExtension(".dbx");
  EXPECT_EQ(e.TableDataBackupExtension(), ".dbx");
  e.SetTableBlobUpgradeExtension("bux");
  EXPECT_EQ(e.TableBlobUpgradeExtension(), ".bux");
  // The engine object holds what the component shows.
  EXPECT_EQ(e.DataEngine().TableIndexExtension(), ".ndx");
}

// While active, a setter throws only when it would change a fixed setting. Passing the current
// value, or a value the setter would ignore anyway, goes through.
TEST_F(EngineComponentTest, SettingsAreFixedWhileActive) {
  TVARSEKEngine& e = engine();
  e.SetTableIndexExtension("ndx");
  e.SetActive(true);
  ASSERT_TRUE(e.Active());
  ASSERT_TRUE(e.DataEngine().Active());

  // The same value is always allowed.
  EXPECT_EQ(DatabaseErrorOf([&] { e.SetLockFileName("varsek.lck"); }), "");
  EXPECT_EQ(DatabaseErrorOf([&] { e.SetTableIndexExtension("ndx"); }), "");
  EXPECT_EQ(DatabaseErrorOf([&] { e.SetServerMainPort(12005); }), "");
  // A value that would be ignored changes nothing, so it passes too.
  EXPECT_EQ(DatabaseErrorOf([&] { e.SetTableFilterIndexThreshhold(200); }), "");

  // Each of these would change the engine's configuration. Each throws the active message and none
  // is applied, as the two reads after the loop show.
  const std::vector<std::function<void()>> changes = {
      [&] { e.SetLockFileName("other.lck"); },
      [&] { e.SetEngineType(TEngineType::etServer); },
      [&] { e.SetEngineSignature("X"); },
      [&] { e.SetLargeFileSupport(true); },
      [&] { e.SetMaxTableDataBufferSize(100000); },
      [&] { e.SetTableDataExtension(".tbl"); },
      [&] { e.SetCreateTempTablesInDatabase(true); },
      [&] { e.SetTableFilterIndexThreshhold(5); },
      [&] { e.SetTableWriteLockWaitTime(9); },
      [&] { e.SetServerName("X"); },
      [&] { e.SetServerAdminPort(1); },
      [&] { e.SetServerConfigPassword("x"); },
      [&] { e.SetServerTLSCertificateFile("server.pem"); },
      [&] { e.SetServerTLSKeyFile("server.key"); },
      [&] { e.SetServerTLSOnly(true); },
  };
  for (const auto& change : changes) EXPECT_EQ(DatabaseErrorOf(change), kEngineActive);
  EXPECT_EQ(e.LockFileName(), "varsek.lck");
  EXPECT_EQ(e.TableDataExtension(), ".dat");

  // Stored-only settings may change at any time.
  e.SetFilterRecordCounts(false);
  EXPECT_FALSE(e.FilterRecordCounts());

  // While the component is read from a stream the check is skipped.
  e.BeginLoading();
  EXPECT_EQ(DatabaseErrorOf([&] { e.SetServerName("LOADED"); }), "");
  e.EndLoading();
  // After EndLoading, the name set during loading stays and the engine is still active, so loading
  // changed no state but the setting.
  EXPECT_EQ(e.ServerName(), "LOADED");
  EXPECT_TRUE(e.Active());

  e.SetActive(false);
  // Once the engine is inactive, the same lock file setter that threw above is accepted.
  e.SetLockFileName("other.lck");
  EXPECT_EQ(e.LockFileName(), "other.lck");
}

// Large file support is read at activation. Switching it on needs the engine inactive, and the
// larger file size limit shows only after the next activation.
TEST_F(EngineComponentTest, LargeFileSupportTakesEffectAtActivation) {
  TVARSEKEngine& e = engine();
  e.SetActive(true);
  EXPECT_EQ(e.DataEngine().MaxTableFileSize(), 4000000000LL);
  e.SetActive(false);
  e.SetLargeFileSupport(true);
  e.SetActive(true);
  EXPECT_EQ(e.DataEngine().MaxTableFileSize(), 128000000000LL);
  EXPECT_EQ(e.DataEngine().MaxRecordCount(), 1000000000);
}

// The global engine is the first instance. NewInstance hands back that same object and raises the
// count to two, a third request throws and leaves the count unchanged, and release counts back
// down.
TEST_F(EngineComponentTest, OneEngineAtMostTwoInstances) {
  TVARSEKEngine& global = engine();
  ASSERT_EQ(TVARSEKEngine::InstanceCount(), 1);
  TVARSEKEngine* on_form = TVARSEKEngine::NewInstance();
  EXPECT_EQ(on_form, &global);
  EXPECT_EQ(TVARSEKEngine::InstanceCount(), 2);
  EXPECT_EQ(DatabaseErrorOf([] { TVARSEKEngine::NewInstance(); }),
            "An engine component already exists");
  EXPECT_EQ(TVARSEKEngine::InstanceCount(), 2);
  TVARSEKEngine::ReleaseInstance(on_form);
  EXPECT_EQ(TVARSEKEngine::InstanceCount(), 1);
  // Releasing never ends the global engine before program end.
  TVARSEKEngine::ReleaseInstance(&global);
  EXPECT_EQ(TVARSEKEngine::InstanceCount(), 1);
  EXPECT_EQ(global.DefaultSession().SessionName(), "Default");

  // After release, NewInstance can be called again and again gives the global engine.
  TVARSEKEngine* again = TVARSEKEngine::NewInstance();
  EXPECT_EQ(again, &global);
  TVARSEKEngine::ReleaseInstance(again);
}

// NewInstance(true) deactivates the engine and resets every setting checked here to its default.
// That includes FilterRecordCounts, which may otherwise change while active.
TEST_F(EngineComponentTest, DesignerInstanceDeactivatesAndResets) {
  TVARSEKEngine& e = engine();
  e.SetMaxTableDataBufferSize(100000);
  e.SetTableDataExtension(".tbl");
  e.SetServerName("X");
  e.SetFilterRecordCounts(false);
  e.SetActive(true);
  TVARSEKEngine* designed = TVARSEKEngine::NewInstance(true);
  EXPECT_FALSE(e.Active());
  EXPECT_EQ(e.MaxTableDataBufferSize(), 32768);
  EXPECT_EQ(e.TableDataExtension(), ".dat");
  EXPECT_EQ(e.ServerName(), "KELTOR");
  EXPECT_TRUE(e.FilterRecordCounts());
  TVARSEKEngine::ReleaseInstance(designed);
}

// SetActive during loading is only recorded, and EndLoading applies it.
TEST_F(EngineComponentTest, ActiveReadFromAStreamAppliesAfterLoading) {
  TVARSEKEngine& e = engine();
  e.BeginLoading();
  e.SetActive(true);
  EXPECT_FALSE(e.Active());
  e.EndLoading();
  EXPECT_TRUE(e.Active());
}

// Activating any session activates the engine and the default session first. On deactivation the
// sessions shut down last-made first and default last, before the engine's OnShutdown, which
// already sees Active() as false.
TEST_F(EngineComponentTest, ActivationOrderAndDeactivationOfSessions) {
  TVARSEKEngine& e = engine();
  std::vector<std::string> calls;
  e.OnStartup = [&](TVARSEKEngine&) { calls.push_back("engine startup"); };
  e.OnShutdown = [&](TVARSEKEngine&) {
    calls.push_back(std::string("engine shutdown, active ") + (e.Active() ? "1" : "0"));
  };
  auto first = std::make_unique<TVARSEKSession>(nullptr);
  first->SetSessionName("First");
  auto second = std::make_unique<TVARSEKSession>(nullptr);
  second->SetSessionName("Second");
  for (TVARSEKSession* s : {&e.DefaultSession(), first.get(), second.get()})
    s->OnShutdown = [&calls](TVARSEKSession& sender) {
      calls.push_back(sender.SessionName() + " shutdown");
    };
  second->SetActive(true);  // activates the engine and the default session
  first->SetActive(true);
  EXPECT_TRUE(e.Active());
  EXPECT_TRUE(e.DefaultSession().Active());
  // Three engine sessions: the default one and the two named ones.
  EXPECT_EQ(e.DataEngine().SessionCount(), 3u);

  e.SetActive(false);
  EXPECT_FALSE(first->Active());
  EXPECT_FALSE(second->Active());
  EXPECT_EQ(e.DataEngine().SessionCount(), 0u);
  const std::vector<std::string> expected = {"engine startup", "Second shutdown", "First shutdown",
                                             "Default shutdown", "engine shutdown, active 0"};
  EXPECT_EQ(calls, expected);
  // The handlers capture calls, a local of this test, while the default session outlives the test,
  // so they are cleared here.
  for (TVARSEKSession* s : {&e.DefaultSession(), first.get(), second.get()})
    s->OnShutdown = nullptr;
}

// Session names match without case, and an empty name or "default" gives the default session.
// OpenSession is the throwing form of FindSession, and destroying a session takes it out of the
// registry.
TEST_F(EngineComponentTest, SessionRegistry) {
  TVARSEKEngine& e = engine();
  EXPECT_EQ(e.FindSession(""), &e.DefaultSession());
  EXPECT_EQ(e.FindSession("default"), &e.DefaultSession());
  auto named = std::make_unique<TVARSEKSession>(nullptr);
  named->SetSessionName("Reports");
  EXPECT_EQ(e.FindSession("REPORTS"), named.get());
  EXPECT_EQ(&e.OpenSession("reports"), named.get());
  EXPECT_EQ(e.FindSession("Nothing"), nullptr);
  EXPECT_EQ(DatabaseErrorOf([&] { e.OpenSession("Nothing"); }),
            "Session name 'Nothing' is not valid");
  const int count = e.SessionCount();
  named.reset();
  EXPECT_EQ(e.SessionCount(), count - 1);
  EXPECT_EQ(e.FindSession("Reports"), nullptr);
}

// Numbers come from the lowest free one: releasing b makes the next allocation b again, and
// releasing all three brings back a. A release of -1 is ignored.
TEST_F(EngineComponentTest, AutoSessionNumbersTakeTheLowestFree) {
  TVARSEKEngine& e = engine();
  const int a = e.AllocateAutoSessionNumber();
  const int b = e.AllocateAutoSessionNumber();
  const int c = e.AllocateAutoSessionNumber();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  e.ReleaseAutoSessionNumber(b);
  e.ReleaseAutoSessionNumber(-1);  // ignored
  EXPECT_EQ(e.AllocateAutoSessionNumber(), b);
  for (int n : {a, b, c}) e.ReleaseAutoSessionNumber(n);
  EXPECT_EQ(e.AllocateAutoSessionNumber(), a);
  e.ReleaseAutoSessionNumber(a);
}

TEST_F(EngineComponentTest, EventsWithADefaultInstallAndRemoveTheirHook) {
  TVARSEKEngine& e = engine();
  TDataEngine& data = e.DataEngine();
  // With no handler installed, the engine's token filter keeps every token.
  EXPECT_TRUE(data.TextIndexTokenFilter("t", "f", "word"));
  e.SetOnTextIndexTokenFilter([](TVARSEKEngine&, std::string_view, std::string_view,
                                 std::string_view token,
                                 bool& include) { include = token != "stop"; });
  EXPECT_FALSE(data.TextIndexTokenFilter("t", "f", "stop"));
  EXPECT_TRUE(data.TextIndexTokenFilter("t", "f", "go"));
  // Setting the handler to null also removes the engine hook, so the default again keeps "stop".
  e.SetOnTextIndexTokenFilter(nullptr);
  EXPECT_FALSE(data.OnTextIndexTokenFilter);
  EXPECT_TRUE(data.TextIndexTokenFilter("t", "f", "stop"));

  e.SetOnTextIndexFilter([](TVARSEKEngine&, std::string_view table, std::string_view,
                            std::string& text) { text = std::string(table) + ":" + text; });
  EXPECT_EQ(data.TextIndexFilter("orders", "f", "abc"), "orders:abc");

  // Compression: the handler's output is what the engine gets.
  e.SetOnCompress([](TVARSEKEngine&, const uint8_t* in, size_t length, uint8_t level,
                     std::vector<uint8_t>& out) {
    // The handler appends the level byte so the test can see its output taken unchanged: "abc" at
    // level 6 becomes 'a','b','c',6. The decompress handler drops that last byte again.
    out.assign(in, in + length);
    out.push_back(level);
  });
  e.SetOnDecompress([](TVARSEKEngine&, const uint8_t* in, size_t length,
                       std::vector<uint8_t>& out) { out.assign(in, in + length - 1); });
  const uint8_t text[] = {'a', 'b', 'c'};
  std::vector<uint8_t> packed, unpacked;
  data.Compress(text, 3, 6, packed);
  EXPECT_EQ(packed, (std::vector<uint8_t>{'a', 'b', 'c', 6}));
  data.Decompress(packed.data(), packed.size(), unpacked);
  EXPECT_EQ(unpacked, (std::vector<uint8_t>{'a', 'b', 'c'}));
  // A failing handler is the engine's compression error.
  e.SetOnCompress([](TVARSEKEngine&, const uint8_t*, size_t, uint8_t, std::vector<uint8_t>&) {
    throw std::runtime_error("no");
  });
  EXPECT_EQ(EngineCodeOf([&] { data.Compress(text, 3, 6, packed); }), VARSEK_COMPRESS);
  // With both handlers removed, the engine's own compression runs, and its round trip gives back
  // the input.
  e.SetOnCompress(nullptr);
  e.SetOnDecompress(nullptr);
  data.Compress(text, 3, 6, packed);
  data.Decompress(packed.data(), packed.size(), unpacked);
  EXPECT_EQ(unpacked, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// The handlers replace the cipher. The init handler's output, one byte holding the key's first
// byte, becomes the context, and each 8-byte block is XORed with it: byte 0 becomes 0 ^ 0x0F =
// 0x0F, while bytes 8 and 9 form a partial block and stay as they are.
TEST_F(EngineComponentTest, CryptoEventsReplaceTheCipher) {
  TVARSEKEngine& e = engine();
  TDataEngine& data = e.DataEngine();
  int resets = 0;
  e.SetOnCryptoInit([](TVARSEKEngine&, const uint8_t* key, uint32_t length,
                       std::vector<uint8_t>& out) { out.assign(1, length ? key[0] : 0); });
  e.SetOnEncryptBlock([](TVARSEKEngine&, uint8_t* context, uint8_t* block) {
    for (int i = 0; i < 8; ++i) block[i] ^= context[0];
  });
  e.SetOnDecryptBlock([](TVARSEKEngine&, uint8_t* context, uint8_t* block) {
    for (int i = 0; i < 8; ++i) block[i] ^= context[0];
  });
  e.SetOnCryptoReset([&resets](TVARSEKEngine&, uint8_t*) { ++resets; });
  const uint8_t key[] = {0x0F};
  auto context = data.CryptoInit(key, 1);
  ASSERT_EQ(context->Size(), 1u);
  uint8_t buffer[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  data.EncryptBuffer(*context, buffer, sizeof buffer);
  EXPECT_EQ(buffer[0], 0x0F);
  EXPECT_EQ(buffer[7], 7 ^ 0x0F);
  EXPECT_EQ(buffer[8], 8);  // the incomplete last block stays
  data.DecryptBuffer(*context, buffer, sizeof buffer);
  EXPECT_EQ(buffer[0], 0);
  // The reset handler ran once for the EncryptBuffer call and once for the DecryptBuffer call.
  EXPECT_EQ(resets, 2);
  // The unary plus turns each captureless lambda into a plain function pointer, so the four share
  // one type in the initializer list.
  for (auto* clear : {+[](TVARSEKEngine& x) { x.SetOnCryptoInit(nullptr); },
                      +[](TVARSEKEngine& x) { x.SetOnEncryptBlock(nullptr); },
                      +[](TVARSEKEngine& x) { x.SetOnDecryptBlock(nullptr); },
                      +[](TVARSEKEngine& x) { x.SetOnCryptoReset(nullptr); }})
    clear(e);
  // With all four handlers cleared, CryptoInit again builds the engine's own cipher context of its
  // usual size.
  EXPECT_EQ(data.CryptoInit(key, 1)->Size(), BlowfishCbcContext::kContextSize);
}

TEST_F(EngineComponentTest, CustomFunctionsReachTheEvent) {
  TVARSEKEngine& e = engine();
  TVARSEKFunctions functions;
  functions.Add("Twice", TFieldType::ftInteger, {TFieldType::ftInteger});
  // SetFunctions stores a copy, as the changes made to the source below show.
  e.SetFunctions(functions);
  // The engine keeps a copy: later changes of the source do not reach it.
  functions.Add("Later", TFieldType::ftString);
  functions[0].SetName("Changed");
  ASSERT_EQ(e.Functions().Count(), 1);
  EXPECT_EQ(e.Functions()[0].Name(), "Twice");
  e.OnCustomFunction = [](TVARSEKEngine&, const std::string& name, TVARSEKParams& params,
                          TVariant& result) {
    ASSERT_EQ(name, "Twice");
    ASSERT_EQ(params.Count(), 1);
    EXPECT_EQ(params[0].DataType(), TFieldType::ftInteger);
    // The single parameter can be found under the name Param1, and its doubled value is handed
    // back through result.
    result = TVariant(params.ParamByName("Param1").Value().AsInteger() * 2);
  };
  e.SetActive(true);
  // FindCustomFunction only knows functions present at SetFunctions time, and it matches names
  // without case ("TWICE").
  EXPECT_EQ(e.DataEngine().FindCustomFunction("Later"), nullptr);
  const TCustomFunctionDescriptor* found = e.DataEngine().FindCustomFunction("TWICE");
  ASSERT_NE(found, nullptr);
  // Type 6 is the integer row of the type mapping above, and 21 is the value as four little-endian
  // bytes. The handler doubles it, so the result's first byte is 42.
  TCustomFunctionValue argument{6, 0, false, {21, 0, 0, 0}};
  TCustomFunctionValue result;
  EXPECT_TRUE(e.DataEngine().CallCustomFunction(*found, {argument}, result));
  EXPECT_FALSE(result.IsNull);
  EXPECT_EQ(result.Data[0], 42);
}

// Activation checks every function. A missing result type, or a parameter typed ftUnknown, fails
// SetActive with a message naming the function and leaves the engine inactive. An empty collection
// then lets activation go through.
TEST_F(EngineComponentTest, FunctionsWithoutTypesFailTheActivation) {
  TVARSEKEngine& e = engine();
  struct Case {
    const char* name;
    std::vector<TFieldType> params;
    TFieldType result;
    std::string message;
  };
  for (const Case& c : {Case{"no result type",
                             {},
                             TFieldType::ftUnknown,
                             "No function result type for function 'Broken'"},
                        Case{"parameter without type",
                             {TFieldType::ftInteger, TFieldType::ftUnknown},
                             TFieldType::ftInteger,
                             "Function parameter data type missing for function 'Broken'"}}) {
    SCOPED_TRACE(c.name);
    TVARSEKFunctions functions;
    functions.Add("Broken", c.result, c.params);
    e.SetFunctions(functions);
    EXPECT_EQ(DatabaseErrorOf([&] { e.SetActive(true); }), c.message);
    EXPECT_FALSE(e.Active());
  }
  e.SetFunctions(TVARSEKFunctions());
  e.SetActive(true);
  EXPECT_TRUE(e.Active());
}

TEST_F(EngineComponentTest, ServerProceduresGetASessionWrapper) {
  TVARSEKEngine& e = engine();
  TDataEngine& data = e.DataEngine();
  struct DummyServer : TDataServerBase {};
  // Activating with engine type server calls this factory to make the server object, which
  // Server() then returns.
  data.OnCreateServer = [](TDataEngine&, const TServerSettings&) {
    return std::unique_ptr<TDataServerBase>(new DummyServer);
  };
  e.SetEngineType(TEngineType::etServer);
  e.SetActive(true);
  ASSERT_NE(data.Server(), nullptr);

  // A client's session on the server has no component of its own.
  TDataSession* client = data.CreateSession();
  client->SetName("Client_7");
  TProcedureParams params;
  params.Values = {1, 2, 3};
  data.CallServerProcedure(*client, "Sum", params);
  // Without a handler the call clears the parameters, so the caller gets no results.
  EXPECT_TRUE(params.Values.empty());  // no handler: no result parameters

  // The arguments arrive as the wrapper's ProcedureParams; the results are what it leaves there.
  TVARSEKParams arguments;
  arguments.CreateParam(TFieldType::ftInteger, "A").SetValue(TVariant(int32_t(40)));
  arguments.CreateParam(TFieldType::ftString, "Note").SetValue(TVariant("plus two"));
  std::vector<TVARSEKSession*> wrappers;
  e.OnServerProcedure = [&](TVARSEKEngine&, TVARSEKSession& session, std::string_view name) {
    EXPECT_EQ(name, "Sum");
    EXPECT_TRUE(session.Attached());
    EXPECT_EQ(session.EngineSession(), client);
    EXPECT_EQ(session.SessionName(), "Client_7");
    wrappers.push_back(&session);
    TVARSEKParams& p = session.ProcedureParams();
    EXPECT_EQ(p.Count(), 2);
    EXPECT_EQ(p.ParamByName("Note").Value().AsString(), "plus two");
    // Progress goes to whoever the server installed for the call; false means stop.
    EXPECT_FALSE(session.SendProcedureProgress("half", 50));
    // 40 + 2 gives 42. The handler replaces the arguments with a single Result parameter, and that
    // is what the caller reads back.
    const int32_t sum = p.ParamByName("A").Value().AsInteger() + 2;
    p.Clear();
    p.CreateParam(TFieldType::ftInteger, "Result").SetValue(TVariant(sum));
  };
  std::vector<std::pair<std::string, uint16_t>> reports;
  client->OnProcedureProgress = [&](std::string_view status, uint16_t percent) {
    reports.emplace_back(std::string(status), percent);
    // Returning false here is what SendProcedureProgress hands back to the handler, whose
    // EXPECT_FALSE checks it.
    return false;
  };
  const int sessions = e.SessionCount();
  // Two calls through the same client session. Each packs the arguments into a block and unpacks
  // the results, and the second call must reuse the wrapper made for the first.
  for (int call = 0; call < 2; ++call) {
    params = ToProcedureParams(arguments.ToBlock());
    data.CallServerProcedure(*client, "Sum", params);
    TParameterBlock results;
    // FromProcedureParams signals a failed unpack by returning false, so it is asserted before the
    // results are read.
    ASSERT_TRUE(FromProcedureParams(params, results));
    TVARSEKParams out;
    out.FromBlock(results);
    ASSERT_EQ(out.Count(), 1);
    EXPECT_EQ(out[0].Name(), "Result");
    EXPECT_EQ(out[0].Value().AsInteger(), 42);
  }
  // One progress report per call.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(std::string("half"), uint16_t(50)));
  ASSERT_EQ(wrappers.size(), 2u);
  EXPECT_EQ(wrappers[0], wrappers[1]);  // made once
  // The wrapper counts as one more engine session for as long as its client session lives.
  EXPECT_EQ(e.SessionCount(), sessions + 1);
  // A wrapper is no named session of the application.
  EXPECT_EQ(e.FindSession("Client_7"), nullptr);
  // It goes with its engine session, which stays the server's.
  data.FreeSession(client);
  // Freeing the engine session drops its wrapper with it, which brings the count back.
  EXPECT_EQ(e.SessionCount(), sessions);
  e.SetActive(false);
  data.OnCreateServer = nullptr;
}

// --- triggers and error events ---------------------------------------------------------------

// A stand-in for the record wrapper: it remembers the buffer it is bound to, so a handler can
// change the record the way a wrapper in edit state would.
struct FakeRecord {
  uint8_t* buffer = nullptr;
  bool edit = false;
  bool bound = false;
  int binds = 0;
};

// The binder hands out FakeRecord objects behind the TVARSEKRecord pointer type, and each method
// casts back with Fake. Any record passed in must therefore come from CreateRecord of this binder.
class FakeBinder : public TRecordWrapperBinder {
 public:
  TVARSEKRecord* CreateRecord(TDataCursor&) override {
    ++created;
    return reinterpret_cast<TVARSEKRecord*>(new FakeRecord);
  }
  void FreeRecord(TVARSEKRecord* record) override { delete Fake(record); }
  // Keeps the buffer and edit flag, so a trigger handler can write into the record the cursor is
  // about to store.
  void BindRecord(TVARSEKRecord& wrapper, TDataCursor&, uint8_t* record, const uint8_t*, uint32_t,
                  bool edit, bool) override {
    FakeRecord* fake = Fake(&wrapper);
    fake->buffer = record;
    fake->edit = edit;
    fake->bound = true;
    ++fake->binds;
  }
  bool RecordBound(TVARSEKRecord& wrapper) override { return Fake(&wrapper)->bound; }
  // Releases are counted so tests can check that the wrapper is released after each trigger,
  // including a failing one.
  void ReleaseRecord(TVARSEKRecord& wrapper) override {
    Fake(&wrapper)->bound = false;
    ++released;
  }
  static FakeRecord* Fake(TVARSEKRecord* record) { return reinterpret_cast<FakeRecord*>(record); }
  int created = 0;
  int released = 0;
};

class EngineTriggerTest : public EngineComponentTest {
 protected:
  // The cursor is opened on orders through the default session's database. Installing the binder
  // then makes every trigger fired by this cursor get a FakeRecord wrapper.
  void SetUp() override {
    testing::CreateTable(scratch_.path(), "orders",
                         testing::MakeDefinition({testing::MakeField(1, "ID", kTypeInteger),
                                                  testing::MakeField(2, "Name", kTypeString, 10)},
                                                 {"", {1}}));
    database_ = engine().DefaultSession().OpenDatabase(scratch_.path());
    cursor_ = TDataCursor::CreateCursor(*database_->DataDirectory());
    cursor_->SetTableName("orders");
    cursor_->OpenCursor();
    engine().SetRecordWrapperBinder(&binder_);
  }
  // The cursor is freed before the base teardown clears the binder and resets the engine.
  void TearDown() override {
    TDataCursor::FreeCursor(cursor_);
    EngineComponentTest::TearDown();
  }
  // Initialises an empty record, writes the ID as four little-endian bytes into field 1 and
  // appends it, so each insert goes through the triggers.
  void Insert(int32_t id) {
    std::vector<uint8_t> record(cursor_->RecordSize());
    cursor_->InitRecord(record.data());
    uint8_t value[4];
    le::PutI32(value, id);
    cursor_->PutField(1, record.data(), value, 4);
    cursor_->AppendRecord(record.data());
  }
  // Eight zeroed bytes receive the field, and the first four are read as the ID.
  int32_t IdOf(const uint8_t* record) {
    uint8_t value[8] = {};
    cursor_->GetField(1, record, value);
    return le::GetI32(value);
  }
  // Reads every stored record from the start. GetNextRecord returns 0 for each record read.
  std::vector<int32_t> StoredIds() {
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(cursor_->RecordSize());
    cursor_->SetToBegin();
    while (cursor_->GetNextRecord(record.data()) == 0) ids.push_back(IdOf(record.data()));
    return ids;
  }

  FakeBinder binder_;
  TVARSEKDatabase* database_ = nullptr;
  TDataCursor* cursor_ = nullptr;
};

// The before trigger adds 100 to the ID in the bound buffer, so inserting 1 stores 101. The after
// trigger sees that stored value through a wrapper no longer in edit state.
TEST_F(EngineTriggerTest, BeforeInsertTriggerMayChangeTheRecord) {
  std::vector<std::string> seen;
  int32_t expected = 101;
  engine().BeforeInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession& session,
                                     TVARSEKDatabase& database, const std::string& table,
                                     TVARSEKRecord* record) {
    seen.push_back("before " + table);
    EXPECT_EQ(&session, &engine().DefaultSession());
    EXPECT_EQ(&database, database_);
    FakeRecord* fake = FakeBinder::Fake(record);
    ASSERT_TRUE(fake && fake->bound && fake->edit);
    uint8_t value[4];
    le::PutI32(value, IdOf(fake->buffer) + 100);
    cursor_->PutField(1, fake->buffer, value, 4);
  };
  engine().AfterInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                    const std::string& table, TVARSEKRecord* record) {
    seen.push_back("after " + table);
    FakeRecord* fake = FakeBinder::Fake(record);
    ASSERT_TRUE(fake && fake->bound);
    EXPECT_FALSE(fake->edit);
    EXPECT_EQ(IdOf(fake->buffer), expected);
  };
  Insert(1);
  EXPECT_EQ(StoredIds(), std::vector<int32_t>{101});
  EXPECT_EQ(seen, (std::vector<std::string>{"before orders", "after orders"}));
  EXPECT_EQ(binder_.created, 1);  // one wrapper per cursor
  // Two releases, one after each trigger, while the single wrapper made for the cursor is kept and
  // reused by the second insert.
  EXPECT_EQ(binder_.released, 2);
  expected = 102;
  Insert(2);
  EXPECT_EQ(StoredIds(), (std::vector<int32_t>{101, 102}));
  EXPECT_EQ(binder_.created, 1);
}

// An exception from a handler becomes a trigger error carrying the handler's text as detail and
// the table name. The record is not stored, and the wrapper is still released.
TEST_F(EngineTriggerTest, HandlerExceptionsBecomeTriggerErrors) {
  engine().BeforeInsertTrigger = [](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                    const std::string&, TVARSEKRecord*) {
    throw std::runtime_error("no inserts today");
  };
  try {
    Insert(1);
    FAIL() << "the insert passed";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_TRIGGERERROR);
    EXPECT_EQ(error.DetailMessage(), "no inserts today");
    EXPECT_EQ(error.TableName(), "orders");
    EXPECT_NE(error.Message().find("An error occurred during a trigger on the table 'orders'"),
              std::string::npos);
  }
  EXPECT_TRUE(StoredIds().empty());
  EXPECT_EQ(binder_.released, 1);  // the wrapper is released after the failure

  // An engine error raised by the handler passes unchanged.
  engine().BeforeInsertTrigger = [this](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                        const std::string&, TVARSEKRecord*) {
    engine().DataEngine().RaiseEngineError(VARSEK_KEYVIOL, {.IndexName = "X", .TableName = "Y"});
  };
  // The handler's own engine error keeps its key violation code, and again nothing is stored.
  EXPECT_EQ(EngineCodeOf([&] { Insert(2); }), VARSEK_KEYVIOL);
  EXPECT_TRUE(StoredIds().empty());
}

// Only the after-delete handler is assigned, and deleting the single record calls it once with the
// table name.
TEST_F(EngineTriggerTest, UpdateAndDeleteTriggersRunOnlyWhenAssigned) {
  Insert(1);
  int calls = 0;
  engine().AfterDeleteTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                    const std::string& table, TVARSEKRecord*) {
    ++calls;
    EXPECT_EQ(table, "orders");
  };
  std::vector<uint8_t> record(cursor_->RecordSize());
  cursor_->SetToBegin();
  ASSERT_EQ(cursor_->GetNextRecord(record.data()), 0);
  cursor_->DeleteRecord(record.data());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(StoredIds().empty());
}

// The insert error handler gets the action preset to fail, and its answer decides what happens.
// Abort drops the duplicate with no error, fail raises the key violation, and retry repeats the
// insert with the record as the handler changed it.
TEST_F(EngineTriggerTest, ErrorEventActions) {
  Insert(1);
  std::vector<std::string> messages;
  TDataAction answer = TDataAction::daAbort;
  engine().OnInsertError = [&](TVARSEKEngine&, TVARSEKSession& session, TVARSEKDatabase& database,
                               const std::string& table, TVARSEKRecord* record,
                               const std::exception& e, TDataAction& action) {
    EXPECT_EQ(action, TDataAction::daFail);
    EXPECT_EQ(&session, &engine().DefaultSession());
    EXPECT_EQ(&database, database_);
    EXPECT_EQ(table, "orders");
    messages.push_back(e.what());
    FakeRecord* fake = FakeBinder::Fake(record);
    ASSERT_TRUE(fake && fake->bound && fake->edit);
    if (answer == TDataAction::daRetry) {
      // Corrects the key before the retry.
      uint8_t value[4];
      le::PutI32(value, 7);
      cursor_->PutField(1, fake->buffer, value, 4);
    }
    action = answer;
  };
  // Abort: the duplicate is dropped silently.
  Insert(1);
  EXPECT_EQ(StoredIds(), std::vector<int32_t>{1});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("VARSEK Engine Error # 9729"), std::string::npos) << messages[0];
  // Fail: the key violation is raised.
  answer = TDataAction::daFail;
  EXPECT_EQ(EngineCodeOf([&] { Insert(1); }), VARSEK_KEYVIOL);
  // Retry with the corrected record.
  answer = TDataAction::daRetry;
  Insert(1);
  EXPECT_EQ(StoredIds(), (std::vector<int32_t>{1, 7}));
  // Three messages, one per duplicate insert. The retry made the handler run once, after which the
  // insert with key 7 succeeded.
  EXPECT_EQ(messages.size(), 3u);
}

}  // namespace
}  // namespace varsek
