// varsek export, import and dump: a table's records to and from delimited text through a
// cursor. Malformed import text fails with the engine's message followed by its line and
// column.
#include "tools/varsek_export.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_file.h"
#include "platform/paths.h"

namespace varsek::tool {

namespace {

constexpr int kExitError = 2;

std::string EngineFileName(const std::string& os_file) {
  return platform::FromOsPath(std::filesystem::absolute(os_file).lexically_normal().string());
}

// The value of the last occurrence of an option; `found` tells whether it was given.
std::string OptionValue(const TTransferArguments& arguments, std::string_view name,
                        bool* found = nullptr) {
  std::string value;
  if (found) *found = false;
  for (const auto& [option, option_value] : arguments.Options) {
    if (option != name) continue;
    value = option_value;
    if (found) *found = true;
  }
  return value;
}

// One character; "tab" and "\t" name the tab.
char CharacterOption(const TTransferArguments& arguments, std::string_view name, char fallback) {
  bool found = false;
  const std::string value = OptionValue(arguments, name, &found);
  if (!found) return fallback;
  if (value == "tab" || value == "\\t") return '\t';
  if (value.size() != 1)
    throw TTransferUsageError{std::string(name) + " takes one character (or tab)"};
  return value[0];
}

// The cursor every command reads or writes through, opened on the table and set to its order.
std::unique_ptr<TDataCursor> OpenTableCursor(TDataDirectory& directory,
                                             const TTransferArguments& arguments) {
  auto cursor = std::make_unique<TDataCursor>(directory);
  cursor->SetTableName(arguments.Arguments[1]);
  cursor->OpenCursor();
  ApplyFilterOption(*cursor, arguments.Filter);
  return cursor;
}

// The text format the options describe; the columns are --fields, else every field.
TDataCursor::TTextFormat TextFormat(TDataCursor& cursor, const TTransferArguments& arguments) {
  TDataCursor::TTextFormat format;
  format.Delimiter = CharacterOption(arguments, "--delimiter", ',');
  format.DecimalSeparator = CharacterOption(arguments, "--decimal", '.');
  bool given = false;
  std::string text = OptionValue(arguments, "--date-format", &given);
  if (given) format.DateFormat = text;
  text = OptionValue(arguments, "--time-format", &given);
  if (given) format.TimeFormat = text;
  format.FieldNamesFirst = false;
  for (const auto& option : arguments.Options)
    if (option.first == "--header") format.FieldNamesFirst = true;

  const TDataFile& file = cursor.Table()->DataFile();
  const std::string list = OptionValue(arguments, "--fields", &given);
  if (!given) {
    format.Fields.assign(file.Fields().begin(), file.Fields().end());
    return format;
  }
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string name = list.substr(at, comma - at);
    const TFieldDescriptor* field = file.FieldDescriptor(file.FieldNumber(name));
    if (!field)
      cursor.Directory().Engine().RaiseEngineError(
          VARSEK_INVALIDFIELDNAME, {.FieldName = name, .TableName = cursor.Table()->DisplayName()});
    format.Fields.push_back(*field);
    at = comma + 1;
  }
  return format;
}

// A percentage redrawn in place on a terminal; nothing otherwise.
TDataCursor::TTransferProgress TerminalProgress(const char* caption) {
  if (isatty(STDOUT_FILENO) != 1) return {};
  return [caption](uint8_t percent) {
    std::printf("\r%s %3u%%%s", caption, unsigned(percent), percent == 100 ? "\n" : "");
    std::fflush(stdout);
  };
}

}  // namespace

int RunExport(TDataDirectory& directory, const TTransferArguments& arguments) {
  std::unique_ptr<TDataCursor> cursor = OpenTableCursor(directory, arguments);
  const TDataCursor::TTextFormat format = TextFormat(*cursor, arguments);
  const uint32_t count = cursor->RecordCount();
  cursor->ExportTable(EngineFileName(arguments.Arguments[2]), format,
                      TerminalProgress("Exporting"));
  std::printf("%u records exported\n", unsigned(count));
  return 0;
}

int RunImport(TDataDirectory& directory, const TTransferArguments& arguments) {
  std::unique_ptr<TDataCursor> cursor = OpenTableCursor(directory, arguments);
  const TDataCursor::TTextFormat format = TextFormat(*cursor, arguments);
  try {
    const uint32_t count = cursor->ImportTable(EngineFileName(arguments.Arguments[2]), format,
                                               TerminalProgress("Importing"));
    std::printf("%u records imported\n", unsigned(count));
  } catch (const EVARSEKEngineError& error) {
    if (error.ErrorCode() != VARSEK_IMPORTERROR || error.Line() <= 0) throw;
    std::fflush(stdout);
    std::fprintf(stderr, "%s at line %d, column %d\n", error.what(), int(error.Line()),
                 int(error.Column()));
    return kExitError;
  }
  return 0;
}

int RunDump(TDataDirectory& directory, const TTransferArguments& arguments) {
  std::unique_ptr<TDataCursor> cursor = OpenTableCursor(directory, arguments);
  TDataCursor::TTextFormat format;
  const auto fields = cursor->Table()->DataFile().Fields();
  format.Fields.assign(fields.begin(), fields.end());
  format.FieldNamesFirst = true;
  cursor->ExportTable(
      [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); }, format);
  std::fflush(stdout);
  return 0;
}

}  // namespace varsek::tool
