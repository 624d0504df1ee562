// The session component activates a remote session against a real server over loopback: it
// connects and logs in with its remote settings, its databases name the server's databases, and
// a wrong login leaves it inactive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "components/query_params.h"
#include "engine/core/data_session.h"
#include "engine/sql/parameter_block.h"
#include "engine/util/error_codes.h"
#include "server/server_test_support.h"
#include "server/tls_test_support.h"

namespace varsek::testing {
namespace {

class RemoteComponentTest : public ComponentTest {};

TEST_F(RemoteComponentTest, RemoteSessionUsesTheServersDatabase) {
  ServerFixture fixture(false, [&](TConfigData& data) {
    data.Databases.push_back({"Shop", "", (fixture.Dir().Path() / "shop").string(), {}});
  });
  fs::create_directories(fixture.Dir().Path() / "shop");
  {
    TDataEngine local_engine;
    TDataSession* local = local_engine.CreateSession();
    local->OpenDataDirectory("Shop", fixture.Dir().File("shop"), false)
        .CreateTable("orders", false,
                     MakeDefinition({MakeField(1, "ID", kTypeInteger)}, {"Primary", {1}}));
    local_engine.FreeSession(local);
  }

  struct Case {
    const char* what;
    std::string password;
    bool encrypted;
    uint8_t compression;
    uint16_t code;
  } cases[] = {
      {"plain", "TwHelmo", false, 0, 0},
      {"encrypted and compressed", "TwHelmo", true, 6, 0},
      {"wrong password", "wrong", false, 0, VARSEK_REMOTEINVLOGIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVARSEKSession session(nullptr);
    session.SetSessionName("Far");
    session.SetSessionType(TSessionType::stRemote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(fixture.Port());
    session.SetRemoteUser("Admin");
    session.SetRemotePassword(c.password);
    session.SetRemoteEncryption(c.encrypted);
    session.SetRemoteCompression(c.compression);
    if (c.code != 0) {
      EXPECT_EQ(EngineCodeOf([&] { session.SetActive(true); }), c.code);
      EXPECT_FALSE(session.Active());
      continue;
    }
    session.SetActive(true);
    ASSERT_TRUE(session.Active());
    ASSERT_NE(session.EngineSession()->RemoteLink(), nullptr);
    TVARSEKDatabase database(nullptr);
    database.SetSessionName("Far");
    database.SetDatabaseName("ShopAlias");
    database.SetRemoteDatabase("Shop");
    database.SetConnected(true);
    std::vector<std::string> names;
    database.GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"orders"});
    database.SetConnected(false);
    session.SetActive(false);
  }
  // Every session logged out or ended with its connection (the server sees it a moment later).
  for (int i = 0; i < 200 && fixture.Server().ConnectedSessionCount() != 0; ++i) ::usleep(10000);
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 0u);
}

// ProcedureParams go to the server procedure and come back as its results; its progress is
// the session's OnRemoteProcedureProgress, whose Abort stops it.
TEST_F(RemoteComponentTest, RemoteProcedureCallWithProcedureParamsAndProgress) {
  ServerFixture fixture(false, [](TConfigData& data) {
    data.Procedures.push_back({"Greet", {{"*", 1}}});
  });
  fixture.Engine().SetEngineType(TEngineType::etServer);
  fixture.Engine().OnServerProcedure = [](TDataSession& session, std::string_view,
                                          TProcedureParams& params) {
    TParameterBlock in;
    ASSERT_TRUE(FromProcedureParams(params, in));
    TVARSEKParams values;
    values.FromBlock(in);
    int32_t done = 0;
    while (done < 5 && session.ProcedureProgress("working", uint16_t(done * 20))) ++done;
    TVARSEKParams out;
    out.CreateParam(TFieldType::ftString, "Text")
        .SetValue(TVariant("Hello " + values.ParamByName("Name").Value().AsString()));
    out.CreateParam(TFieldType::ftInteger, "Done").SetValue(TVariant(done));
    out.CreateParam(TFieldType::ftMemo, "Memo").SetValue(TVariant(std::string(5000, 'm')));
    params = ToProcedureParams(out.ToBlock());
  };

  TVARSEKSession session(nullptr);
  session.SetSessionName("Far");
  session.SetSessionType(TSessionType::stRemote);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(fixture.Port());
  session.SetRemoteUser("Admin");
  session.SetRemotePassword("TwHelmo");
  EXPECT_THROW(session.CallRemoteProcedure("Greet"), EDatabaseError);  // inactive
  std::vector<uint16_t> percents;
  uint16_t abort_at = 999;
  session.OnRemoteProcedureProgress = [&](TVARSEKSession& sender, std::string_view status,
                                          uint16_t percent, bool& abort) {
    EXPECT_EQ(&sender, &session);
    EXPECT_EQ(status, "working");
    EXPECT_FALSE(abort);
    percents.push_back(percent);
    abort = percent == abort_at;
  };
  session.SetActive(true);

  session.ProcedureParams().CreateParam(TFieldType::ftString, "Name").SetValue(TVariant("Ann"));
  session.CallRemoteProcedure("greet");
  TVARSEKParams& results = session.ProcedureParams();
  ASSERT_EQ(results.Count(), 3);
  EXPECT_EQ(results.ParamByName("Text").Value().AsString(), "Hello Ann");
  EXPECT_EQ(results.ParamByName("Done").Value().AsInteger(), 5);
  EXPECT_EQ(results.ParamByName("Memo").Value().AsString().size(), 5000u);
  EXPECT_EQ(percents, (std::vector<uint16_t>{0, 20, 40, 60, 80}));

  percents.clear();
  abort_at = 40;
  results.Clear();
  results.CreateParam(TFieldType::ftString, "Name").SetValue(TVariant("Bo"));
  session.CallRemoteProcedure("Greet");
  EXPECT_EQ(percents, (std::vector<uint16_t>{0, 20, 40}));
  EXPECT_EQ(results.ParamByName("Done").Value().AsInteger(), 2);

  EXPECT_EQ(EngineCodeOf([&] { session.CallRemoteProcedure("Missing"); }), 11300);
  session.SetActive(false);

  // A local session has no server to call.
  TVARSEKSession local(nullptr);
  local.SetSessionName("Near");
  local.SetActive(true);
  EXPECT_THROW(local.CallRemoteProcedure("Greet"), EDatabaseError);
  local.SetActive(false);
}

// The session component's TLS settings reach its connection: with the server's certificate
// trusted it works at a TLS-only server, without TLS it is refused; the settings are fixed while
// the session is active.
TEST_F(RemoteComponentTest, RemoteSessionThroughTls) {
  TempDirectory certificates;
  const std::string certificate = certificates.File("server.crt");
  WriteSelfSigned(certificate, certificates.File("server.key"), "DNS:localhost,IP:127.0.0.1");
  ServerFixture fixture(
      false,
      [&](TConfigData& data) {
        data.Databases.push_back({"Shop", "", (fixture.Dir().Path() / "shop").string(), {}});
      },
      [&](TServerSettings& settings) {
        settings.ServerTLSCertificateFile = certificate;
        settings.ServerTLSKeyFile = certificates.File("server.key");
        settings.ServerTLSOnly = true;
      });
  fs::create_directories(fixture.Dir().Path() / "shop");
  {
    TDataEngine local_engine;
    TDataSession* local = local_engine.CreateSession();
    local->OpenDataDirectory("Shop", fixture.Dir().File("shop"), false)
        .CreateTable("orders", false,
                     MakeDefinition({MakeField(1, "ID", kTypeInteger)}, {"Primary", {1}}));
    local_engine.FreeSession(local);
  }
  struct Case {
    const char* what;
    bool tls;
    std::string trusted;
    bool verify;
    uint16_t code;
  } cases[] = {
      {"TLS", true, certificate, true, 0},
      {"TLS without verification", true, "", false, 0},
      {"TLS, certificate not trusted", true, "", true, VARSEK_REMOTECONNECT},
      {"plain", false, "", true, VARSEK_REMOTEENCRYPTREQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVARSEKSession session(nullptr);
    session.SetSessionName("Far");
    session.SetSessionType(TSessionType::stRemote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(fixture.Port());
    session.SetRemoteUser("Admin");
    session.SetRemotePassword("TwHelmo");
    session.SetRemoteTLS(c.tls);
    session.SetRemoteTLSCAFile(c.trusted);
    session.SetRemoteTLSVerify(c.verify);
    if (c.code != 0) {
      EXPECT_EQ(EngineCodeOf([&] { session.SetActive(true); }), c.code);
      EXPECT_FALSE(session.Active());
      continue;
    }
    session.SetActive(true);
    ASSERT_TRUE(session.Active());
    EXPECT_NE(DatabaseErrorOf([&] { session.SetRemoteTLS(false); }), "");
    EXPECT_NE(DatabaseErrorOf([&] { session.SetRemoteTLSCAFile("other.pem"); }), "");
    EXPECT_NE(DatabaseErrorOf([&] { session.SetRemoteTLSVerify(!c.verify); }), "");
    TVARSEKDatabase database(nullptr);
    database.SetSessionName("Far");
    database.SetDatabaseName("ShopAlias");
    database.SetRemoteDatabase("Shop");
    database.SetConnected(true);
    std::vector<std::string> names;
    database.GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"orders"});
    database.SetConnected(false);
    session.SetActive(false);
  }
}

}  // namespace
}  // namespace varsek::testing
