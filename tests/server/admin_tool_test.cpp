// varsek admin as a real process against a real varsekserver process: every command changes
// or shows what the server holds, engine errors end with the message on stderr and status 2,
// and the changes are still there when the server starts again from its configuration file.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "server_program_support.h"
#include "server_test_support.h"
#include "tools/tool_test_support.h"

namespace varsek::testing {
namespace {

// The two ports the server reports on its output; a port stays 0 when its line was not seen.
struct Ports {
  uint16_t Main = 0;
  uint16_t Admin = 0;
};

// Starts the server program in `directory` (its configuration file "keltor.scf" there) on
// loopback with system-chosen ports.
Ports StartServer(Program& program, const std::string& directory) {
  // Port 0 lets the system pick free ports, so the real numbers must be read back from the
  // server's output; the working directory is `directory`, which is where the server finds its
  // configuration file.
  program.Start({"--address", "127.0.0.1", "--port", "0", "--admin-port", "0", "--log",
                 directory + "/server.log"},
                directory);
  Ports ports;
  // regex_match needs the whole line to match, so a line with any other text around it is skipped.
  const std::regex pattern("(Main|Admin) server listening on 127\\.0\\.0\\.1:([0-9]+)");
  // Only the first two output lines are read, and they may come in either order; a line that does
  // not match leaves its port at 0.
  for (int line = 0; line < 2; ++line) {
    std::string text = program.ReadLine();
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) continue;
    (match[1] == "Main" ? ports.Main : ports.Admin) = uint16_t(std::stoi(match[2]));
  }
  return ports;
}

// Each test gets a fresh temporary directory and a server process of its own, so nothing that one
// test changes is seen by another.
class AdminTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch directory is the working directory of every tool run.
    fs::create_directories(dir_.File("scratch"));
    ports_ = StartServer(server_, dir_.Path().string());
    // An admin port of 0 means the server's listening line was never read, and the ASSERT stops
    // the test before any command runs.
    ASSERT_NE(ports_.Admin, 0);
  }

  // varsek admin with the administrator's login and the words.
  TToolResult Admin(std::vector<std::string> words, const std::string& user = "Admin",
                    const std::string& password = "TwHelmo") {
    // The remote address and login come first, and the command words are appended after them.
    std::vector<std::string> args = {
        "admin",      "--remote", "127.0.0.1:" + std::to_string(ports_.Admin), "--user", user,
        "--password", password};
    args.insert(args.end(), words.begin(), words.end());
    return RunTool(args, dir_.File("scratch"));
  }
  // The command's CSV output; the test fails when it did not succeed.
  std::string Csv(std::vector<std::string> words) {
    // --csv goes after the command's own words; CSV rows end in \r\n, and a field that contains a
    // comma is put in double quotes.
    words.push_back("--csv");
    TToolResult result = Admin(words);
    EXPECT_EQ(result.Status, 0) << result.Err;
    return result.Out;
  }
  // The output is thrown away, and words[0] names the command in the failure message, so `words`
  // must not be empty.
  void Ok(std::vector<std::string> words) {
    TToolResult result = Admin(words);
    EXPECT_EQ(result.Status, 0) << words[0] << ": " << result.Err;
  }

  TempDirectory dir_;
  Program server_;
  Ports ports_;
};

TEST_F(AdminTool, UsersDatabasesRightsProceduresAndEvents) {
  Ok({"add-user", "carla", "--new-password", "pw", "--max-connections", "3", "--description",
      "Accounts, north"});
  // The description contains a comma, so it comes back quoted.
  EXPECT_EQ(Csv({"user", "carla"}),
            "Name,Administrator,Max connections,Connections,Description\r\n"
            "carla,no,3,0,\"Accounts, north\"\r\n");
  Ok({"change-user", "carla", "--admin", "--max-connections", "5"});
  // After change-user the row shows administrator "yes" and a maximum of 5, and the description it
  // did not mention is kept.
  EXPECT_TRUE(Contains(Csv({"users"}), "carla,yes,5,0,\"Accounts, north\"\r\n"));
  TToolResult table = Admin({"users"});
  // Without --csv the same listing is a table with padded column headings.
  EXPECT_TRUE(Contains(table.Out, "Name   Administrator  Max connections")) << table.Out;
  // The new password logs in; the changed user is an administrator now.
  EXPECT_EQ(Admin({"users"}, "carla", "pw").Status, 0);

  Ok({"add-database", "Shop", "/srv/shop", "--description", "the shop"});
  Ok({"change-database", "Shop", "/srv/shop2"});
  Ok({"grant", "Shop", "c*", "read,insert"});
  Ok({"grant", "Shop", "bert", "all"});
  // "C*" matches the existing "c*" entry without regard to case, so its rights are replaced; the
  // row keeps the spelling "c*", as the listing below shows.
  Ok({"grant", "Shop", "C*", "read,backup"});  // an existing entry is changed
  EXPECT_EQ(Csv({"database", "Shop"}),
            "Name,Directory,Description,User,Rights\r\n"
            "Shop,/srv/shop2,the shop,bert,all\r\n"
            "Shop,/srv/shop2,the shop,c*,\"read,backup\"\r\n");
  Ok({"revoke", "Shop", "bert"});
  // The databases listing has no user or rights columns.
  EXPECT_EQ(Csv({"databases"}), "Name,Directory,Description\r\nShop,/srv/shop2,the shop\r\n");
  EXPECT_FALSE(Contains(Csv({"database", "Shop"}), "bert"));

  Ok({"add-procedure", "Rebuild"});
  Ok({"grant", "--procedure", "Rebuild", "carla", "read"});
  // The "*" entry is added and then revoked, so only carla's entry is left in the listing.
  Ok({"grant", "--procedure", "Rebuild", "*", "read,update"});
  Ok({"revoke", "--procedure", "Rebuild", "*"});
  EXPECT_EQ(Csv({"procedures"}), "Procedure,User,Rights\r\nRebuild,carla,read\r\n");
  Ok({"add-procedure", "Spare"});
  // The procedure is added and deleted again; both commands must succeed.
  Ok({"delete-procedure", "Spare"});

  Ok({"add-event", "Nightly", "--kind", "weekly", "--days", "mon,fri", "--start-time", "01:00",
      "--end-time", "02:30", "--interval", "2", "--start-date", "2026-01-01"});
  Ok({"add-event", "Report", "--kind", "monthly", "--occurrence", "2", "--weekday", "tue",
      "--months", "jan,jul"});
  const std::string nightly = Csv({"event", "Nightly"});
  // Months was not given and shows "all"; an event that has never run shows "never".
  for (const char* line : {"Kind,weekly\r\n", "Start date,2026-01-01\r\n", "Start time,01:00\r\n",
                           "End time,02:30\r\n", "Interval,2\r\n", "Days,\"mon,fri\"\r\n",
                           "Months,all\r\n", "Last run,never\r\n"})
    EXPECT_TRUE(Contains(nightly, line)) << line << " in\n" << nightly;
  const std::string report = Csv({"event", "Report"});
  // For a monthly event given --occurrence 2 and --weekday tue, the day of the month reads
  // "occurrence 2 of tue".
  EXPECT_TRUE(Contains(report, "Day of month,occurrence 2 of tue\r\n")) << report;
  EXPECT_TRUE(Contains(report, "Months,\"jan,jul\"\r\n")) << report;
  Ok({"delete-event", "Report"});
  // Nightly has no description, so its row ends with an empty field after the comma.
  EXPECT_EQ(Csv({"events"}), "Name,Kind,Last run,Description\r\nNightly,weekly,never,\r\n");

  Ok({"delete-user", "carla"});
  EXPECT_FALSE(Contains(Csv({"users"}), "carla"));
}

TEST_F(AdminTool, ConfigurationSessionsLogAndServer) {
  // Each setting is the key and value passed to "config set", and the CSV line the config listing
  // must then show for it.
  struct Setting {
    const char* key;
    const char* value;
    const char* shown;
  } settings[] = {{"max-connections", "40", "max-connections,40"},
                  {"connection-timeout", "120", "connection-timeout,120"},
                  {"dead-session-interval", "10", "dead-session-interval,10"},
                  {"dead-session-expiry", "0", "dead-session-expiry,0"},
                  {"max-dead-sessions", "5", "max-dead-sessions,5"},
                  {"temp-dir", "/tmp/varsek-sessions", "temp-dir,/tmp/varsek-sessions"},
                  {"authorized", "127.*, 10.*", "authorized,\"127.*,10.*\""},
                  {"blocked", "10.0.0.9", "blocked,10.0.0.9"}};
  // Every key is set first; a single config listing then checks all of them.
  for (const Setting& s : settings) Ok({"config", "set", s.key, s.value});
  const std::string config = Csv({"config"});
  for (const Setting& s : settings)
    EXPECT_TRUE(Contains(config, std::string(s.shown) + "\r\n")) << s.key << " in\n" << config;

  // A data session on the main listener is listed, disconnected, then removed.
  WireClient data(ports_.Main);
  ASSERT_TRUE(data.Open());
  const std::string id = std::to_string(data.SessionId);
  std::string sessions = Csv({"sessions"});
  // Only the start of the row is compared, because the created and last-attach times that follow
  // it vary.
  EXPECT_TRUE(Contains(sessions, id + ",Admin,127.0.0.1,TESTHOST1234,no,yes,")) << sessions;
  Ok({"disconnect", id});
  EXPECT_TRUE(data.ClosedByServer());
  // Polls up to 100 times at 20 ms, about two seconds in all, until a row shows the session no
  // longer connected; the disconnect ends the connection but leaves the session in place.
  for (int i = 0; i < 100 && !Contains(Csv({"sessions"}), ",no,no,"); ++i) ::usleep(20 * 1000);
  EXPECT_TRUE(Contains(Csv({"sessions"}), id + ",Admin,127.0.0.1,TESTHOST1234,no,no,"));
  // remove deletes the disconnected session, so the listing is left with its header only.
  Ok({"remove", id});
  EXPECT_EQ(Csv({"sessions"}),
            "Id,User,Address,Identity,Encrypted,Connected,Created,Last attach\r\n");

  // The last records of the log: a header and exactly that many rows.
  const std::string log = Csv({"log", "3"});
  // "log 3" gives a header plus three rows, which makes four line ends.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  // The tool's own administrator logins are written to the log, so one appears among the last
  // records.
  EXPECT_TRUE(Contains(log, ",Admin login\r\n")) << log;

  std::string server = Csv({"server"});
  for (const std::string& line : std::vector<std::string>{
           "Name,KELTOR\r\n", "Description,VARSEK Database Server\r\n",
           "Main port," + std::to_string(ports_.Main) + "\r\n",
           "Admin port," + std::to_string(ports_.Admin) + "\r\n", "Admin thread cache,1\r\n"})
    EXPECT_TRUE(Contains(server, line)) << line << " in\n" << server;
  // Stopping affects only the main listener; the admin listener keeps answering, as the next
  // command shows.
  Ok({"server", "stop"});
  EXPECT_TRUE(Contains(Csv({"server"}), "Uptime,stopped\r\n"));
  WireClient refused(ports_.Main);
  // The stopped main port refuses new connections.
  EXPECT_FALSE(refused.Connected());
  Ok({"server", "start"});
  // The "0d 00:00:0" prefix means less than ten seconds have passed since the restart.
  EXPECT_TRUE(Contains(Csv({"server"}), "Uptime,0d 00:00:0"));
}

// Engine errors and usage errors: the message on stderr, status 2, nothing on stdout.
TEST_F(AdminTool, FailuresEndWithStatusTwo) {
  Ok({"add-user", "bert", "--new-password", "pw"});
  Ok({"add-database", "Shop", "/srv/shop"});
  // user and password default to the administrator's login, so only the cases that test the login
  // give them, as their last two fields.
  struct Failure {
    const char* what;
    std::vector<std::string> words;
    std::string message;
    std::string user = "Admin";
    std::string password = "TwHelmo";
  } failures[] = {
      {"wrong password", {"users"}, "login information provided is invalid", "Admin", "no"},
      {"not an administrator",
       {"users"},
       "The user 'bert' is not authorized to perform administration functions",
       "bert",
       "pw"},
      {"unknown user",
       {"delete-user", "nobody"},
       "The user 'nobody' does not exist on the database server"},
      {"duplicate user",
       {"add-user", "BERT", "--new-password", "x"},
       "The user 'BERT' already exists"},
      {"unknown database",
       {"grant", "Nowhere", "bert", "read"},
       "The database 'Nowhere' does not exist"},
      {"revoke on an unknown database",
       {"revoke", "Nowhere", "bert"},
       "The database 'Nowhere' does not exist"},
      {"unknown database user",
       {"revoke", "Shop", "zed"},
       "The database user 'zed' does not exist for the database 'Shop'"},
      {"unknown event", {"event", "Nothing"}, "The event 'Nothing' does not exist"},
      {"unknown session", {"remove", "424242"}, "invalid or unknown request"},
      {"unknown right", {"grant", "Shop", "bert", "read,fly"}, "unknown right 'fly'"},
      {"unknown command", {"frobnicate"}, "unknown admin command frobnicate"},
      {"add-user without password", {"add-user", "x"}, "needs --new-password"},
      {"bad kind", {"add-event", "E", "--kind", "yearly"}, "--kind takes"},
      {"monthly without a day", {"add-event", "E", "--kind", "monthly"}, "a monthly event needs"},
      {"bad config key", {"config", "set", "colour", "red"}, "unknown configuration key"},
      {"bad number", {"config", "set", "max-connections", "70000"}, "from 0 to 65535"},
      {"zero dead-session interval",
       {"config", "set", "dead-session-interval", "0"},
       "invalid or unknown request"},
  };
  // Every case must end with status 2 and its message somewhere on stderr, with nothing at all on
  // stdout.
  for (const Failure& f : failures) {
    TToolResult result = Admin(f.words, f.user, f.password);
    EXPECT_EQ(result.Status, 2) << f.what;
    EXPECT_TRUE(Contains(result.Err, f.message)) << f.what << ": " << result.Err;
    EXPECT_EQ(result.Out, "") << f.what;
  }
  // RunTool is called directly because Admin() always adds --remote.
  TToolResult no_remote =
      RunTool({"admin", "--user", "Admin", "--password", "TwHelmo", "users"}, dir_.File("scratch"));
  EXPECT_EQ(no_remote.Status, 2);
  EXPECT_TRUE(Contains(no_remote.Err, "admin needs --remote")) << no_remote.Err;
  // Nothing of the failed commands was changed.
  EXPECT_EQ(Csv({"users"}).find("nobody"), std::string::npos);
  // 30 is the value the server had before the rejected attempt to set 0, so the rejection left the
  // setting unchanged.
  EXPECT_TRUE(Contains(Csv({"config"}), "dead-session-interval,30\r\n"));
}

// What the tool changed is in the configuration file: a server started again from it has it.
TEST_F(AdminTool, ChangesSurviveARestartOfTheServer) {
  // carla is added without --max-connections or --description; after the restart she shows 100
  // connections and an empty description.
  Ok({"add-user", "carla", "--new-password", "pw", "--admin"});
  Ok({"add-database", "Shop", "/srv/shop"});
  Ok({"grant", "Shop", "c*", "read"});
  Ok({"config", "set", "max-connections", "33"});
  // Stop must return exit status 0; the server then starts again in the same directory from the
  // same configuration file, on new ports.
  EXPECT_EQ(server_.Stop(), 0);
  ports_ = StartServer(server_, dir_.Path().string());
  ASSERT_NE(ports_.Admin, 0);
  EXPECT_TRUE(Contains(Csv({"users"}), "carla,yes,100,0,\r\n"));
  EXPECT_TRUE(Contains(Csv({"database", "Shop"}), "Shop,/srv/shop,,c*,read\r\n"));
  EXPECT_TRUE(Contains(Csv({"config"}), "max-connections,33\r\n"));
  // The password set for carla still logs her in after the restart.
  EXPECT_EQ(Admin({"users"}, "carla", "pw").Status, 0);
}

// Passwords stay off the command line: the login's from VARSEK_PASSWORD, a new user's from
// VARSEK_NEW_PASSWORD; without them (and without a terminal) the command says what it needs.
TEST_F(AdminTool, PasswordsFromTheEnvironment) {
  // The login leaves out --password, and `run` puts these words in front of the command words.
  const std::vector<std::string> login = {
      "admin", "--remote", "127.0.0.1:" + std::to_string(ports_.Admin), "--user", "Admin"};
  const auto run = [&](std::vector<std::string> words) {
    words.insert(words.begin(), login.begin(), login.end());
    return RunTool(words, dir_.File("scratch"));
  };
  // With no password option, no VARSEK_PASSWORD and no terminal, the tool fails with status 2 and
  // names the variable it needs.
  TToolResult no_password = run({"users"});
  EXPECT_EQ(no_password.Status, 2);
  EXPECT_TRUE(Contains(no_password.Err, "VARSEK_PASSWORD")) << no_password.Err;

  ::setenv("VARSEK_PASSWORD", "TwHelmo", 1);
  // The login now works from VARSEK_PASSWORD, but add-user without --new-password asks for
  // VARSEK_NEW_PASSWORD instead.
  TToolResult no_new_password = run({"add-user", "dora"});
  EXPECT_EQ(no_new_password.Status, 2);
  EXPECT_TRUE(Contains(no_new_password.Err, "VARSEK_NEW_PASSWORD")) << no_new_password.Err;
  ::setenv("VARSEK_NEW_PASSWORD", "from the environment", 1);
  // Both variables are unset before any check runs, so they do not stay set for the tests that
  // follow in this process.
  TToolResult added = run({"add-user", "dora"});
  ::unsetenv("VARSEK_NEW_PASSWORD");
  ::unsetenv("VARSEK_PASSWORD");
  EXPECT_EQ(added.Status, 0) << added.Err;
  WireClient dora(ports_.Main);
  // The new user logs in on the main listener with the password taken from the environment.
  EXPECT_TRUE(dora.Open("dora", "from the environment"));
}

}  // namespace
}  // namespace varsek::testing
