// What every command of the varsek tool shares: its exit statuses, the command line as the
// tool has parsed it, the engine and session a command runs on, engine names of the shell's
// paths, and the log and progress output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/backup.h"
#include "engine/core/data_engine.h"

namespace varsek {
class TDataCursor;
class TDataDirectory;
class TDataSession;
}  // namespace varsek

namespace varsek::tool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitProblem = 1;  // verify found the table unsound
inline constexpr int kExitError = 2;    // an engine failure or a usage error

// A command line that does not fit the command: the tool prints it with its usage line and
// exits with kExitError.
struct TUsageError {
  std::string Text;
};

// A command's line: the session's passwords, its positional arguments (DIR first where it
// takes one) and its own options, declared per command in the tool's command table.
// The server a command runs through (--remote HOST[:PORT]); none when Host is empty.
struct TRemoteTarget {
  std::string Host;
  int32_t Port = 12005;
  std::string User;
  std::string Password;  // the login's
  bool Encrypted = false;
  uint8_t Compression = 0;
  bool Tls = false;       // --tls
  std::string TlsCaFile;  // --tls-ca: the certificates to trust instead of the system's
};

struct TCommandLine {
  std::vector<std::string> Passwords;  // the tables'
  TRemoteTarget Remote;
  std::vector<std::string> Arguments;
  // (name, value) in the order given; a flag's value is empty.
  std::vector<std::pair<std::string, std::string>> Options;
  bool Help = false;

  bool Flag(std::string_view name) const;
  // The value of the last occurrence, or nullptr when the option was not given.
  const std::string* Value(std::string_view name) const;
  // Every value given, in order.
  std::vector<std::string> Values(std::string_view name) const;
};

// A password kept out of the process list: the option's value when one was given, else the
// environment variable's, else one asked for on the terminal (without echo) when standard input
// is one; empty when none of them gives one.
std::string ReadPassword(const std::string* given, const char* variable, std::string_view prompt);

// A shell path (relative to the working directory) as the engine names the file.
std::string EngineFileName(const std::string& os_file);
// A shell directory as the engine names it, with its trailing delimiter.
std::string EngineDirectoryPath(const std::string& os_directory);

// An engine started for one command, with one session that holds the line's table passwords;
// with --remote the session is connected to the server and logged in.
class TToolEngine {
 public:
  explicit TToolEngine(const TCommandLine& line);
  ~TToolEngine();
  TToolEngine(const TToolEngine&) = delete;
  TToolEngine& operator=(const TToolEngine&) = delete;

  TDataEngine& Engine() { return engine_; }
  TDataSession& Session() { return *session_; }
  bool Remote() const;
  // A shell directory as a database directory of the session, named after its last part;
  // remotely the name of one of the server's databases.
  TDataDirectory& OpenDirectory(const std::string& os_directory);
  // A file a command names: a shell path as the engine names it, remotely a name the server
  // resolves (taken as given).
  std::string FileName(const std::string& name) const;
  // The in-memory database: for commands that need a directory object but no directory.
  TDataDirectory& MemoryDirectory();

 private:
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
};

// Log lines to stdout, progress as a bar redrawn in place on a terminal. Off a terminal,
// progress is either left out or written as plain "step: N%" lines.
class TProgressOutput {
 public:
  enum class TOffTerminal { Silent, Lines };

  explicit TProgressOutput(TOffTerminal off_terminal = TOffTerminal::Silent);
  ~TProgressOutput() { EndBar(); }
  TProgressOutput(const TProgressOutput&) = delete;
  TProgressOutput& operator=(const TProgressOutput&) = delete;

  bool Terminal() const { return terminal_; }
  // A backup's or restore's failure line ("Error during ... - message") is kept for stderr.
  void Log(const std::string& line);
  void Progress(std::string_view step, int percent);
  // Ends a bar drawn in place, so that what follows starts on a line of its own.
  void EndBar();
  // The engine's message of the failure a backup or restore logged.
  std::string ErrorMessage() const;

  // Callbacks that report here: a backup's or restore's, a cursor's operations', and a
  // transfer's (import, export) under the caption, which is empty off a terminal.
  TBackupEvents Events();
  void Attach(TDataCursor& cursor);
  std::function<void(uint8_t percent)> TransferProgress(std::string caption);

 private:
  bool terminal_;
  bool lines_off_terminal_;
  bool bar_open_ = false;
  std::string error_line_;
};

// A command that works through a cursor on the table DIR TABLE names: its engine, the output
// the cursor's log and progress go to, and the cursor, closed and naming the table.
class TTableCommand {
 public:
  explicit TTableCommand(const TCommandLine& line);
  ~TTableCommand();
  TDataEngine& Engine() { return tool_.Engine(); }
  bool Remote() const { return tool_.Remote(); }
  TProgressOutput& Output() { return output_; }
  TDataCursor& Cursor() { return *cursor_; }

 private:
  TToolEngine tool_;
  TProgressOutput output_;
  std::unique_ptr<TDataCursor> cursor_;  // closed before the engine shuts down
};

}  // namespace varsek::tool
