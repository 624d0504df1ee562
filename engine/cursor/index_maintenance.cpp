// Adding and deleting indexes on an exclusively open cursor: a new index gets the keys of every
// active record (a duplicate in a unique index fails, or deletes the record when duplicates may
// be dropped); a deleted index gives its pages back, and the primary index falls back to the
// default one on RecordID, rebuilt from the records.
#include <array>
#include <cstring>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/maintenance_support.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string_view ViolatedIndexName(const TKeyLayout& layout) {
  return layout.IndexName().empty() ? std::string_view("Primary")
                                    : std::string_view(layout.IndexName());
}

}  // namespace

void TDataCursor::RequireIndexChangesAllowed() {
  RequireOpen();
  directory_.CheckChangesAllowed(table_name_);
  if (!exclusive_) Raise(VARSEK_NEEDEXCLACCESS);
  if (read_only_) Raise(VARSEK_OSEACCES);
  CancelEditLock();
}

void TDataCursor::AfterIndexChange() {
  text_indexer_.reset();
  range_active_ = range_has_start_ = range_has_end_ = false;
  SelectIndex(0);
  refresh_pending_ = true;
  SetToBegin();
  RefreshFiltersAfterTableChange();
}

void TDataCursor::DeleteForIndexBuild(uint32_t number, uint8_t* image, int built_slot) {
  TDataFile& data = table_->DataFile();
  TIndexFile& file = table_->IndexFile();
  std::array<uint8_t, kMaxKeyLength> key;
  for (int slot = 0; slot <= file.SecondaryIndexCount(); ++slot) {
    if (slot == built_slot) continue;
    TIndexTree tree(file, uint8_t(slot), this);
    tree.Layout().BuildKey(image, key.data());
    tree.DeleteKey(key.data(), number);
  }
  IndexText(image, nullptr, number);
  ReleaseBlobChains(image);
  TRecord* record = PinRecord(number);
  data.FreeRecord(*record);
  data.ReleaseBuffer(record);
  data.DecRecordCount();
}

std::vector<uint32_t> TDataCursor::BuildIndexKeys(int slot, bool drop_duplicates) {
  TDataFile& data = table_->DataFile();
  TIndexTree tree(table_->IndexFile(), uint8_t(slot), this);
  const TKeyLayout& layout = tree.Layout();
  std::array<uint8_t, kMaxKeyLength> key;
  std::vector<uint8_t> image(record_size_);
  const uint32_t units = data.UnitCount();
  TMaintenanceProgress progress(*this);
  progress.Begin("Building index");
  bool stop_asking = false;
  std::vector<uint32_t> duplicates;
  for (uint32_t n = 1; n <= units; ++n) {
    TRecord* record = PinRecord(n);
    const bool deleted = record->Deleted();
    std::memcpy(image.data(), record->Data(), record_size_);
    data.ReleaseBuffer(record);
    if (!deleted) {
      layout.BuildKey(image.data(), key.data());
      uint32_t found = 0;
      if (layout.Unique() && tree.FindKey(key.data(), layout.KeyLength(), found) == TTreeStep::Ok) {
        bool go_on = drop_duplicates;
        if (drop_duplicates && OnDataLost && !stop_asking)
          OnDataLost(dlKeyViolation, layout.IndexName(), go_on, stop_asking);
        if (!go_on) Raise(VARSEK_KEYVIOL, ViolatedIndexName(layout));
        duplicates.push_back(n);
      } else {
        tree.InsertKey(key.data(), n);
      }
    }
    progress.Report(n, units);
  }
  progress.End();
  return duplicates;
}

void TDataCursor::AddIndex(TIndexDescriptor index, bool primary, bool drop_duplicates) {
  RequireIndexChangesAllowed();
  TIndexFile& file = table_->IndexFile();
  const std::span<const TFieldDescriptor> fields = table_->DataFile().Fields();
  const uint32_t page_size = file.IndexPageSize();
  TSchemaError error;
  if (primary) {
    error = ValidatePrimaryIndex(file.Descriptor(0), index, fields, page_size);
  } else {
    index.IndexName = std::string(Trimmed(index.IndexName));
    std::vector<TIndexDescriptor> secondaries;
    for (int slot = 1; slot <= file.SecondaryIndexCount(); ++slot)
      secondaries.push_back(file.Descriptor(slot));
    error = ValidateSecondaryIndex(secondaries, index, fields, page_size);
  }
  if (error.Failed())
    directory_.Engine().RaiseEngineError(error.Code, {.FieldName = error.FieldName,
                                                      .IndexName = error.IndexName,
                                                      .TableName = table_->DisplayName()});
  int slot = 0;
  if (primary)
    file.ReplaceIndexDescriptor(0, index);
  else
    slot = file.AddSecondaryIndex(index);
  try {
    // The records whose keys the index refused go only once the whole build succeeded, so that
    // a failed build leaves every record in place.
    std::vector<uint8_t> image(record_size_);
    for (uint32_t number : BuildIndexKeys(slot, drop_duplicates)) {
      TRecord* record = PinRecord(number);
      std::memcpy(image.data(), record->Data(), record_size_);
      table_->DataFile().ReleaseBuffer(record);
      DeleteForIndexBuild(number, image.data(), slot);
    }
  } catch (...) {
    // The index goes again; a primary index gives way to the default one, rebuilt.
    try {
      if (primary) {
        file.ReplaceIndexDescriptor(0, DefaultPrimaryIndex());
        BuildIndexKeys(0, false);
      } else {
        file.DeleteIndex(slot, true);
      }
      table_->FlushChanges(false, true, false, table_->BlobFileOpen(), true);
      AfterIndexChange();
    } catch (...) {
    }
    throw;
  }
  table_->FlushChanges(false, true, false, table_->BlobFileOpen(), true);
  AfterIndexChange();
}

void TDataCursor::AddPrimaryIndex(const TIndexDescriptor& index, bool drop_duplicates) {
  AddIndex(index, true, drop_duplicates);
}

void TDataCursor::AddSecondaryIndex(const TIndexDescriptor& index, bool drop_duplicates) {
  AddIndex(index, false, drop_duplicates);
}

void TDataCursor::DeleteIndexSlot(int slot) {
  TIndexFile& file = table_->IndexFile();
  file.DeleteIndex(slot, true);
  if (slot != 0) return;
  // The default primary index on RecordID, and the record count recounted on the way.
  BuildIndexKeys(0, false);
  uint32_t count = 0;
  Check(TIndexTree(file, 0, this).CountKeys(count));
  table_->DataFile().SetRecordCount(int32_t(count));
}

void TDataCursor::DeleteIndex(std::string_view name) {
  RequireIndexChangesAllowed();
  const std::string_view wanted = Trimmed(name);
  TIndexFile& file = table_->IndexFile();
  int slot = -1;
  for (int i = 0; i <= file.SecondaryIndexCount() && slot < 0; ++i)
    if (SameName(Trimmed(file.Descriptor(i).IndexName), wanted)) slot = i;
  if (slot < 0) Raise(VARSEK_INVALIDINDEXNAME, name);
  try {
    DeleteIndexSlot(slot);
    table_->FlushChanges(false, true, false, table_->BlobFileOpen(), true);
  } catch (...) {
    try {
      AfterIndexChange();
    } catch (...) {
    }
    throw;
  }
  AfterIndexChange();
}

void TDataCursor::DeleteAllIndexes() {
  RequireIndexChangesAllowed();
  TIndexFile& file = table_->IndexFile();
  try {
    for (int slot = file.SecondaryIndexCount(); slot >= 1; --slot) DeleteIndexSlot(slot);
    if (!file.IsDefaultPrimary()) DeleteIndexSlot(0);
    table_->FlushChanges(false, true, false, table_->BlobFileOpen(), true);
  } catch (...) {
    try {
      AfterIndexChange();
    } catch (...) {
    }
    throw;
  }
  AfterIndexChange();
}

}  // namespace varsek
