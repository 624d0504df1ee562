// What whole-table operations (table maintenance, alter, index changes, record streams) reach
// of the cursor they run on beyond its published methods: the steps they share with the
// cursor's own operations, and the cursor's order. Each such operation holds one for its cursor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "engine/storage/index_key.h"
#include "engine/storage/table_header.h"

namespace varsek {

class TDataCursor;
class TRecord;

class TTableAccess {
 public:
  explicit TTableAccess(TDataCursor& cursor) : cursor_(cursor) {}

  // Before a change of the open table: the checks (a local, exclusive, writable cursor, changes
  // allowed) and the pending edit lock released.
  void BeginTableChange();
  // After it: the cursor's state follows the changed table (reset_order: range cleared, primary
  // index); the cursor stands at the beginning.
  void AfterTableChange(bool reset_order);

  // The record writer's steps (record_writer.h): a record's pinned slot, the full-text words
  // kept in step, a deleted record's BLOB chains given back.
  TRecord* PinRecord(uint32_t number);
  void IndexText(const uint8_t* old_image, const uint8_t* new_image, uint32_t number);
  void ReleaseBlobChains(uint8_t* image);

  // The rights an operation needs on the cursor's database, asked once per right and cursor.
  void RequireRights(uint32_t rights);

  // Runs a body as one operation of a local cursor: change check, restart, read lock released.
  void RunOperation(const std::function<void()>& body);
  // Physical record `number` as stored (deleted records too); false when it does not exist.
  bool ReadStoredRecord(uint32_t number, uint8_t* image);

  // The active index and range, saved and restored (a restore re-finds the position; an order
  // of index kNoIndex without a range is physical order).
  struct TOrderState {
    uint8_t Index = kNoIndex;
    bool RangeActive = false;
    bool RangeHasStart = false;
    bool RangeHasEnd = false;
    std::array<uint8_t, kMaxKeyLength> RangeStartKey{};
    std::array<uint8_t, kMaxKeyLength> RangeEndKey{};
  };
  TOrderState SaveOrder() const;
  void RestoreOrder(const TOrderState& order);

 private:
  TDataCursor& cursor_;
};

}  // namespace varsek
