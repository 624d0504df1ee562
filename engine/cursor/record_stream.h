// Binary record streams of a cursor: its records written into one memory block and loaded from
// one (the layout is described in record_stream.cpp). The cursor's SaveToStream and
// LoadFromStream forward here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_access.h"

namespace varsek {

class TRecordStream {
 public:
  explicit TRecordStream(TDataCursor& cursor) : cursor_(cursor) {}

  void SaveToStream(uint8_t mode, std::vector<uint8_t>& stream,
                    const TDataCursor::TTransferProgress& progress);
  void LoadFromStream(std::span<const uint8_t> stream, uint8_t mode,
                      const TDataCursor::TTransferProgress& progress);

 private:
  // A BLOB value into a record being loaded: an open BLOB buffer holds the bytes until the
  // record is posted, which writes its chain.
  void PutBlobValue(const TFieldDescriptor& field, uint8_t* record, std::span<const uint8_t> value);
  // One record of a mode 2 load, applied by its header.
  void ApplyStreamRecord(uint8_t* image, std::vector<uint8_t>& table_version);

  TDataCursor& cursor_;
  TTableAccess access_{cursor_};
};

}  // namespace varsek
