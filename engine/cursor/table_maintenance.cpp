// Whole-table operations on a table by name: empty, create, structure, delete, rename, copy,
// optimize and upgrade. Verification and repair live in table_verify.cpp, alter in
// table_alter.cpp, index changes in index_maintenance.cpp.
#include "engine/cursor/table_maintenance.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/journaled_change.h"
#include "engine/cursor/maintenance_support.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/table_operations.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

// Rounds up to the next multiple of 8, so 1017 gives 1024 and 0 stays 0; values above UINT32_MAX -
// 7 come back unchanged, because adding 7 to them would wrap.
uint32_t RoundUpTo8(uint32_t value) { return value > UINT32_MAX - 7 ? value : (value + 7) / 8 * 8; }

// Strips only leading and trailing spaces, not tabs; empty or all-space text gives an empty view.
// Example: "  ab " has first = 2 and last = 3, so the result is substr(2, 2) = "ab".
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// The directory and table name are taken from the cursor once, here. access_ is declared after
// cursor_, so its initializer sees an already bound cursor.
TTableMaintenance::TTableMaintenance(TDataCursor& cursor)
    : cursor_(cursor), directory_(cursor.Directory()), table_name_(cursor.TableName()) {}

// --- definitions ---------------------------------------------------------------------------------

TTableDefinition TTableMaintenance::CheckTableStructure(const TTableStructure& structure) {
  TDataEngine& engine = directory_.Engine();
  // Every check below ends in fail or fail_schema and names this table, whatever name the
  // definition is later created under.
  auto fail = [&](uint16_t code, std::string_view field = {}, std::string_view index = {}) {
    engine.RaiseEngineError(code,
                            {.FieldName = field, .IndexName = index, .TableName = table_name_});
  };
  auto fail_schema = [&](const TSchemaError& error) {
    // A TSchemaError that did not fail passes silently, so each validator's result can be handed
    // over unconditionally.
    if (error.Failed()) fail(error.Code, error.FieldName, error.IndexName);
  };

  TTableDefinition definition;
  // The password is trimmed before its length check, so "   " counts as empty. It is checked only
  // when Encrypted is set.
  std::string_view password = Trimmed(structure.Password);
  if (structure.Encrypted && (password.empty() || password.size() > 128))
    fail(VARSEK_INVALIDPASSWORD);
  // Locale 0 means no locale and skips the engine's check.
  if (structure.LocaleId != 0 && !engine.IsValidLocale(structure.LocaleId))
    fail(VARSEK_CANNOTLOADLDDRV);
  if (structure.Fields.empty() || structure.Fields.size() > kMaxFieldCount) fail(VARSEK_FLDLIMIT);
  // Rounding comes before the range check, so a requested 1017 becomes 1024 and is judged as 1024.
  const uint32_t page_size = RoundUpTo8(structure.IndexPageSize);
  if (page_size < kMinIndexPageSize || page_size > kMaxIndexPageSize) fail(VARSEK_INDEXLIMIT);
  if (structure.SecondaryIndexes.size() > size_t(kMaxSecondaryIndexes)) fail(VARSEK_INDEXLIMIT);
  const uint32_t block_size = RoundUpTo8(structure.BlobBlockSize);
  if (block_size < kMinBlobBlockSize || block_size > kMaxBlobBlockSize) fail(VARSEK_BLOBLIMIT);

  // The fields are copied, so the caller's structure stays untouched while names are trimmed and
  // sizes zeroed.
  std::vector<TFieldDescriptor> fields = structure.Fields;
  for (TFieldDescriptor& field : fields) {
    field.FieldName = std::string(Trimmed(field.FieldName));
    // Types without a size take none.
    if (!IsSizedType(field.FieldType)) field.FieldSize = 0;
  }
  fail_schema(ValidateFieldDefinitions(fields));
  // The files number the fields by their position; the structure's numbers only name them
  // (alter finds the old field of each new one by it, and a field added or moved by an alter
  // stands elsewhere than its number says), so the indexes follow the renumbering before they
  // are checked against the fields they use.
  std::vector<std::pair<int16_t, int16_t>> renumbered;
  // Example: given numbers 5, 2, 9 become positions 1, 2, 3, recorded as the pairs (5,1), (2,2),
  // (9,3).
  for (size_t i = 0; i < fields.size(); ++i) {
    renumbered.emplace_back(fields[i].FieldNumber, int16_t(i + 1));
    fields[i].FieldNumber = int16_t(i + 1);
  }
  // A linear search where the first matching pair wins. A number no field was given passes through
  // unchanged.
  const auto position_of = [&](int16_t number) {
    for (const auto& [given, position] : renumbered)
      if (given == number) return position;
    return number;  // RecordID and RecordHash
  };
  // Only the first IndexFieldCount entries are renumbered; the rest of IndexFields is left as it
  // is.
  auto renumber_index = [&](TIndexDescriptor& index) {
    for (int i = 0; i < index.IndexFieldCount; ++i)
      index.IndexFields[size_t(i)] = position_of(index.IndexFields[size_t(i)]);
  };
  std::vector<int16_t> text_index_fields = structure.TextIndexFields;
  for (int16_t& number : text_index_fields) number = position_of(number);
  uint16_t record_size = 0, blob_count = 0;
  // The layout runs on a copy, so laid_out carries the offsets and record size the index checks
  // need.
  std::vector<TFieldDescriptor> laid_out = fields;
  fail_schema(LayoutFields(laid_out, record_size, blob_count));

  // Without a primary index the definition keeps its default, and GetTableStructure reports none
  // back.
  if (structure.PrimaryIndex) {
    TIndexDescriptor primary = *structure.PrimaryIndex;
    renumber_index(primary);
    fail_schema(ValidatePrimaryIndex(DefaultPrimaryIndex(), primary, laid_out, page_size));
    definition.PrimaryIndex = primary;
  }
  // Each secondary index is checked against the ones accepted before it, so checks across indexes
  // see only earlier entries.
  for (const TIndexDescriptor& given : structure.SecondaryIndexes) {
    TIndexDescriptor index = given;
    renumber_index(index);
    index.IndexName = std::string(Trimmed(index.IndexName));
    fail_schema(ValidateSecondaryIndex(definition.SecondaryIndexes, index, laid_out, page_size));
    definition.SecondaryIndexes.push_back(index);
  }
  // A full-text index is defined only when fields are named for it.
  if (!text_index_fields.empty()) {
    fail_schema(ValidateTextIndex(text_index_fields, laid_out));
    definition.TextIndex = TextIndexDescriptor(text_index_fields);
  }
  if (structure.TextIndexParams) definition.TextIndexParams = *structure.TextIndexParams;

  definition.Fields = std::move(fields);
  TTableInfo& info = definition.Info;
  info.LocaleId = structure.LocaleId;
  info.UserMajorVersion = structure.UserMajorVersion;
  info.UserMinorVersion = structure.UserMinorVersion;
  // A negative value, such as the -1 alter uses to keep the old counter, becomes 0 here.
  info.LastAutoInc = std::max(structure.LastAutoInc, 0);
  info.BlobBlockSize = block_size;
  info.IndexPageSize = page_size;
  // The description is cut to kMaxDescriptionLength without error.
  info.Description = structure.Description.substr(0, kMaxDescriptionLength);
  if (structure.Encrypted) {
    TDataSession& session = directory_.Session();
    // The password is registered once per session; the second FindPassword returns the session's
    // stored entry, whether it was just added or already there.
    if (!session.FindPassword(password)) session.AddPassword(password);
    definition.Password = session.FindPassword(password);
  }
  return definition;
}

// The structure is fully checked before an existing table is deleted, so an invalid structure
// raises with the old table still intact.
void TTableMaintenance::CreateTable(const TTableStructure& structure, bool overwrite,
                                    bool open_next) {
  directory_.CheckChangesAllowed(table_name_);
  if (cursor_.IsOpen()) cursor_.Raise(VARSEK_TABLEOPEN);
  const TTableDefinition definition = CheckTableStructure(structure);
  if (directory_.TableExists(table_name_)) {
    // Without overwrite an existing table is an error, and nothing has been changed by then.
    if (!overwrite) cursor_.Raise(VARSEK_TABLEEXISTS);
    // The old table's files go, the BLOB file included when the new table has none.
    directory_.DeleteTable(table_name_);
  }
  directory_.CreateTable(table_name_, false, definition, open_next);
}

// Works with both a closed and an open cursor: a closed one gets the table opened just for reading
// and closed again by close_after.
void TTableMaintenance::GetTableStructure(TTableStructure& structure) {
  TDataTable* table = cursor_.Table();
  if (!cursor_.IsOpen()) {
    TOpenTableOptions options;
    table = &directory_.OpenTable(table_name_, options);
  }
  // The destructor also runs when reading throws. Table is null when the cursor was open, so the
  // cursor's own table is never closed here.
  struct TCloseAfter {
    TDataDirectory& Directory;
    TDataTable* Table;
    ~TCloseAfter() {
      if (!Table) return;
      try {
        Directory.CloseTable(*Table, false);
      } catch (...) {
        // The table was only read; a failed close loses nothing and must not hide the result.
      }
    }
  } close_after{directory_, cursor_.IsOpen() ? nullptr : table};

  const TDataFile& data = table->DataFile();
  TIndexFile& index = table->IndexFile();
  // The structure is reset first, so optional parts absent from this table do not keep the
  // caller's old values.
  structure = {};
  structure.Fields.assign(data.Fields().begin(), data.Fields().end());
  // A default primary index is reported as none, matching what CheckTableStructure takes as input.
  if (!index.IsDefaultPrimary()) structure.PrimaryIndex = index.Descriptor(0);
  // Slot 0 is the primary index; the secondary indexes occupy slots 1 to SecondaryIndexCount.
  for (int slot = 1; slot <= index.SecondaryIndexCount(); ++slot)
    structure.SecondaryIndexes.push_back(index.Descriptor(slot));
  // The full-text index lives in its fixed slot; a field count of 0 leaves TextIndexFields empty.
  const TIndexDescriptor& text = index.Descriptor(kTextIndexSlot);
  for (int i = 0; i < text.IndexFieldCount; ++i)
    structure.TextIndexFields.push_back(text.IndexFields[size_t(i)]);
  TTextIndexParams params;
  // Parameters that were never stored stay nullopt, which create reads as the engine defaults.
  if (index.ReadTextIndexParams(params)) structure.TextIndexParams = std::move(params);
  structure.LocaleId = data.LocaleId();
  structure.Encrypted = data.Encrypted();
  if (table->Password()) structure.Password = table->Password()->Text();
  structure.IndexPageSize = data.IndexPageSize();
  structure.BlobBlockSize = data.BlobBlockSize();
  structure.Description = data.Description();
  structure.UserMajorVersion = data.UserMajorVersion();
  structure.UserMinorVersion = data.UserMinorVersion();
  structure.LastAutoInc = data.LastAutoInc();
}

// --- emptying, deleting, renaming, copying -------------------------------------------------------

void TTableMaintenance::EmptyTable() {
  // Works on the open cursor's table; BeginTableChange and AfterTableChange bracket the change.
  access_.BeginTableChange();
  TDataTable& table = *cursor_.Table();
  // Through the journal: a crash or a failure leaves every record in place.
  TJournaledChange change(table);
  table.Empty();
  // Every header is written, so that the change counters tell any cached reader.
  table.FlushChanges(false, true, false, table.BlobFileOpen(), true);
  // Done comes only after every header has been flushed.
  change.Done();
  access_.AfterTableChange(false);
}

void TTableMaintenance::DeleteTable() {
  directory_.CheckChangesAllowed(table_name_);
  if (cursor_.IsOpen()) cursor_.Raise(VARSEK_TABLEOPEN);
  // A pending transaction is committed before the files go.
  directory_.CommitIfActive();
  directory_.DeleteTable(table_name_);
}

void TTableMaintenance::RenameTable(std::string_view new_name) {
  directory_.CheckChangesAllowed(table_name_);
  if (cursor_.IsOpen()) cursor_.Raise(VARSEK_TABLEOPEN);
  directory_.CommitIfActive();
  // The rename target is checked first, and the error names the new name, cut short.
  if (directory_.TableExists(new_name))
    directory_.Engine().RaiseEngineError(VARSEK_TABLEEXISTS, {.TableName = CutShortText(new_name)});
  directory_.RenameTable(table_name_, new_name);
}

void TTableMaintenance::CopyTable(std::string_view new_name, std::string_view directory_path) {
  // The source is only read, so unlike delete and rename there is no CheckChangesAllowed, only the
  // open-cursor check.
  if (cursor_.IsOpen()) cursor_.Raise(VARSEK_TABLEOPEN);
  directory_.CommitIfActive();
  TDataEngine& engine = directory_.Engine();
  std::string target_directory(directory_path);
  // An empty path copies into the table's own directory. Otherwise slashes become backslashes and
  // a trailing one is added, so "d:/data" becomes "d:\data\".
  if (target_directory.empty()) {
    target_directory = directory_.DirectoryPath();
  } else {
    std::replace(target_directory.begin(), target_directory.end(), '/', '\\');
    if (target_directory.back() != '\\') target_directory += '\\';
  }
  const bool in_memory = directory_.InMemory();
  bool exists = false;  // in any spelling of case
  // The three targets follow the order of files below: data, index, BLOB. Only the data file's
  // lookup sets exists.
  const std::string targets[] = {TableFilePath(engine, target_directory, Trimmed(new_name),
                                               engine.TableDataExtension(), in_memory, &exists),
                                 TableFilePath(engine, target_directory, Trimmed(new_name),
                                               engine.TableIndexExtension(), in_memory),
                                 TableFilePath(engine, target_directory, Trimmed(new_name),
                                               engine.TableBlobExtension(), in_memory)};
  // The existence check comes before the table is opened or anything is copied.
  if (exists) engine.RaiseEngineError(VARSEK_TABLEEXISTS, {.TableName = CutShortText(new_name)});

  // Opened exclusively, so that nobody writes while the files are copied.
  TExclusiveTable table(directory_, table_name_);
  TMaintenanceProgress progress(cursor_);
  progress.Begin("Copying table");
  TEngineFile* files[] = {&table->DataFile(), &table->IndexFile(),
                          table->BlobFileOpen() ? &table->BlobFile() : nullptr};
  size_t copied = 0;
  try {
    // Progress always counts against 3. A table without a BLOB file reports 1/3 and 2/3, then
    // skips slot 2.
    for (; copied < 3; ++copied) {
      if (!files[copied]) continue;
      files[copied]->CopyToFile(targets[copied], 0, 100, {});
      progress.Report(copied + 1, 3);
    }
  } catch (...) {
    // copied holds the index of the failing file. The post-decrement deletes the targets of the
    // files before it, last first: if copied is 2, targets 1 and then 0 are deleted.
    while (copied-- > 0) {
      if (!files[copied]) continue;
      try {
        TEngineFile(engine, targets[copied], in_memory).Delete();
      } catch (...) {
        // A partial copy left behind; the copy's own error is on its way.
      }
    }
    // Errors pending from the deletes are cleared, so the rethrown exception is the copy's own.
    ClearPendingErrors();
    throw;
  }
  progress.End();
  table.Close();
}

// --- optimize ------------------------------------------------------------------------------------

namespace {

// A table being made under a temporary name: deleted again unless it is kept.
class TScratchTable {
 public:
  // Holds the temporary table's name and deletes that table on destruction unless Keep was called.
  TScratchTable(TDataDirectory& directory, std::string name)
      : directory_(directory), name_(std::move(name)) {}
  ~TScratchTable() {
    if (kept_) return;
    try {
      directory_.DeleteTable(name_);
    } catch (...) {
      // A destructor: the temporary table stays behind, the operation's own error goes on.
    }
    // Runs on both paths, after a successful delete as well as a failed one.
    ClearPendingErrors();
  }
  const std::string& Name() const { return name_; }
  // Call this only once the scratch files have replaced the table's, or they are deleted when the
  // guard is destroyed.
  void Keep() { kept_ = true; }

 private:
  TDataDirectory& directory_;
  std::string name_;
  bool kept_ = false;
};

}  // namespace

std::string TTableMaintenance::CreateScratchTable(const TTableStructure& structure) {
  // The temporary name is taken before the structure is checked. Nothing exists under it until
  // CreateTable succeeds, and deleting it afterwards is up to the caller.
  const std::string name = directory_.MakeTempTableName();
  // The structure's checks raise naming the table the operation works on.
  const TTableDefinition definition = CheckTableStructure(structure);
  directory_.CreateTable(name, false, definition);
  return name;
}

void TTableMaintenance::ReplaceWithScratchTable(const std::string& scratch, bool no_backup) {
  TDataEngine& engine = directory_.Engine();
  const bool in_memory = directory_.InMemory();
  directory_.CheckChangesAllowed(table_name_);
  // The table must not be open elsewhere when its files are swapped; a kept table is dropped
  // first.
  directory_.DropKeptTable(table_name_);
  directory_.CheckNotOpenElsewhere(table_name_);
  // In-memory tables never get backups, whatever no_backup says.
  const bool keep = !no_backup && !in_memory;
  const std::pair<std::string, std::string> extensions[] = {
      {engine.TableBlobExtension(), engine.TableBlobBackupExtension()},
      {engine.TableIndexExtension(), engine.TableIndexBackupExtension()},
      {engine.TableDataExtension(), engine.TableDataBackupExtension()}};
  // The data file last: it is the one whose presence says the table is there. Moved through
  // the journal, so that a crash leaves the old table or the new one, never a mixture.
  std::vector<TDataDirectory::TFileMove> moves;
  for (const auto& [extension, backup] : extensions) {
    TDataDirectory::TFileMove move;
    move.Source = directory_.TableFileName(scratch, extension);
    // An empty Source marks a file the scratch table lacks, while the old table's file of that
    // kind may still exist.
    if (!engine.FileExists(move.Source, in_memory)) move.Source.clear();
    move.Target = directory_.TableFileName(table_name_, extension);
    if (keep) move.Backup = directory_.TableFileName(table_name_, backup);
    // A file that neither table has is skipped. Example: with no BLOB file on either side, the
    // BLOB entry is left out.
    if (move.Source.empty() && !engine.FileExists(move.Target, in_memory)) continue;
    moves.push_back(std::move(move));
  }
  directory_.MoveTableFiles(table_name_, moves);
}

void TTableMaintenance::OptimizeTable(std::string_view index_name, bool no_backup) {
  directory_.CheckChangesAllowed(table_name_);
  if (cursor_.IsOpen()) cursor_.Raise(VARSEK_TABLEOPEN);
  directory_.CommitIfActive();

  TTableStructure structure;
  std::string scratch_name;
  // The source table, opened exclusively on the wanted index.
  cursor_.OpenCursor({.Exclusive = true});
  try {
    if (cursor_.ReadOnly()) cursor_.Raise(VARSEK_OSEACCES);
    // A blank index name keeps the cursor's current order.
    if (!Trimmed(index_name).empty()) cursor_.SetIndexName(index_name);
    GetTableStructure(structure);
    // The temporary table keeps the counters the records carry.
    structure.LastAutoInc = cursor_.Table()->DataFile().LastAutoInc();
    scratch_name = CreateScratchTable(structure);
  } catch (...) {
    cursor_.CloseCursor();
    throw;
  }
  // The guard is set up only after creation succeeded; any throw from here on deletes the scratch
  // table.
  TScratchTable scratch(directory_, scratch_name);
  try {
    CopyRecordsInOrder(scratch_name);
  } catch (...) {
    cursor_.CloseCursor();
    throw;
  }
  // The cursor's exclusive open ends before the files are swapped.
  cursor_.CloseCursor();
  ReplaceWithScratchTable(scratch_name, no_backup);
  // Keep comes after the replace, so a failure while replacing still deletes the scratch table.
  scratch.Keep();
}

void TTableMaintenance::CopyRecordsInOrder(const std::string& target_name) {
  TExclusiveTable target(directory_, target_name);
  TDataFile& source_data = cursor_.Table()->DataFile();
  TDataFile& data = target->DataFile();
  TIndexFile& index_file = target->IndexFile();
  // BLOBs are copied only when both tables have a BLOB file; otherwise the BLOB fields of the
  // image are left as read.
  const bool blobs = cursor_.Table()->BlobFileOpen() && target->BlobFileOpen();
  TTextIndexer* indexer = nullptr;
  std::unique_ptr<TTextIndexer> own_indexer;
  const TIndexDescriptor& text = index_file.Descriptor(kTextIndexSlot);
  // An indexer is made only when the target has a full-text index; own_indexer owns it for the
  // whole copy.
  if (text.IndexFieldCount > 0) {
    own_indexer = std::make_unique<TTextIndexer>(target->Engine(), index_file);
    indexer = own_indexer.get();
  }
  const int last_slot = index_file.SecondaryIndexCount();
  std::vector<uint8_t> image(cursor_.RecordSize()), chain, text_scratch;
  std::array<uint8_t, kMaxKeyLength> key;
  TMaintenanceProgress progress(cursor_);
  progress.Begin("Optimizing table");
  const uint32_t total = cursor_.RecordCount();
  uint32_t done = 0;
  // Tracks the highest RecordID copied, since records keep their IDs from the source.
  int32_t last_id = 0;
  cursor_.SetToBegin();
  // Reads in the order of the cursor's current index, which sets the physical order of the new
  // table.
  while (cursor_.GetNextRecord(image.data()) == 0) {
    if (blobs) {
      for (const TFieldDescriptor& field : data.Fields()) {
        if (!field.IsBlob()) continue;
        const TBlobRef ref = BlobRefOf(image.data(), field);
        TBlobRef copy{};
        // The reference stays zeroed (an empty BLOB) when there is no chain, the read fails or the
        // chain is empty. Each copied chain gets a fresh stamp from the target.
        if (ref.FirstBlock > 0 &&
            cursor_.Table()->BlobFile().ReadChain(ref.FirstBlock, ref.Stamp, chain) &&
            !chain.empty()) {
          copy.Stamp = data.NextBlobStamp();
          // WriteChain fills in copy.FirstBlock; a failure raises as corruption of the target BLOB
          // file.
          if (!target->BlobFile().WriteChain(copy.FirstBlock, 0, copy.Stamp, chain.data(),
                                             uint32_t(chain.size())))
            target->BlobFile().RaiseCorrupt();
        }
        PutBlobRef(image.data(), field, copy);
      }
    }
    uint32_t number = 0;
    TRecord* record = nullptr;
    // Allocation gives the new record number and its buffer. The image's link is set to that
    // number and its status to active before it is copied in and marked dirty.
    data.AllocateRecord(number, record);
    SetRecordLink(image.data(), int32_t(number));
    SetRecordStatus(image.data(), kRecordActive);
    std::memcpy(record->Data(), image.data(), cursor_.RecordSize());
    record->Dirty = true;
    data.ReleaseBuffer(record);
    data.IncRecordCount();
    last_id = std::max(last_id, RecordIDOf(image.data()));
    // Slots 0 to last_slot cover the primary index and every secondary index; the full-text slot
    // is left to the indexer.
    for (int slot = 0; slot <= last_slot; ++slot) {
      TIndexTree tree(index_file, uint8_t(slot));
      tree.Layout().BuildKey(image.data(), key.data());
      tree.InsertKey(key.data(), number);
    }
    if (indexer) {
      // The words as record modification indexes them: Strings and memo contents (the image
      // now names the copied chains in the new BLOB file).
      for (int i = 0; i < text.IndexFieldCount; ++i) {
        const TFieldDescriptor* field = data.FieldDescriptor(text.IndexFields[size_t(i)]);
        std::string_view words;
        if (!field || !IndexedText(*field, image.data(),
                                   target->BlobFileOpen() ? &target->BlobFile() : nullptr,
                                   text_scratch, words))
          continue;
        indexer->InsertWords(field->FieldNumber, words, RecordIDOf(image.data()), number);
      }
    }
    progress.Report(++done, total);
  }
  // The larger of the two wins, so IDs are never reused. Example: a source whose last ID was 120
  // but whose highest surviving record is 100 keeps 120.
  data.SetLastRecordID(std::max(source_data.LastRecordID(), last_id));
  // Set again from the source, so the new table ends with the same AutoInc counter as the old one.
  data.SetLastAutoInc(source_data.LastAutoInc());
  progress.End();
  target.Close();
}

// --- upgrade -------------------------------------------------------------------------------------

void TTableMaintenance::UpgradeTable() {
  directory_.CheckChangesAllowed(table_name_);
  if (cursor_.IsOpen()) cursor_.Raise(VARSEK_TABLEOPEN);
  // Tables of the older versions cannot be read by this engine: opening one raises
  // VARSEK_OLDVERSION. A table that opens is at the current version already.
  TExclusiveTable table(directory_, table_name_);
  // Both log lines are written only when an OnLog callback is set.
  if (cursor_.OnLog)
    cursor_.OnLog("Upgrade of table " + table->DisplayName() + " to version " +
                  std::to_string(kCurrentFormatVersion) + " started at " + LogTimestamp());
  if (cursor_.OnLog)
    cursor_.OnLog("Table " + table->DisplayName() + " is already at the highest " +
                  "table version of " + std::to_string(kCurrentFormatVersion) +
                  ", upgrade aborted");
}

// --- the local form and the cursor's entry points ------------------------------------------------

void TLocalTableOperations::CreateTable(TDataCursor& cursor, const TTableStructure& structure,
                                        bool overwrite, bool open_next) {
  // Overwriting deletes an existing table, so it also needs the drop right.
  TTableAccess(cursor).RequireRights(overwrite ? kRightCreate | kRightDrop : kRightCreate);
  TTableMaintenance(cursor).CreateTable(structure, overwrite, open_next);
}
void TLocalTableOperations::GetTextIndexParams(TDataCursor& cursor, TTextIndexParams& params) {
  // Parameters that were never stored give the engine defaults instead of an error.
  if (!cursor.Table()->IndexFile().ReadTextIndexParams(params))
    TDataEngine::GetDefaultTextIndexParams(params.StopWords, params.SpaceChars,
                                           params.IncludeChars);
}
void TLocalTableOperations::EmptyTable(TDataCursor& cursor) {
  TTableAccess(cursor).RequireRights(kRightDelete);
  TTableMaintenance(cursor).EmptyTable();
}
void TLocalTableOperations::DeleteTable(TDataCursor& cursor) {
  TTableAccess(cursor).RequireRights(kRightDrop);
  TTableMaintenance(cursor).DeleteTable();
}
void TLocalTableOperations::RenameTable(TDataCursor& cursor, std::string_view new_name) {
  TTableAccess(cursor).RequireRights(kRightRename);
  TTableMaintenance(cursor).RenameTable(new_name);
}
void TLocalTableOperations::CopyTable(TDataCursor& cursor, std::string_view new_name,
                                      std::string_view directory_path) {
  // A copy into another directory is checked by whoever names that directory (a server checks
  // the create right on its database).
  TTableAccess(cursor).RequireRights(directory_path.empty() ? kRightRead | kRightCreate
                                                            : kRightRead);
  TTableMaintenance(cursor).CopyTable(new_name, directory_path);
}
void TLocalTableOperations::OptimizeTable(TDataCursor& cursor, std::string_view index_name,
                                          bool no_backup) {
  TTableAccess(cursor).RequireRights(kRightMaintain);
  TTableMaintenance(cursor).OptimizeTable(index_name, no_backup);
}
void TLocalTableOperations::UpgradeTable(TDataCursor& cursor) {
  TTableAccess(cursor).RequireRights(kRightMaintain);
  TTableMaintenance(cursor).UpgradeTable();
}

// Each entry point goes through operations_, the form the cursor took when it was made, local or
// remote.
void TDataCursor::CreateTable(const TTableStructure& structure, bool overwrite, bool open_next) {
  operations_->CreateTable(*this, structure, overwrite, open_next);
}
void TDataCursor::GetTableStructure(TTableStructure& structure) {
  // GetTableStructure bypasses operations_ and always reads the structure directly through
  // TTableMaintenance.
  TTableMaintenance(*this).GetTableStructure(structure);
}
void TDataCursor::GetTextIndexParams(TTextIndexParams& params) {
  // RequireOpen comes first because the local form reads the open cursor's table.
  RequireOpen();
  operations_->GetTextIndexParams(*this, params);
}
void TDataCursor::EmptyTable() { operations_->EmptyTable(*this); }
void TDataCursor::DeleteTable() { operations_->DeleteTable(*this); }
void TDataCursor::RenameTable(std::string_view new_name) {
  operations_->RenameTable(*this, new_name);
}
void TDataCursor::CopyTable(std::string_view new_name, std::string_view directory_path) {
  operations_->CopyTable(*this, new_name, directory_path);
}
void TDataCursor::OptimizeTable(std::string_view index_name, bool no_backup) {
  operations_->OptimizeTable(*this, index_name, no_backup);
}
void TDataCursor::UpgradeTable() { operations_->UpgradeTable(*this); }

}  // namespace varsek
