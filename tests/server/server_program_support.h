// The varsekserver program as a real process for the tests: started in a directory with its
// arguments, its standard output read line by line, stopped by a signal.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace varsek::testing {

struct Program {
  pid_t pid = -1;
  int out = -1;  // the program's standard output

  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }

  void Start(const std::vector<std::string>& args, const std::string& directory) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      if (::chdir(directory.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      std::string path = VARSEK_SERVER_PATH;
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (auto& arg : copy) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      _exit(127);
    }
    ::close(pipe_fds[1]);
    out = pipe_fds[0];
  }

  // One line of standard output (waits up to 20 seconds).
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      pollfd wait{out, POLLIN, 0};
      if (::poll(&wait, 1, 20000) <= 0) return line;
      if (::read(out, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  // The exit status after SIGTERM, or -1.
  int Stop(int signal_number = SIGTERM) {
    ::kill(pid, signal_number);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Starts the program on loopback with system-chosen ports and the given databases
// (NAME=DIR); the main port, or 0 when it did not report listening.
inline uint16_t StartServerProgram(Program& program, const std::string& directory,
                                   const std::vector<std::string>& databases) {
  std::vector<std::string> args = {
      "--address",    "127.0.0.1", "--port", "0",
      "--admin-port", "0",         "--log",  directory + "/server.log"};
  for (const std::string& database : databases) {
    args.push_back("--database");
    args.push_back(database);
  }
  program.Start(args, directory);
  std::smatch match;
  const std::regex main_pattern("Main server listening on 127\\.0\\.0\\.1:([0-9]+)");
  for (int line = 0; line < 2; ++line) {
    std::string text = program.ReadLine();
    if (std::regex_match(text, match, main_pattern)) return uint16_t(std::stoi(match[1]));
  }
  return 0;
}

}  // namespace varsek::testing
