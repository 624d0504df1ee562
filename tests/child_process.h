// Multi-process tests: the test program re-executes itself as a child that runs one
// registered routine and reports through its exit status.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace varsek::testing {

using ChildRoutine = std::function<int(const std::vector<std::string>& args)>;

std::map<std::string, ChildRoutine>& ChildRoutines();

struct ChildRegistration {
  ChildRegistration(const std::string& name, ChildRoutine routine) {
    ChildRoutines()[name] = std::move(routine);
  }
};

// Runs the named child routine in a new process of this test program and waits for it.
// Returns the child's exit status, or -1 when it did not exit normally.
int RunChild(const std::string& name, const std::vector<std::string>& args = {});

// Starts the child without waiting; WaitChild collects its exit status.
int StartChild(const std::string& name, const std::vector<std::string>& args = {});
int WaitChild(int pid);

}  // namespace varsek::testing

#define VARSEK_CHILD_CONCAT2(a, b) a##b
#define VARSEK_CHILD_CONCAT(a, b) VARSEK_CHILD_CONCAT2(a, b)
// Defines a child routine: VARSEK_CHILD(name) { ...; return exit_status; }
#define VARSEK_CHILD(name)                                                                   \
  static int VARSEK_CHILD_CONCAT(ChildRoutine_, name)(const std::vector<std::string>& args); \
  static ::varsek::testing::ChildRegistration VARSEK_CHILD_CONCAT(ChildReg_, name)(          \
      #name, &VARSEK_CHILD_CONCAT(ChildRoutine_, name));                                     \
  static int VARSEK_CHILD_CONCAT(ChildRoutine_,                                              \
                                 name)([[maybe_unused]] const std::vector<std::string>& args)
