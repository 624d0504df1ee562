/*
 * Renders an open result cursor as text. ResultColumns picks the columns to show, ResultValueText
 * turns one field of a record buffer into text, and PrintResult reads the cursor to its end
 * through both, writing each line through the given callback. CSV output streams each row as it is
 * read, with CRLF line ends and CsvField's quoting. The aligned table first buffers every row,
 * because a column's width depends on all of its cells.
 */
#include "tools/varsek_sql_output.h"

#include <algorithm>
#include <cmath>

#include "engine/core/inspection.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "engine/util/utf8_text.h"

namespace varsek::tool {

namespace {

// Time and timestamp values both use this format, so a timestamp shows its time with milliseconds
// after the date part.
constexpr std::string_view kTimeFormat = "hh:mm:ss.zzz";

// Each byte becomes two uppercase hex digits, high nibble first: the bytes 0x3A 0x05 give "3A05".
// A size of zero gives an empty string.
std::string HexText(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Only decides right alignment in the table output; booleans, dates, strings and bytes stay
// left-aligned.
bool IsNumeric(const TFieldDescriptor& field) {
  switch (field.FieldType) {
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
    case kTypeFloat:
    case kTypeBcd:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A name is hidden only when it is one of these prefixes followed by at least one character, all
// of them digits. "Sys__Avg__Count3" is hidden, while "Sys__Avg__Count" and "Sys__Avg__CountX" are
// shown.
bool IsHiddenResultColumn(std::string_view name) {
  for (std::string_view prefix :
       {"Sys__Avg__Count", "Sys__StdDev__Count", "Sys__StdDev__Sum", "Sys__Intersect__Mark"}) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view number = name.substr(prefix.size());
    if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

// Keeps the cursor's field order. A field is dropped when it carries the Hidden flag or its name
// passes IsHiddenResultColumn.
std::vector<TFieldDescriptor> ResultColumns(const TDataCursor& cursor) {
  std::vector<TFieldDescriptor> columns;
  // A projected live result shows its table's other columns hidden.
  for (const TFieldDescriptor& field : cursor.Fields())
    if (!field.Hidden && !IsHiddenResultColumn(field.FieldName)) columns.push_back(field);
  return columns;
}

// Returns false only for an absent value, and text is always cleared first. A date, time or
// timestamp whose conversion fails still counts as present, with empty text.
bool ResultValueText(TDataCursor& cursor, const TFieldDescriptor& field, const uint8_t* record,
                     std::string& text, TBinaryText binary) {
  text.clear();
  const TFieldValue value = FieldValue(record, field);
  if (!value.Present) return false;
  double date_time = 0;
  switch (field.FieldType) {
    case kTypeString:
      if (field.FieldSubType == kSubtypeWideChar)
        text = WideToUtf8(GetWideString(record, field));
      else
        text.assign(GetString(record, field));
      return true;
    case kTypeDate:
      if (DateValueToDateTime(int32_t(GetInt(record, field)), date_time))
        text = DateToText(date_time);
      return true;
    case kTypeTime:
      if (TimeValueToDateTime(int32_t(GetInt(record, field)), date_time))
        FormatDateTime(kTimeFormat, date_time, AnsiFormatSettings(), text);
      return true;
    case kTypeTimestamp:
      if (TimestampValueToDateTime(GetDouble(record, field), date_time))
        FormatTimestamp("yyyy-mm-dd", kTimeFormat, date_time, AnsiFormatSettings(), text);
      return true;
    case kTypeBoolean:
      // Any non-zero stored value counts as true.
      text.assign(BooleanToText(GetInt(record, field) != 0));
      return true;
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
      // All four integer types are read through GetInt and printed in decimal.
      text = std::to_string(GetInt(record, field));
      return true;
    case kTypeFloat:
      text = FloatToText(GetDouble(record, field));
      return true;
    case kTypeBcd:
      // BCD is converted from its raw stored bytes rather than through a numeric getter.
      text = BcdToText(value.Data);
      return true;
    case kTypeBytes:
    case kTypeVarBytes: {
      // Trailing zero bytes are the padding of a shorter value, as the export reads them.
      size_t size = value.Size;
      while (size > 1 && value.Data[size - 1] == 0) --size;
      if (binary == TBinaryText::Raw)
        text.assign(reinterpret_cast<const char*>(value.Data), size);
      else
        text = HexText(value.Data, size);
      return true;
    }
    case kTypeBlob:
      // A memo's content is always read, whatever the binary mode. Other blobs are read only in
      // Raw mode and otherwise shown as the placeholder "(BLOB)".
      if (binary == TBinaryText::Raw || field.FieldSubType == kSubtypeMemo) {
        std::vector<uint8_t> bytes;
        cursor.ReadBlobValue(field, record, bytes);
        text.assign(bytes.begin(), bytes.end());
      } else {
        text = "(BLOB)";
      }
      return true;
    default:
      // A field type not handled above still counts as present and prints as "?".
      text = "?";
      return true;
  }
}

// NULL becomes an empty unquoted field. An empty string is quoted as "" so the two stay apart.
// Quotes are doubled: a"b becomes "a""b".
std::string CsvField(std::string_view text, bool is_null) {
  if (is_null) return {};
  if (!text.empty() && text.find_first_of(",\"\r\n") == std::string_view::npos)
    return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Reads from the cursor's current position until GetNextRecord returns non-zero, and returns the
// number of rows printed.
uint32_t PrintResult(TDataCursor& cursor, TResultFormat format, const TTextOut& out) {
  const std::vector<TFieldDescriptor> columns = ResultColumns(cursor);
  // One buffer sized to the cursor's record is reused for every row.
  std::vector<uint8_t> record(cursor.RecordSize());
  std::string value;
  uint32_t rows = 0;

  if (format == TResultFormat::Csv) {
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) line += ',';
      line += CsvField(columns[i].FieldName, false);
    }
    // The header line is written even when no row follows.
    out(line + "\r\n");
    while (cursor.GetNextRecord(record.data()) == 0) {
      line.clear();
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        // A NULL leaves the field empty between its commas.
        const bool present = ResultValueText(cursor, columns[i], record.data(), value);
        line += CsvField(value, !present);
      }
      line += "\r\n";
      out(line);
      ++rows;
    }
    return rows;
  }

  // The table needs every row before its column widths are known.
  std::vector<std::vector<std::string>> cells;
  // Each width starts at the column name's length and grows to the longest cell, counted in bytes.
  std::vector<size_t> widths;
  for (const TFieldDescriptor& column : columns) widths.push_back(column.FieldName.size());
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::vector<std::string>& row = cells.emplace_back();
    for (size_t i = 0; i < columns.size(); ++i) {
      // A NULL shows as the text NULL, which a string holding NULL also shows.
      if (!ResultValueText(cursor, columns[i], record.data(), value)) value = "NULL";
      // One line per row: line breaks inside a value are shown as blanks.
      std::replace_if(
          value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      widths[i] = std::max(widths[i], value.size());
      row.push_back(value);
    }
    ++rows;
  }
  // Cells are joined by " | ", and numeric cells other than NULL are padded on the left. Trailing
  // blanks are cut, so the last column adds no padding. With widths 3 and 4, the numeric 7 and the
  // string "ab" give "  7 | ab".
  const auto put_line = [&](const auto& cell_of) {
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) line += " | ";
      const std::string cell = cell_of(i);
      // Every cell is already counted in widths, so the min only keeps the subtraction from going
      // below zero.
      const std::string padding(widths[i] - std::min(widths[i], cell.size()), ' ');
      const bool right = IsNumeric(columns[i]) && cell != "NULL";
      line += right ? padding + cell : cell + padding;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out(line + "\n");
  };
  // The header comes first, then a rule of dashes as wide as each column, then the buffered rows.
  put_line([&](size_t i) { return columns[i].FieldName; });
  put_line([&](size_t i) { return std::string(widths[i], '-'); });
  for (const std::vector<std::string>& row : cells) put_line([&](size_t i) { return row[i]; });
  return rows;
}

}  // namespace varsek::tool
