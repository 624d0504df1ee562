// A small in-memory dataset over a vector of records, written against the framework's hooks the
// way the engine's dataset is: each record buffer holds per field a null byte and the field data,
// then the calculated area, the record number, the bookmark flag and a 4-byte bookmark (the
// record's id). BLOB values live beside the buffers, keyed by buffer.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/dataset.h"

namespace varsek::testing {

// One column of the dataset. size goes to the field definition and into the data size of its
// field; required marks the definition.
struct ColumnDef {
  std::string name;
  TFieldType type;
  int size = 0;
  bool required = false;
};

// Implements the TDataSet hooks over rows_, the stored records in their cursor order. pos_ is the
// cursor and runs from -1 (before the first row) to StoredCount() (past the last). For tests,
// read_only disables modification, get_record_calls counts GetRecord calls and fail_posts makes
// that many posts raise.
class TMemoryDataSet : public TDataSet {
 public:
  explicit TMemoryDataSet(std::vector<ColumnDef> columns, TComponent* owner = nullptr)
      : TDataSet(owner), columns_(std::move(columns)) {}
  // Closing in the destructor frees the record buffers while this class's overrides can still be
  // called.
  ~TMemoryDataSet() override { Close(); }

  int StoredCount() const { return static_cast<int>(rows_.size()); }
  // Counts live record buffers, since each allocated buffer has exactly one entry in blobs_.
  int AllocatedBuffers() const { return static_cast<int>(blobs_.size()); }
  bool read_only = false;
  int get_record_calls = 0;
  int fail_posts = 0;  // InternalPost fails this many times

 protected:
  // A stored record. id is its bookmark and is never reused; data is the null-byte and field-data
  // area copied from a buffer, and blobs holds its BLOB values in column order.
  struct Row {
    int32_t id;
    std::vector<uint8_t> data;
    std::vector<std::string> blobs;
  };

  // ---- layout ----
  int DataSizeOf(const ColumnDef& s) const {
    if (IsBlobType(s.type)) return 0;
    auto f = CreateFieldForType(s.type);
    if (s.size) f->SetSize(s.size);
    return f->DataSize();
  }
  // Maps a 1-based field number to the position of its value in a buffer's BLOB vector by counting
  // the BLOB columns before it. With columns string, blob, integer, blob, field 4 gives 1.
  int BlobIndex(int field_no) const {
    int k = 0;
    for (int i = 0; i < field_no - 1; ++i)
      if (IsBlobType(columns_[i].type)) ++k;
    return k;
  }
  // The calculated-field area lies between the stored data and the bookmark info.
  int BookmarkInfoOffset() const { return data_size_ + CalcFieldsSize(); }
  // The bookmark info holds a 4-byte record number, a 1-byte bookmark flag, 3 unused bytes, and
  // the 4-byte id at offset 8.
  int BufferSize() const { return BookmarkInfoOffset() + 4 + 1 + 3 + 4; }

  // The trailing () zero-fills the buffer, and each buffer gets blob_count_ empty BLOB slots.
  TRecordBuffer AllocRecordBuffer() override {
    TRecordBuffer b = new uint8_t[BufferSize()]();
    blobs_[b] = std::vector<std::string>(blob_count_);
    return b;
  }
  // Drops the buffer's BLOB values along with the buffer and nulls the caller's pointer.
  void FreeRecordBuffer(TRecordBuffer& buffer) override {
    blobs_.erase(buffer);
    delete[] buffer;
    buffer = nullptr;
  }

  // Rebuilt from columns_ on every open, so the definitions match the column list.
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (const ColumnDef& s : columns_) FieldDefs().Add(s.name, s.type, s.size, s.required);
    FieldDefs().SetUpdated(true);
  }

  // Each column's slot is 1 null byte plus DataSizeOf. For a Smallint followed by an Integer, the
  // offsets are 0 and 3 and data_size_ is 8.
  void InternalOpen() override {
    InternalInitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    offsets_.clear();
    data_size_ = 0;
    blob_count_ = 0;
    for (const ColumnDef& s : columns_) {
      offsets_.push_back(data_size_);
      data_size_ += 1 + DataSizeOf(s);
      if (IsBlobType(s.type)) ++blob_count_;
    }
    // Bookmarks are the 4-byte row ids.
    SetBookmarkSize(4);
    open_ = true;
    pos_ = -1;
  }
  // Unbinds before destroying default fields. Fields not created by default are left in place.
  void InternalClose() override {
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    open_ = false;
  }
  bool IsCursorOpen() const override { return open_; }

  // Without filtering or a handler, every record passes. Otherwise the handler runs in the
  // temporary dsFilter state, where StateBuffer returns filter_buffer_, so its field reads see the
  // candidate record. The previous state is restored even if the handler throws.
  bool Accept(TRecordBuffer buffer) {
    if (!Filtered() || !OnFilterRecord()) return true;
    filter_buffer_ = buffer;
    const TDataSetState saved = SetTempState(TDataSetState::dsFilter);
    bool accept = true;
    try {
      OnFilterRecord()(*this, accept);
    } catch (...) {
      RestoreState(saved);
      throw;
    }
    RestoreState(saved);
    return accept;
  }

  // Fills a buffer from the row at index: the data area, a copy of its BLOB values, the 1-based
  // record number, flag bfCurrent and the row id as bookmark. The calculated area is left for
  // GetCalcFields.
  void LoadRow(int index, TRecordBuffer buffer) {
    const Row& row = rows_[index];
    std::memcpy(buffer, row.data.data(), data_size_);
    blobs_[buffer] = row.blobs;
    uint8_t* info = buffer + BookmarkInfoOffset();
    const int32_t recno = index + 1;
    std::memcpy(info, &recno, 4);
    info[4] = static_cast<uint8_t>(TBookmarkFlag::bfCurrent);
    std::memcpy(info + 8, &row.id, 4);
  }

  // gmNext and gmPrior step pos_ past rows the filter rejects. Running off either end parks pos_
  // at n or -1, so a move in the other direction starts from that edge. gmCurrent reloads the row
  // at pos_ and fails when the cursor is off the rows, raising only if do_check is set. Calculated
  // fields are computed only for records actually returned.
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool do_check) override {
    ++get_record_calls;
    const int n = StoredCount();
    switch (mode) {
      case TGetMode::gmNext:
        while (true) {
          if (pos_ >= n - 1) {
            pos_ = n;
            return TGetResult::grEOF;
          }
          ++pos_;
          LoadRow(pos_, buffer);
          if (Accept(buffer)) break;
        }
        break;
      case TGetMode::gmPrior:
        while (true) {
          if (pos_ <= 0) {
            pos_ = -1;
            return TGetResult::grBOF;
          }
          --pos_;
          LoadRow(pos_, buffer);
          if (Accept(buffer)) break;
        }
        break;
      case TGetMode::gmCurrent:
        if (pos_ < 0 || pos_ >= n) {
          if (do_check) DatabaseError(msg::kRecordNotFound);
          return TGetResult::grError;
        }
        LoadRow(pos_, buffer);
        if (!Accept(buffer)) return TGetResult::grError;
        break;
    }
    GetCalcFields(buffer);
    return TGetResult::grOK;
  }

  // Linear search that returns -1 when no stored row has the id, for example after a delete.
  int IndexOfId(int32_t id) const {
    for (int i = 0; i < StoredCount(); ++i)
      if (rows_[i].id == id) return i;
    return -1;
  }
  // Reads the id from offset 8 of the bookmark info.
  int32_t IdOf(TRecordBuffer buffer) {
    int32_t id;
    std::memcpy(&id, buffer + BookmarkInfoOffset() + 8, 4);
    return id;
  }

  // Before the first row, so the next gmNext loads row 0.
  void InternalFirst() override { pos_ = -1; }
  // Past the last row, so the next gmPrior loads the last one.
  void InternalLast() override { pos_ = StoredCount(); }
  // Zeroing the whole buffer makes every field null and clears the bookmark info. The BLOB values
  // are emptied but their slots are kept.
  void InternalInitRecord(TRecordBuffer buffer) override {
    std::memset(buffer, 0, BufferSize());
    for (auto& b : blobs_[buffer]) b.clear();
  }
  // Raises kRecordNotFound when no row carries the id, and leaves pos_ unchanged in that case.
  void InternalGotoBookmark(const uint8_t* bookmark) override {
    int32_t id;
    std::memcpy(&id, bookmark, 4);
    const int i = IndexOfId(id);
    if (i < 0) DatabaseError(msg::kRecordNotFound);
    pos_ = i;
  }
  // Repositions on the row whose id the buffer carries.
  void InternalSetToRecord(TRecordBuffer buffer) override {
    InternalGotoBookmark(buffer + BookmarkInfoOffset() + 8);
  }
  void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) override {
    std::memcpy(data, buffer + BookmarkInfoOffset() + 8, 4);
  }
  void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) override {
    std::memcpy(buffer + BookmarkInfoOffset() + 8, data, 4);
  }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override {
    return static_cast<TBookmarkFlag>(buffer[BookmarkInfoOffset() + 4]);
  }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override {
    buffer[BookmarkInfoOffset() + 4] = static_cast<uint8_t>(flag);
  }

 public:
  // A bookmark is valid only if it has 4 bytes and its row is still stored.
  bool BookmarkValid(const TBookmark& bookmark) override {
    if (bookmark.size() != 4) return false;
    int32_t id;
    std::memcpy(&id, bookmark.data(), 4);
    return IndexOfId(id) >= 0;
  }
  // Orders by current row position, not by id, so inserted rows compare by where they stand. An id
  // that is no longer stored gets position -1 and sorts first.
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override {
    if (a.empty() || b.empty()) return TDataSet::CompareBookmarks(a, b);
    int32_t ia, ib;
    std::memcpy(&ia, a.data(), 4);
    std::memcpy(&ib, b.data(), 4);
    const int pa = IndexOfId(ia), pb = IndexOfId(ib);
    return pa < pb ? -1 : (pa > pb ? 1 : 0);
  }

 protected:
  // Snapshot of the data area before editing, which StateBuffer uses in dsOldValue.
  void InternalEdit() override { old_values_.assign(ActiveBuffer(), ActiveBuffer() + data_size_); }
  // A configured failure raises before anything is stored. An edit replaces the row with the same
  // id in place. An insert gets a fresh id and goes before the row whose bookmark the buffer holds
  // when its flag is bfInserted, or to the front for bfBOF. In any other case, or when that row is
  // gone, it goes to the end.
  void InternalPost() override {
    if (fail_posts > 0) {
      --fail_posts;
      DatabaseError("post failed");
    }
    TRecordBuffer buffer = ActiveBuffer();
    Row row{0, std::vector<uint8_t>(buffer, buffer + data_size_), blobs_[buffer]};
    if (State() == TDataSetState::dsEdit) {
      const int i = IndexOfId(IdOf(buffer));
      if (i < 0) DatabaseError(msg::kRecordNotFound);
      row.id = rows_[i].id;
      rows_[i] = std::move(row);
      pos_ = i;
      return;
    }
    row.id = next_id_++;
    int at = StoredCount();
    if (GetBookmarkFlag(buffer) == TBookmarkFlag::bfInserted) {
      const int i = IndexOfId(IdOf(buffer));
      if (i >= 0) at = i;
    } else if (GetBookmarkFlag(buffer) == TBookmarkFlag::bfBOF) {
      at = 0;
    }
    rows_.insert(rows_.begin() + at, std::move(row));
    pos_ = at;
  }
  // Raises when the active buffer's row is no longer stored.
  void InternalDelete() override {
    const int i = IndexOfId(IdOf(ActiveBuffer()));
    if (i < 0) DatabaseError(msg::kRecordNotFound);
    rows_.erase(rows_.begin() + i);
    pos_ = i;  // stands on the record after the deleted one
  }
  bool GetCanModify() override { return !read_only; }
  int GetRecordCount() override { return StoredCount(); }
  // Returns 0 without an active buffer or when there are no rows; otherwise the record number
  // LoadRow wrote into the buffer.
  int GetRecNo() override {
    TRecordBuffer b = ActiveBuffer();
    if (!b || IsEmpty()) return 0;
    int32_t recno;
    std::memcpy(&recno, b + BookmarkInfoOffset(), 4);
    return recno;
  }
  // Zeroes only the calculated area, leaving the stored data and bookmark info alone.
  void ClearCalcFields(TRecordBuffer buffer) override {
    std::memset(buffer + data_size_, 0, CalcFieldsSize());
  }

  // Picks the buffer that field access uses in the current state. Browse with no rows gives none;
  // editing states give the active buffer; calculation and filtering give their own buffers. Old
  // values come from the edit snapshot, or from the active buffer when no snapshot was taken. Any
  // other state gives nullptr.
  TRecordBuffer StateBuffer() {
    switch (State()) {
      case TDataSetState::dsBrowse:
      case TDataSetState::dsBlockRead:
        return IsEmpty() ? nullptr : ActiveBuffer();
      case TDataSetState::dsEdit:
      case TDataSetState::dsInsert:
      case TDataSetState::dsNewValue:
        return ActiveBuffer();
      case TDataSetState::dsCalcFields:
        return CalcBuffer();
      case TDataSetState::dsFilter:
        return filter_buffer_;
      case TDataSetState::dsOldValue:
        return old_values_.empty() ? ActiveBuffer() : old_values_.data();
      default:
        return nullptr;
    }
  }

 public:
  // Data fields (FieldNo > 0) sit at their column offset, calculated fields at their Offset within
  // the calculated area. Returns false for a null value or when the state has no buffer. Passing a
  // null buffer tests for a value without copying it.
  bool GetFieldData(TField* field, void* buffer) override {
    TRecordBuffer rec = StateBuffer();
    if (!rec) return false;
    uint8_t* slot;
    int size;
    if (field->FieldNo() > 0) {
      slot = rec + offsets_[field->FieldNo() - 1];
      size = field->DataSize();
    } else {
      slot = rec + data_size_ + field->Offset();
      size = field->DataSize();
    }
    if (!slot[0]) return false;
    if (buffer && size > 0) std::memcpy(buffer, slot + 1, size);
    return true;
  }

  // Writes are allowed only in the editing, calculation, filter and new-value states, and
  // read-only fields may still be set while filtering. Validate runs before anything is written,
  // so a validator that throws leaves the old value in place.
  void SetFieldData(TField* field, const void* buffer) override {
    const TDataSetState s = State();
    if (s != TDataSetState::dsEdit && s != TDataSetState::dsInsert &&
        s != TDataSetState::dsCalcFields && s != TDataSetState::dsFilter &&
        s != TDataSetState::dsNewValue)
      DatabaseError(msg::kNotEditing);
    if (field->ReadOnly() && s != TDataSetState::dsFilter)
      DatabaseError(msg::kFieldReadOnly, {field->DisplayName()});
    field->Validate(buffer);
    TRecordBuffer rec = StateBuffer();
    uint8_t* slot = field->FieldNo() > 0 ? rec + offsets_[field->FieldNo() - 1]
                                         : rec + data_size_ + field->Offset();
    const int size = field->DataSize();
    // For a BLOB field, this path only empties the value; content goes through CreateBlobStream.
    if (field->IsBlob()) {
      blobs_[rec][BlobIndex(field->FieldNo())].clear();
      slot[0] = 0;
    } else if (buffer) {
      slot[0] = 1;
      std::memcpy(slot + 1, buffer, size);
      // an empty text is stored as null, as the engine does
      if (field->DataType() == TFieldType::ftString && slot[1] == 0) slot[0] = 0;
    } else {
      // A null buffer clears both the null byte and the data.
      std::memset(slot, 0, size + 1);
    }
    // Field-change events are sent only for changes to the record itself, not during calculation,
    // filtering or new-value assignment.
    if (s != TDataSetState::dsCalcFields && s != TDataSetState::dsFilter &&
        s != TDataSetState::dsNewValue)
      DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(field));
  }

  // Stream over one BLOB value, held by reference so that writes land directly in the buffer's
  // slot in blobs_. When destroyed after any change, it sets the column's null byte according to
  // whether the value is empty and sends a field-change event.
  class TMemoryBlobStream : public TStream {
   public:
    TMemoryBlobStream(TMemoryDataSet& ds, TField* field, TRecordBuffer rec, std::string& value,
                      TBlobStreamMode mode)
        : ds_(ds), field_(field), rec_(rec), value_(value) {
      // Write mode starts from an empty value and counts as a change even if nothing is written,
      // so destroying the stream without writing makes the field null.
      if (mode == TBlobStreamMode::bmWrite) {
        value_.clear();
        modified_ = true;
      }
    }
    ~TMemoryBlobStream() override {
      if (!modified_) return;
      rec_[ds_.offsets_[field_->FieldNo() - 1]] = value_.empty() ? 0 : 1;
      ds_.DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(field_));
    }
    // Copies at most the bytes between the position and the end; from at or past the end it reads
    // 0 bytes.
    int64_t Read(void* buffer, int64_t count) override {
      const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, Len() - pos_));
      std::memcpy(buffer, value_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    // Writing past the end grows the value first, and resize fills any gap left by an earlier Seek
    // with zero bytes.
    int64_t Write(const void* buffer, int64_t count) override {
      if (pos_ + count > Len()) value_.resize(pos_ + count);
      std::memcpy(value_.data() + pos_, buffer, count);
      pos_ += count;
      modified_ = true;
      return count;
    }
    // A target before the start is ignored and the position stays put; the current position is
    // returned either way.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
      const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                           : origin == TSeekOrigin::soCurrent ? pos_
                                                              : Len();
      if (base + offset >= 0) pos_ = base + offset;
      return pos_;
    }
    void SetSize(int64_t size) override {
      value_.resize(size);
      modified_ = true;
    }

   private:
    int64_t Len() const { return static_cast<int64_t>(value_.size()); }
    TMemoryDataSet& ds_;
    TField* field_;
    TRecordBuffer rec_;
    std::string& value_;
    int64_t pos_ = 0;
    bool modified_ = false;
  };

  // Writing needs dsEdit or dsInsert and a field that is not read-only. With no record buffer, the
  // stream reads a shared static empty string that is cleared on each such call, so the read finds
  // nothing.
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override {
    TRecordBuffer rec = StateBuffer();
    if (mode != TBlobStreamMode::bmRead) {
      if (State() != TDataSetState::dsEdit && State() != TDataSetState::dsInsert)
        DatabaseError(msg::kNotEditing);
      if (field->ReadOnly()) DatabaseError(msg::kFieldReadOnly, {field->DisplayName()});
    }
    if (!rec) {
      static std::string empty;
      empty.clear();
      return std::make_unique<TMemoryBlobStream>(*this, field, nullptr, empty,
                                                 TBlobStreamMode::bmRead);
    }
    // The stream refers to this buffer's BLOB slot directly.
    std::string& value = blobs_[rec][BlobIndex(field->FieldNo())];
    return std::make_unique<TMemoryBlobStream>(*this, field, rec, value, mode);
  }

 private:
  std::vector<ColumnDef> columns_;
  std::vector<Row> rows_;
  std::vector<int> offsets_;
  // BLOB values per live record buffer, keyed by buffer address. AllocRecordBuffer creates an
  // entry and FreeRecordBuffer removes it.
  std::map<TRecordBuffer, std::vector<std::string>> blobs_;
  std::vector<uint8_t> old_values_;
  TRecordBuffer filter_buffer_ = nullptr;
  // Size of the stored data area: for each column, 1 null byte plus its data size.
  int data_size_ = 0;
  int blob_count_ = 0;
  int pos_ = -1;
  // Source of insert ids. It grows on every insert, so the id of a deleted row never comes back.
  int32_t next_id_ = 1;
  bool open_ = false;
};

}  // namespace varsek::testing
