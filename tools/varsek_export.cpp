// varsek export, import and dump: a table's records to and from delimited text through a
// cursor. Malformed import text fails with the engine's message followed by its line and
// column.
#include "tools/varsek_export.h"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/inspection.h"
#include "engine/cursor/data_cursor.h"
#include "engine/util/engine_error.h"
#include "tools/varsek_filter.h"

namespace varsek::tool {

namespace {

// One character; "tab" and "\t" name the tab.
char CharacterOption(const TCommandLine& line, std::string_view name, char fallback) {
  // Takes the last occurrence of the option. "tab", or a literal backslash-t as typed, gives a
  // tab; any other value must be exactly one character, so ";" gives ';' and "ab" is a usage
  // error.
  const std::string* value = line.Value(name);
  if (!value) return fallback;
  if (*value == "tab" || *value == "\\t") return '\t';
  if (value->size() != 1) throw TUsageError{std::string(name) + " takes one character (or tab)"};
  return (*value)[0];
}

// The cursor of the command, opened on its table and set to the order and filter of its
// options.
TDataCursor& OpenTable(TTableCommand& command, const TCommandLine& line) {
  TDataCursor& cursor = command.Cursor();
  // Opened with default options, unlike count's read-only open; import writes through this cursor.
  cursor.OpenCursor();
  ApplyFilterOption(cursor, FilterOptionOf(line));
  return cursor;
}

// The text format the options describe; the columns are --fields, else every field.
TDataCursor::TTextFormat TextFormat(TDataCursor& cursor, const TCommandLine& line) {
  TDataCursor::TTextFormat format;
  format.Delimiter = CharacterOption(line, "--delimiter", ',');
  format.DecimalSeparator = CharacterOption(line, "--decimal", '.');
  if (const std::string* date_format = line.Value("--date-format"))
    format.DateFormat = *date_format;
  if (const std::string* time_format = line.Value("--time-format"))
    format.TimeFormat = *time_format;
  format.FieldNamesFirst = line.Flag("--header");

  const std::span<const TFieldDescriptor> table_fields = TableFields(*cursor.Table());
  const std::string* fields = line.Value("--fields");
  if (!fields) {
    format.Fields.assign(table_fields.begin(), table_fields.end());
    return format;
  }
  const std::string& list = *fields;
  // The bound "at <= size" also handles the piece after the last comma, so "a,b" gives "a" and
  // "b". An empty list or a trailing comma yields an empty name, and names are not trimmed, so "a,
  // b" looks up " b".
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string name = list.substr(at, comma - at);
    // The name is mapped to a field number and then to its descriptor; an unknown name gives no
    // descriptor.
    const TFieldDescriptor* field = FieldByNumber(table_fields, FieldNumberOf(table_fields, name));
    if (!field)
      cursor.Directory().Engine().RaiseEngineError(
          VARSEK_INVALIDFIELDNAME,
          {.FieldName = name, .TableName = TableDisplayName(*cursor.Table())});
    // Columns follow the list's order, and a repeated name gives a repeated column.
    format.Fields.push_back(*field);
    at = comma + 1;
  }
  return format;
}

}  // namespace

int RunExport(const TCommandLine& line) {
  TTableCommand command(line);
  TDataCursor& cursor = OpenTable(command, line);
  const TDataCursor::TTextFormat format = TextFormat(cursor, line);
  // The count is read before the export starts and is logged once it ends.
  const uint32_t count = cursor.RecordCount();
  // FILE goes through EngineFileName, not TToolEngine::FileName, so it is always a local shell
  // path, even with --remote.
  cursor.ExportLocalFile(EngineFileName(line.Arguments[2]), format,
                         command.Output().TransferProgress("Exporting"));
  command.Output().Log(std::to_string(count) + " records exported");
  return kExitSuccess;
}

int RunImport(const TCommandLine& line) {
  TTableCommand command(line);
  TDataCursor& cursor = OpenTable(command, line);
  const TDataCursor::TTextFormat format = TextFormat(cursor, line);
  try {
    const uint32_t count = cursor.ImportLocalFile(EngineFileName(line.Arguments[2]), format,
                                                  command.Output().TransferProgress("Importing"));
    command.Output().Log(std::to_string(count) + " records imported");
  } catch (const EVARSEKEngineError& error) {
    // Only import errors that carry a positive line number get the line-and-column report; every
    // other error is rethrown.
    if (error.ErrorCode() != VARSEK_IMPORTERROR || error.Line() <= 0) throw;
    // Ends the bar and flushes stdout first, so the error on stderr appears after the progress
    // output.
    command.Output().EndBar();
    std::fflush(stdout);
    std::fprintf(stderr, "%s at line %d, column %d\n", error.what(), int(error.Line()),
                 int(error.Column()));
    return kExitError;
  }
  return kExitSuccess;
}

int RunDump(const TCommandLine& line) {
  TTableCommand command(line);
  TDataCursor& cursor = OpenTable(command, line);
  // Dump ignores the text format options: every field, the default delimiter and a header line.
  TDataCursor::TTextFormat format;
  const auto fields = TableFields(*cursor.Table());
  format.Fields.assign(fields.begin(), fields.end());
  format.FieldNamesFirst = true;
  cursor.ExportTable(
      [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); }, format);
  std::fflush(stdout);
  return kExitSuccess;
}

}  // namespace varsek::tool
