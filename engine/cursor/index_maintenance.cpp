// Adding and deleting indexes on an exclusively open cursor: a new index gets the keys of every
// active record (a duplicate in a unique index fails, or deletes the record when duplicates may
// be dropped); a deleted index gives its pages back, and the primary index falls back to the
// default one on RecordID, rebuilt from the records.
#include "engine/cursor/index_maintenance.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/journaled_change.h"
#include "engine/cursor/maintenance_support.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/table_operations.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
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

void TIndexMaintenance::DeleteForIndexBuild(uint32_t number, uint8_t* image, int built_slot) {
  TDataFile& data = cursor_.Table()->DataFile();
  TIndexFile& file = cursor_.Table()->IndexFile();
  std::array<uint8_t, kMaxKeyLength> key;
  for (int slot = 0; slot <= file.SecondaryIndexCount(); ++slot) {
    if (slot == built_slot) continue;
    TIndexTree tree(file, uint8_t(slot), &cursor_);
    tree.Layout().BuildKey(image, key.data());
    tree.DeleteKey(key.data(), number);
  }
  access_.IndexText(image, nullptr, number);
  access_.ReleaseBlobChains(image);
  TRecord* record = access_.PinRecord(number);
  data.FreeRecord(*record);
  data.ReleaseBuffer(record);
  data.DecRecordCount();
}

std::vector<uint32_t> TIndexMaintenance::BuildIndexKeys(int slot, bool drop_duplicates) {
  TDataFile& data = cursor_.Table()->DataFile();
  TIndexTree tree(cursor_.Table()->IndexFile(), uint8_t(slot), &cursor_);
  const TKeyLayout& layout = tree.Layout();
  std::array<uint8_t, kMaxKeyLength> key;
  std::vector<uint8_t> image(cursor_.RecordSize());
  const uint32_t units = data.UnitCount();
  TMaintenanceProgress progress(cursor_);
  progress.Begin("Building index");
  // Keys that are unique by their RecordID suffix are sorted in memory and the tree is filled
  // page after page, unless they would take more memory than this.
  constexpr size_t kMaxSortedKeyBytes = size_t(64) << 20;
  if (!layout.Unique() && tree.Empty() && data.RecordCount() >= 0 &&
      size_t(data.RecordCount()) * layout.KeyLength() <= kMaxSortedKeyBytes) {
    const size_t length = layout.KeyLength();
    std::vector<uint8_t> keys;
    std::vector<uint32_t> records;
    keys.reserve(size_t(data.RecordCount()) * length);
    records.reserve(size_t(data.RecordCount()));
    for (uint32_t n = 1; n <= units; ++n) {
      TRecord* record = access_.PinRecord(n);
      const bool deleted = record->Deleted();
      if (!deleted) {
        keys.resize(keys.size() + length);
        layout.BuildKey(record->Data(), keys.data() + keys.size() - length);
        records.push_back(n);
      }
      data.ReleaseBuffer(record);
      progress.Report(n, units);
    }
    const auto before = [&](uint32_t a, uint32_t b) {
      return tree.CompareWholeKeys(keys.data() + a * length, keys.data() + b * length) < 0;
    };
    bool ascending = true;  // records written in key order (a sorted result) need no sorting
    for (size_t i = 1; i < records.size() && ascending; ++i)
      ascending = before(uint32_t(i - 1), uint32_t(i));
    if (!ascending) {
      std::vector<uint32_t> order(records.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
      std::sort(order.begin(), order.end(), before);
      std::vector<uint8_t> sorted_keys(keys.size());
      std::vector<uint32_t> sorted_records(records.size());
      for (size_t i = 0; i < order.size(); ++i) {
        std::memcpy(sorted_keys.data() + i * length, keys.data() + size_t(order[i]) * length,
                    length);
        sorted_records[i] = records[order[i]];
      }
      keys.swap(sorted_keys);
      records.swap(sorted_records);
    }
    tree.LoadAscending(keys.data(), records.data(), records.size());
    progress.End();
    return {};
  }
  bool stop_asking = false;
  std::vector<uint32_t> duplicates;
  for (uint32_t n = 1; n <= units; ++n) {
    TRecord* record = access_.PinRecord(n);
    const bool deleted = record->Deleted();
    std::memcpy(image.data(), record->Data(), cursor_.RecordSize());
    data.ReleaseBuffer(record);
    if (!deleted) {
      layout.BuildKey(image.data(), key.data());
      uint32_t found = 0;
      if (layout.Unique() && tree.FindKey(key.data(), layout.KeyLength(), found) == TTreeStep::Ok) {
        bool go_on = drop_duplicates;
        if (drop_duplicates && cursor_.OnDataLost && !stop_asking)
          cursor_.OnDataLost(TMaintenanceEvents::dlKeyViolation, layout.IndexName(), go_on,
                             stop_asking);
        if (!go_on) cursor_.Raise(VARSEK_KEYVIOL, ViolatedIndexName(layout));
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

void TIndexMaintenance::AddIndex(TIndexDescriptor index, bool primary, bool drop_duplicates) {
  access_.BeginTableChange();
  TIndexFile& file = cursor_.Table()->IndexFile();
  const std::span<const TFieldDescriptor> fields = cursor_.Table()->DataFile().Fields();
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
    cursor_.Directory().Engine().RaiseEngineError(error.Code,
                                                  {.FieldName = error.FieldName,
                                                   .IndexName = error.IndexName,
                                                   .TableName = cursor_.Table()->DisplayName()});
  // Built in place through the journal: a crash or a failure leaves the old index list.
  TJournaledChange change(*cursor_.Table());
  int slot = 0;
  if (primary)
    file.ReplaceIndexDescriptor(0, index);
  else
    slot = file.AddSecondaryIndex(index);
  try {
    // The records whose keys the index refused go only once the whole build succeeded, so that
    // a failed build leaves every record in place.
    std::vector<uint8_t> image(cursor_.RecordSize());
    for (uint32_t number : BuildIndexKeys(slot, drop_duplicates)) {
      TRecord* record = access_.PinRecord(number);
      std::memcpy(image.data(), record->Data(), cursor_.RecordSize());
      cursor_.Table()->DataFile().ReleaseBuffer(record);
      DeleteForIndexBuild(number, image.data(), slot);
    }
  } catch (...) {
    if (change.Journaled()) {
      change.Abandon();
      access_.AfterTableChange(true);
      throw;
    }
    // The index goes again; a primary index gives way to the default one, rebuilt.
    try {
      if (primary) {
        file.ReplaceIndexDescriptor(0, DefaultPrimaryIndex());
        BuildIndexKeys(0, false);
      } else {
        file.DeleteIndex(slot, true);
      }
      cursor_.Table()->FlushChanges(false, true, false, cursor_.Table()->BlobFileOpen(), true);
      access_.AfterTableChange(true);
    } catch (...) {
      // The change's own error is on its way and is the one to report.
    }
    throw;
  }
  cursor_.Table()->FlushChanges(false, true, false, cursor_.Table()->BlobFileOpen(), true);
  change.Done();
  access_.AfterTableChange(true);
}

void TIndexMaintenance::DeleteIndexSlot(int slot) {
  TIndexFile& file = cursor_.Table()->IndexFile();
  file.DeleteIndex(slot, true);
  if (slot != 0) return;
  // The default primary index on RecordID, and the record count recounted on the way.
  BuildIndexKeys(0, false);
  uint32_t count = 0;
  if (TIndexTree(file, 0, &cursor_).CountKeys(count) == TTreeStep::Changed)
    file.RaiseIndexCorrupt();
  cursor_.Table()->DataFile().SetRecordCount(int32_t(count));
}

void TIndexMaintenance::DeleteIndex(std::string_view name) {
  access_.BeginTableChange();
  const std::string_view wanted = Trimmed(name);
  TIndexFile& file = cursor_.Table()->IndexFile();
  int slot = -1;
  for (int i = 0; i <= file.SecondaryIndexCount() && slot < 0; ++i)
    if (SameName(Trimmed(file.Descriptor(i).IndexName), wanted)) slot = i;
  if (slot < 0) cursor_.Raise(VARSEK_INVALIDINDEXNAME, name);
  TJournaledChange change(*cursor_.Table());
  try {
    DeleteIndexSlot(slot);
    cursor_.Table()->FlushChanges(false, true, false, cursor_.Table()->BlobFileOpen(), true);
    change.Done();
  } catch (...) {
    change.Abandon();
    try {
      access_.AfterTableChange(true);
    } catch (...) {
      // The change's own error is on its way and is the one to report.
    }
    throw;
  }
  access_.AfterTableChange(true);
}

void TIndexMaintenance::DeleteAllIndexes() {
  access_.BeginTableChange();
  TIndexFile& file = cursor_.Table()->IndexFile();
  TJournaledChange change(*cursor_.Table());
  try {
    for (int slot = file.SecondaryIndexCount(); slot >= 1; --slot) DeleteIndexSlot(slot);
    if (!file.IsDefaultPrimary()) DeleteIndexSlot(0);
    cursor_.Table()->FlushChanges(false, true, false, cursor_.Table()->BlobFileOpen(), true);
    change.Done();
  } catch (...) {
    change.Abandon();
    try {
      access_.AfterTableChange(true);
    } catch (...) {
      // The change's own error is on its way and is the one to report.
    }
    throw;
  }
  access_.AfterTableChange(true);
}

// --- the local form and the cursor's entry points ------------------------------------------------

void TLocalTableOperations::AddIndex(TDataCursor& cursor, const TIndexDescriptor& index,
                                     bool primary, bool drop_duplicates) {
  TTableAccess(cursor).RequireRights(kRightCreate);
  TIndexMaintenance(cursor).AddIndex(index, primary, drop_duplicates);
}
void TLocalTableOperations::DeleteIndex(TDataCursor& cursor, std::string_view name, bool all) {
  TTableAccess(cursor).RequireRights(kRightDrop);
  if (all)
    TIndexMaintenance(cursor).DeleteAllIndexes();
  else
    TIndexMaintenance(cursor).DeleteIndex(name);
}

void TDataCursor::AddPrimaryIndex(const TIndexDescriptor& index, bool drop_duplicates) {
  operations_->AddIndex(*this, index, true, drop_duplicates);
}
void TDataCursor::AddSecondaryIndex(const TIndexDescriptor& index, bool drop_duplicates) {
  operations_->AddIndex(*this, index, false, drop_duplicates);
}
void TDataCursor::DeleteIndex(std::string_view name) {
  operations_->DeleteIndex(*this, name, false);
}
void TDataCursor::DeleteAllIndexes() { operations_->DeleteIndex(*this, {}, true); }

}  // namespace varsek
