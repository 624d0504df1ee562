// The one-record wrapper handed to trigger and error events: TVARSEKRecord owns a
// TVARSEKRecordDataSet that shows exactly one record buffer handed over by the engine (and, for
// old values, the pre-edit image). Its fields read and write that buffer through the cursor's
// field operations; in edit state they work on a copy that Release posts into the buffer when
// fields were modified.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/dataset_component.h"

namespace varsek {

class TDataCursor;

class TVARSEKRecordDataSet : public TVARSEKBaseDataSet {
 public:
  explicit TVARSEKRecordDataSet(TComponent* owner = nullptr) : TVARSEKBaseDataSet(owner) {}
  ~TVARSEKRecordDataSet() override;

  // Shows `record` (the cursor's RecordSize bytes; old_record may be null): opens the dataset,
  // or refreshes it when open on the same table.
  void Bind(TDataCursor& cursor, uint8_t* record, const uint8_t* old_record,
            uint32_t record_number);
  uint8_t* Record() const { return record_; }
  TDataCursor* Cursor() const { return cursor_; }

  bool GetFieldData(TField* field, void* buffer) override;
  void SetFieldData(TField* field, const void* buffer) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;

 protected:
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool do_check) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr && record_ != nullptr; }
  void InternalInitFieldDefs() override;
  void InternalFirst() override { position_ = 0; }
  void InternalLast() override { position_ = 2; }
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalPost() override;
  void InternalDelete() override {}
  void InternalGotoBookmark(const uint8_t*) override { position_ = 1; }
  void InternalSetToRecord(TRecordBuffer) override { position_ = 1; }
  void GetBookmarkData(TRecordBuffer, uint8_t* data) override { data[0] = 1; }
  void SetBookmarkData(TRecordBuffer, const uint8_t*) override {}
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  bool GetCanModify() override { return true; }
  int GetRecordCount() override { return 1; }
  int GetRecNo() override { return int(record_number_); }

 private:
  uint8_t* StateImage();
  void BeginDestruction();

  TDataCursor* cursor_ = nullptr;
  uint64_t cursor_serial_ = 0;  // of cursor_ and its table object when bound
  uint64_t table_serial_ = 0;
  uint8_t* record_ = nullptr;
  const uint8_t* old_record_ = nullptr;
  uint32_t record_number_ = 0;
  uint16_t record_size_ = 0;
  int position_ = 0;  // 0 before the record, 1 on it, 2 after it
  std::vector<uint8_t> field_scratch_;
};

class TVARSEKRecord : public TComponent {
 public:
  explicit TVARSEKRecord(TComponent* owner = nullptr);
  ~TVARSEKRecord() override;

  TVARSEKRecordDataSet& DataSet() { return *dataset_; }
  TField* FieldByName(const std::string& name) { return dataset_->FieldByName(name); }
  int FieldCount() const { return dataset_->FieldCount(); }
  TField* Fields(int index) const { return dataset_->Fields(index); }

  // Hands over the cursor, record number and buffers and opens (or refreshes) the dataset; with
  // load_blobs every BLOB field is opened on the buffer first.
  void Bind(TDataCursor& cursor, uint8_t* record, const uint8_t* old_record, uint32_t record_number,
            bool load_blobs = false);
  // Enters edit state: field changes then land in the buffer at Release.
  void Edit();
  // Posts the changes into the buffer when fields were modified, otherwise cancels.
  void Release();
  // Bound while in edit state.
  bool Bound() const;

 private:
  std::unique_ptr<TVARSEKRecordDataSet> dataset_;
};

// Plugs the record wrapper into the engine component (unless a binder is installed already).
void InstallRecordWrapperBinder();

}  // namespace varsek
