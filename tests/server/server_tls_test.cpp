// TLS underneath the wire protocol, over loopback TCP with self-signed certificates the tests
// make: whole sessions through TLS (with Blowfish and compression inside, and a cut connection
// resumed), a server taking both kinds of client or TLS only, the clear errors of a TLS client
// at a plain server and of a plain client at a TLS-only server, the certificate checks of the
// client, a server that cannot load its certificate, handshakes that never finish, and the
// varsekserver program with the varsek tool as real processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/remote/remote_session.h"
#include "engine/storage/field_types.h"
#include "engine/util/error_codes.h"
#include "schema_test_support.h"
#include "server_program_support.h"
#include "server_test_support.h"
#include "tls_test_support.h"
#include "tools/tool_test_support.h"

namespace varsek::testing {
namespace {

// A test request that answers with its own string field.
constexpr uint16_t kEcho = 848;

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The certificates of the tests, made once: the server's ("server", for localhost and
// 127.0.0.1), another for the same names with its own key ("other"), one for another host
// only ("elsewhere"), and the server's certificate and key in one file ("combined").
class Certificates {
 public:
  static const Certificates& Get() {
    static const Certificates made;
    return made;
  }
  std::string Cert(const std::string& name) const { return dir_.File(name + ".crt"); }
  std::string Key(const std::string& name) const { return dir_.File(name + ".key"); }

 private:
  Certificates() {
    WriteSelfSigned(Cert("server"), Key("server"), "DNS:localhost,IP:127.0.0.1");
    WriteSelfSigned(Cert("other"), Key("other"), "DNS:localhost,IP:127.0.0.1");
    WriteSelfSigned(Cert("elsewhere"), Key("elsewhere"), "DNS:elsewhere.example");
    WriteSelfSigned(Cert("combined"), "", "DNS:localhost,IP:127.0.0.1");
  }
  TempDirectory dir_;
};

// Server settings for TLS with one of the certificates above.
std::function<void(TServerSettings&)> WithTls(const std::string& name, bool tls_only) {
  return [name, tls_only](TServerSettings& settings) {
    settings.ServerTLSCertificateFile = Certificates::Get().Cert(name);
    settings.ServerTLSKeyFile = Certificates::Get().Key(name);
    settings.ServerTLSOnly = tls_only;
  };
}

// A client engine with one remote session aimed at the fixture's main port; TLS trusts the
// server's certificate unless the test says otherwise.
class TlsClient {
 public:
  TlsClient(ServerFixture& fixture, bool tls) {
    session_ = CreateRemoteSession(engine_);
    TRemoteSettings& settings = session_->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = fixture.Port();
    settings.User = "Admin";
    settings.Password = "TwHelmo";
    settings.Timeout = 60;
    settings.TLS = tls;
    settings.TLSCAFile = Certificates::Get().Cert("server");
  }
  ~TlsClient() { engine_.FreeSession(session_); }
  TRemoteDataSession& Session() { return *session_; }
  TRemoteSettings& Settings() { return session_->RemoteSettings(); }
  void Connect() { ConnectRemoteSession(*session_); }
  std::string Echo(const std::string& text) {
    TRemoteRequestLock lock(*session_->RemoteLink());
    session_->RemoteLink()->BeginRequest(kEcho).WriteString(text);
    return session_->RemoteLink()->ExchangeRequest().ReadString();
  }

 private:
  TDataEngine engine_;
  TRemoteDataSession* session_ = nullptr;
};

// The engine error of a call: its code and detail text (code 0 when it succeeded).
struct Outcome {
  uint16_t Code = 0;
  std::string Detail;
  std::string Message;
};
Outcome OutcomeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVARSEKEngineError& error) {
    return {error.ErrorCode(), error.DetailMessage(), error.what()};
  }
  return {};
}

void InstallEcho(ServerFixture& fixture) {
  fixture.Server().SetRequestHandler(
      kEcho, [](TRequestContext& c) { c.Response.WriteString(c.Request.ReadString()); });
}

TEST(ServerTls, WholeSessionsRunThroughTls) {
  // The server takes TLS only, so every exchange that works went through TLS.
  ServerFixture fixture(
      false,
      [&](TConfigData& data) {
        data.Databases.push_back({"Shop", "", data.TempDirectory + "/shop", {}});
      },
      WithTls("server", true));
  const std::string shop = fixture.Dir().File("shop");
  fs::create_directories(shop);
  {
    TDataEngine engine;
    TDataSession* local = engine.CreateSession();
    TTableDefinition definition;
    definition.Info.IndexPageSize = 1024;
    definition.Info.BlobBlockSize = 512;
    definition.Fields = {MakeField(1, "ID", kTypeInteger)};
    local->OpenDataDirectory("Shop", shop, false).CreateTable("alpha", false, definition);
    engine.FreeSession(local);
  }
  InstallEcho(fixture);
  // Payloads within one TLS record, across several and beyond one socket call.
  const std::string texts[] = {std::string(), std::string(10, 'a'), std::string(20000, 'b'),
                               std::string(300000, 'c')};
  for (bool blowfish : {false, true}) {
    for (uint8_t level : {0, 6}) {
      SCOPED_TRACE(std::string(blowfish ? "Blowfish" : "no Blowfish") + " level " +
                   std::to_string(level));
      TlsClient client(fixture, true);
      client.Settings().Encryption = blowfish;
      client.Settings().Compression = level;
      client.Connect();
      for (const std::string& text : texts) EXPECT_EQ(client.Echo(text), text);
      TDataDirectory& remote = client.Session().OpenDataDirectory("Shop", "", false);
      EXPECT_TRUE(remote.TableExists("alpha"));
      EXPECT_FALSE(remote.TableExists("beta"));
    }
  }
  EXPECT_TRUE(fixture.Log().WaitFor("Logout", 7));
  EXPECT_FALSE(fixture.Log().Contains("Connection rejected, TLS connection required"));
}

// The server cuts a TLS connection in the middle of a request: the client makes a new TLS
// connection, resumes its session and completes the request.
TEST(ServerTls, CutConnectionIsResumedThroughANewHandshake) {
  ServerFixture fixture(false, {}, WithTls("server", true));
  std::atomic<int> calls{0};
  fixture.Server().SetRequestHandler(kEcho, [&](TRequestContext& c) {
    std::string text = c.Request.ReadString();
    if (calls++ == 0) c.Thread.CloseConnection();  // the answer cannot reach the client
    c.Response.WriteString(text);
  });
  TlsClient client(fixture, true);
  client.Connect();
  EXPECT_EQ(client.Echo("resent"), "resent");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(fixture.Log().Contains("Re-connection accepted", 4));
  EXPECT_EQ(fixture.Server().SessionCount(), 1u);
  EXPECT_EQ(client.Echo("after"), "after");
}

// A TLS server serves plain clients beside TLS clients unless it takes TLS only; Blowfish is
// no substitute for TLS there.
TEST(ServerTls, PlainClientsAreServedUnlessTheServerTakesTlsOnly) {
  for (bool tls_only : {false, true}) {
    ServerFixture fixture(false, {}, WithTls("server", tls_only));
    InstallEcho(fixture);
    struct Client {
      const char* what;
      bool tls;
      bool blowfish;
    } clients[] = {{"plain", false, false},
                   {"Blowfish", false, true},
                   {"TLS", true, false},
                   {"TLS and Blowfish", true, true}};
    for (const Client& kind : clients) {
      SCOPED_TRACE(std::string(kind.what) + (tls_only ? " at a TLS-only server" : ""));
      TlsClient client(fixture, kind.tls);
      client.Settings().Encryption = kind.blowfish;
      const Outcome outcome = OutcomeOf([&] { client.Connect(); });
      if (kind.tls || !tls_only) {
        EXPECT_EQ(outcome.Code, 0) << outcome.Message;
        if (outcome.Code == 0) {
          EXPECT_EQ(client.Echo("x"), "x");
        }
      } else {
        EXPECT_EQ(outcome.Code, VARSEK_REMOTEENCRYPTREQ) << outcome.Message;
        EXPECT_TRUE(Contains(outcome.Message, "requires an encrypted connection"));
      }
    }
    EXPECT_EQ(fixture.Log().Contains("Connection rejected, TLS connection required"), tls_only);
  }
}

// A TLS client at a server without TLS fails at once with a connect error that says why.
TEST(ServerTls, TlsClientAtAPlainServerGetsAClearError) {
  ServerFixture fixture;
  TlsClient client(fixture, true);
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = OutcomeOf([&] { client.Connect(); });
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.Code, VARSEK_REMOTECONNECT);
  EXPECT_TRUE(Contains(outcome.Detail, "TLS handshake failed")) << outcome.Detail;
  EXPECT_TRUE(Contains(outcome.Detail, "may not speak TLS")) << outcome.Detail;
  EXPECT_TRUE(Contains(outcome.Message, "127.0.0.1")) << outcome.Message;
  // The server closed the connection: the client did not sit out its 60-second timeout.
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_TRUE(fixture.Log().WaitFor("Connection rejected, TLS client at a server without TLS",
                                    server_event::kConnectionRejected));
  // The plain server still serves plain clients.
  TlsClient plain(fixture, false);
  EXPECT_EQ(OutcomeOf([&] { plain.Connect(); }).Code, 0);
}

TEST(ServerTls, ClientChecksTheServerCertificate) {
  struct Case {
    const char* what;
    const char* server_certificate;
    std::string trusted;  // the client's CA file
    bool verify;
    std::string host;     // empty: the address 127.0.0.1
    const char* failure;  // the detail of the refusal; none when the connection works
  } cases[] = {
      {"the server's own certificate", "server", Certificates::Get().Cert("server"), true, "",
       nullptr},
      {"by the host name it names", "server", Certificates::Get().Cert("server"), true, "localhost",
       nullptr},
      {"another certificate trusted", "server", Certificates::Get().Cert("other"), true, "",
       "certificate verify failed"},
      {"the system's trust only", "server", "", true, "", "certificate verify failed"},
      {"a certificate for another host", "elsewhere", Certificates::Get().Cert("elsewhere"), true,
       "", "certificate verify failed"},
      {"a missing CA file", "server", Certificates::Get().Cert("missing"), true, "",
       "cannot read the trusted certificates"},
      {"no verification", "other", "", false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture fixture(false, {}, WithTls(c.server_certificate, true));
    InstallEcho(fixture);
    TlsClient client(fixture, true);
    client.Settings().TLSCAFile = c.trusted;
    client.Settings().TLSVerify = c.verify;
    client.Settings().Host = c.host;
    const Outcome outcome = OutcomeOf([&] { client.Connect(); });
    if (!c.failure) {
      EXPECT_EQ(outcome.Code, 0) << outcome.Message << " " << outcome.Detail;
      if (outcome.Code == 0) {
        EXPECT_EQ(client.Echo("trusted"), "trusted");
      }
      continue;
    }
    EXPECT_EQ(outcome.Code, VARSEK_REMOTECONNECT);
    EXPECT_TRUE(Contains(outcome.Detail, c.failure)) << outcome.Detail;
    EXPECT_EQ(fixture.Server().SessionCount(), 0u);
  }
}

TEST(ServerTls, ServerWithoutAUsableCertificateDoesNotStart) {
  const Certificates& files = Certificates::Get();
  TempDirectory dir;
  const std::string garbage = dir.File("garbage.crt");
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n";
  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
    bool tls_only;
    const char* message;
  } cases[] = {
      {"missing certificate", dir.File("none.crt"), files.Key("server"), false,
       "cannot read the TLS certificate"},
      {"damaged certificate", garbage, files.Key("server"), false,
       "cannot read the TLS certificate"},
      {"missing key", files.Cert("server"), dir.File("none.key"), false, "cannot read the TLS key"},
      {"the key of another certificate", files.Cert("server"), files.Key("other"), false,
       "does not belong to the certificate"},
      {"TLS only without a certificate", "", "", true, "needs a TLS certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDataEngine engine;
    TServerSettings settings;
    settings.ServerMainPort = 0;
    settings.ServerAdminPort = 0;
    settings.ServerConfigFileName = dir.File("keltor.scf");
    settings.ServerTLSCertificateFile = c.certificate;
    settings.ServerTLSKeyFile = c.key;
    settings.ServerTLSOnly = c.tls_only;
    try {
      TDataServer server(engine, settings);
      ADD_FAILURE() << "the server was made";
    } catch (const EDatabaseError& error) {
      EXPECT_TRUE(Contains(error.what(), c.message)) << error.what();
    }
  }
  // The key in the certificate's own file is found there.
  TDataEngine engine;
  TServerSettings settings;
  settings.ServerConfigFileName = dir.File("keltor.scf");
  settings.ServerTLSCertificateFile = files.Cert("combined");
  TDataServer server(engine, settings);
  EXPECT_NE(server.TlsContext(), nullptr);
}

// Clients that begin a handshake and never finish it, or send no TLS after its first byte, are
// dropped after the connection timeout or at once; the server goes on serving.
TEST(ServerTls, BrokenHandshakesEndTheirConnection) {
  ServerFixture fixture(
      false, [](TConfigData& data) { data.ConnectionTimeout = 1; }, WithTls("server", true));
  InstallEcho(fixture);
  const std::vector<uint8_t> starts[] = {
      {kTlsHandshakeRecord},
      {kTlsHandshakeRecord, 0x03, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'},
  };
  for (const std::vector<uint8_t>& start : starts) {
    SCOPED_TRACE(start.size());
    WireClient raw(fixture.Port());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.SendRaw(start));
    // The server may send a TLS alert before it closes.
    bool closed = false;
    for (int read = 0; read < 64 && !closed; ++read) closed = raw.ClosedByServer();
    EXPECT_TRUE(closed);
  }
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    for (const auto& record : fixture.Log().Records())
      logged = logged || Contains(record.Text, "Connection rejected, TLS handshake failed");
    if (!logged) ::usleep(10 * 1000);
  }
  EXPECT_TRUE(logged);
  TlsClient client(fixture, true);
  client.Connect();
  EXPECT_EQ(client.Echo("still serving"), "still serving");
}

// The varsekserver program with TLS and the varsek tool with --tls as real processes.
TEST(ServerTls, ProgramsSpeakTls) {
  const Certificates& files = Certificates::Get();
  TempDirectory dir;
  const std::string shop = dir.File("shop");
  fs::create_directories(shop);
  fs::create_directories(dir.File("scratch"));
  {
    TDataEngine engine;
    TDataSession* session = engine.CreateSession();
    TTableDefinition definition;
    definition.Info.IndexPageSize = 1024;
    definition.Info.BlobBlockSize = 512;
    definition.Fields = {MakeField(1, "ID", kTypeInteger)};
    session->OpenDataDirectory("Shop", shop, false).CreateTable("orders", false, definition);
    engine.FreeSession(session);
  }
  // Starts the program with extra arguments; the main port, 0 when it did not listen.
  const auto start = [&](Program& program, std::vector<std::string> extra,
                         const std::string& shown) {
    std::vector<std::string> args = {
        "--address",    "127.0.0.1",   "--port", "0",
        "--admin-port", "0",           "--log",  dir.File("server.log"),
        "--database",   "Shop=" + shop};
    args.insert(args.end(), extra.begin(), extra.end());
    program.Start(args, dir.Path().string());
    const std::regex pattern("Main server listening on 127\\.0\\.0\\.1:([0-9]+)" + shown);
    std::smatch match;
    const std::string line = program.ReadLine();
    EXPECT_TRUE(std::regex_match(line, match, pattern)) << line;
    return match.empty() ? uint16_t(0) : uint16_t(std::stoi(match[1]));
  };
  const auto backup = [&](uint16_t port, std::vector<std::string> tls) {
    std::vector<std::string> args = {"--remote",   "127.0.0.1:" + std::to_string(port),
                                     "--user",     "Admin",
                                     "--password", "TwHelmo"};
    args.insert(args.end(), tls.begin(), tls.end());
    for (const char* word : {"backup", "Shop", "shop.bak", "orders"}) args.push_back(word);
    fs::remove(fs::path(shop) / "shop.bak");
    return RunTool(args, dir.File("scratch"));
  };
  {
    Program server;
    const uint16_t port =
        start(server,
              {"--tls-cert", files.Cert("server"), "--tls-key", files.Key("server"), "--tls-only"},
              " \\(TLS only\\)");
    ASSERT_NE(port, 0);
    for (const std::vector<std::string>& tls :
         {std::vector<std::string>{"--tls-ca", files.Cert("server")},
          {"--tls", "--tls-ca", files.Cert("server"), "--encrypted", "--compression", "6"}}) {
      TToolResult result = backup(port, tls);
      EXPECT_EQ(result.Status, 0) << result.Err;
      EXPECT_TRUE(fs::exists(fs::path(shop) / "shop.bak"));
    }
    struct Failure {
      const char* what;
      std::vector<std::string> tls;
      const char* message;
    } failures[] = {
        {"plain", {}, "requires an encrypted connection"},
        {"Blowfish alone", {"--encrypted"}, "requires an encrypted connection"},
        {"untrusted certificate", {"--tls"}, "certificate verify failed"},
        {"another certificate trusted",
         {"--tls-ca", files.Cert("other")},
         "certificate verify failed"},
    };
    for (const Failure& failure : failures) {
      SCOPED_TRACE(failure.what);
      TToolResult result = backup(port, failure.tls);
      EXPECT_EQ(result.Status, 2);
      EXPECT_TRUE(Contains(result.Err, failure.message)) << result.Err;
      EXPECT_FALSE(fs::exists(fs::path(shop) / "shop.bak"));
    }
    // varsek admin speaks TLS like the other commands, its password from the environment.
    std::smatch admin_match;
    const std::string admin_line = server.ReadLine();
    ASSERT_TRUE(std::regex_match(admin_line, admin_match,
                                 std::regex("Admin server listening on 127\\.0\\.0\\.1:([0-9]+) "
                                            "\\(TLS only\\)")))
        << admin_line;
    const auto admin = [&](std::vector<std::string> tls) {
      std::vector<std::string> args = {"admin", "--remote", "127.0.0.1:" + admin_match[1].str(),
                                       "--user", "Admin"};
      args.insert(args.end(), tls.begin(), tls.end());
      args.push_back("users");
      return RunTool(args, dir.File("scratch"));
    };
    ::setenv("VARSEK_PASSWORD", "TwHelmo", 1);
    TToolResult over_tls = admin({"--tls-ca", files.Cert("server")});
    EXPECT_EQ(over_tls.Status, 0) << over_tls.Err;
    EXPECT_TRUE(Contains(over_tls.Out, "Admin")) << over_tls.Out;
    TToolResult plain = admin({});
    EXPECT_EQ(plain.Status, 2);
    EXPECT_TRUE(Contains(plain.Err, "requires an encrypted connection")) << plain.Err;
    TToolResult untrusted = admin({"--tls"});
    EXPECT_EQ(untrusted.Status, 2);
    EXPECT_TRUE(Contains(untrusted.Err, "certificate verify failed")) << untrusted.Err;
    ::unsetenv("VARSEK_PASSWORD");
    EXPECT_EQ(server.Stop(), 0);
  }
  {
    // Certificate and key in one file, plain clients still welcome.
    Program server;
    const uint16_t port =
        start(server, {"--tls-cert", files.Cert("combined")}, " \\(TLS and plain\\)");
    ASSERT_NE(port, 0);
    for (const std::vector<std::string>& tls :
         {std::vector<std::string>{}, {"--tls-ca", files.Cert("combined")}}) {
      TToolResult result = backup(port, tls);
      EXPECT_EQ(result.Status, 0) << result.Err;
    }
    EXPECT_EQ(server.Stop(), 0);
  }
  {
    // A plain server and a TLS tool.
    Program server;
    const uint16_t port = start(server, {}, "");
    ASSERT_NE(port, 0);
    TToolResult result = backup(port, {"--tls-ca", files.Cert("server")});
    EXPECT_EQ(result.Status, 2);
    EXPECT_TRUE(Contains(result.Err, "cannot be established")) << result.Err;
    EXPECT_TRUE(Contains(result.Err, "TLS handshake failed")) << result.Err;
    EXPECT_EQ(server.Stop(), 0);
  }
  {
    // The program refuses a certificate it cannot read, and TLS options without a certificate.
    Program server;
    server.Start({"--port", "0", "--admin-port", "0", "--tls-cert", dir.File("none.crt")},
                 dir.Path().string());
    EXPECT_EQ(server.ReadLine(), "");
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    server.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    Program usage;
    usage.Start({"--tls-only"}, dir.Path().string());
    ::waitpid(usage.pid, &status, 0);
    usage.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  }
  TToolResult local = RunTool({"--tls", "backup", shop, "x.bak"}, dir.File("scratch"));
  EXPECT_EQ(local.Status, 2);
  EXPECT_TRUE(Contains(local.Err, "need --remote")) << local.Err;
}

}  // namespace
}  // namespace varsek::testing
