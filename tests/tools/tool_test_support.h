// Running the varsek tool as a real process in the tool tests: its exit status and what it
// wrote to stdout and stderr (captured in files, so neither is a terminal).
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace varsek::testing {

struct TToolResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One shell word holding the text as it stands.
inline std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the tool with the arguments; its output goes through files in `scratch_directory`.
inline TToolResult RunTool(const std::vector<std::string>& args,
                           const std::string& scratch_directory) {
  std::string command = ShellQuoted(VARSEK_TOOL_PATH);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  const std::string out = scratch_directory + "/out.txt";
  const std::string err = scratch_directory + "/err.txt";
  command += " >" + ShellQuoted(out) + " 2>" + ShellQuoted(err) + " </dev/null";
  const int raw = std::system(command.c_str());
  TToolResult result;
  result.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.Out = ReadText(out);
  result.Err = ReadText(err);
  return result;
}

}  // namespace varsek::testing
