/*
 * Implements what the tool's commands share. It looks up options on the parsed line, reads
 * passwords without echo, and turns shell paths into absolute engine names. TToolEngine starts the
 * engine and then opens a local session, or a remote session filled from the line's settings and
 * connected before the table passwords are added. TProgressOutput receives engine log and progress
 * callbacks and writes them to stdout, drawing a bar in place on a terminal. TTableCommand builds
 * these in order: the engine, then the output, then a cursor on DIR TABLE attached to the output.
 */
#include "tools/varsek_common.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_session.h"
#include "platform/paths.h"

namespace varsek::tool {

namespace {

// The lock file name handed to TDataEngine::Startup for every tool engine.
constexpr const char* kLockFileName = "varsek.lck";

// A relative path is resolved against the working directory. lexically_normal then drops "." and
// ".." without touching the filesystem, so "data/../db" becomes "<cwd>/db".
std::filesystem::path AbsolutePath(const std::string& os_path) {
  return std::filesystem::absolute(os_path).lexically_normal();
}

}  // namespace

// --- command line ------------------------------------------------------------------------------

bool TCommandLine::Flag(std::string_view name) const { return Value(name) != nullptr; }

// Scans every option and keeps the last match, so "--user a --user b" yields "b". The pointer
// points into Options and stays valid only while the line lives unchanged.
const std::string* TCommandLine::Value(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [option, value] : Options)
    if (option == name) found = &value;
  return found;
}

// Copies every matching value, in the order given; the result is empty when the option is absent.
std::vector<std::string> TCommandLine::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [option, value] : Options)
    if (option == name) values.push_back(value);
  return values;
}

// --- paths and engine --------------------------------------------------------------------------

std::string ReadPassword(const std::string* given, const char* variable, std::string_view prompt) {
  // A given value wins even when it is empty. The environment variable is used only when it is set
  // and non-empty.
  if (given) return *given;
  if (const char* value = std::getenv(variable); value && *value) return value;
  // With input that is not a terminal, no prompt is shown and the result is empty.
  if (!::isatty(STDIN_FILENO)) return {};
  // The prompt goes to stderr so that stdout carries only the command's output.
  std::fprintf(stderr, "%.*s", int(prompt.size()), prompt.data());
  std::fflush(stderr);
  termios saved{};
  // Echo is switched off only when the terminal's attributes could be read; otherwise the password
  // is read with echo on.
  const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  std::string password;
  // Reads up to a newline or EOF; the newline itself is not stored.
  for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) password += char(c);
  // TCSAFLUSH restores the saved attributes and discards any input still unread.
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::fprintf(stderr, "\n");
  // Drops a carriage return left by CRLF input.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

std::string EngineFileName(const std::string& os_file) {
  return platform::FromOsPath(AbsolutePath(os_file).string());
}

std::string EngineDirectoryPath(const std::string& os_directory) {
  std::string path = EngineFileName(os_directory);
  // Guarantees a single trailing backslash: "C:\db" gets one, "C:\db\" is left alone, and an empty
  // name becomes "\".
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

TToolEngine::TToolEngine(const TCommandLine& line) {
  // The engine is started before any session is created from it.
  engine_.Startup(kLockFileName);
  if (line.Remote.Host.empty()) {
    session_ = engine_.CreateSession();
  } else {
    // With a host given, every connection setting is copied before ConnectRemoteSession, which
    // then uses them to connect and log in.
    TRemoteDataSession* remote = CreateRemoteSession(engine_);
    session_ = remote;
    TRemoteSettings& settings = remote->RemoteSettings();
    settings.Host = line.Remote.Host;
    settings.Port = line.Remote.Port;
    settings.User = line.Remote.User;
    settings.Password = line.Remote.Password;
    settings.Encryption = line.Remote.Encrypted;
    settings.Compression = line.Remote.Compression;
    settings.TLS = line.Remote.Tls;
    settings.TLSCAFile = line.Remote.TlsCaFile;
    ConnectRemoteSession(*remote);
  }
  // After the login, so that a remote session's passwords reach the server.
  for (const std::string& password : line.Passwords) session_->AddPassword(password);
  // Progress notifications per phase: every 5% on a terminal, every 25% in a log.
  session_->SetProgressSteps(isatty(STDOUT_FILENO) == 1 ? 20 : 4);
}

TToolEngine::~TToolEngine() {
  try {
    engine_.Shutdown();
  } catch (...) {
    // A destructor must not throw; the process ends with the tool.
  }
}

// Answers from the session rather than from the line, so it holds for remote sessions however they
// were made.
bool TToolEngine::Remote() const { return session_->IsRemote(); }

std::string TToolEngine::FileName(const std::string& name) const {
  return Remote() ? name : EngineFileName(name);
}

TDataDirectory& TToolEngine::OpenDirectory(const std::string& os_directory) {
  // Remotely the argument is taken unchanged as the server's database name, with no path.
  if (Remote()) return session_->OpenDataDirectory(os_directory, "", false);
  const std::filesystem::path path = AbsolutePath(os_directory);
  // A path with a trailing slash, such as "/data/shop/", has an empty filename, so the parent's
  // last part "shop" is used instead. The root "/" yields nothing and falls back to "varsek".
  std::string name =
      path.has_filename() ? path.filename().string() : path.parent_path().filename().string();
  if (name.empty()) name = "varsek";
  // Longer names are cut to kMaxDatabaseNameLength characters.
  if (name.size() > kMaxDatabaseNameLength) name.resize(kMaxDatabaseNameLength);
  return session_->OpenDataDirectory(name, EngineDirectoryPath(os_directory), false);
}

TDataDirectory& TToolEngine::MemoryDirectory() {
  return session_->OpenDataDirectory(kMemoryDatabaseName, "", false);
}

// --- output ------------------------------------------------------------------------------------

TProgressOutput::TProgressOutput(TOffTerminal off_terminal)
    : terminal_(isatty(STDOUT_FILENO) == 1),
      lines_off_terminal_(off_terminal == TOffTerminal::Lines) {}

void TProgressOutput::Log(const std::string& line) {
  // A line starting "Error during " is kept rather than printed, and a later one replaces it.
  // Every other line first ends any open bar so it starts on its own line.
  if (line.rfind("Error during ", 0) == 0) {
    error_line_ = line;
    return;
  }
  EndBar();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void TProgressOutput::Progress(std::string_view step, int percent) {
  if (!terminal_) {
    // Off a terminal, Silent mode drops progress, while Lines mode prints one "step: N%" line per
    // call.
    if (!lines_off_terminal_) return;
    std::printf("%.*s: %d%%\n", int(step.size()), step.data(), percent);
    std::fflush(stdout);
    return;
  }
  constexpr int kCaptionWidth = 40;
  constexpr int kBarWidth = 30;
  // Clamping keeps the count of '#' within the 30-character literal even for out-of-range input;
  // the printed percent stays unclamped. At 50% this gives 15 '#' and 15 blanks.
  const int filled = std::clamp(percent, 0, 100) * kBarWidth / 100;
  // "\r" returns to the start of the line so each call overwrites the bar. The caption is padded
  // or cut to 40 columns.
  std::printf("\r%-*.*s [%.*s%*s] %3d%%", kCaptionWidth,
              int(std::min<size_t>(step.size(), kCaptionWidth)), step.data(), filled,
              "##############################", kBarWidth - filled, "", percent);
  std::fflush(stdout);
  bar_open_ = true;
}

void TProgressOutput::EndBar() {
  if (!bar_open_) return;
  std::printf("\n");
  std::fflush(stdout);
  bar_open_ = false;
}

std::string TProgressOutput::ErrorMessage() const {
  // The message follows the first " - ". "Error during backup - disk full" gives "disk full", a
  // line without " - " is returned whole, and the result is empty when nothing was kept.
  const size_t dash = error_line_.find(" - ");
  return dash == std::string::npos ? error_line_ : error_line_.substr(dash + 3);
}

TBackupEvents TProgressOutput::Events() {
  TBackupEvents events;
  // The callbacks capture this, so the output must outlive the events and the cursor they are
  // given to.
  events.OnLog = [this](const std::string& line) { Log(line); };
  events.OnProgress = [this](const std::string& step, int32_t percent) { Progress(step, percent); };
  return events;
}

void TProgressOutput::Attach(TDataCursor& cursor) {
  cursor.OnLog = [this](const std::string& line) { Log(line); };
  // OnLog is always set. OnProgress is set only where progress would be shown, so silent
  // off-terminal runs skip the callback.
  if (terminal_ || lines_off_terminal_)
    cursor.OnProgress = [this](std::string_view step, int percent) { Progress(step, percent); };
}

std::function<void(uint8_t percent)> TProgressOutput::TransferProgress(std::string caption) {
  // Returns an empty function when progress would be dropped; otherwise each call reports under
  // the caption.
  if (!terminal_ && !lines_off_terminal_) return {};
  return [this, caption = std::move(caption)](uint8_t percent) { Progress(caption, percent); };
}

// --- table commands ----------------------------------------------------------------------------

TTableCommand::TTableCommand(const TCommandLine& line)
    : tool_(line), cursor_(std::make_unique<TDataCursor>(tool_.OpenDirectory(line.Arguments[0]))) {
  // Arguments[0] is DIR and Arguments[1] is TABLE. The cursor is left closed for the command to
  // open with its own options.
  cursor_->SetTableName(line.Arguments[1]);
  output_.Attach(*cursor_);
}

// Defined here, where TDataCursor is a complete type, as std::unique_ptr's deleter requires.
// Members are destroyed in reverse order, so the cursor goes before tool_ shuts the engine down.
TTableCommand::~TTableCommand() = default;

}  // namespace varsek::tool
