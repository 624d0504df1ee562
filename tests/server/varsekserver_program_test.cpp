// The varsekserver program as a real process: its listening lines, a client served through it,
// its log lines, a clean stop on SIGTERM that saves the configuration, and its usage errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "engine/util/little_endian.h"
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
    for (const char* text :
         {" information 3 127.0.0.1 - Connection accepted", " information 6 127.0.0.1 Admin Login",
          "Starting server on address 127.0.0.1 and port 0",
          "Stopping server on address 127.0.0.1 and port "})
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

// The server process's resident memory in MiB (from /proc).
long ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// A flood of connections that each announce a 64 MiB message and send nothing more, from many
// addresses, leaves the server's memory where it was and a client goes on being served. (Before
// connections were bounded before login, 16 such connections took the server from 92 MiB to
// 1119 MiB, held until the receive timeout.)
TEST(VarsekServerProgram, PreLoginFloodHoldsNoMemory) {
  TempDirectory dir;
  Program program;
  const uint16_t port = StartServerProgram(program, dir.Path().string(), {});
  ASSERT_NE(port, 0);
  WireClient regular(port);
  ASSERT_TRUE(regular.Open());
  ::usleep(300 * 1000);
  const long before = ResidentMiB(program.pid);
  std::vector<std::unique_ptr<WireClient>> flood;
  for (int i = 0; i < 160; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i % 40);
    flood.push_back(std::make_unique<WireClient>(port, "quilmarsode", source.c_str()));
    std::vector<uint8_t> prefix = flood.back()->Build(REQUEST_CONNECTPARAMS, {}, true);
    prefix.resize(kWirePrefixSize);
    le::PutU32(prefix.data() + kWireOffsetTotalLength, 64u << 20);
    flood.back()->SendRaw(prefix);
    if (i % 40 == 39) {
      // Served throughout: the logged-in client, and a new one.
      EXPECT_EQ(CodeOf(regular.Exchange(REQUEST_GETSERVERNAME)), 0);
      WireClient newcomer(port);
      EXPECT_TRUE(newcomer.Open());
    }
  }
  ::usleep(1000 * 1000);
  const long after = ResidentMiB(program.pid);
  std::printf("server memory under the pre-login flood: %ld MiB before, %ld MiB after\n", before,
              after);
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 64) << before << " MiB before, " << after << " MiB after";
  EXPECT_EQ(CodeOf(regular.Exchange(REQUEST_GETSERVERNAME)), 0);
  EXPECT_EQ(program.Stop(), 0);
  const std::string log = ReadText(dir.File("server.log"));
  EXPECT_NE(log.find("Connection closed, message too large before login"), std::string::npos);
}

// Secrets: the configuration file is its owner's only; its password comes from a file or the
// environment, and a file written with the default password is enciphered again with it; the
// server warns while Admin has the default password; the connection's encryption password
// comes from a file too.
TEST(VarsekServerProgram, SecretsStayOutOfSight) {
  TempDirectory dir;
  {
    Program program;
    ASSERT_NE(StartServerProgram(program, dir.Path().string(), {}), 0);
    EXPECT_EQ(program.Stop(), 0);
  }
  const std::string config = dir.File("keltor.scf");
  ASSERT_TRUE(std::filesystem::exists(config));
  EXPECT_EQ(std::filesystem::status(config).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(config + ".tmp"));
  std::string log = ReadText(dir.File("server.log"));
  EXPECT_NE(log.find("The user Admin still has the default password"), std::string::npos) << log;
  auto readable_with = [&](const std::string& password) {
    TConfiguration read(config, password);
    bool damaged = false;
    read.OnError = [&](int32_t, const std::string&) { damaged = true; };
    read.Load();
    return !damaged;
  };
  ASSERT_TRUE(readable_with(std::string(kDefaultConfigPassword)));

  // A password file: the existing file is enciphered again with its password.
  {
    std::ofstream(dir.File("config.pw")) << "first secret\n";
    std::ofstream(dir.File("transport.pw")) << "wire secret\n";
    Program program;
    program.Start({"--address", "127.0.0.1", "--port", "0", "--admin-port", "0", "--log",
                   dir.File("server.log"), "--config-password-file", dir.File("config.pw"),
                   "--encryption-password-file", dir.File("transport.pw"), "--encrypted-only"},
                  dir.Path().string());
    std::smatch match;
    std::string line = program.ReadLine();
    ASSERT_TRUE(std::regex_match(line, match,
                                 std::regex("Main server listening on 127\\.0\\.0\\.1:([0-9]+)")))
        << line;
    WireClient client(uint16_t(std::stoi(match[1])), "wire secret");
    client.Encrypted = true;
    EXPECT_TRUE(client.Open());
    EXPECT_EQ(program.Stop(), 0);
  }
  EXPECT_FALSE(readable_with(std::string(kDefaultConfigPassword)));
  EXPECT_TRUE(readable_with("first secret"));
  EXPECT_EQ(std::filesystem::status(config).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // From the environment, the previous one named there too.
  ::setenv("VARSEK_CONFIG_PASSWORD", "second secret", 1);
  ::setenv("VARSEK_PREVIOUS_CONFIG_PASSWORD", "first secret", 1);
  {
    Program program;
    EXPECT_NE(StartServerProgram(program, dir.Path().string(), {}), 0);
    EXPECT_EQ(program.Stop(), 0);
  }
  ::unsetenv("VARSEK_CONFIG_PASSWORD");
  ::unsetenv("VARSEK_PREVIOUS_CONFIG_PASSWORD");
  EXPECT_FALSE(readable_with("first secret"));
  EXPECT_TRUE(readable_with("second secret"));
}

TEST(VarsekServerProgram, UsageErrors) {
  TempDirectory dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--port"},
                                        {"--port", "70000"},
                                        {"--port", "x1"},
                                        {"--database", "NoDirectory"},
                                        {"--database", "=dir"}}) {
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
