// The server's log records and the sink that writes them as text lines (to a file or to
// standard error). The server hands every record to the engine's log hook under its log lock;
// the varsekserver program installs a sink there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace varsek {

enum class TServerLogKind : uint8_t { Information = 0, Warning = 1, Error = 2 };

// Event codes of the log records.
namespace server_event {
inline constexpr int32_t kInternalError = 0;
inline constexpr int32_t kServerStarting = 1;
inline constexpr int32_t kServerStopping = 2;
inline constexpr int32_t kConnectionAccepted = 3;
inline constexpr int32_t kReconnectionAccepted = 4;
inline constexpr int32_t kConnectionClosed = 5;
inline constexpr int32_t kLogin = 6;
inline constexpr int32_t kLogout = 7;
inline constexpr int32_t kDeadSessionRemoved = 8;
inline constexpr int32_t kReconnectionRejected = 9;
inline constexpr int32_t kAddressBlocked = 10;
inline constexpr int32_t kConnectionRejected = 11;
inline constexpr int32_t kInvalidLogin = 12;
inline constexpr int32_t kLoginDenied = 13;
inline constexpr int32_t kConfigurationInvalid = 14;
}  // namespace server_event

struct TServerLogRecord {
  double Time = 0;  // local date-time (days since 1899-12-30)
  TServerLogKind Kind = TServerLogKind::Information;
  int32_t EventCode = 0;
  uint32_t SessionId = 0;  // 0: no session
  uint64_t ThreadId = 0;
  uint16_t RequestCode = 0;
  std::string RequestName;  // at most 30 characters
  std::string UserName;     // at most 30 characters
  std::string Address;      // at most 60 characters
  bool Encrypted = false;
  int64_t ClientVersion = 0;
  int64_t ServerVersion = 0;
  std::string Text;
};

// "information", "warning" or "error".
std::string_view ServerLogKindName(TServerLogKind kind);

// One line: "YYYY-MM-DD hh:mm:ss.zzz KIND EVENT ADDRESS USER TEXT", an empty address or user
// written as "-". Control characters in the texts become spaces, so one record is one line.
std::string FormatServerLogLine(const TServerLogRecord& record);

// Writes log lines to a file (appending) or to standard error, one write per line.
class TServerLogSink {
 public:
  // Standard error.
  TServerLogSink();
  // Appends to the file; Ok() tells whether it could be opened.
  explicit TServerLogSink(const std::string& file_name);
  ~TServerLogSink();
  TServerLogSink(const TServerLogSink&) = delete;
  TServerLogSink& operator=(const TServerLogSink&) = delete;

  bool Ok() const { return file_ != nullptr; }
  void Write(const TServerLogRecord& record);

 private:
  std::mutex lock_;
  std::FILE* file_;
  bool owned_;
};

// The last log records the server wrote, for the administration requests when the application
// keeps no log of its own: the oldest is dropped once the capacity is reached. Not locked:
// the server holds its log lock around every use.
class TServerLogHistory {
 public:
  static constexpr size_t kDefaultCapacity = 1000;
  explicit TServerLogHistory(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void Add(const TServerLogRecord& record);
  size_t Count() const { return records_.size(); }
  // Record 1 is the oldest kept; false for a number outside 1..Count().
  bool Get(int64_t number, TServerLogRecord& record) const;

 private:
  size_t capacity_;
  std::deque<TServerLogRecord> records_;
};

}  // namespace varsek
