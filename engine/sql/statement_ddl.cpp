// The table definition, maintenance and transaction statements: each opens (or creates) the
// named table through a cursor of the statement's database and runs one table operation, or
// one transaction operation of the database.
#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/select_plan.h"
#include "engine/sql/statement_execute.h"
#include "engine/sql/statement_support.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_page.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

// --- building structures from the parsed definitions ---------------------------------------

uint8_t StoredCharCase(TCharCase char_case) {
  // Maps the parsed case option to its stored flag; NoChange leaves the switch and gets
  // kCharCaseUnchanged, as does any value the switch does not list.
  switch (char_case) {
    case TCharCase::Upper:
      return kCharCaseUpper;
    case TCharCase::Lower:
      return kCharCaseLower;
    case TCharCase::NoChange:
      break;
  }
  return kCharCaseUnchanged;
}

// Puts the type of a definition into a field (size for the sized types, scale for BCD).
void ApplyType(TFieldDescriptor& field, const TCreateField& definition) {
  // Each call overwrites type, subtype, size and scale together, so a redefined type never keeps
  // the size or scale of the old one.
  field.FieldType = definition.Type.DataType;
  field.FieldSubType = definition.Type.SubType;
  // FieldSize holds 16 bits, so a larger size is held at 65535 (70000 gives 65535) rather than
  // wrapping; types that take no size get 0.
  field.FieldSize =
      IsSizedType(field.FieldType) ? uint16_t(std::min<uint32_t>(definition.Size, 65535)) : 0;
  field.FieldScale = field.FieldType == kTypeBcd ? definition.Scale : 0;
}

// Puts every option the definition names into the field; the others stay as they are.
void ApplyColumnOptions(TFieldDescriptor& field, const TCreateField& definition) {
  // Only options present in the definition overwrite the field, which is why RedefineColumn can
  // run this on an existing field and keep every setting the statement does not name. Default,
  // minimum and maximum keep the literal's text, not a computed value.
  if (definition.Description) field.FieldDescription = *definition.Description;
  if (definition.Required) field.Required = *definition.Required;
  if (definition.DefaultValue) field.DefaultValue = definition.DefaultValue->Text;
  if (definition.MinValue) field.MinValue = definition.MinValue->Text;
  if (definition.MaxValue) field.MaxValue = definition.MaxValue->Text;
  if (definition.CharCase) field.CharCase = StoredCharCase(*definition.CharCase);
  // Held at 255 so that an out-of-range level stays out of range for the field checks.
  if (definition.Compression)
    field.Compression = uint8_t(std::min<uint32_t>(*definition.Compression, 255));
}

// The caller picks the field number: CreatedStructure numbers columns 1..n in definition order,
// and ApplyAlterItems uses one above the highest number in use.
TFieldDescriptor NewField(const TCreateField& definition, int16_t number) {
  TFieldDescriptor field;
  field.FieldNumber = number;
  field.FieldName = definition.Name;
  ApplyType(field, definition);
  ApplyColumnOptions(field, definition);
  return field;
}

// The field number of a column named in an index or option: stored fields by name, RecordID
// and RecordHash by theirs; the verifier's column-name message otherwise.
int16_t ColumnNumber(TQueryStatement& statement, std::span<const TFieldDescriptor> fields,
                     std::string_view name, uint32_t line, uint32_t column) {
  // Stored fields are searched first, so a stored column that SameName matches to RecordID or
  // RecordHash gets its own number, not the system one.
  const int index = FieldIndexOf(fields, name);
  if (index >= 0) return fields[size_t(index)].FieldNumber;
  if (SameName(name, "RecordID")) return int16_t(kRecordIDFieldNumber);
  if (SameName(name, "RecordHash")) return int16_t(kRecordHashFieldNumber);
  RaiseUnknownColumn(statement, name, line, column);
}

TIndexDescriptor IndexOf(TQueryStatement& statement, const TCreateIndex& definition,
                         std::span<const TFieldDescriptor> fields, bool primary) {
  // The count is checked before anything is built, so the loop below fills at most kMaxIndexFields
  // column slots.
  if (definition.Fields.size() > size_t(kMaxIndexFields)) {
    RaiseStatementMessage(
        statement,
        "Maximum number of index columns (" + std::to_string(kMaxIndexFields) + ") exceeded",
        definition.Line, definition.Column);
  }
  TIndexDescriptor index;
  // A primary index always gets an empty name and is always unique, whatever the definition says;
  // key compression is kCompressionNone unless given.
  index.IndexName = primary ? std::string() : definition.Name;
  index.Unique = primary || definition.Unique;
  index.NoCase = definition.NoCase;
  index.KeyCompression = definition.Compression.value_or(kCompressionNone);
  index.IndexFieldCount = uint8_t(definition.Fields.size());
  for (size_t i = 0; i < definition.Fields.size(); ++i) {
    const TCreateIndexField& field = definition.Fields[i];
    index.IndexFields[i] = ColumnNumber(statement, fields, field.Name, field.Line, field.Column);
    // Each column's direction is stored as 1 for descending and 0 for ascending, in the same slot
    // as its field number.
    index.DescFields[i] = field.Descending ? 1 : 0;
  }
  return index;
}

// The one-column index of a column's PRIMARY KEY or UNIQUE, named after the column.
TIndexDescriptor ColumnIndex(const TFieldDescriptor& field, bool primary) {
  // A one-column ascending index; NoCase and key compression keep the descriptor's defaults, since
  // a column's own key has no options for them.
  TIndexDescriptor index;
  index.IndexName = primary ? std::string() : field.FieldName;
  index.Unique = true;
  index.IndexFieldCount = 1;
  index.IndexFields[0] = field.FieldNumber;
  return index;
}

// Packs the 256 flags into bytes of 8 bits, low bit first: character 65 sets bit 1 (65 % 8) of
// byte 8 (65 / 8).
TCharSet CharSetOf(const std::bitset<256>& bits) {
  TCharSet set{};
  for (size_t c = 0; c < 256; ++c)
    if (bits.test(c)) set[c / 8] |= uint8_t(1u << (c % 8));
  return set;
}

// Any byte at or below the space character separates words, runs of them count as one, and bytes
// at 128 and above belong to words because of the unsigned cast: "a  b\tc" gives a, b and c, and
// blank text gives no words.
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    const size_t start = i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) > ' ') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The full-text parameters after the options: those not given keep `current` (the engine's
// defaults when the table has none of its own).
std::optional<TTextIndexParams> TextParamsOf(const TTableOptions& options,
                                             const std::optional<TTextIndexParams>& current) {
  // With none of the three options the current value comes back unchanged, nullopt included.
  // Otherwise each option given replaces its part wholly and the rest comes from the table, or
  // from the engine defaults; SPACE CHARS alone on a table without parameters gives the defaults
  // with only the space set replaced.
  if (!options.StopWords && !options.SpaceChars && !options.IncludeChars) return current;
  TTextIndexParams params;
  if (current) {
    params = *current;
  } else {
    TDataEngine::GetDefaultTextIndexParams(params.StopWords, params.SpaceChars,
                                           params.IncludeChars);
  }
  if (options.StopWords) params.StopWords = SplitWords(*options.StopWords);
  if (options.SpaceChars) params.SpaceChars = CharSetOf(*options.SpaceChars);
  if (options.IncludeChars) params.IncludeChars = CharSetOf(*options.IncludeChars);
  return params;
}

// The value is unsigned, so only the upper bound needs a check; 65536 is rejected instead of being
// cut to 0.
uint16_t UserVersion(TQueryStatement& statement, uint32_t value) {
  if (value > 65535) RaiseExecutionError(statement, "User version must be between 0 and 65535");
  return uint16_t(value);
}

// The table options that were given; the others keep what `structure` holds.
void ApplyTableOptions(TQueryStatement& statement, const TTableOptions& options,
                       TTableStructure& structure) {
  // A given full-text list replaces the old one entirely, and an empty list clears it. Names are
  // resolved against structure.Fields as it stands, so under ALTER TABLE they see the columns
  // after all alter items.
  if (options.HasTextIndex) {
    structure.TextIndexFields.clear();
    for (const TNamedItem& item : options.TextIndexFields) {
      structure.TextIndexFields.push_back(
          ColumnNumber(statement, structure.Fields, item.Name, item.Line, item.Column));
    }
  }
  structure.TextIndexParams = TextParamsOf(options, structure.TextIndexParams);
  if (options.Description) structure.Description = *options.Description;
  if (options.IndexPageSize) structure.IndexPageSize = *options.IndexPageSize;
  if (options.BlobBlockSize) structure.BlobBlockSize = *options.BlobBlockSize;
  if (options.LocaleId) structure.LocaleId = *options.LocaleId;
  // An empty password turns encryption off and any other turns it on; the password is stored in
  // both cases.
  if (options.Password) {
    structure.Encrypted = !options.Password->empty();
    structure.Password = *options.Password;
  }
  if (options.UserMajorVersion)
    structure.UserMajorVersion = UserVersion(statement, *options.UserMajorVersion);
  if (options.UserMinorVersion)
    structure.UserMinorVersion = UserVersion(statement, *options.UserMinorVersion);
  if (options.LastAutoInc) structure.LastAutoInc = *options.LastAutoInc;
}

// Raises for a column name that is already taken, naming it at the given position; used for new
// columns and for renames.
[[noreturn]] void RaiseDuplicateColumn(TQueryStatement& statement, std::string_view name,
                                       uint32_t line, uint32_t column) {
  RaiseStatementMessage(statement, "Duplicate " + std::string(name) + " column not allowed", line,
                        column);
}

// The column's own PRIMARY KEY and UNIQUE indexes added to the structure.
void AddColumnIndexes(TQueryStatement& statement, const TCreateField& definition,
                      const TFieldDescriptor& field, TTableStructure& structure,
                      bool& primary_given) {
  // primary_given is shared by all columns of one statement, so a second column PRIMARY KEY is
  // rejected. UNIQUE adds a secondary index named after the column, with no check that the name is
  // already an index name.
  if (definition.PrimaryKey) {
    if (primary_given) {
      RaiseStatementMessage(statement, "Only one primary key allowed per table", definition.Line,
                            definition.Column);
    }
    primary_given = true;
    structure.PrimaryIndex = ColumnIndex(field, true);
  }
  if (definition.Unique) structure.SecondaryIndexes.push_back(ColumnIndex(field, false));
}

// --- hooks -------------------------------------------------------------------------------------

// The cursor's callbacks passed on to the statement's hooks; stepped: the step captions go to
// OnStepProgress (verify, repair, upgrade), else the percentages to OnProgress.
void WireHooks(TQueryStatement& statement, TDataCursor& cursor, bool stepped) {
  // The percentage is clamped before the cast, so 120 reports 100 and -5 reports 0. Both lambdas
  // capture the statement by reference, so the statement must outlive any call the cursor makes to
  // them.
  cursor.OnProgress = [&statement, stepped](std::string_view step, int percent) {
    const uint8_t value = uint8_t(std::clamp(percent, 0, 100));
    // A stepped operation with no step hook reports nothing; its percentages never fall through to
    // OnProgress.
    if (stepped && statement.OnStepProgress) {
      statement.OnStepProgress(step, value);
    } else if (!stepped && statement.OnProgress) {
      // These operations run to their end; the abort answer only counts where rows are
      // processed one by one.
      (void)statement.OnProgress(value);
    }
  };
  // The log and data-loss callbacks are set only when the statement has the hook, so the cursor's
  // own are kept otherwise.
  if (statement.OnLog) {
    cursor.OnLog = [&statement](const std::string& line) { statement.OnLog(line); };
  }
  if (statement.OnDataLost) {
    // The statement's answer becomes go_on, and stop_asking is passed through by reference so that
    // the hook can turn off further questions.
    cursor.OnDataLost = [&statement](TMaintenanceEvents::TDataLossCause cause,
                                     const std::string& text, bool& go_on, bool& stop_asking) {
      go_on = statement.OnDataLost(uint8_t(cause), text, stop_asking);
    };
  }
}

// An empty callback when there is no progress hook; the hook's abort answer is dropped, so a
// transfer cannot be stopped from here.
TDataCursor::TTransferProgress TransferProgress(TQueryStatement& statement) {
  if (!statement.OnProgress) return {};
  return [&statement](uint8_t percent) { (void)statement.OnProgress(percent); };
}

// --- the statements ----------------------------------------------------------------------------

const std::string& TableNameOf(TQueryStatement& statement) {
  return statement.TopQuery().Table.Name;
}

// IF EXISTS on a table that is not there: nothing runs.
bool SkipMissingTable(TQueryStatement& statement, const TTableTarget& table) {
  // Without IF EXISTS a missing table is not skipped; the table operation that follows meets it.
  return statement.TopQuery().IfExists && !table.Exists();
}

// The new table's structure from the column, key and option definitions alone.
TTableStructure CreatedStructure(TQueryStatement& statement) {
  // Builds in three passes: all fields first, so duplicate names are raised before any key; then
  // the column keys, on the finished field list; then the table PRIMARY KEY, which clashes with a
  // column PRIMARY KEY through the shared flag. Non-primary entries of CreateIndexes are not used
  // here.
  TDataQuery& query = statement.TopQuery();
  TTableStructure structure;
  bool primary_given = false;
  for (size_t i = 0; i < query.CreateFields.size(); ++i) {
    const TCreateField& definition = query.CreateFields[i];
    if (FieldIndexOf(structure.Fields, definition.Name) >= 0)
      RaiseDuplicateColumn(statement, definition.Name, definition.Line, definition.Column);
    structure.Fields.push_back(NewField(definition, int16_t(i + 1)));
  }
  for (size_t i = 0; i < query.CreateFields.size(); ++i) {
    AddColumnIndexes(statement, query.CreateFields[i], structure.Fields[i], structure,
                     primary_given);
  }
  for (const TCreateIndex& index : query.CreateIndexes) {
    if (!index.Primary) continue;
    if (primary_given) {
      RaiseStatementMessage(statement, "Only one primary key allowed per table", index.Line,
                            index.Column);
    }
    primary_given = true;
    structure.PrimaryIndex = IndexOf(statement, index, structure.Fields, true);
  }
  ApplyTableOptions(statement, query.TableOptions, structure);
  // Any negative last autoinc value, from the options or the structure's default, becomes 0 for a
  // new table.
  structure.LastAutoInc = std::max(structure.LastAutoInc, 0);
  return structure;
}

// check_only: the errors of the definitions are raised and nothing is created.
void CreateTable(TQueryStatement& statement, bool check_only) {
  TDataQuery& query = statement.TopQuery();
  const TTableTarget table(statement, query.Table.Name);
  // With IF NOT EXISTS and the table present, the definitions are not checked, even when
  // check_only.
  if (query.IfNotExists && table.Exists()) return;
  const TTableStructure structure = CreatedStructure(statement);
  if (!check_only) table.Cursor()->CreateTable(structure);
}

// check_only: the index's columns are resolved on a shared open of an existing table (a
// missing one is left to the execution) and nothing is added.
void CreateIndex(TQueryStatement& statement, bool check_only) {
  TDataQuery& query = statement.TopQuery();
  // Only the first index definition is used; any later ones are ignored.
  if (query.CreateIndexes.empty()) RaiseExecutionError(statement, "CREATE INDEX without an index");
  const TCreateIndex& definition = query.CreateIndexes[0];
  const TTableTarget table(statement, query.Table.Name);
  if (check_only && !table.Exists()) return;
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  TCursorOpenOptions open;
  // The table is opened exclusively only when the index is actually added; a check opens it
  // shared.
  open.Exclusive = !check_only;
  cursor->OpenCursor(open);
  const TDataTable& opened = *cursor->Table();
  // Slots 1 to SecondaryIndexCount hold the secondary indexes; a name equal under SameName makes
  // IF NOT EXISTS end the statement silently.
  if (query.IfNotExists) {
    for (int slot = 1; slot <= opened.SecondaryIndexCount(); ++slot)
      if (SameName(opened.IndexDescriptor(slot).IndexName, definition.Name)) return;
  }
  const TIndexDescriptor index = IndexOf(statement, definition, opened.Fields(), false);
  if (check_only) return;
  // Hooks are wired only after the check_only return, so a check never reports progress.
  WireHooks(statement, *cursor, false);
  cursor->AddSecondaryIndex(index);
}

// Moves the field at `from` to the 1-based position (held within the list).
void MoveField(std::vector<TFieldDescriptor>& fields, size_t from, uint32_t position) {
  // Positions 0 and 1 both go to the front, and positions past the end go to the last slot: with
  // four fields, position 9 gives min(8, 3) = 3. The list must not be empty; each caller passes
  // one that holds the moved field.
  const size_t to = std::min<size_t>(position == 0 ? 0 : position - 1, fields.size() - 1);
  TFieldDescriptor field = std::move(fields[from]);
  fields.erase(fields.begin() + std::ptrdiff_t(from));
  fields.insert(fields.begin() + std::ptrdiff_t(to), std::move(field));
}

// A dropped field takes the indexes that use it along: secondary indexes go, the primary index
// falls back to the default one, and the full-text index forgets the field.
void DropFieldIndexes(TTableStructure& structure, int16_t number) {
  // True when any of the index's columns is the dropped field, whatever its position in the key.
  auto uses = [number](const TIndexDescriptor& index) {
    for (int i = 0; i < index.IndexFieldCount; ++i)
      if (index.IndexFields[size_t(i)] == number) return true;
    return false;
  };
  if (structure.PrimaryIndex && uses(*structure.PrimaryIndex)) structure.PrimaryIndex.reset();
  std::erase_if(structure.SecondaryIndexes, uses);
  std::erase(structure.TextIndexFields, number);
}

constexpr std::string_view kAddPrimaryMessage =
    "Cannot REDEFINE an existing primary index using the ADD keyword";

// The table's structure with the statement's column, key and option changes applied in order.
void ApplyAlterItems(TQueryStatement& statement, TTableStructure& structure) {
  TDataQuery& query = statement.TopQuery();
  std::vector<TFieldDescriptor>& fields = structure.Fields;
  // Numbering starts from the highest number in use, not the count, so with fields 1, 2 and 5 the
  // next added column gets 6; numbers of columns dropped earlier in the statement are never
  // reused.
  int16_t next_number = 0;
  for (const TFieldDescriptor& field : fields)
    next_number = std::max(next_number, field.FieldNumber);

  // An existing primary index is not counted here; ADD of a column PRIMARY KEY is refused through
  // structure.PrimaryIndex instead.
  bool primary_given = false;  // a column's PRIMARY KEY in this statement
  for (const TAlterItem& item : query.AlterItems) {
    const TCreateField& definition = item.Field;
    switch (item.Action) {
      case TAlterAction::AddColumn: {
        if (FieldIndexOf(fields, definition.Name) >= 0) {
          // IF NOT EXISTS skips the whole item, so a column PRIMARY KEY or UNIQUE in it adds no
          // index either.
          if (item.IfNotExists) break;
          RaiseDuplicateColumn(statement, definition.Name, definition.Line, definition.Column);
        }
        // A column's PRIMARY KEY added beside an explicit primary index would replace it.
        if (definition.PrimaryKey && structure.PrimaryIndex)
          RaiseStatementMessage(statement, kAddPrimaryMessage, definition.Line, definition.Column);
        // The new column is found again by name because MoveField may have moved it away from the
        // last slot.
        fields.push_back(NewField(definition, ++next_number));
        if (item.Position) MoveField(fields, fields.size() - 1, *item.Position);
        const TFieldDescriptor added = fields[size_t(FieldIndexOf(fields, definition.Name))];
        AddColumnIndexes(statement, definition, added, structure, primary_given);
        break;
      }
      case TAlterAction::RedefineColumn: {
        const int index = FieldIndexOf(fields, definition.Name);
        if (index < 0) {
          if (item.IfExists) break;
          RaiseUnknownColumn(statement, definition.Name, definition.Line, definition.Column);
        }
        TFieldDescriptor& field = fields[size_t(index)];
        // A new name equal to the old one under SameName changes nothing, so a rename that only
        // changes letter case is not applied.
        if (definition.NewName && !SameName(definition.NewName->Name, field.FieldName)) {
          if (FieldIndexOf(fields, definition.NewName->Name) >= 0) {
            RaiseDuplicateColumn(statement, definition.NewName->Name, definition.NewName->Line,
                                 definition.NewName->Column);
          }
          field.FieldName = definition.NewName->Name;
        }
        // Without a type in the definition the field keeps its type, size and scale; only the
        // named options change.
        if (definition.HasType) ApplyType(field, definition);
        ApplyColumnOptions(field, definition);
        // Copied before the move, because after MoveField the slot `field` refers to may hold
        // another column.
        const TFieldDescriptor redefined = field;
        if (item.Position) MoveField(fields, size_t(index), *item.Position);
        // Unlike ADD, a redefined column's PRIMARY KEY replaces an existing primary index without
        // the kAddPrimaryMessage error, unless another column of this statement already gave one.
        AddColumnIndexes(statement, definition, redefined, structure, primary_given);
        break;
      }
      case TAlterAction::DropColumn: {
        const int index = FieldIndexOf(fields, definition.Name);
        if (index < 0) {
          if (item.IfExists) break;
          RaiseUnknownColumn(statement, definition.Name, definition.Line, definition.Column);
        }
        // The number is read before the erase, which drops the descriptor it comes from.
        const int16_t number = fields[size_t(index)].FieldNumber;
        fields.erase(fields.begin() + index);
        DropFieldIndexes(structure, number);
        break;
      }
      case TAlterAction::AddPrimaryKey:
        // Any primary index blocks ADD, including one a column PRIMARY KEY set earlier in this
        // statement; REDEFINE below replaces whatever is there.
        if (structure.PrimaryIndex)
          RaiseStatementMessage(statement, kAddPrimaryMessage, item.Line, item.Column);
        structure.PrimaryIndex = IndexOf(statement, item.PrimaryKey, fields, true);
        break;
      case TAlterAction::RedefinePrimaryKey:
        structure.PrimaryIndex = IndexOf(statement, item.PrimaryKey, fields, true);
        break;
      case TAlterAction::DropPrimaryKey:
        structure.PrimaryIndex.reset();
        break;
    }
  }
  structure.LastAutoInc = -1;  // kept unless the options name it
  ApplyTableOptions(statement, query.TableOptions, structure);
}

// check_only: the changes are resolved against an existing table (a missing one is left to the
// execution) and the table is not touched.
void AlterTable(TQueryStatement& statement, bool check_only) {
  // The structure is read, changed in memory by all items and handed back whole, so a failing item
  // raises before the table is touched.
  const TTableTarget table(statement, TableNameOf(statement));
  if (SkipMissingTable(statement, table) || (check_only && !table.Exists())) return;
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  TTableStructure structure;
  cursor->GetTableStructure(structure);
  ApplyAlterItems(statement, structure);
  if (check_only) return;
  WireHooks(statement, *cursor, false);
  cursor->AlterTable(structure, statement.TopQuery().NoBackup);
}

void EmptyTable(TQueryStatement& statement) {
  const TTableTarget table(statement, TableNameOf(statement));
  if (SkipMissingTable(statement, table)) return;
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  TCursorOpenOptions open;
  open.Exclusive = true;
  cursor->OpenCursor(open);
  // The count is read before emptying, so the rows affected are those that were in the table.
  const uint32_t count = cursor->RecordCount();
  cursor->EmptyTable();
  statement.SetRowsAffected(count);
}

void OptimizeTable(TQueryStatement& statement) {
  const TTableTarget table(statement, TableNameOf(statement));
  if (SkipMissingTable(statement, table)) return;
  const TDataQuery& query = statement.TopQuery();
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  WireHooks(statement, *cursor, false);
  // An empty index name is passed when the statement names no index.
  cursor->OptimizeTable(query.IndexName ? query.IndexName->Name : std::string(), query.NoBackup);
  // The rows the optimized table holds: the records that were rewritten.
  cursor->OpenCursor();
  statement.SetRowsAffected(cursor->RecordCount());
}

// Verify and repair share one cursor call; verify_only chooses which, and both report step
// captions.
void RepairTable(TQueryStatement& statement, bool verify_only) {
  const TTableTarget table(statement, TableNameOf(statement));
  if (SkipMissingTable(statement, table)) return;
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  WireHooks(statement, *cursor, true);
  cursor->RepairTable(verify_only, statement.TopQuery().ForceIndexRebuild);
}

void UpgradeTable(TQueryStatement& statement) {
  const TTableTarget table(statement, TableNameOf(statement));
  if (SkipMissingTable(statement, table)) return;
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  WireHooks(statement, *cursor, true);
  cursor->UpgradeTable();
}

void DropTable(TQueryStatement& statement) {
  const TTableTarget table(statement, TableNameOf(statement));
  if (SkipMissingTable(statement, table)) return;
  table.Cursor()->DeleteTable();
}

void RenameTable(TQueryStatement& statement) {
  const TTableTarget table(statement, TableNameOf(statement));
  if (SkipMissingTable(statement, table)) return;
  // The new name is resolved in the same directory as the table.
  table.Cursor()->RenameTable(
      TableNameIn(table.Directory(), statement.TopQuery().NewTableName.Name));
}

void DropIndex(TQueryStatement& statement) {
  const TTableTarget table(statement, TableNameOf(statement));
  if (SkipMissingTable(statement, table)) return;
  const TDataQuery& query = statement.TopQuery();
  // IF EXISTS is checked only when an index is named; without a name the empty string goes to
  // DeleteIndex as it is.
  const std::string name = query.IndexName ? query.IndexName->Name : std::string();
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  TCursorOpenOptions open;
  open.Exclusive = true;
  cursor->OpenCursor(open);
  if (query.IfExists && !name.empty()) {
    const TDataTable& opened = *cursor->Table();
    bool found = false;
    for (int slot = 1; slot <= opened.SecondaryIndexCount() && !found; ++slot)
      found = SameName(opened.IndexDescriptor(slot).IndexName, name);
    if (!found) return;
  }
  cursor->DeleteIndex(name);
}

// The text format of EXPORT and IMPORT: the named columns (all columns in table order when none
// are named) and the formats.
TDataCursor::TTextFormat TextFormatOf(TQueryStatement& statement, const TDataCursor& cursor) {
  // Without named columns, every non-system field is exported in table order. Named columns keep
  // the statement's order, and a name given twice is taken twice.
  const TTransferOptions& options = statement.TopQuery().Transfer;
  const std::span<const TFieldDescriptor> fields = cursor.Table()->Fields();
  TDataCursor::TTextFormat format;
  format.Delimiter = options.Delimiter;
  format.FieldNamesFirst = options.WithHeaders;
  format.DateFormat = options.DateFormat;
  format.TimeFormat = options.TimeFormat;
  format.DecimalSeparator = options.DecimalSeparator;
  if (options.Columns.empty()) {
    for (const TFieldDescriptor& field : fields)
      if (!field.IsSystemField()) format.Fields.push_back(field);
    return format;
  }
  for (const TNamedItem& column : options.Columns) {
    const int index = FieldIndexOf(fields, column.Name);
    if (index < 0) RaiseUnknownColumn(statement, column.Name, column.Line, column.Column);
    format.Fields.push_back(fields[size_t(index)]);
  }
  return format;
}

// check_only: the named columns are resolved on a shared open of an existing table (a missing
// one is left to the execution) and no file is read or written.
void TransferTable(TQueryStatement& statement, bool import, bool check_only) {
  const TTableTarget table(statement, TableNameOf(statement));
  const TDataQuery& query = statement.TopQuery();
  // The file name is resolved before the missing-table check, so it is worked out even when
  // nothing runs.
  const std::string file_name = TransferFileName(table.Directory(), query.Transfer.FileName);
  if (SkipMissingTable(statement, table) || (check_only && !table.Exists())) return;
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  TCursorOpenOptions open;
  // The table is held exclusively only when the statement asks for it and the transfer actually
  // runs.
  open.Exclusive = query.ExclusiveTable && !check_only;
  cursor->OpenCursor(open);
  const TDataCursor::TTextFormat format = TextFormatOf(statement, *cursor);
  if (check_only) return;
  if (import) {
    // An import reports the count ImportTable returns; an export reports the table's record count
    // after the export.
    statement.SetRowsAffected(cursor->ImportTable(file_name, format, TransferProgress(statement)));
  } else {
    cursor->ExportTable(file_name, format, TransferProgress(statement));
    statement.SetRowsAffected(cursor->RecordCount());
  }
}

// --- transactions ------------------------------------------------------------------------------

std::string DatabaseText(const TDataDirectory& directory) {
  return directory.DatabaseName() + " database";
}

void StartTransaction(TQueryStatement& statement) {
  TDataDirectory& directory = statement.Directory();
  // A second START TRANSACTION on the same database is refused rather than nested; listed table
  // names are resolved in the database's directory.
  if (directory.InTransaction)
    RaiseExecutionError(statement,
                        "Transaction already in progress for " + DatabaseText(directory));
  std::vector<std::string> tables;
  for (const TNamedItem& table : statement.TopQuery().TransactionTables)
    tables.push_back(TableNameIn(directory, table.Name));
  directory.StartTransaction(tables);
}

void EndTransaction(TQueryStatement& statement, bool commit) {
  TDataDirectory& directory = statement.Directory();
  if (!directory.InTransaction)
    RaiseExecutionError(statement, "No transaction in progress for " + DatabaseText(directory));
  // COMMIT and ROLLBACK both require a transaction in progress; COMMIT passes the statement's
  // flush choice on.
  if (commit)
    directory.Commit(statement.TopQuery().CommitFlush, true);
  else
    directory.Rollback();
}

void RunStatement(TQueryStatement& statement) {
  // INSERT with a query falls through to the data statement path shared with UPDATE and DELETE;
  // INSERT with VALUES has its own path. SELECT and a statement of no kind reach the error after
  // the switch.
  const TStatementKind kind = TStatementKind(statement.Kind());
  switch (kind) {
    case TStatementKind::Insert:
      if (!statement.TopQuery().InsertQuery) {
        ExecuteInsertValues(statement);
        return;
      }
      [[fallthrough]];
    case TStatementKind::Update:
    case TStatementKind::Delete: {
      TPlanText plan(false);
      ExecuteDataStatement(statement, plan);
      return;
    }
    case TStatementKind::CreateTable:
      CreateTable(statement, false);
      return;
    case TStatementKind::AlterTable:
      AlterTable(statement, false);
      return;
    case TStatementKind::EmptyTable:
      EmptyTable(statement);
      return;
    case TStatementKind::OptimizeTable:
      OptimizeTable(statement);
      return;
    case TStatementKind::ExportTable:
      TransferTable(statement, false, false);
      return;
    case TStatementKind::ImportTable:
      TransferTable(statement, true, false);
      return;
    case TStatementKind::VerifyTable:
      RepairTable(statement, true);
      return;
    case TStatementKind::RepairTable:
      RepairTable(statement, false);
      return;
    case TStatementKind::UpgradeTable:
      UpgradeTable(statement);
      return;
    case TStatementKind::DropTable:
      DropTable(statement);
      return;
    case TStatementKind::RenameTable:
      RenameTable(statement);
      return;
    case TStatementKind::CreateIndex:
      CreateIndex(statement, false);
      return;
    case TStatementKind::DropIndex:
      DropIndex(statement);
      return;
    case TStatementKind::StartTransaction:
      StartTransaction(statement);
      return;
    case TStatementKind::Commit:
      EndTransaction(statement, true);
      return;
    case TStatementKind::Rollback:
      EndTransaction(statement, false);
      return;
    case TStatementKind::Select:
    case TStatementKind::None:
      break;
  }
  RaiseExecutionError(statement, "Statement cannot be executed here");
}

}  // namespace

void CheckOtherStatement(TQueryStatement& statement) {
  // Checks only the kinds that resolve names against a definition or a table: INSERT with VALUES,
  // CREATE TABLE, ALTER TABLE, CREATE INDEX, EXPORT and IMPORT. Every other kind, INSERT with a
  // query included, passes without checks.
  switch (TStatementKind(statement.Kind())) {
    case TStatementKind::Insert:
      if (!statement.TopQuery().InsertQuery) CheckInsertValues(statement);
      return;
    case TStatementKind::CreateTable:
      CreateTable(statement, true);
      return;
    case TStatementKind::AlterTable:
      AlterTable(statement, true);
      return;
    case TStatementKind::CreateIndex:
      CreateIndex(statement, true);
      return;
    case TStatementKind::ExportTable:
    case TStatementKind::ImportTable:
      TransferTable(statement, statement.Kind() == uint8_t(TStatementKind::ImportTable), true);
      return;
    default:
      return;
  }
}

void ExecuteOtherStatement(TQueryStatement& statement, bool /*want_plan*/) {
  // Rows affected and execution time are reset before running, so a statement that raises leaves
  // both at 0; the time is measured on the steady clock in seconds as a double, and want_plan is
  // ignored.
  if (!statement.Prepared()) RaiseExecutionError(statement, "Statement not prepared");
  statement.SetRowsAffected(0);
  statement.SetExecutionTime(0);
  const auto start = std::chrono::steady_clock::now();
  RunStatement(statement);
  statement.SetExecutionTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace varsek
