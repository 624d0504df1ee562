// The varsekserver program as a real process: its listening lines, a client served through it,
// its log lines, a clean stop on SIGTERM that saves the configuration, and its usage errors.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "server/server_config.h"
#include "server_program_support.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

std::string ReadText(const std::string& name) {
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VarsekServerProgram, ServesUntilSigtermAndSavesTheConfiguration) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    TempDirectory dir;
    std::string database = dir.File("db");
    std::filesystem::create_directories(database);
    Program program;
    program.Start({"--address", "127.0.0.1", "--port", "0", "--admin-port", "0", "--database",
                   "Sales=" + database, "--log", dir.File("server.log")},
                  dir.Path().string());
    std::smatch match;
    std::string main_line = program.ReadLine();
    std::string admin_line = program.ReadLine();
    std::regex main_pattern("Main server listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::regex admin_pattern("Admin server listening on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_TRUE(std::regex_match(admin_line, admin_pattern)) << admin_line;
    ASSERT_TRUE(std::regex_match(main_line, match, main_pattern)) << main_line;
    uint16_t port = uint16_t(std::stoi(match[1]));
    ASSERT_NE(port, 0);

    {
      WireClient client(port);
      ASSERT_TRUE(client.Open());
      auto opened = client.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
        w.WriteString("sales");
        w.WriteBool(false);
      });
      ASSERT_EQ(CodeOf(opened), 0);
      TWireReader reader = opened->Reader();
      reader.ReadU32();
      // The reply names the database, not where the server keeps it.
      EXPECT_EQ(reader.ReadString(), "sales");
      // Left open: the stop frees the session with its directory.
    }
    EXPECT_EQ(program.Stop(signal_number), 0);

    // The configuration was saved in the working directory with the database in it.
    TConfiguration config(dir.File("keltor.scf"), std::string(kDefaultConfigPassword));
    bool damaged = false;
    config.OnError = [&](int32_t, const std::string&) { damaged = true; };
    config.Load();
    EXPECT_FALSE(damaged);
    std::string directory;
    ASSERT_TRUE(config.DatabaseDirectory("Sales", directory));
    EXPECT_EQ(directory, database);

    std::string log = ReadText(dir.File("server.log"));
    for (const char* text : {" information 3 127.0.0.1 - Connection accepted",
                             " information 6 127.0.0.1 Admin Login",
                             "Starting server on address 127.0.0.1 and port 0",
                             "Stopping server on address 127.0.0.1 and port " })
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

TEST(VarsekServerProgram, UsageErrors) {
  TempDirectory dir;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"--port"}, {"--port", "70000"}, {"--port", "x1"},
        {"--database", "NoDirectory"}, {"--database", "=dir"}}) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    Program program;
    program.Start(args, dir.Path().string());
    int status = 0;
    ::waitpid(program.pid, &status, 0);
    program.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

}  // namespace
}  // namespace varsek::testing
