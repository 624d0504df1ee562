// TVARSEKTable: the dataset of one stored table. It opens an engine cursor on the table named by
// TableName in the database named by DatabaseName, selects an index, searches by key, restricts
// to key ranges, follows a master dataset and runs table-wide operations such as emptying the
// table. Records, fields, filters and locate come from TVARSEKDataSet.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/dataset_component.h"
#include "components/definitions.h"
#include "engine/cursor/table_maintenance.h"
#include "framework/data_source.h"

namespace varsek {

class TVARSEKTable;

// Why OnDataLost asks whether to go on (the values the cursor reports).
enum TDataLossCause : uint8_t {
  dlUnknown = 0,
  dlKeyViolation = 1,
  dlValidityCheckFail = 2,
  dlFieldDeletion = 3,
  dlFieldConversion = 4
};

// The settings of a table's structure beyond its field and index definitions, for CreateTable
// and AlterTable.
struct TVARSEKTableOptions {
  uint32_t LocaleId = 0;
  // Encrypt the table with Password (1 .. 128 characters).
  bool Encrypted = false;
  std::string Password;
  uint32_t IndexPageSize = 4096;
  uint32_t BlobBlockSize = 512;
  std::string Description;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  // The String and memo fields of the full-text index, by name (none: no full-text index).
  std::vector<std::string> TextIndexFields;
  // Stop words, space and include characters of the full-text index (none: the engine's).
  std::optional<TTextIndexParams> TextIndexParams;
  // The last AutoInc value; -1 keeps the table's (alter) or starts at 0 (create).
  int32_t LastAutoInc = -1;
};

// The detail side of a master link: re-applies the detail range when the master moves.
class TVARSEKMasterDataLink : public TDataLink {
 public:
  explicit TVARSEKMasterDataLink(TVARSEKTable& table) : table_(table) {}
  const std::string& FieldNames() const { return field_names_; }
  void SetFieldNames(const std::string& names);
  // The master's fields named by FieldNames (empty while inactive).
  std::vector<TField*> Fields() const;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void DataSetChanged() override { RecordChanged(nullptr); }
  void LayoutChanged() override { RecordChanged(nullptr); }

 private:
  TVARSEKTable& table_;
  std::string field_names_;
};

// An update object: applies the updates a provider resolves into the table that holds it as
// its UpdateObject (the table then leaves them to it). An update object serves one table at a
// time: assigning it to a table takes it away from the table that held it.
class TVARSEKDataSetUpdateObject : public TComponent {
 public:
  explicit TVARSEKDataSetUpdateObject(TComponent* owner = nullptr) : TComponent(owner) {}
  // Leaves the table that holds it.
  ~TVARSEKDataSetUpdateObject() override;
  // The table that holds it (null: none).
  TVARSEKTable* DataSet() const { return table_; }
  // Applies one update to the table.
  virtual void Apply(const TProviderUpdate& update) = 0;

 private:
  friend class TVARSEKTable;
  TVARSEKTable* table_ = nullptr;
};

class TVARSEKTable : public TVARSEKDBDataSet {
 public:
  using TProgressEvent = std::function<void(TVARSEKTable& sender, int percent_done)>;
  using TSteppedProgressEvent =
      std::function<void(TVARSEKTable& sender, const std::string& step, int percent_done)>;
  using TLogEvent = std::function<void(TVARSEKTable& sender, const std::string& log_message)>;
  using TDataLostEvent =
      std::function<void(TVARSEKTable& sender, TDataLossCause cause,
                         const std::string& context_info, bool& continue_, bool& stop_asking)>;

  explicit TVARSEKTable(TComponent* owner = nullptr);
  ~TVARSEKTable() override;

  // ---- properties ----
  const std::string& TableName() const { return table_name_; }
  // Inactive only; "/" becomes "\"; a path is split into DatabaseName and the bare name.
  void SetTableName(const std::string& value);
  // The active index by name (empty: the primary index); reads empty while IndexFieldNames is
  // in use, and the other way round.
  std::string IndexName() const { return field_names_index_ ? std::string() : index_text_; }
  void SetIndexName(const std::string& value);
  std::string IndexFieldNames() const { return field_names_index_ ? index_text_ : std::string(); }
  void SetIndexFieldNames(const std::string& value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  TDataSource* MasterSource() const { return master_link_.DataSource(); }
  // "Circular data links are not allowed" when the source leads back to this table.
  void SetMasterSource(TDataSource* source);
  const std::string& MasterFields() const { return master_link_.FieldNames(); }
  void SetMasterFields(const std::string& value);
  // The definitions of the table's fields and indexes (built from the table by InitFieldDefs
  // and UpdateIndexDefs, or set by hand for CreateTable).
  TVARSEKFieldDefs& FieldDefs() { return static_cast<TVARSEKFieldDefs&>(TDataSet::FieldDefs()); }
  TVARSEKIndexDefs& IndexDefs() { return static_cast<TVARSEKIndexDefs&>(TDataSet::IndexDefs()); }
  // Set by any change of FieldDefs or IndexDefs by hand (not by the table filling them in).
  bool StoreDefs() const { return store_defs_; }
  void SetStoreDefs(bool value) { store_defs_ = value; }
  // The update object that applies provider updates (null: none); assigning takes it away
  // from the table that held it.
  TVARSEKDataSetUpdateObject* UpdateObject() const { return update_object_; }
  void SetUpdateObject(TVARSEKDataSetUpdateObject* value);

  // ---- provider support ----
  std::string ProviderTableName() override { return table_name_; }
  // The fields of the active index, else of the first primary, then the first unique index,
  // whose fields are all fields of the dataset.
  std::string ProviderDefaultOrder() override;
  // The fields of the first unique (or primary) index whose fields are all fields of the
  // dataset.
  std::string ProviderKeyFields() override;
  // The values become the range start and end on the active index; none cancel the range.
  void ProviderSetParams(const std::vector<TVariant>& values) override;
  // OnUpdateRecord first, then the update object.
  bool ProviderUpdateRecord(const TProviderUpdate& update) override;

  // ---- keys and ranges ----
  // Sets the lookup key from the values (in the active index's field order) and goes to it.
  bool FindKey(const std::vector<TVariant>& values);
  // As FindKey, standing on the nearest key at or after the values.
  void FindNearest(const std::vector<TVariant>& values);
  // Searches the lookup key exactly: false (and no move, no after-scroll) when it is missing.
  bool GotoKey();
  void GotoNearest();
  void SetKey();
  void EditKey();
  // The number of leading index fields the key buffer being edited matches (0: all); outside
  // key editing the lookup key's.
  int KeyFieldCount();
  void SetKeyFieldCount(int count);
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<TVariant>& start_values, const std::vector<TVariant>& end_values);

  // ---- table operations ----
  // True when open; false without a table name; otherwise whether the table exists.
  bool Exists();
  // Removes every record: through the open cursor, or through a temporary exclusive cursor
  // when the table is closed (a table others hold open fails with 11013).
  void EmptyTable();
  // Builds the field definitions from the table (a temporary cursor when closed).
  void InitFieldDefs() override;
  // The operations below that name a closed table fail on an open one with the framework's
  // inactive check; the others use the open cursor (which then must hold the table
  // exclusively where the engine asks for it) or a temporary cursor opened for the call.

  // Creates the table from FieldDefs and IndexDefs (closed table), checked against every limit
  // of a table definition; an existing table fails with VARSEK_TABLEEXISTS unless overwrite.
  void CreateTable(uint32_t index_page_size = 4096, uint32_t blob_block_size = 512);
  void CreateTable(const TVARSEKTableOptions& options, bool overwrite = false);
  // Restructures the (closed) table to FieldDefs and IndexDefs with the options (values that
  // cannot be kept are offered to OnDataLost). False when OnDataLost stopped it: the table is
  // then as it was. Progress goes to OnAlterProgress.
  bool AlterTable(const TVARSEKTableOptions& options, bool no_backup = false);
  // The same, keeping the table's own settings (TableOptions).
  bool AlterTable(bool no_backup = false);
  // The settings of the table as it is (a temporary cursor when closed).
  TVARSEKTableOptions TableOptions();
  // Deletes, renames or copies the (closed) table's files; CopyTable may name another
  // directory.
  void DeleteTable();
  void RenameTable(const std::string& new_name);
  void CopyTable(const std::string& new_name, const std::string& directory = {});
  // Verifies, respectively repairs, the (closed) table: log lines to OnVerifyLog / OnRepairLog,
  // progress to OnVerifyProgress / OnRepairProgress. True when nothing was wrong.
  bool VerifyTable();
  bool RepairTable(bool force_index_rebuild = false);
  // Rewrites the (closed) table in the order of the index ("" the primary index) without
  // deleted records; the old files stay under the backup extensions unless no_backup.
  void OptimizeTable(const std::string& index_name = {}, bool no_backup = false);
  // Upgrades the (closed) table to the current file version (log to OnUpgradeLog).
  void UpgradeTable();
  // Adds an index (fields ";"-separated; ixPrimary makes it the primary index); a duplicate key
  // in a unique index fails with VARSEK_KEYVIOL unless drop_duplicates. Progress to
  // OnIndexProgress.
  void AddIndex(const std::string& name, const std::string& fields, TIndexOptions options = 0,
                const std::string& desc_fields = {},
                TIndexCompression compression = TIndexCompression::icNone,
                bool drop_duplicates = false);
  void DeleteIndex(const std::string& name);
  void DeleteAllIndexes();

  // Delimited text files: export every visible record, import appending records (returns the
  // number imported). Progress to OnExportProgress / OnImportProgress.
  void ExportTable(const std::string& file_name, const TVARSEKTextTransfer& format = {});
  uint32_t ImportTable(const std::string& file_name, const TVARSEKTextTransfer& format = {});
  // The records as a binary record stream (the stream is truncated first), respectively
  // appended from one. Progress to OnSaveToStreamProgress / OnLoadFromStreamProgress.
  void SaveToStream(TStream& stream);
  void LoadFromStream(TStream& stream);

  // ---- progress, log and data-loss events ----
  TProgressEvent OnImportProgress, OnExportProgress, OnLoadFromStreamProgress,
      OnSaveToStreamProgress, OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnAlterProgress;
  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TDataLostEvent OnDataLost;

  TDataSource* GetDataSource() const override { return master_link_.DataSource(); }

  // Also detach the master link while suspended, and attach it again when resumed.
  void SuspendFilters() override;
  void ResumeFilters() override;

 protected:
  TDataCursor* CreateHandle() override;
  void CloseCursor() override;
  void UpdateIndexDefs() override;
  void DoOnNewRecord() override;
  void DoAfterOpen() override;

 private:
  friend class TVARSEKMasterDataLink;
  friend class TVARSEKDataSetUpdateObject;

  // A cursor on the table in the database directory, opened unless asked otherwise.
  TDataCursor* MakeCursor(bool exclusive, bool open);
  // Which events a maintenance cursor reports to.
  enum class TEventSet { Alter, Verify, Repair, Optimize, Upgrade, Index, Copy };
  void WireEvents(TDataCursor& cursor, TEventSet events);
  // The structure the definitions and options describe.
  TTableStructure StructureOf(const TVARSEKTableOptions& options);
  // Runs an index change on the open cursor or a temporary exclusive one.
  void RunIndexChange(const std::function<void(TDataCursor&)>& change);
  // Import, export and streams: the open cursor or a temporary one (opened shared).
  void RunTransfer(const std::function<void(TDataCursor&)>& transfer);
  TPercentHook PercentHookOf(const TProgressEvent& event);
  // The engine index name the stored index text selects.
  std::string ResolveIndexName();
  void SwitchIndex(const std::string& text, bool field_names);
  void ApplyMasterRange();
  bool GotoKeyInternal(bool nearest);
  bool InMemoryDatabase() const;
  // At design time a missing table of the in-memory database is made from the definitions;
  // closing deletes it again.
  void CreateDesignTimeMemoryTable();

  std::string table_name_;
  std::string index_text_;
  bool field_names_index_ = false;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool store_defs_ = false;
  bool design_time_table_ = false;
  TVARSEKMasterDataLink master_link_;
  TDataSource* suspended_master_ = nullptr;  // the master link's source while suspended
  TVARSEKDataSetUpdateObject* update_object_ = nullptr;
  // Whether each field of the list is a field of the dataset.
  bool AllFieldsExist(const std::string& field_names) const;
};

}  // namespace varsek
