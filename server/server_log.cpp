/*
 * Turns server log records into single text lines, writes them through a sink, and keeps a bounded
 * history of recent records. FormatServerLogLine builds a timestamp, the kind name and the event
 * code, then uses AppendField for address, user and text. A sink either appends to a file it
 * opened and closes, or writes to standard error, which it never closes; its lock covers only the
 * write and flush of each finished line. The history is a deque that drops its oldest record once
 * the capacity is reached.
 */
#include "server/server_log.h"

#include <cstdio>

#include "platform/date_time.h"

namespace varsek {

std::string_view ServerLogKindName(TServerLogKind kind) {
  switch (kind) {
    case TServerLogKind::Information:
      return "information";
    case TServerLogKind::Warning:
      return "warning";
    case TServerLogKind::Error:
      return "error";
  }
  return "unknown";
}

namespace {

// Each field is preceded by one space, and an empty field becomes "-", so every line has the same
// number of leading fields; bytes below 0x20 and 0x7F become spaces, so a text cannot break the
// line, while bytes from 0x80 up pass unchanged.
void AppendField(std::string& line, std::string_view text) {
  line += ' ';
  if (text.empty()) {
    line += '-';
    return;
  }
  for (char c : text) line += (uint8_t(c) < 0x20 || c == 0x7F) ? ' ' : c;
}

}  // namespace

std::string FormatServerLogLine(const TServerLogRecord& record) {
  platform::DateTimeParts parts;
  // The all-zero stamp stays in place when DecodeDateTime fails, so a line always starts with a
  // stamp of the same width.
  char stamp[40] = "0000-00-00 00:00:00.000";
  if (platform::DecodeDateTime(record.Time, parts))
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.year,
                  parts.month, parts.day, parts.hour, parts.minute, parts.second,
                  parts.millisecond);
  std::string line = stamp;
  line += ' ';
  line += ServerLogKindName(record.Kind);
  line += ' ';
  line += std::to_string(record.EventCode);
  AppendField(line, record.Address);
  AppendField(line, record.UserName);
  AppendField(line, record.Text);
  return line;
}

// owned_ is false, so the destructor leaves standard error open.
TServerLogSink::TServerLogSink() : file_(stderr), owned_(false) {}

TServerLogSink::TServerLogSink(const std::string& file_name)
    : file_(std::fopen(file_name.c_str(), "a")), owned_(true) {}

TServerLogSink::~TServerLogSink() {
  if (owned_ && file_) std::fclose(file_);
}

void TServerLogSink::Write(const TServerLogRecord& record) {
  if (!file_) return;
  std::string line = FormatServerLogLine(record);
  line += '\n';
  // The line is formatted before the lock is taken; only the write and the flush are serialized,
  // and the flush after each line pushes every record out as soon as it is written.
  std::lock_guard<std::mutex> guard(lock_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

void TServerLogHistory::Add(const TServerLogRecord& record) {
  if (capacity_ == 0) return;
  // With capacity 1000 and 1000 records held, the oldest is popped before the push, so Count()
  // stays 1000.
  if (records_.size() >= capacity_) records_.pop_front();
  records_.push_back(record);
}

bool TServerLogHistory::Get(int64_t number, TServerLogRecord& record) const {
  if (number < 1 || uint64_t(number) > records_.size()) return false;
  record = records_[size_t(number - 1)];
  return true;
}

}  // namespace varsek
