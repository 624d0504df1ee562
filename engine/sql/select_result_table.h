// A canned result table: a table of the session's in-memory database under a unique name, with
// one exclusive cursor on it, that a query fills through a reused record buffer and that is
// deleted again when the result is freed (or its query fails), so that no table is left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/storage/table_header.h"

namespace varsek {

class TDataDirectory;
class TDataSession;

// What LOCALE and ENCRYPTED WITH ask of a result table.
struct TResultTableOptions {
  uint32_t LocaleId = 0;
  std::string Password;           // empty: not encrypted
  uint32_t IndexPageSize = 4096;  // larger pages take longer ordering keys
};

class TResultTable {
 public:
  // The columns in order (numbers, names, types and sizes set; offsets are computed here).
  // Columns flagged Hidden (companions of aggregates and set operations) stay hidden while the
  // table is open.
  TResultTable(TDataSession& session, std::vector<TFieldDescriptor> columns,
               const TResultTableOptions& options = {});
  // A result written into a table of the statement's database, or of another one by
  // "database\table" (SELECT ... INTO name), which stays once Keep was called.
  TResultTable(TDataDirectory& directory, std::string_view name,
               std::vector<TFieldDescriptor> columns, const TResultTableOptions& options = {});
  void Keep() { keep_ = true; }
  // Closes the cursor, deletes the table and gives the in-memory database back.
  ~TResultTable();
  TResultTable(const TResultTable&) = delete;
  TResultTable& operator=(const TResultTable&) = delete;

  // The rows appended so far are written out before the cursor is handed over.
  TDataCursor& Cursor() {
    WritePending();
    return *cursor_;
  }
  const std::string& Name() const { return name_; }
  const std::vector<TFieldDescriptor>& Columns() const { return columns_; }
  // The descriptor of column n (1-based) as the table lays it out.
  const TFieldDescriptor& Column(int n) const;

  // The reused record buffer rows are built in (zeroed by Clear).
  uint8_t* Row() { return row_.data(); }
  size_t RowSize() const { return row_.size(); }
  void ClearRow();
  // Appends the row buffer without repositioning the cursor. A private result gathers its rows
  // and writes them at once (no record locks, hashes or per-row keys) when they are first read,
  // indexed or finished.
  void AppendRow();
  // Writes out the rows gathered so far (Cursor, FinishRows and the index and trimming calls
  // do it first); a caller walking the cursor it got before appending calls it itself.
  void WritePending();
  // Writes out what AppendRow left in the caches; called once the rows are in.
  void FinishRows();

  // A secondary index over the given result columns (1-based, descending flags beside); the
  // cursor then reads through it unless read_through is false.
  void AddIndex(const std::string& name, const std::vector<int16_t>& columns,
                const std::vector<bool>& descending, bool no_case, bool read_through = true);
  // Whether an index of this name over these columns can be added (field count, key length for
  // the table's index pages, a name not yet taken).
  bool IndexFits(const std::string& name, const std::vector<int16_t>& columns) const;

  // Appends row images (RowSize bytes each, built like Row()) in the order an index over the
  // given columns would read them, at most `limit` of them. The rows are sorted in memory by
  // that index's keys, equal keys keeping their order, so that no index is built and the
  // cursor reads them in the order appended. When no such index can be laid out, the rows are
  // appended as they are and the index is added, which reports why.
  void AppendOrdered(const std::vector<uint8_t>& rows, const std::vector<int16_t>& columns,
                     const std::vector<bool>& descending, bool no_case, uint32_t limit);

  // Deletes rows from the end of the cursor's order until `count` remain.
  void KeepFirst(uint32_t count);

 private:
  void Create(TDataDirectory& directory, const TResultTableOptions& options);
  void Release();

  TDataSession& session_;
  TDataDirectory* memory_ = nullptr;
  std::vector<TFieldDescriptor> columns_;
  std::string name_;
  TDataCursor* cursor_ = nullptr;
  // Serials of the cursor and the in-memory database: a server client may close that database
  // under the result (it is its session's too), and a freed object is then left alone.
  uint64_t cursor_serial_ = 0;
  uint64_t memory_serial_ = 0;
  // The other database a SELECT ... INTO "database\table" opened, with its serial.
  TDataDirectory* named_ = nullptr;
  uint64_t named_serial_ = 0;
  std::vector<uint8_t> row_;
  // Rows appended but not written yet (private results without BLOB columns), row after row.
  std::vector<uint8_t> pending_;
  bool gathers_rows_ = false;
  bool created_ = false;
  bool keep_ = false;
  bool private_ = false;  // in the session's in-memory database under a name of its own
  uint32_t locale_id_ = 0;
};

}  // namespace varsek
