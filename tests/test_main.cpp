/*
 * Runs the gtest suite, and lets a test start this same binary again as a child process that runs
 * one registered routine instead of the tests. StartChild runs /proc/self/exe with
 * --varsek-child=NAME as its first argument. main checks for that argument before gtest parses
 * anything and returns the named routine's result as the exit status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "child_process.h"

namespace varsek::testing {

std::map<std::string, ChildRoutine>& ChildRoutines() {
  static std::map<std::string, ChildRoutine> routines;
  return routines;
}

int StartChild(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings{"/proc/self/exe", "--varsek-child=" + name};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv("/proc/self/exe", argv.data());
    // Reached only if execv failed. _exit leaves the forked copy without running static
    // destructors or atexit handlers.
    _exit(127);
  }
  return pid;
}

int WaitChild(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
  return WaitChild(StartChild(name, args));
}

}  // namespace varsek::testing

int main(int argc, char** argv) {
  const char* prefix = "--varsek-child=";
  if (argc >= 2 && std::strncmp(argv[1], prefix, std::strlen(prefix)) == 0) {
    std::string name = argv[1] + std::strlen(prefix);
    auto& routines = varsek::testing::ChildRoutines();
    auto it = routines.find(name);
    // An unknown routine name exits with 126, which is different from the 127 used when execv
    // fails.
    if (it == routines.end()) return 126;
    return it->second(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
