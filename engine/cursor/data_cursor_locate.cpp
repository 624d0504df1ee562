// Locate: the first record whose fields hold given values. An index whose leading fields are
// exactly the located ones (in that order, with the locate's case sensitivity when a String is
// among them) finds it by one key search; otherwise the records are searched in the cursor's
// order.
#include <array>
#include <cstring>

#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_remote.h"
#include "engine/cursor/data_cursor_run.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"

namespace varsek {

int TDataCursor::LocateIndex(std::span<const int16_t> fields, bool case_insensitive) const {
  bool has_string = false;
  for (int16_t number : fields) {
    const TFieldDescriptor* field = table_->DataFile().FieldDescriptor(number);
    if (field && field->FieldType == kTypeString) has_string = true;
  }
  TIndexFile& file = table_->IndexFile();
  auto qualifies = [&](int slot) {
    if (!file.IndexUsable(slot)) return false;
    const TKeyLayout& layout = file.KeyLayout(slot);
    if (layout.IsTextIndex() || layout.FieldCount() < int(fields.size())) return false;
    for (size_t i = 0; i < fields.size(); ++i)
      if (layout.Segment(int(i)).FieldNumber != fields[i]) return false;
    return !has_string || layout.NoCase() == case_insensitive;
  };
  // A range belongs to the active index: no other may serve the search.
  if (range_active_) return !PhysicalOrder() && qualifies(index_) ? index_ : -1;
  for (int slot = 0; slot <= file.SecondaryIndexCount(); ++slot)
    if (qualifies(slot)) return slot;
  return -1;
}

size_t TDataCursor::LocateLength(const TKeyLayout& layout, size_t field_count,
                                 int partial_length) const {
  const TKeySegment& last = layout.Segment(int(field_count) - 1);
  if (partial_length > 0 && last.Encoding == TKeyEncoding::String)
    return layout.PartialKeyLength(int(field_count) - 1, partial_length);
  // All located fields: a count equal to the index's own means every field, which is the same.
  return layout.PartialKeyLength(int(field_count), 0);
}

bool TDataCursor::LocateThroughIndex(int slot, std::span<const int16_t> fields,
                                     const uint8_t* values, int partial_length) {
  const uint8_t active = index_;
  const bool switched = uint8_t(slot) != active;
  std::array<uint8_t, kMaxKeyLength> key;
  bool found = false;
  try {
    if (switched) {
      SelectIndex(uint8_t(slot));
      ComputeBounds();
    }
    const size_t compared = LocateLength(*layout_, fields.size(), partial_length);
    layout_->BuildKey(values, key.data());
    layout_->FillKeyLow(key.data(), compared);
    GoToKey(key.data(), KeyLength());
    found =
        HasCurrentRecord() && layout_->CompareKeys(current_key_.data(), key.data(), compared) == 0;
    if (!switched) return found;
    // Back to the cursor's own order, standing on the record found there.
    SelectIndex(active);
    ComputeBounds();
  } catch (...) {
    // The next operation recomputes the bounds of the cursor's own index.
    if (switched && index_ != active) SelectIndex(active);
    refresh_pending_ = true;
    throw;
  }
  if (!found) return false;
  if (PhysicalOrder()) {
    if (!active_.Test(physical_)) return false;
    PositionOnPhysical(physical_, TReadDirection::None);
    return true;
  }
  layout_->BuildKey(current_.data(), key.data());
  return GoToKey(key.data(), KeyLength());
}

bool TDataCursor::Locate(std::span<const int16_t> field_numbers, const uint8_t* values,
                         bool case_insensitive, int partial_length, uint8_t* result) {
  if (IsRemote())
    return RemoteLocate(field_numbers, values, case_insensitive, partial_length, result);
  RequireOpen();
  if (field_numbers.empty() || field_numbers.size() > kMaxLocateFields)
    Raise(VARSEK_INVALIDFIELDNAME, {}, std::to_string(field_numbers.size()));
  // The table's numbers of the caller's fields (a projected cursor numbers its own).
  std::array<int16_t, kMaxLocateFields> table_numbers;
  for (size_t i = 0; i < field_numbers.size(); ++i) {
    table_numbers[i] = int16_t(TableFieldNumber(field_numbers[i]));
    if (!CallerField(field_numbers[i]) || !table_->DataFile().FieldDescriptor(table_numbers[i]))
      Raise(VARSEK_INVALIDFIELDNAME, {}, std::to_string(field_numbers[i]));
  }
  const std::span<const int16_t> fields(table_numbers.data(), field_numbers.size());
  // Without an index that serves the fields, or with filters that the index search would not
  // honour, a temporary filter finds the record among the visible ones.
  if (FilterActive() || LocateIndex(fields, case_insensitive) < 0) {
    std::vector<int> numbers(field_numbers.begin(), field_numbers.end());
    return LocateByFilter(int(numbers.size()), numbers.data(), values, case_insensitive,
                          partial_length, result);
  }
  return Run([&] {
    const TSnapshot before = Snap();
    const std::array<uint8_t, kMaxKeyLength> key_before = current_key_;
    std::memcpy(locate_saved_.data(), current_.data(), record_size_);
    const bool found =
        LocateThroughIndex(LocateIndex(fields, case_insensitive), fields, values, partial_length);
    if (!found) {
      // Nothing matches: the cursor stays where it was.
      Restore(before);
      std::memcpy(current_.data(), locate_saved_.data(), record_size_);
      current_key_ = key_before;
    }
    if (result) {
      if (found)
        CopyOut(result);
      else
        std::memset(result, 0, RecordSize());
    }
    return found;
  });
}

}  // namespace varsek
