// Pieces the whole-table operations share: stepped progress through the cursor's callback,
// log lines, the time stamps of log lines, and a table opened exclusively for the length of one
// operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/data_cursor.h"

namespace varsek {

class TBlobFile;
class TDataTable;
struct TFieldDescriptor;

// A phase's progress: a percentage is reported when it has grown by at least the session's
// progress step since the last report; End reports 100 when that was not reported yet.
class TMaintenanceProgress {
 public:
  explicit TMaintenanceProgress(TDataCursor& cursor);
  void Begin(std::string_view caption);
  void Report(uint64_t done, uint64_t total);
  void End();

 private:
  TDataCursor& cursor_;
  std::string caption_;
  int step_ = 1;
  int last_ = -1;
};

// The date and time text of "started at" and "completed at" lines.
std::string LogTimestamp();

// The text whose words the full-text index holds for a field of a record image, as record
// modification indexes it: a String's value, or a memo's contents read from `blobs` into
// `scratch` (empty without a chain). False for the other types, which have no words, and for a
// memo whose chain is damaged: its words cannot be known, and the BLOB checks report the damage.
bool IndexedText(const TFieldDescriptor& field, const uint8_t* image, TBlobFile* blobs,
                 std::vector<uint8_t>& scratch, std::string_view& text);

// The table of a closed cursor, opened exclusively for one operation and closed again (the
// table object is freed when nothing else holds it).
class TExclusiveTable {
 public:
  TExclusiveTable(TDataDirectory& directory, std::string_view name, bool check_headers = true);
  ~TExclusiveTable();
  TExclusiveTable(const TExclusiveTable&) = delete;
  TExclusiveTable& operator=(const TExclusiveTable&) = delete;
  TDataTable& operator*() const { return *table_; }
  TDataTable* operator->() const { return table_; }
  // Writes the table's changes and closes it; errors are raised.
  void Close();

 private:
  TDataDirectory& directory_;
  TDataTable* table_ = nullptr;
};

}  // namespace varsek
