// TVARSEKTable: the dataset of one stored table. It opens an engine cursor on the table named by
// TableName in the database named by DatabaseName, selects an index, searches by key, restricts
// to key ranges, follows a master dataset and runs table-wide operations such as emptying the
// table. Records, fields, filters and locate come from TVARSEKDataSet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/dataset_component.h"
#include "components/definitions.h"
#include "framework/data_source.h"

namespace varsek {

class TVARSEKTable;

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

class TVARSEKTable : public TVARSEKDBDataSet {
 public:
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
  bool StoreDefs() const { return store_defs_; }
  void SetStoreDefs(bool value) { store_defs_ = value; }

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
  // Creates the table from FieldDefs and IndexDefs (the table must be closed).
  void CreateTable(uint32_t index_page_size = 4096, uint32_t blob_block_size = 512);
  // Deletes the table's files (the table must be closed).
  void DeleteTable();

  TDataSource* GetDataSource() const override { return master_link_.DataSource(); }

 protected:
  TDataCursor* CreateHandle() override;
  void CloseCursor() override;
  void UpdateIndexDefs() override;
  void DoOnNewRecord() override;
  void DoAfterOpen() override;

 private:
  friend class TVARSEKMasterDataLink;

  // A cursor on the table in the database directory, opened unless asked otherwise; freed with
  // FreeTempCursor.
  TDataCursor* MakeCursor(bool exclusive, bool open);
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
};

// Empties the table of an open cursor (the cursor's empty operation; the cursor must hold the
// table exclusively).
void EmptyCursorTable(TDataCursor& cursor);

}  // namespace varsek
