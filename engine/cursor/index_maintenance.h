// Adding and deleting indexes of the table an exclusive, writable cursor has open. The cursor's
// AddPrimaryIndex, AddSecondaryIndex, DeleteIndex and DeleteAllIndexes forward here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/cursor/table_access.h"
#include "engine/storage/table_header.h"

namespace varsek {

class TDataCursor;

class TIndexMaintenance {
 public:
  explicit TIndexMaintenance(TDataCursor& cursor) : cursor_(cursor) {}

  void AddIndex(TIndexDescriptor index, bool primary, bool drop_duplicates);
  void DeleteIndex(std::string_view name);
  void DeleteAllIndexes();

 private:
  // The keys of every active record into the index; the records refused as duplicates (with
  // drop_duplicates) are returned, still in place.
  std::vector<uint32_t> BuildIndexKeys(int slot, bool drop_duplicates);
  // Deletes a record whose keys are in every index but the one being built.
  void DeleteForIndexBuild(uint32_t number, uint8_t* image, int built_slot);
  void DeleteIndexSlot(int slot);

  TDataCursor& cursor_;
  TTableAccess access_{cursor_};
};

}  // namespace varsek
