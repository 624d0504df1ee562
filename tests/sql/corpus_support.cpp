/*
 * Parses corpus text into records, builds each fixture table through the cursor, and renders a
 * result cursor's rows as the lines a query record expects. ParseCorpus walks the text line by
 * line and groups lines into records at blank lines, raising std::runtime_error through Malformed
 * with the file and line number. CreateFixtureTable turns column types into field descriptors with
 * FieldOf and key and index column names into 1-based field numbers with ColumnNumbers. It then
 * creates the table, writes the rows to a CSV file under the scratch path, imports that file and
 * deletes it. ResultValues reads the result cursor to its end, formats each value by its type
 * letter through CorpusValue, and can sort the rows and put the column names first.
 */
#include "corpus_support.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/core/data_directory.h"
#include "engine/core/inspection.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "tools/varsek_sql_output.h"

namespace varsek::corpus {

namespace {

// Strips spaces, tabs and carriage returns from both ends, so " a b\r" gives "a b"; text made only
// of those characters gives an empty string.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Splits at any run of whitespace, so an empty or blank line gives no words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Each piece is trimmed, so "a, b" gives {"a", "b"}; getline adds no empty piece after a final
// separator, and an empty text gives no parts.
std::vector<std::string> SplitList(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(Trim(part));
  return parts;
}

// Marked noreturn so that callers need no return value after it; the message starts with
// "file:line: ".
[[noreturn]] void Malformed(const std::string& file, uint32_t line, const std::string& what) {
  throw std::runtime_error(file + ":" + std::to_string(line) + ": " + what);
}

// "table NAME (COLUMN TYPE, ...) [key A,B] [index NAME A,B]..."
TFixtureTable ParseTableLine(const std::string& line, const std::string& file, uint32_t at) {
  TFixtureTable table;
  // The first '(' and the last ')' bound the column list, so a type's own parentheses, as in "(c
  // DECIMAL(10, 2))", stay inside it.
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    Malformed(file, at, "a table line needs its columns in parentheses");
  // Offset 5 is the length of "table"; trimming removes the blank between it and the name.
  table.Name = Trim(line.substr(5, open - 5));
  // Columns split at commas outside the type's own parentheses.
  std::string columns = line.substr(open + 1, close - open - 1);
  // depth counts the open parentheses, so the comma in "DECIMAL(10, 2)" does not split a column:
  // "a INTEGER, c DECIMAL(10, 2)" gives two columns.
  int depth = 0;
  std::string current;
  const auto add_column = [&] {
    const std::string column = Trim(current);
    current.clear();
    // The first blank divides name from type; the type is uppercased but keeps its inner spacing,
    // so "decimal(10, 2)" becomes "DECIMAL(10, 2)".
    const size_t blank = column.find(' ');
    if (blank == std::string::npos) Malformed(file, at, "a column needs a name and a type");
    table.Columns.push_back({column.substr(0, blank), Upper(Trim(column.substr(blank + 1)))});
  };
  for (char c : columns) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      add_column();
      continue;
    }
    current += c;
  }
  // The last column has no trailing comma and is added after the loop; an empty list reaches
  // Malformed because it has no blank.
  add_column();
  const std::vector<std::string> rest = Words(line.substr(close + 1));
  // "key" takes one word and "index" takes a name and one word, so a column list must have no
  // blanks ("key a,b"); an option that lacks its argument falls through to the unknown-option
  // error.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "key" && i + 1 < rest.size()) {
      table.Key = SplitList(rest[++i], ',');
    } else if (rest[i] == "index" && i + 2 < rest.size()) {
      table.Indexes.emplace_back(rest[i + 1], SplitList(rest[i + 2], ','));
      i += 2;
    } else {
      Malformed(file, at, "unknown table option " + rest[i]);
    }
  }
  return table;
}

// A column type of a fixture table as the engine's field.
TFieldDescriptor FieldOf(const TFixtureColumn& column, int number) {
  // number is the column's 1-based position. Sizes come from the parentheses: "DECIMAL(10,2)"
  // gives the name "DECIMAL" and sizes {10, 2}; std::stoi throws on a size that is not a number.
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = column.Name;
  std::string name = column.Type;
  std::vector<int> sizes;
  if (const size_t open = name.find('('); open != std::string::npos) {
    for (const std::string& size : SplitList(name.substr(open + 1, name.find(')') - open - 1), ','))
      sizes.push_back(std::stoi(size));
    name = Trim(name.substr(0, open));
  }
  struct TTypeName {
    const char* Name;
    uint8_t Type;
    uint8_t SubType;
  };
  // Names must match exactly after the uppercasing done in ParseTableLine; several names share one
  // engine type, and AUTOINC, MONEY and MEMO differ from their base types only by subtype.
  static constexpr TTypeName kTypes[] = {
      {"INTEGER", kTypeInteger, 0},
      {"INT", kTypeInteger, 0},
      {"SMALLINT", kTypeSmallInt, 0},
      {"WORD", kTypeWord, 0},
      {"LARGEINT", kTypeLargeInt, 0},
      {"AUTOINC", kTypeInteger, kSubtypeAutoInc},
      {"FLOAT", kTypeFloat, 0},
      {"MONEY", kTypeFloat, kSubtypeCurrency},
      {"DECIMAL", kTypeBcd, 0},
      {"NUMERIC", kTypeBcd, 0},
      {"VARCHAR", kTypeString, 0},
      {"CHAR", kTypeString, 0},
      {"DATE", kTypeDate, 0},
      {"TIME", kTypeTime, 0},
      {"TIMESTAMP", kTypeTimestamp, 0},
      {"BOOLEAN", kTypeBoolean, 0},
      {"MEMO", kTypeBlob, kSubtypeMemo},
      {"BLOB", kTypeBlob, 0},
  };
  const auto found = std::find_if(std::begin(kTypes), std::end(kTypes),
                                  [&](const TTypeName& type) { return name == type.Name; });
  if (found == std::end(kTypes)) throw std::runtime_error("unknown column type " + column.Type);
  field.FieldType = found->Type;
  field.FieldSubType = found->SubType;
  // A string without a size gets size 1. For a BCD column only the second size is kept, as the
  // scale: "DECIMAL(10,2)" gives scale 2, and "DECIMAL(10)" leaves the scale unset.
  if (field.FieldType == kTypeString) field.FieldSize = uint16_t(sizes.empty() ? 1 : sizes[0]);
  if (field.FieldType == kTypeBcd && sizes.size() == 2) field.FieldScale = uint8_t(sizes[1]);
  return field;
}

// Maps column names to 1-based positions in the table's column list: for columns (a, b, c), key
// "c" gives 3. An unknown name throws.
std::vector<int16_t> ColumnNumbers(const TFixtureTable& table,
                                   const std::vector<std::string>& names) {
  std::vector<int16_t> numbers;
  for (const std::string& name : names) {
    const auto column = std::find_if(table.Columns.begin(), table.Columns.end(),
                                     [&](const TFixtureColumn& c) { return c.Name == name; });
    if (column == table.Columns.end())
      throw std::runtime_error("table " + table.Name + " has no column " + name);
    numbers.push_back(int16_t(column - table.Columns.begin() + 1));
  }
  return numbers;
}

// The field numbers go into IndexFields from the start; the count is narrowed to uint8_t.
TIndexDescriptor IndexOf(const std::string& name, const std::vector<int16_t>& numbers,
                         bool unique) {
  TIndexDescriptor index;
  index.IndexName = name;
  index.Unique = unique;
  index.IndexFieldCount = uint8_t(numbers.size());
  std::copy(numbers.begin(), numbers.end(), index.IndexFields.begin());
  return index;
}

// Prints three decimals and reports a rounded negative zero as "0.000", so -0.0004 prints as
// "0.000" and not "-0.000".
std::string Fixed3(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return std::string(text) == "-0.000" ? "0.000" : text;
}

bool IsIntegerType(uint8_t type) {
  return type == kTypeSmallInt || type == kTypeInteger || type == kTypeWord ||
         type == kTypeLargeInt;
}

// One value by its column's type letter.
std::string CorpusValue(TDataCursor& cursor, const TFieldDescriptor& field, const uint8_t* record,
                        char type) {
  // A false return from ResultValueText means the value is NULL. An empty text value is shown as
  // "(empty)" because a blank line would end the expected values in ParseCorpus.
  std::string text;
  if (!tool::ResultValueText(cursor, field, record, text)) return "NULL";
  if (type == 'T') return text.empty() ? "(empty)" : text;
  double number = 0;
  if (IsIntegerType(field.FieldType)) {
    // 'I' on an integer column keeps the engine's own text; other letters go through the number so
    // that 'R' gets three decimals.
    if (type == 'I') return text;
    number = double(GetInt(record, field));
  } else if (field.FieldType == kTypeFloat) {
    number = GetDouble(record, field);
  } else if (field.FieldType == kTypeBcd) {
    // BCD values are read back from their text, because the record holds no double for them.
    number = std::strtod(text.c_str(), nullptr);
  } else if (field.FieldType == kTypeBoolean) {
    number = GetInt(record, field) != 0 ? 1 : 0;
  } else {
    return text;  // a date or string where a number was expected shows as it is
  }
  // With 'R' every value gets three decimals. Otherwise a whole number below 9e15 prints as an
  // integer (2.0 gives "2") and any other value gets three decimals (2.5 gives "2.500"); the bound
  // keeps the conversion to long long exact.
  if (type == 'R') return Fixed3(number);
  if (number == std::floor(number) && std::fabs(number) < 9.0e15)
    return std::to_string(static_cast<long long>(number));
  return Fixed3(number);
}

}  // namespace

// The lines are split first, with a trailing '\r' removed so that CRLF files parse like LF files.
// blank() treats a position past the end as blank, so every inner loop stops at the end of the
// file.
std::vector<TRecord> ParseCorpus(const std::string& text, const std::string& file_name) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  std::vector<TRecord> records;
  size_t i = 0;
  const auto blank = [&](size_t at) { return at >= lines.size() || Trim(lines[at]).empty(); };
  while (i < lines.size()) {
    // '#' counts only in the first column and only between records; a '#' line inside a record is
    // not blank and is taken as part of it.
    if (blank(i) || lines[i][0] == '#') {
      ++i;
      continue;
    }
    TRecord record;
    // rfind with position 0 is a prefix test. Several skipif lines may stack before one record,
    // and any engine name other than the two tested is ignored.
    while (i < lines.size() && lines[i].rfind("skipif ", 0) == 0) {
      const std::string engine = Trim(lines[i].substr(7));
      if (engine == "sqlite") record.HandWritten = true;
      if (engine == "varsek") record.Skip = true;
      ++i;
    }
    // A skipif followed by a blank line or the file end is refused; the reported line is that
    // blank line.
    if (blank(i)) Malformed(file_name, uint32_t(i + 1), "skipif without a record");
    record.Line = uint32_t(i + 1);
    // head has at least one word, because the line is known not to be blank.
    const std::vector<std::string> head = Words(lines[i]);
    if (head[0] == "table") {
      record.Kind = TRecordKind::Table;
      record.Table = ParseTableLine(lines[i], file_name, record.Line);
      // Every following non-blank line is kept verbatim as one CSV row.
      for (++i; !blank(i); ++i) record.Table.Rows.push_back(lines[i]);
    } else if (head[0] == "statement" && head.size() >= 2 &&
               (head[1] == "ok" || head[1] == "error")) {
      record.Kind = head[1] == "ok" ? TRecordKind::StatementOk : TRecordKind::StatementError;
      if (record.Kind == TRecordKind::StatementError) {
        // The error text is whatever follows the word "error", trimmed: "statement error Expected"
        // gives "Expected".
        const size_t after = lines[i].find("error") + 5;
        record.ErrorText = Trim(lines[i].substr(after));
      }
      for (++i; !blank(i); ++i) record.Sql += lines[i] + "\n";
    } else if (head[0] == "query" && head.size() >= 2) {
      record.Kind = TRecordKind::Query;
      record.Types = head[1];
      // One letter per result column; the letters are checked here, and their count is checked
      // against the result in ResultValues.
      if (record.Types.find_first_not_of("IRT") != std::string::npos)
        Malformed(file_name, record.Line, "column types are I, R and T");
      for (size_t w = 2; w < head.size(); ++w) {
        if (head[w] == "rowsort") {
          record.RowSort = true;
        } else if (head[w] == "colnames") {
          record.ColumnNames = true;
        } else if (head[w] != "nosort") {
          Malformed(file_name, record.Line, "unknown query option " + head[w]);
        }
      }
      // The SQL runs up to the exact line "----"; reaching a blank line or the file end first is
      // refused.
      for (++i; !blank(i) && lines[i] != "----"; ++i) record.Sql += lines[i] + "\n";
      if (i >= lines.size() || lines[i] != "----")
        Malformed(file_name, record.Line, "a query needs ---- before its values");
      // The expected values run to the next blank line, so no expected value can be empty.
      for (++i; !blank(i); ++i) record.Expected.push_back(lines[i]);
    } else {
      Malformed(file_name, record.Line, "unknown record " + head[0]);
    }
    // This catches a statement or query header followed directly by a blank line or the file end;
    // table records need no SQL.
    if (record.Kind != TRecordKind::Table && Trim(record.Sql).empty())
      Malformed(file_name, record.Line, "a record without SQL");
    records.push_back(std::move(record));
  }
  return records;
}

// Fields are numbered from 1 in column order. The key becomes a unique primary index with an empty
// name, and each named index becomes a non-unique secondary index.
void CreateFixtureTable(TDataDirectory& directory, const TFixtureTable& table,
                        const std::string& scratch_path) {
  TTableStructure structure;
  int number = 0;
  for (const TFixtureColumn& column : table.Columns)
    structure.Fields.push_back(FieldOf(column, ++number));
  if (!table.Key.empty())
    structure.PrimaryIndex = IndexOf("", ColumnNumbers(table, table.Key), true);
  for (const auto& [name, columns] : table.Indexes)
    structure.SecondaryIndexes.push_back(IndexOf(name, ColumnNumbers(table, columns), false));
  TDataCursor cursor(directory);
  cursor.SetTableName(table.Name);
  cursor.CreateTable(structure);
  // A table without rows is left created and empty, with no CSV file written.
  if (table.Rows.empty()) return;

  const std::string csv = scratch_path + "/" + table.Name + ".csv";
  {
    // Binary mode keeps the "\r\n" endings exactly as written on every platform.
    std::ofstream out(csv, std::ios::binary);
    for (const std::string& row : table.Rows) out << row << "\r\n";
  }
  cursor.OpenCursor();
  TDataCursor::TTextFormat format;
  // The import format takes its fields from the table as created, and its time format includes
  // milliseconds.
  const auto fields = TableFields(*cursor.Table());
  format.Fields.assign(fields.begin(), fields.end());
  format.TimeFormat = "hh:mm:ss.zzz";
  // A row the import does not append makes the counts differ, and the fixture is refused with both
  // counts in the message.
  const uint32_t appended = cursor.ImportTable(csv + "", format);
  if (appended != table.Rows.size())
    throw std::runtime_error("table " + table.Name + ": " + std::to_string(appended) + " of " +
                             std::to_string(table.Rows.size()) + " rows imported");
  cursor.CloseCursor();
  // The CSV file is removed only after the cursor is closed.
  std::remove(csv.c_str());
}

std::vector<std::string> ResultValues(TDataCursor& cursor, const std::string& types, bool row_sort,
                                      bool column_names) {
  // The number of result columns must equal the number of type letters: "IT" needs exactly two
  // columns.
  const std::vector<TFieldDescriptor> columns = tool::ResultColumns(cursor);
  if (columns.size() != types.size())
    throw std::runtime_error("the result has " + std::to_string(columns.size()) +
                             " columns, the record names " + std::to_string(types.size()));
  std::vector<std::vector<std::string>> rows;
  std::vector<uint8_t> record(cursor.RecordSize());
  // A return of 0 means a row was read into the buffer, which is sized by the cursor's RecordSize.
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::vector<std::string>& row = rows.emplace_back();
    for (size_t i = 0; i < columns.size(); ++i)
      row.push_back(CorpusValue(cursor, columns[i], record.data(), types[i]));
  }
  // Rows compare as vectors of their text values, so "10" sorts before "9"; the column names are
  // not part of the sort.
  if (row_sort) std::sort(rows.begin(), rows.end());
  std::vector<std::string> values;
  if (column_names)
    for (const TFieldDescriptor& column : columns) values.push_back(column.FieldName);
  // The rows are flattened into one value per entry, after the column names when those are asked
  // for.
  for (const std::vector<std::string>& row : rows)
    values.insert(values.end(), row.begin(), row.end());
  return values;
}

}  // namespace varsek::corpus
