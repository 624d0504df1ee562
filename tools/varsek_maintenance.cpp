// The table maintenance commands of the varsek tool. Their options are declared in the tool's
// command table; failures are left to the tool, which prints the engine's message to stderr.
#include "tools/varsek_maintenance.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/inspection.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_header.h"
#include "engine/util/ascii_text.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"

namespace varsek::tool {

namespace {

// Every piece is kept, empty ones included. "a,,b" gives "a", "", "b". An empty text gives one
// empty string, and a trailing separator gives a trailing empty piece.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Only 1 to 9 decimal digits pass: no sign, blank or empty text. The largest value, 999999999,
// fits uint32_t, so stoul cannot overflow here. "-1" or "" raises a usage error naming what.
uint32_t ParseNumber(const std::string& text, std::string_view what) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw TUsageError{std::string(what) + " takes a whole number, not \"" + text + "\""};
  return uint32_t(std::stoul(text));
}

struct TTypeName {
  std::string_view Name;
  uint8_t Type;
  uint8_t SubType;
};

// A field's type is looked up here by its lowercased name, so "Integer" matches "integer". Several
// names share a type and differ only in subtype; "autoinc" is an integer with the autoinc subtype.
constexpr TTypeName kTypeNames[] = {
    {"string", kTypeString, kSubtypeNone},
    {"fixedchar", kTypeString, kSubtypeFixedChar},
    {"widestring", kTypeString, kSubtypeWideChar},
    {"guid", kTypeString, kSubtypeGuid},
    {"date", kTypeDate, kSubtypeNone},
    {"time", kTypeTime, kSubtypeNone},
    {"timestamp", kTypeTimestamp, kSubtypeNone},
    {"boolean", kTypeBoolean, kSubtypeNone},
    {"smallint", kTypeSmallInt, kSubtypeNone},
    {"word", kTypeWord, kSubtypeNone},
    {"integer", kTypeInteger, kSubtypeNone},
    {"autoinc", kTypeInteger, kSubtypeAutoInc},
    {"largeint", kTypeLargeInt, kSubtypeNone},
    {"float", kTypeFloat, kSubtypeNone},
    {"currency", kTypeFloat, kSubtypeCurrency},
    {"bcd", kTypeBcd, kSubtypeNone},
    {"bytes", kTypeBytes, kSubtypeNone},
    {"varbytes", kTypeVarBytes, kSubtypeNone},
    {"blob", kTypeBlob, kSubtypeNone},
    {"memo", kTypeBlob, kSubtypeMemo},
    {"graphic", kTypeBlob, kSubtypeGraphic},
};

// NAME:TYPE[:SIZE[:SCALE]]
TFieldDescriptor ParseField(const std::string& text, int number) {
  // Splitting on ':' means a field name cannot contain a colon. "id:integer" has 2 parts, and
  // "price:bcd:10:2" has 4.
  const std::vector<std::string> parts = Split(text, ':');
  if (parts.size() < 2 || parts.size() > 4)
    throw TUsageError{"--field takes NAME:TYPE[:SIZE[:SCALE]], not \"" + text + "\""};
  TFieldDescriptor field;
  // The caller passes the 1-based position of the --field option.
  field.FieldNumber = int16_t(number);
  field.FieldName = parts[0];
  // Only the type is lowercased; the name keeps its spelling.
  const std::string type = LowerAsciiText(parts[1]);
  const auto known = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                  [&](const TTypeName& name) { return name.Name == type; });
  if (known == std::end(kTypeNames)) throw TUsageError{"unknown field type \"" + parts[1] + "\""};
  field.FieldType = known->Type;
  field.FieldSubType = known->SubType;
  // A GUID holds its 38-character text.
  if (field.FieldSubType == kSubtypeGuid) field.FieldSize = 38;
  // A given SIZE replaces the GUID's preset 38. Values above the field's range are clamped, so
  // 70000 becomes 65535.
  if (parts.size() >= 3)
    field.FieldSize = uint16_t(std::min<uint32_t>(ParseNumber(parts[2], "SIZE"), 65535));
  // SCALE is clamped the same way, so 300 becomes 255.
  if (parts.size() == 4)
    field.FieldScale = uint8_t(std::min<uint32_t>(ParseNumber(parts[3], "SCALE"), 255));
  return field;
}

// The numbers of comma-separated field names; an unknown name is the engine's error.
std::vector<int16_t> FieldNumbers(TDataEngine& engine, const std::string& table,
                                  std::span<const TFieldDescriptor> fields,
                                  const std::string& list) {
  std::vector<int16_t> numbers;
  for (const std::string& name : Split(list, ',')) {
    // The name is trimmed for the lookup, so "id, name" works, but an error reports the name as
    // written. FieldNumberOf's 0 is taken as an unknown name.
    const int number = FieldNumberOf(fields, TrimWhitespace(name));
    if (number == 0)
      engine.RaiseEngineError(VARSEK_INVALIDFIELDNAME, {.FieldName = name, .TableName = table});
    // Duplicates are kept in the order given.
    numbers.push_back(int16_t(number));
  }
  return numbers;
}

// NAME:FIELD[,FIELD...][:OPTION[,OPTION...]] with the options unique, nocase, desc and
// compress=none|dup|trail|full.
TIndexDescriptor ParseIndex(TDataEngine& engine, const std::string& table,
                            std::span<const TFieldDescriptor> fields, const std::string& text) {
  const std::vector<std::string> parts = Split(text, ':');
  if (parts.size() < 2 || parts.size() > 3)
    throw TUsageError{"an index takes NAME:FIELD[,FIELD...][:OPTION[,OPTION...]], not \"" + text +
                      "\""};
  TIndexDescriptor index;
  index.IndexName = parts[0];
  // The field count is checked before the copy, because IndexFields only has room for
  // kMaxIndexFields entries.
  const std::vector<int16_t> numbers = FieldNumbers(engine, table, fields, parts[1]);
  if (numbers.size() > size_t(kMaxIndexFields))
    engine.RaiseEngineError(VARSEK_INDEXLIMIT, {.TableName = table});
  index.IndexFieldCount = uint8_t(numbers.size());
  std::copy(numbers.begin(), numbers.end(), index.IndexFields.begin());
  if (parts.size() == 3) {
    // Options are case-insensitive. A later compress option replaces an earlier one, and repeating
    // a flag has no further effect.
    for (const std::string& given : Split(parts[2], ',')) {
      const std::string option = LowerAsciiText(given);
      if (option == "unique") {
        index.Unique = true;
      } else if (option == "nocase") {
        index.NoCase = true;
      } else if (option == "desc") {
        index.Descending = true;
      } else if (option == "compress=none") {
        index.KeyCompression = kCompressionNone;
      } else if (option == "compress=dup") {
        index.KeyCompression = kCompressionDupByte;
      } else if (option == "compress=trail") {
        index.KeyCompression = kCompressionTrailByte;
      } else if (option == "compress=full") {
        index.KeyCompression = kCompressionFull;
      } else {
        // The message quotes the option as typed, before lowercasing.
        throw TUsageError{"unknown index option \"" + given + "\""};
      }
    }
  }
  return index;
}

}  // namespace

// Arguments[1] is the table name. Fields are numbered from 1 in the order of their --field
// options. The empty check runs before TTableCommand is built.
int RunCreate(const TCommandLine& line) {
  const std::string& table = line.Arguments[1];
  TTableStructure structure;
  int number = 0;
  for (const std::string& field : line.Values("--field"))
    structure.Fields.push_back(ParseField(field, ++number));
  if (structure.Fields.empty()) throw TUsageError{"create needs at least one --field"};

  TTableCommand command(line);
  TDataEngine& engine = command.Engine();
  // The primary index takes only a field list, has no name or options, and is always unique. It is
  // checked against the same field limit as ParseIndex.
  if (const std::string* primary = line.Value("--primary")) {
    TIndexDescriptor index;
    const std::vector<int16_t> numbers = FieldNumbers(engine, table, structure.Fields, *primary);
    if (numbers.size() > size_t(kMaxIndexFields))
      engine.RaiseEngineError(VARSEK_INDEXLIMIT, {.TableName = table});
    index.IndexFieldCount = uint8_t(numbers.size());
    std::copy(numbers.begin(), numbers.end(), index.IndexFields.begin());
    index.Unique = true;
    structure.PrimaryIndex = index;
  }
  // Secondary indexes resolve their field names against the fields parsed above.
  for (const std::string& index : line.Values("--index"))
    structure.SecondaryIndexes.push_back(ParseIndex(engine, table, structure.Fields, index));
  if (const std::string* text = line.Value("--text-index"))
    structure.TextIndexFields = FieldNumbers(engine, table, structure.Fields, *text);
  // Both sizes follow ParseNumber's digits-only rule; the values are handed on as given.
  if (const std::string* size = line.Value("--page-size"))
    structure.IndexPageSize = ParseNumber(*size, "--page-size");
  if (const std::string* size = line.Value("--block-size"))
    structure.BlobBlockSize = ParseNumber(*size, "--block-size");
  if (const std::string* locale = line.Value("--locale")) {
    // An unknown locale name raises the engine's error with the table's name.
    const TDataLocale* found = engine.FindLocale(*locale);
    if (!found) engine.RaiseEngineError(VARSEK_CANNOTLOADLDDRV, {.TableName = table});
    structure.LocaleId = found->Id();
  }
  if (const std::string* description = line.Value("--description"))
    structure.Description = *description;
  // The command's own --password encrypts the table; the session's passwords do not.
  if (const std::string* password = line.Value("--password")) {
    structure.Encrypted = true;
    structure.Password = *password;
  }
  // Only this call touches the table; everything before it only builds the structure.
  command.Cursor().CreateTable(structure);
  return kExitSuccess;
}

// The boolean returned by RepairTable(true) becomes the exit status: true gives kExitSuccess and
// false gives kExitProblem.
int RunVerify(const TCommandLine& line) {
  TTableCommand command(line);
  return command.Cursor().RepairTable(true) ? kExitSuccess : kExitProblem;
}

int RunRepair(const TCommandLine& line) {
  TTableCommand command(line);
  // Unlike verify, repair ignores RepairTable's result and always returns success once it gets
  // there.
  command.Cursor().RepairTable(false, line.Flag("--rebuild-indexes"));
  return kExitSuccess;
}

int RunOptimize(const TCommandLine& line) {
  const std::string* index = line.Value("--index");
  TTableCommand command(line);
  // Without --index an empty index name is passed.
  command.Cursor().OptimizeTable(index ? *index : std::string(), line.Flag("--no-backup"));
  return kExitSuccess;
}

int RunEmpty(const TCommandLine& line) {
  TTableCommand command(line);
  TDataCursor& cursor = command.Cursor();
  // The table is opened exclusively around EmptyTable, then closed again.
  cursor.OpenCursor({.Exclusive = true});
  cursor.EmptyTable();
  cursor.CloseCursor();
  return kExitSuccess;
}

int RunDelete(const TCommandLine& line) {
  TTableCommand command(line);
  command.Cursor().DeleteTable();
  return kExitSuccess;
}

int RunRename(const TCommandLine& line) {
  TTableCommand command(line);
  // Arguments[2] is the new name.
  command.Cursor().RenameTable(line.Arguments[2]);
  return kExitSuccess;
}

int RunCopy(const TCommandLine& line) {
  const std::string* to = line.Value("--to");
  TTableCommand command(line);
  // Remotely --to names another of the server's databases.
  std::string target;
  // Locally --to goes through EngineDirectoryPath. Without --to the target stays empty.
  if (to) target = command.Remote() ? *to : EngineDirectoryPath(*to);
  command.Cursor().CopyTable(line.Arguments[2], target);
  return kExitSuccess;
}

int RunAddIndex(const TCommandLine& line) {
  TTableCommand command(line);
  TDataCursor& cursor = command.Cursor();
  // The cursor is opened first because parsing needs the table's display name and fields.
  cursor.OpenCursor({.Exclusive = true});
  const TIndexDescriptor index = ParseIndex(command.Engine(), TableDisplayName(*cursor.Table()),
                                            TableFields(*cursor.Table()), line.Arguments[2]);
  const bool drop = line.Flag("--drop-duplicates");
  const uint32_t before = cursor.RecordCount();
  // A blank name, as in ":id", adds a primary index, and any other name adds a secondary one.
  if (TrimWhitespace(index.IndexName).empty())
    cursor.AddPrimaryIndex(index, drop);
  else
    cursor.AddSecondaryIndex(index, drop);
  // The records deleted by --drop-duplicates are the drop in record count: 120 before and 117
  // after logs 3.
  const uint32_t dropped = before - cursor.RecordCount();
  if (dropped > 0)
    command.Output().Log(std::to_string(dropped) + " records with duplicate keys deleted");
  cursor.CloseCursor();
  return kExitSuccess;
}

int RunDropIndex(const TCommandLine& line) {
  TTableCommand command(line);
  TDataCursor& cursor = command.Cursor();
  cursor.OpenCursor({.Exclusive = true});
  // The index is dropped by the name in Arguments[2] while the table is held exclusively.
  cursor.DeleteIndex(line.Arguments[2]);
  cursor.CloseCursor();
  return kExitSuccess;
}

}  // namespace varsek::tool
