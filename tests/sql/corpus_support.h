// The SQL corpus: files of records in a sqllogictest-like form, their fixture tables made
// through the cursor, and result rows as the records compare them.
//
// A file holds records separated by blank lines; "#" starts a comment line.
//   table NAME (COLUMN TYPE, ...) [key COLUMN[,COLUMN...]] [index NAME COLUMN[,COLUMN...]]...
//   CSV rows, one per line (an empty value is NULL)
// makes a table through the cursor, so that the corpus does not depend on INSERT.
//   statement ok | statement error [TEXT]
//   SQL (any number of lines)
// runs a statement that must succeed, or fail with a message holding TEXT.
//   query TYPES [nosort|rowsort] [colnames]
//   SQL
//   ----
//   expected values, one per line, row after row
// runs a SELECT: TYPES has one letter per column (I integer, R real printed with three
// decimals, T text); rowsort compares the rows sorted; with colnames the column names come
// first, one per line. NULL is written NULL.
// A line "skipif sqlite" before a record means its expected values are written by hand (the
// dialects differ); the generator leaves them alone. "skipif varsek" skips a record here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varsek {
class TDataCursor;
class TDataDirectory;
}  // namespace varsek

namespace varsek::corpus {

struct TFixtureColumn {
  std::string Name;
  std::string Type;  // as written: INTEGER, VARCHAR(20), DECIMAL(10,2), ...
};

struct TFixtureTable {
  std::string Name;
  std::vector<TFixtureColumn> Columns;
  std::vector<std::string> Key;
  std::vector<std::pair<std::string, std::vector<std::string>>> Indexes;
  std::vector<std::string> Rows;  // CSV lines
};

enum class TRecordKind : uint8_t { Table, StatementOk, StatementError, Query };

struct TRecord {
  TRecordKind Kind = TRecordKind::StatementOk;
  uint32_t Line = 0;         // of the record's first line in its file
  bool HandWritten = false;  // skipif sqlite
  bool Skip = false;         // skipif varsek
  TFixtureTable Table;
  std::string Sql;
  std::string ErrorText;
  std::string Types;
  bool RowSort = false;
  bool ColumnNames = false;
  std::vector<std::string> Expected;
};

// The records of a corpus file; a malformed record raises std::runtime_error naming its line.
std::vector<TRecord> ParseCorpus(const std::string& text, const std::string& file_name);

// Creates the table in the directory and appends its rows (through an import of the CSV).
void CreateFixtureTable(TDataDirectory& directory, const TFixtureTable& table,
                        const std::string& scratch_path);

// The rows of a result cursor from before its first row as the corpus writes them: one value
// per entry, row after row, rows sorted when asked; column names first when asked.
std::vector<std::string> ResultValues(TDataCursor& cursor, const std::string& types, bool row_sort,
                                      bool column_names);

}  // namespace varsek::corpus
