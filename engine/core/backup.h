// Backup files of a database directory: the tables' files, one section per table, each file
// plain or in the compressed copy format. Little-endian throughout:
//
//   header
//     16 bytes  the engine's signature digest
//      8 bytes  format number, signed 64-bit 42200
//      8 bytes  created: IEEE-754 double, local date-time (days since 1899-12-30)
//    1+n bytes  description (length byte and text, at most 255)
//      4 bytes  table count, signed 32-bit
//    per table  1+n bytes: the name without extension, in backup order
//   per table, in the same order, a section
//    1+n bytes  data file name (no path)
//      4 bytes  BLOB field count, 32-bit; 0: no BLOB item follows
//      8 bytes  data length, signed 64-bit: the uncompressed size of the image
//               the data file image, plain (exactly its length) or compressed
//    1+n, 8     index file name and length, then its image
//    1+n, 8     BLOB file name and length, then its image (only with BLOB fields)
//
// The operations themselves belong to TDataDirectory (Backup, GetBackupInfo, Restore).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace varsek {

inline constexpr int64_t kBackupFormatNumber = 42200;

// Offsets of the fixed part of the backup header.
namespace backup_header {
inline constexpr size_t kSignatureOffset = 0;
inline constexpr size_t kFormatOffset = 16;
inline constexpr size_t kCreatedOffset = 24;
inline constexpr size_t kDescriptionOffset = 32;
}  // namespace backup_header

// The database's events that backup and restore report to: log lines, and progress as the step
// (the table name followed by " (data)", " (indexes)" or " (BLOBs)") and its percentage done,
// at the session's progress step.
struct TBackupEvents {
  std::function<void(const std::string& log_message)> OnLog;
  std::function<void(const std::string& step, int32_t percent_done)> OnProgress;
};

}  // namespace varsek
