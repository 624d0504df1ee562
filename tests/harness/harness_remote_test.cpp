// The harness in scripted mode against a server's database: `--remote HOST:PORT --database NAME`
// logs the default session in and points the form's tables at that database; a failed login or
// an unknown database is reported as an error line, a malformed command line as a usage error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "harness/vorgang_table.h"
#include "platform/paths.h"
#include "server/server_test_support.h"
#include "server/tls_test_support.h"

namespace varsek::testing {
namespace {

struct TRemoteRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TRemoteRun RunHarness(const TempDirectory& scratch, const std::vector<std::string>& args) {
  const std::string out = scratch.File("out.txt"), err = scratch.File("err.txt");
  std::string command = "'" VARSEK_HARNESS_PATH "' --headless";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " >'" + out + "' 2>'" + err + "' </dev/null";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
}

TEST(HarnessRemote, LoginAndDatabaseFailuresAndUsage) {
  ServerFixture fixture(false, [&](TConfigData& data) {
    data.Databases.push_back({"Shop", "", (fixture.Dir().Path() / "shop").string(), {}});
  });
  fs::create_directories(fixture.Dir().Path() / "shop");
  TempDirectory scratch;
  const std::string remote = "127.0.0.1:" + std::to_string(fixture.Port());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;  // in standard error
    const char* out;  // in standard output
  } cases[] = {
      {"wrong password",
       {"--remote", remote, "--database", "Shop", "--user", "Admin", "--password", "wrong", "fill"},
       1,
       "",
       "login information provided is invalid"},
      {"unknown database",
       {"--remote", remote, "--database", "Nowhere", "--user", "Admin", "--password", "TwHelmo",
        "fill"},
       1,
       "",
       "error: "},
      {"no database", {"--remote", remote, "fill"}, 2, "--remote and --database go together", ""},
      {"database without server",
       {"--database", "Shop", "fill"},
       2,
       "--remote and --database go together",
       ""},
      {"directory remotely",
       {"--remote", remote, "--database", "Shop", "--dir", ".", "fill"},
       2,
       "--dir is for a local directory",
       ""},
      {"bad port",
       {"--remote", "127.0.0.1:0", "--database", "Shop", "fill"},
       2,
       "--remote takes HOST[:PORT]",
       ""},
      {"missing value", {"fill", "--remote"}, 2, "--remote needs a value", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRemoteRun run = RunHarness(scratch, c.args);
    EXPECT_EQ(run.Status, c.status) << run.Out << run.Err;
    EXPECT_NE(run.Err.find(c.err), std::string::npos) << run.Err;
    EXPECT_NE(run.Out.find(c.out), std::string::npos) << run.Out;
  }
  // The server served the login attempts and keeps no connection of the ended runs.
  EXPECT_TRUE(fixture.Log().WaitFor("Connection accepted"));
  for (int i = 0; i < 200 && fixture.Server().ConnectedSessionCount() != 0; ++i) ::usleep(10000);
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 0u);
}

// --tls and --tls-ca: the session logs in through TLS at a server that takes TLS only.
TEST(HarnessRemote, TlsOptions) {
  TempDirectory scratch;
  const std::string certificate = scratch.File("server.crt");
  WriteSelfSigned(certificate, scratch.File("server.key"), "DNS:localhost,IP:127.0.0.1");
  ServerFixture fixture(false, {}, [&](TServerSettings& settings) {
    settings.ServerTLSCertificateFile = certificate;
    settings.ServerTLSKeyFile = scratch.File("server.key");
    settings.ServerTLSOnly = true;
  });
  const std::string remote = "127.0.0.1:" + std::to_string(fixture.Port());
  const std::vector<std::string> login = {"--remote", remote, "--user", "Admin"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;
    const char* out;
  } cases[] = {
      // Connected and logged in through TLS: the server looked for the database.
      {"TLS",
       {"--tls-ca", certificate, "--password", "TwHelmo", "--database", "Nowhere", "fill"},
       1,
       "",
       "database 'Nowhere' does not exist"},
      {"TLS, wrong password",
       {"--tls", "--tls-ca", certificate, "--password", "wrong", "--database", "Shop", "fill"},
       1,
       "",
       "login information provided is invalid"},
      {"plain",
       {"--password", "TwHelmo", "--database", "Shop", "fill"},
       1,
       "",
       "requires an encrypted connection"},
      {"untrusted certificate",
       {"--tls", "--password", "TwHelmo", "--database", "Shop", "fill"},
       1,
       "",
       "cannot be established"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = login;
    args.insert(args.end(), c.args.begin(), c.args.end());
    TRemoteRun run = RunHarness(scratch, args);
    EXPECT_EQ(run.Status, c.status) << run.Out << run.Err;
    EXPECT_NE(run.Err.find(c.err), std::string::npos) << run.Err;
    EXPECT_NE(run.Out.find(c.out), std::string::npos) << run.Out;
  }
  TRemoteRun local = RunHarness(scratch, {"--tls", "fill"});
  EXPECT_EQ(local.Status, 2);
  EXPECT_NE(local.Err.find("--tls and --tls-ca need --remote"), std::string::npos) << local.Err;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

// The record count of "vorgang" in the directory.
uint32_t VorgangRecordCount(const std::string& directory) {
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession* session = engine.CreateSession();
  TDataDirectory& shop =
      session->OpenDataDirectory("count", platform::FromOsPath(directory), false);
  TDataCursor* cursor = TDataCursor::CreateCursor(shop);
  cursor->SetTableName("vorgang");
  cursor->OpenCursor();
  const uint32_t count = cursor->RecordCount();
  TDataCursor::FreeCursor(cursor);
  session->CloseDataDirectory(&shop);
  engine.FreeSession(session);
  return count;
}

// Verifies "vorgang" in the directory with the engine's verify; the log when it found damage.
std::vector<std::string> VerifyVorgang(const std::string& directory) {
  std::vector<std::string> log;
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession* session = engine.CreateSession();
  TDataDirectory& shop =
      session->OpenDataDirectory("verify", platform::FromOsPath(directory), false);
  TDataCursor* cursor = TDataCursor::CreateCursor(shop);
  cursor->SetTableName("vorgang");
  cursor->OnLog = [&](const std::string& line) { log.push_back(line); };
  const bool sound = cursor->RepairTable(true);
  TDataCursor::FreeCursor(cursor);
  session->CloseDataDirectory(&shop);
  engine.FreeSession(session);
  if (sound) log.clear();
  return log;
}

// The harness workload through the server gives the lines it gives on a local directory, and
// leaves a sound table. The table is created on the server's side first (creating tables is
// not a request the client sends yet).
TEST(HarnessRemote, FillAndTestThroughTheServerGiveTheLocalResults) {
  ServerFixture fixture(false, [&](TConfigData& data) {
    data.Databases.push_back({"Shop", "", (fixture.Dir().Path() / "shop").string(), {}});
  });
  const std::string shop = (fixture.Dir().Path() / "shop").string();
  fs::create_directories(shop);
  TempDirectory scratch, local_dir;
  const std::string remote = "127.0.0.1:" + std::to_string(fixture.Port());
  const std::vector<std::string> login = {"--remote", remote,  "--database", "Shop",
                                          "--user",   "Admin", "--password", "TwHelmo"};
  const auto through_server = [&](std::vector<std::string> actions) {
    actions.insert(actions.begin(), login.begin(), login.end());
    return RunHarness(scratch, actions);
  };
  const auto locally = [&](std::vector<std::string> actions) {
    actions.insert(actions.begin(), {"--dir", local_dir.Path().string(), "--create"});
    return RunHarness(scratch, actions);
  };

  // The first run creates the table through the server.
  for (const std::vector<std::string>& actions :
       {std::vector<std::string>{"--create", "fill", "test", "1000", "1"}, {"test", "500", "2"}}) {
    SCOPED_TRACE(actions[0] + " " + actions.back());
    TRemoteRun remote_run = through_server(actions);
    TRemoteRun local_run = locally(actions);
    ASSERT_EQ(remote_run.Status, 0) << remote_run.Out << remote_run.Err;
    ASSERT_EQ(local_run.Status, 0) << local_run.Out << local_run.Err;
    EXPECT_TRUE(LinesWith(remote_run.Out, "error: ").empty()) << remote_run.Out;
    EXPECT_TRUE(LinesWith(remote_run.Out, "memo: ").empty()) << remote_run.Out;  // no anomalies
    EXPECT_EQ(LinesWith(remote_run.Out, "caption: "), LinesWith(local_run.Out, "caption: "));
    EXPECT_EQ(LinesWith(remote_run.Out, "status: "), LinesWith(local_run.Out, "status: "));
  }
  EXPECT_EQ(VerifyVorgang(shop), std::vector<std::string>{});

  // Emptying runs on the server too: the table is left empty and sound.
  TRemoteRun empty = through_server({"empty"});
  EXPECT_EQ(empty.Status, 0) << empty.Out << empty.Err;
  EXPECT_EQ(VorgangRecordCount(shop), 0u);
  EXPECT_EQ(VerifyVorgang(shop), std::vector<std::string>{});
}

}  // namespace
}  // namespace varsek::testing
