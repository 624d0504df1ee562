// TVARSEKBlobStream: the stream through which the framework reads and writes one BLOB or memo
// field of the dataset's current record buffer. It works on the cursor's open BLOB buffer of
// that record buffer: reads copy from it, writes change it, and a modified BLOB stays open in
// the record buffer until the record is posted or cancelled.
#pragma once

#include <cstdint>
#include <string>

#include "framework/dataset.h"
#include "framework/stream.h"

namespace varsek {

class TDataCursor;
class TVARSEKDataSet;

class TVARSEKBlobStream : public TStream {
 public:
  // On the record buffer of the dataset's current state. Writing needs a field that is not
  // read-only ("Field '%s' cannot be modified") and the edit or insert state ("Table is not in
  // edit or insert mode"). Opening for writing alone empties the value.
  TVARSEKBlobStream(TVARSEKDataSet& dataset, TField& field, TBlobStreamMode mode);
  // On a record buffer of another dataset (the record wrapper's): outside the edit and insert
  // states a write falls back to reading.
  TVARSEKBlobStream(TDataSet& dataset, TDataCursor& cursor, uint8_t* record, TField& field,
                    TBlobStreamMode mode);
  // A modified stream marks the field modified and tells the framework the field changed; an
  // unmodified BLOB is freed again.
  ~TVARSEKBlobStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;

 private:
  void Open(TBlobStreamMode mode, bool strict_states);
  bool FieldModified() const;

  TDataSet& dataset_;
  TDataCursor* cursor_;
  uint8_t* record_;
  TField& field_;
  int field_number_;
  bool opened_ = false;
  bool modified_ = false;
  bool writable_ = false;
  bool filtering_ = false;  // filtering or showing old values: always opened and freed
  int64_t position_ = 0;
};

// The whole value of a BLOB field of a record image (opened read-only and freed again).
std::string ReadWholeBlob(TDataCursor& cursor, int field_number, uint8_t* record);
// Closes every open of the field's BLOB in the record image.
void ReleaseOpenBlob(TDataCursor& cursor, int field_number, uint8_t* record);

}  // namespace varsek
