// BLOB fields through the cursor: open buffers named by negative handles in record buffers,
// values posted with the record as new chains under new stamps, the old chain released only
// after the record is written, stale record images, transactions and two processes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "cursor_test_support.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/field_types.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::CursorFixture;

// "docs": 1 ID Integer, 2 Memo (memo), 3 Pic (binary, compression 9), 4 Name String[20].
// Primary index on ID; the full-text index on Memo and Name. 128-byte blocks hold 110 bytes.
constexpr int kMemo = 2;
constexpr int kPic = 3;
constexpr uint32_t kBlockSize = 128;
constexpr uint32_t kCapacity = kBlockSize - 18;

TTableDefinition DocsDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = kBlockSize;
  TFieldDescriptor memo = testing::CursorField(kMemo, "Memo", kTypeBlob);
  memo.FieldSubType = kSubtypeMemo;
  TFieldDescriptor pic = testing::CursorField(kPic, "Pic", kTypeBlob);
  pic.Compression = 9;
  definition.Fields = {testing::CursorField(1, "ID", kTypeInteger), memo, pic,
                       testing::CursorField(4, "Name", kTypeString, 20)};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  EXPECT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex = testing::CursorIndex("", {1}, true, {}, laid_out, 1024);
  const std::vector<int16_t> text_fields = {kMemo, 4};
  definition.TextIndex = TextIndexDescriptor(text_fields);
  return definition;
}

std::string Text(size_t length, char seed) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = char('a' + (size_t(seed) + i * 7) % 26);
  return text;
}

class BlobPostingTest : public CursorFixture {
 protected:
  void SetUp() override {
    CursorFixture::SetUp();
    directory_->CreateTable("docs", false, DocsDefinition());
  }

  TDataCursor& Docs(const TCursorOpenOptions& options = {}) {
    cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName("docs");
    cursor.OpenCursor(options);
    return cursor;
  }
  const TFieldDescriptor& Field(TDataCursor& cursor, int number) {
    return *cursor.Table()->DataFile().FieldDescriptor(number);
  }
  TBlobFile& Blobs(TDataCursor& cursor) { return cursor.Table()->BlobFile(); }

  // A new record holding the values (empty: the field is not opened).
  std::vector<uint8_t> NewDoc(TDataCursor& cursor, int32_t id, const std::string& memo,
                              const std::string& pic = {}, const std::string& name = {}) {
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.InitRecord(image.data());
    PutInt(image.data(), Field(cursor, 1), id);
    PutString(image.data(), Field(cursor, 4), name, nullptr);
    SetValue(cursor, image, kMemo, memo);
    SetValue(cursor, image, kPic, pic);
    return image;
  }
  void SetValue(TDataCursor& cursor, std::vector<uint8_t>& image, int field,
                const std::string& value) {
    if (value.empty()) return;
    cursor.OpenBlob(field, image.data(), TBlobOpenMode::ReadWrite);
    cursor.TruncateBlob(field, image.data(), 0);
    cursor.PutBlob(field, image.data(), 0, uint32_t(value.size()),
                   reinterpret_cast<const uint8_t*>(value.data()));
  }
  // The value as a fresh read of the record image gives it.
  std::string ValueOf(TDataCursor& cursor, std::vector<uint8_t> image, int field) {
    const uint32_t size = cursor.OpenBlob(field, image.data(), TBlobOpenMode::Read);
    std::string value(size, '\0');
    EXPECT_EQ(
        cursor.GetBlob(field, image.data(), 0, size, reinterpret_cast<uint8_t*>(value.data())),
        size);
    cursor.FreeBlob(field, image.data());
    return value;
  }
  // Begins an edit of the current record: the image it returns is the one to change and post.
  std::vector<uint8_t> Edit(TDataCursor& cursor) {
    std::vector<uint8_t> image(cursor.RecordSize());
    EXPECT_EQ(cursor.GetCurRecord(image.data()), 0);
    EXPECT_EQ(cursor.GetCurRecord(image.data(), true), 0);
    return image;
  }
  std::vector<uint8_t> Find(TDataCursor& cursor, int32_t id) {
    std::vector<uint8_t> probe(cursor.RecordSize()), buffer(cursor.RecordSize());
    PutInt(probe.data(), Field(cursor, 1), id);
    EXPECT_TRUE(cursor.Find(probe.data(), false, 0, false, 0, buffer.data())) << id;
    return buffer;
  }
  // The full-text index holds the word of the field for the record.
  bool HasWord(TDataCursor& cursor, int field, const std::string& word, int32_t record_id) {
    TIndexTree tree(cursor.Table()->IndexFile(), uint8_t(kTextIndexSlot));
    std::vector<uint8_t> key(kMaxKeyLength);
    tree.Layout().BuildTextKey(uint16_t(field), word, record_id, key.data());
    uint32_t found = 0;
    return tree.FindKey(key.data(), tree.KeyLength(), found) == TTreeStep::Ok;
  }
  // Every active record's chains verify clean, they hold every block that is not free, and
  // `expected` (ID -> memo) is what the records hold.
  void ExpectSoundBlobFile(TDataCursor& cursor, const std::map<int32_t, std::string>& expected) {
    TDataTable& table = *cursor.Table();
    table.ReadLockTable();
    TDataFile& file = table.DataFile();
    std::vector<std::string> problems;
    TBlobVerifier verifier(table.BlobFile(), false,
                           [&](const std::string& line) { problems.push_back(line); });
    EXPECT_TRUE(verifier.CheckFile());
    std::map<int32_t, std::string> found;
    std::vector<std::vector<uint8_t>> images;
    for (uint32_t n = 1; n < uint32_t(file.NextRecordNumber()); ++n) {
      TRecord* record = nullptr;
      ASSERT_TRUE(file.GetRecord(nullptr, n, TReadDirection::None, false, record));
      const std::vector<uint8_t> image(record->Data(), record->Data() + table.RecordSize());
      file.ReleaseBuffer(record);
      for (int field : {kMemo, kPic}) {
        const TBlobRef ref = BlobRefOf(image.data(), Field(cursor, field));
        TBlobReference reference{ref.FirstBlock, ref.Stamp};
        if (RecordStatusOf(image.data()) == kRecordActive)
          EXPECT_TRUE(verifier.CheckReference(n, RecordIDOf(image.data()), reference)) << n;
        else
          EXPECT_TRUE(verifier.CheckDeletedReference(n, RecordIDOf(image.data()), reference));
      }
      if (RecordStatusOf(image.data()) == kRecordActive) images.push_back(image);
    }
    EXPECT_TRUE(verifier.CheckFreeStack());
    EXPECT_TRUE(problems.empty()) << problems.front();
    table.ReadUnlockTable();
    for (const std::vector<uint8_t>& image : images)
      found[int32_t(GetInt(image.data(), Field(cursor, 1)))] = ValueOf(cursor, image, kMemo);
    EXPECT_EQ(found, expected);
  }
};

TEST_F(BlobPostingTest, MemoWrittenBeforeAppendReadsBackAfterIt) {
  TDataCursor& cursor = Docs();
  const std::string memo = Text(3 * kCapacity + 5, 'm'), pic = std::string(5000, 'p');
  std::vector<uint8_t> image = NewDoc(cursor, 1, memo, pic, "first");
  const TFieldDescriptor& memo_field = Field(cursor, kMemo);
  EXPECT_LT(BlobRefOf(image.data(), memo_field).FirstBlock, 0);
  EXPECT_TRUE(FieldValue(image.data(), memo_field).Present);
  EXPECT_EQ(cursor.OpenBlobCount(), 2u);
  cursor.AppendRecord(image.data());

  // Posting freed the buffers and gave the caller the written references.
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  const TBlobRef ref = BlobRefOf(image.data(), memo_field);
  EXPECT_GT(ref.FirstBlock, 0);
  EXPECT_EQ(ref.Stamp, cursor.Table()->DataFile().LastBlobStamp() - 1);  // the memo came first

  std::vector<uint8_t> read(cursor.RecordSize());
  ASSERT_EQ(cursor.GetCurRecord(read.data()), 0);
  EXPECT_EQ(ValueOf(cursor, read, kMemo), memo);
  EXPECT_EQ(ValueOf(cursor, read, kPic), pic);
  // The compressed value stores the zlib length as its total length: one block.
  const TBlobRef pic_ref = BlobRefOf(read.data(), Field(cursor, kPic));
  EXPECT_EQ(Blobs(cursor).GetBlock(uint32_t(pic_ref.FirstBlock))->NextBlock(), 0u);
  // Memo 4 blocks and the picture 1: nothing else was taken.
  EXPECT_EQ(Blobs(cursor).Header().BlockCount(), 5u);

  // Reading in pieces, past the end, and the size.
  EXPECT_EQ(cursor.OpenBlob(kMemo, read.data(), TBlobOpenMode::Read), memo.size());
  std::string piece(10, '\0');
  EXPECT_EQ(cursor.GetBlob(kMemo, read.data(), uint32_t(memo.size()) - 4, 10,
                           reinterpret_cast<uint8_t*>(piece.data())),
            4u);
  EXPECT_EQ(piece.substr(0, 4), memo.substr(memo.size() - 4));
  EXPECT_EQ(cursor.GetBlob(kMemo, read.data(), uint32_t(memo.size()), 10,
                           reinterpret_cast<uint8_t*>(piece.data())),
            0u);
  EXPECT_EQ(cursor.GetBlobSize(kMemo, read.data()), memo.size());
  // Freeing gives the record buffer its first block back.
  cursor.FreeBlob(kMemo, read.data());
  EXPECT_EQ(BlobRefOf(read.data(), memo_field).FirstBlock,
            BlobRefOf(image.data(), memo_field).FirstBlock);
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
}

TEST_F(BlobPostingTest, ModifyWritesANewChainAndReleasesTheOldOne) {
  TDataCursor& cursor = Docs();
  std::vector<uint8_t> image = NewDoc(cursor, 1, Text(3 * kCapacity, 'a'));
  cursor.AppendRecord(image.data());
  TBlobFile& blobs = Blobs(cursor);
  ASSERT_EQ(blobs.Header().BlockCount(), 3u);
  const TBlobRef old_ref = BlobRefOf(image.data(), Field(cursor, kMemo));

  // One block of data: a new one-block chain, the old three blocks on the free stack.
  std::vector<uint8_t> edit = Edit(cursor);
  SetValue(cursor, edit, kMemo, "short");
  cursor.ModifyRecord(edit.data());
  const TBlobRef new_ref = BlobRefOf(edit.data(), Field(cursor, kMemo));
  EXPECT_NE(new_ref.FirstBlock, old_ref.FirstBlock);
  EXPECT_NE(new_ref.Stamp, old_ref.Stamp);
  EXPECT_EQ(blobs.Header().BlockCount(), 4u);
  EXPECT_EQ(ValueOf(cursor, Find(cursor, 1), kMemo), "short");
  // The old chain's blocks carry the new stamp, so a reader of the old image sees the change.
  EXPECT_EQ(blobs.GetBlock(uint32_t(old_ref.FirstBlock))->Stamp(), new_ref.Stamp);
  // Released first block first, its last block on top: the next value reuses them.
  std::vector<uint8_t> two = NewDoc(cursor, 2, Text(3 * kCapacity, 'b'));
  cursor.AppendRecord(two.data());
  EXPECT_EQ(blobs.Header().BlockCount(), 4u);
  EXPECT_EQ(blobs.Header().FreeBlockHead, 0u);

  // Truncating to 0 empties the reference, makes the field NULL and frees every block.
  edit = Edit(cursor);
  cursor.OpenBlob(kMemo, edit.data(), TBlobOpenMode::ReadWrite);
  cursor.TruncateBlob(kMemo, edit.data(), 0);
  EXPECT_FALSE(FieldValue(edit.data(), Field(cursor, kMemo)).Present);
  cursor.ModifyRecord(edit.data());
  EXPECT_EQ(BlobRefOf(edit.data(), Field(cursor, kMemo)).FirstBlock, 0);
  std::vector<uint8_t> stored = Find(cursor, 2);
  EXPECT_FALSE(FieldValue(stored.data(), Field(cursor, kMemo)).Present);
  EXPECT_EQ(ValueOf(cursor, stored, kMemo), "");
  EXPECT_NE(blobs.Header().FreeBlockHead, 0u);
  ExpectSoundBlobFile(cursor, {{1, "short"}, {2, ""}});
}

TEST_F(BlobPostingTest, HandlesModesAndErrors) {
  TDataCursor& cursor = Docs();
  std::vector<uint8_t> image = NewDoc(cursor, 1, "stored text");
  cursor.AppendRecord(image.data());
  std::vector<uint8_t> read = Find(cursor, 1);

  struct Case {
    const char* what;
    std::function<void()> statement;
    uint16_t code;
  };
  std::vector<uint8_t> bogus = read;
  PutBlobRef(bogus.data(), Field(cursor, kMemo), TBlobRef{-77, 0});
  const std::vector<Case> cases = {
      {"negative reference naming no buffer",
       [&] { cursor.OpenBlob(kMemo, bogus.data(), TBlobOpenMode::Read); },
       VARSEK_INVALIDBLOBOFFSET},
      {"read of a field that is not open", [&] { cursor.GetBlobSize(kMemo, read.data()); },
       VARSEK_INVALIDBLOBHANDLE},
      {"write through a stale handle",
       [&] { cursor.PutBlob(kMemo, bogus.data(), 0, 1, read.data()); }, VARSEK_INVALIDBLOBHANDLE},
      {"not a BLOB field", [&] { cursor.OpenBlob(1, read.data(), TBlobOpenMode::Read); },
       VARSEK_NOTABLOB},
      {"no such field", [&] { cursor.OpenBlob(99, read.data(), TBlobOpenMode::Read); },
       VARSEK_NOTABLOB},
      {"posting a handle that names nothing",
       [&] {
         std::vector<uint8_t> copy = bogus;
         PutInt(copy.data(), Field(cursor, 1), 5);
         cursor.AppendRecord(copy.data());
       },
       VARSEK_INVALIDBLOBHANDLE},
      {"a stored first block beyond the file",
       [&] {
         std::vector<uint8_t> copy = read;
         PutBlobRef(copy.data(), Field(cursor, kMemo), TBlobRef{1000, 1});
         cursor.OpenBlob(kMemo, copy.data(), TBlobOpenMode::Read);
       },
       VARSEK_MEMOCORRUPT},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.statement), c.code) << c.what;
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);

  // Opens of one field count; a read buffer ignores writes until opened for writing.
  EXPECT_EQ(cursor.OpenBlob(kMemo, read.data(), TBlobOpenMode::Read), 11u);
  const uint8_t x = 'X';
  cursor.PutBlob(kMemo, read.data(), 0, 1, &x);
  cursor.TruncateBlob(kMemo, read.data(), 2);
  EXPECT_EQ(cursor.GetBlobSize(kMemo, read.data()), 11u);
  EXPECT_EQ(cursor.OpenBlob(kMemo, read.data(), TBlobOpenMode::ReadWrite), 11u);
  cursor.PutBlob(kMemo, read.data(), 0, 1, &x);
  EXPECT_EQ(cursor.OpenBlobCount(), 1u);
  cursor.FreeBlob(kMemo, read.data());
  EXPECT_LT(BlobRefOf(read.data(), Field(cursor, kMemo)).FirstBlock, 0);
  cursor.FreeBlob(kMemo, read.data());
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  EXPECT_GT(BlobRefOf(read.data(), Field(cursor, kMemo)).FirstBlock, 0);
  cursor.FreeBlob(kMemo, read.data());                     // nothing open: nothing to do
  EXPECT_EQ(ValueOf(cursor, read, kMemo), "stored text");  // the change was never posted

  // At most 128 open buffers; freeing all of them leaves the handles naming nothing.
  std::vector<std::vector<uint8_t>> buffers(TDataCursor::kMaxOpenBlobs + 1, read);
  for (size_t i = 0; i < TDataCursor::kMaxOpenBlobs; ++i)
    cursor.OpenBlob(kMemo, buffers[i].data(), TBlobOpenMode::Read);
  EXPECT_EQ(CodeOf([&] { cursor.OpenBlob(kMemo, buffers.back().data(), TBlobOpenMode::Read); }),
            VARSEK_OPENBLOBLIMIT);
  cursor.FreeAllBlobs(true);
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  EXPECT_EQ(CodeOf([&] { cursor.GetBlobSize(kMemo, buffers[0].data()); }),
            VARSEK_INVALIDBLOBHANDLE);
  // A new buffer in the same slot is not reached through the old handle.
  cursor.OpenBlob(kMemo, buffers.back().data(), TBlobOpenMode::Read);
  EXPECT_EQ(CodeOf([&] { cursor.GetBlobSize(kMemo, buffers[0].data()); }),
            VARSEK_INVALIDBLOBHANDLE);
  // Auto-free buffers go after the next post, the others stay.
  cursor.OpenBlob(kPic, buffers[1].data(), TBlobOpenMode::Read, true);
  cursor.AppendRecord(NewDoc(cursor, 2, "").data());
  EXPECT_EQ(cursor.OpenBlobCount(), 1u);
  cursor.CancelRecord();
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);

  // A read-only cursor reads but does not open for writing.
  TDataCursor& reader = Docs({.ReadOnly = true});
  std::vector<uint8_t> view = Find(reader, 1);
  EXPECT_EQ(CodeOf([&] { reader.OpenBlob(kMemo, view.data(), TBlobOpenMode::ReadWrite); }),
            VARSEK_OSEACCES);
  EXPECT_EQ(ValueOf(reader, view, kMemo), "stored text");
}

TEST_F(BlobPostingTest, FailedPostChangesNothingAndCanBeRepeated) {
  TDataCursor& cursor = Docs();
  cursor.AppendRecord(NewDoc(cursor, 1, "one").data());
  TBlobFile& blobs = Blobs(cursor);
  const uint32_t blocks = blobs.Header().BlockCount();
  const int32_t stamp = cursor.Table()->DataFile().LastBlobStamp();

  std::vector<uint8_t> duplicate = NewDoc(cursor, 1, Text(500, 'd'));
  EXPECT_EQ(CodeOf([&] { cursor.AppendRecord(duplicate.data()); }), VARSEK_KEYVIOL);
  EXPECT_EQ(blobs.Header().BlockCount(), blocks);
  EXPECT_EQ(cursor.Table()->DataFile().LastBlobStamp(), stamp);
  // The buffer is still open and modified: corrected, the same record posts.
  EXPECT_EQ(cursor.OpenBlobCount(), 1u);
  PutInt(duplicate.data(), Field(cursor, 1), 2);
  cursor.AppendRecord(duplicate.data());
  EXPECT_EQ(ValueOf(cursor, Find(cursor, 2), kMemo), Text(500, 'd'));

  // The same for a modify; cancelling frees the buffers.
  std::vector<uint8_t> edit = Edit(cursor);
  SetValue(cursor, edit, kMemo, "changed");
  PutInt(edit.data(), Field(cursor, 1), 1);
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(edit.data()); }), VARSEK_KEYVIOL);
  PutInt(edit.data(), Field(cursor, 1), 2);
  cursor.ModifyRecord(edit.data());
  EXPECT_EQ(ValueOf(cursor, Find(cursor, 2), kMemo), "changed");
  edit = Edit(cursor);
  SetValue(cursor, edit, kMemo, "dropped");
  cursor.CancelRecord();
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  EXPECT_EQ(ValueOf(cursor, Find(cursor, 2), kMemo), "changed");
  ExpectSoundBlobFile(cursor, {{1, "one"}, {2, "changed"}});
}

TEST_F(BlobPostingTest, StaleImagesReadAndKeepTheValueAsNowStored) {
  TDataCursor& writer = Docs();
  TDataCursor& reader = Docs();
  writer.AppendRecord(NewDoc(writer, 1, Text(300, 'o'), "", "old").data());
  writer.AppendRecord(NewDoc(writer, 2, "doomed").data());
  std::vector<uint8_t> old_image = Find(reader, 1);
  std::vector<uint8_t> doomed = Find(reader, 2);

  Find(writer, 1);
  std::vector<uint8_t> edit = Edit(writer);
  SetValue(writer, edit, kMemo, "new text");
  writer.ModifyRecord(edit.data());

  // The old image's stamp no longer matches: the reference is read again.
  EXPECT_EQ(ValueOf(reader, old_image, kMemo), "new text");
  // A modify from the old image that does not touch the memo keeps the value now stored (the
  // record hash leaves BLOBs out, so the old image passes the change check).
  session_->SetLockProtocol(TLockProtocol::lpOptimistic);
  PutString(old_image.data(), Field(reader, 4), "renamed", nullptr);
  reader.ModifyRecord(old_image.data());
  std::vector<uint8_t> stored = Find(writer, 1);
  EXPECT_EQ(GetString(stored.data(), Field(writer, 4)), "renamed");
  EXPECT_EQ(ValueOf(writer, stored, kMemo), "new text");

  // The record is gone: reading its value fails.
  std::vector<uint8_t> victim = Find(writer, 2);
  writer.DeleteRecord(victim.data());
  EXPECT_EQ(CodeOf([&] { reader.OpenBlob(kMemo, doomed.data(), TBlobOpenMode::Read); }),
            VARSEK_KEYORRECDELETED);
  EXPECT_EQ(reader.OpenBlobCount(), 0u);
  // Its slot now holds another record: still not the image's record.
  writer.AppendRecord(NewDoc(writer, 3, "newcomer").data());
  ASSERT_EQ(writer.PhysicalRecordNumber(), uint32_t(RecordLinkOf(doomed.data())));
  EXPECT_EQ(CodeOf([&] { reader.OpenBlob(kMemo, doomed.data(), TBlobOpenMode::Read); }),
            VARSEK_KEYORRECDELETED);
  ExpectSoundBlobFile(writer, {{1, "new text"}, {3, "newcomer"}});
}

TEST_F(BlobPostingTest, CloneCopiesFieldsAndValuesButNotTheCounters) {
  TDataCursor& cursor = Docs();
  EXPECT_EQ(CodeOf([&] {
              std::vector<uint8_t> clone(cursor.RecordSize());
              cursor.CloneCurRecord(clone.data());
            }),
            VARSEK_NOCURRREC);
  cursor.AppendRecord(NewDoc(cursor, 1, Text(300, 'q'), "picture", "original").data());
  std::vector<uint8_t> clone(cursor.RecordSize(), 0xAB);
  cursor.CloneCurRecord(clone.data());
  EXPECT_EQ(RecordIDOf(clone.data()), 0);
  EXPECT_EQ(RecordLinkOf(clone.data()), 0);
  EXPECT_EQ(GetString(clone.data(), Field(cursor, 4)), "original");
  EXPECT_EQ(cursor.OpenBlobCount(), 2u);
  EXPECT_EQ(cursor.GetBlobSize(kMemo, clone.data()), 300u);
  PutInt(clone.data(), Field(cursor, 1), 2);
  cursor.AppendRecord(clone.data());
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  EXPECT_NE(RecordIDOf(Find(cursor, 2).data()), RecordIDOf(Find(cursor, 1).data()));
  EXPECT_EQ(ValueOf(cursor, Find(cursor, 2), kPic), "picture");
  ExpectSoundBlobFile(cursor, {{1, Text(300, 'q')}, {2, Text(300, 'q')}});
}

TEST_F(BlobPostingTest, DamagedChainFailsReadsButNotOtherChanges) {
  TDataCursor& cursor = Docs();
  std::mt19937 random(7);
  auto noise = [&](size_t length) {  // incompressible: the picture keeps several blocks
    std::string bytes(length, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
  };
  cursor.AppendRecord(NewDoc(cursor, 1, Text(3 * kCapacity, 'z'), noise(3 * kCapacity)).data());
  cursor.AppendRecord(NewDoc(cursor, 2, "", noise(3 * kCapacity)).data());
  auto damage = [&](int32_t id, int field, bool cycle) {
    const TBlobRef ref = BlobRefOf(Find(cursor, id).data(), Field(cursor, field));
    const uint32_t second = Blobs(cursor).GetBlock(uint32_t(ref.FirstBlock))->NextBlock();
    // Out of the file, or back to the first block.
    Blobs(cursor).GetBlock(second)->SetNextBlock(cycle ? uint32_t(ref.FirstBlock) : 999u);
  };
  damage(1, kMemo, false);
  damage(1, kPic, false);
  damage(2, kPic, true);
  for (const auto& [id, field] : {std::pair{1, kMemo}, {1, kPic}, {2, kPic}}) {
    EXPECT_EQ(CodeOf([&] { ValueOf(cursor, Find(cursor, id), field); }), VARSEK_MEMOCORRUPT)
        << id << " " << field;
  }
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);

  std::vector<uint8_t> one = Find(cursor, 1);
  EXPECT_EQ(CodeOf([&] { cursor.OpenBlob(kPic, one.data(), TBlobOpenMode::ReadWrite); }),
            VARSEK_MEMOCORRUPT);

  // Changes that do not read the values go on: another field of the record, and the delete of
  // a record whose damaged chain stays unused for a repair to gather.
  Find(cursor, 1);
  std::vector<uint8_t> edit = Edit(cursor);
  PutString(edit.data(), Field(cursor, 4), "renamed", nullptr);
  cursor.ModifyRecord(edit.data());
  EXPECT_EQ(GetString(Find(cursor, 1).data(), Field(cursor, 4)), "renamed");
  std::vector<uint8_t> two = Find(cursor, 2);
  cursor.DeleteRecord(two.data());
  // The memo's words in the full-text index come from its contents: without them the delete is
  // refused, and the index stays whole.
  one = Find(cursor, 1);
  EXPECT_EQ(CodeOf([&] { cursor.DeleteRecord(one.data()); }), VARSEK_MEMOCORRUPT);
  cursor.SetToBegin();
  EXPECT_EQ(cursor.RecordCount(), 1u);
}

TEST_F(BlobPostingTest, CopiedValuesGetChainsOfTheirOwn) {
  TDataCursor& cursor = Docs();
  cursor.AppendRecord(NewDoc(cursor, 1, Text(400, 'c')).data());
  // A record image of record 1 with its memo open, appended as a new record: the copy gets its
  // own chain, so deleting the original leaves the copy whole.
  std::vector<uint8_t> copy = Find(cursor, 1);
  cursor.OpenBlob(kMemo, copy.data(), TBlobOpenMode::Read);
  PutInt(copy.data(), Field(cursor, 1), 2);
  cursor.AppendRecord(copy.data());
  EXPECT_NE(BlobRefOf(copy.data(), Field(cursor, kMemo)).FirstBlock,
            BlobRefOf(Find(cursor, 1).data(), Field(cursor, kMemo)).FirstBlock);
  std::vector<uint8_t> original = Find(cursor, 1);
  cursor.DeleteRecord(original.data());
  EXPECT_EQ(ValueOf(cursor, Find(cursor, 2), kMemo), Text(400, 'c'));
  ExpectSoundBlobFile(cursor, {{2, Text(400, 'c')}});
}

TEST_F(BlobPostingTest, MemoWordsFollowTheValueInTheTextIndex) {
  TDataCursor& cursor = Docs();
  std::vector<uint8_t> image = NewDoc(cursor, 1, "alpha beta", "", "delta");
  cursor.AppendRecord(image.data());
  const int32_t id = RecordIDOf(Find(cursor, 1).data());
  EXPECT_TRUE(HasWord(cursor, kMemo, "alpha", id));
  EXPECT_TRUE(HasWord(cursor, kMemo, "beta", id));
  EXPECT_TRUE(HasWord(cursor, 4, "delta", id));

  std::vector<uint8_t> edit = Edit(cursor);
  SetValue(cursor, edit, kMemo, "beta gamma");
  cursor.ModifyRecord(edit.data());
  EXPECT_FALSE(HasWord(cursor, kMemo, "alpha", id));
  EXPECT_TRUE(HasWord(cursor, kMemo, "beta", id));
  EXPECT_TRUE(HasWord(cursor, kMemo, "gamma", id));

  // A change of another field leaves the memo's words alone.
  edit = Edit(cursor);
  PutString(edit.data(), Field(cursor, 4), "epsilon", nullptr);
  cursor.ModifyRecord(edit.data());
  EXPECT_TRUE(HasWord(cursor, kMemo, "gamma", id));
  EXPECT_TRUE(HasWord(cursor, 4, "epsilon", id));
  EXPECT_FALSE(HasWord(cursor, 4, "delta", id));

  std::vector<uint8_t> stored = Find(cursor, 1);
  cursor.DeleteRecord(stored.data());
  for (const char* word : {"beta", "gamma"}) EXPECT_FALSE(HasWord(cursor, kMemo, word, id));
  EXPECT_FALSE(HasWord(cursor, 4, "epsilon", id));
}

TEST_F(BlobPostingTest, RollbackRestoresTheBlobFile) {
  TDataCursor& cursor = Docs();
  cursor.AppendRecord(NewDoc(cursor, 1, Text(250, 'k')).data());
  TBlobFile& blobs = Blobs(cursor);
  const TBlobFileHeader before = blobs.Header();

  directory_->StartTransaction();
  cursor.AppendRecord(NewDoc(cursor, 2, Text(600, 'n')).data());
  Find(cursor, 1);
  std::vector<uint8_t> edit = Edit(cursor);
  SetValue(cursor, edit, kMemo, "inside");
  cursor.ModifyRecord(edit.data());
  EXPECT_EQ(ValueOf(cursor, Find(cursor, 1), kMemo), "inside");
  directory_->Rollback();

  EXPECT_EQ(blobs.Header().NextBlockNumber, before.NextBlockNumber);
  EXPECT_EQ(blobs.Header().FreeBlockHead, before.FreeBlockHead);
  cursor.SetToBegin();
  EXPECT_EQ(cursor.RecordCount(), 1u);
  ExpectSoundBlobFile(cursor, {{1, Text(250, 'k')}});

  // Committed, the same changes stay.
  directory_->StartTransaction();
  cursor.AppendRecord(NewDoc(cursor, 2, Text(600, 'n')).data());
  Find(cursor, 1);
  edit = Edit(cursor);
  SetValue(cursor, edit, kMemo, "inside");
  cursor.ModifyRecord(edit.data());
  directory_->Commit();
  ExpectSoundBlobFile(cursor, {{1, "inside"}, {2, Text(600, 'n')}});
}

// Packed values of a docs record; an empty memo or picture is absent.
std::vector<uint8_t> Packed(TDataCursor& cursor, int32_t id, const std::string& memo,
                            const std::string& pic, const std::string& name) {
  std::vector<uint8_t> packed;
  std::vector<std::pair<size_t, const std::string*>> contents;
  for (const TFieldDescriptor& field : cursor.Table()->DataFile().Fields()) {
    if (field.IsBlob()) {
      const std::string& value = field.FieldNumber == kMemo ? memo : pic;
      packed.push_back(value.empty() ? 0 : 1);
      packed.resize(packed.size() + 8, 0);
      le::PutU32(packed.data() + packed.size() - 8, uint32_t(value.size()));
      contents.emplace_back(packed.size() - 4, &value);
      continue;
    }
    std::vector<uint8_t> image(cursor.RecordSize(), 0);
    if (field.FieldNumber == 1) PutInt(image.data(), field, id);
    if (field.FieldNumber == 4) PutString(image.data(), field, name, nullptr);
    packed.insert(packed.end(), image.begin() + field.FieldOffset,
                  image.begin() + field.FieldOffset + 1 + field.PhysicalSize);
  }
  EXPECT_EQ(packed.size(), cursor.PackedValuesSize());
  for (const auto& [location, value] : contents) {
    le::PutU32(packed.data() + location, uint32_t(packed.size()));
    packed.insert(packed.end(), value->begin(), value->end());
  }
  return packed;
}

TEST_F(BlobPostingTest, RecordBlocksCarryTheirValues) {
  TDataCursor& cursor = Docs();
  std::vector<uint8_t> record(cursor.RecordSize()), bookmark(cursor.BookmarkSize());
  cursor.InitRecord(record.data());
  EXPECT_EQ(cursor.AddRecordBlock(record.data(), Packed(cursor, 10, "block memo", "", "blk"),
                                  bookmark.data()),
            1u);
  EXPECT_EQ(RecordStatusOf(record.data()), 0);
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  std::vector<uint8_t> stored = Find(cursor, 10);
  EXPECT_EQ(ValueOf(cursor, stored, kMemo), "block memo");
  EXPECT_FALSE(FieldValue(stored.data(), Field(cursor, kPic)).Present);
  EXPECT_EQ(GetString(stored.data(), Field(cursor, 4)), "blk");

  // Failures mark the record and leave the table as it was.
  const uint32_t blocks = Blobs(cursor).Header().BlockCount();
  cursor.InitRecord(record.data());
  EXPECT_EQ(
      cursor.AddRecordBlock(record.data(), Packed(cursor, 10, Text(900, 'v'), "", ""), nullptr),
      0u);
  EXPECT_EQ(RecordStatusOf(record.data()), 2);
  EXPECT_EQ(RecordLinkOf(record.data()), VARSEK_KEYVIOL);
  std::vector<uint8_t> bad = Packed(cursor, 11, "memo", "", "");
  le::PutU32(bad.data() + Field(cursor, kMemo).FieldOffset - Field(cursor, 1).FieldOffset + 5,
             uint32_t(bad.size()));  // the contents past the end
  cursor.InitRecord(record.data());
  EXPECT_EQ(cursor.AddRecordBlock(record.data(), bad, nullptr), 0u);
  EXPECT_EQ(RecordLinkOf(record.data()), VARSEK_INVALIDBLOBLEN);
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  EXPECT_EQ(Blobs(cursor).Header().BlockCount(), blocks);

  // An update from the image read, at the record's bookmark.
  record = Find(cursor, 10);
  cursor.GetBookmark(bookmark.data());
  EXPECT_EQ(cursor.UpdateRecordBlock(record.data(), Packed(cursor, 10, "", "pic", "upd"),
                                     bookmark.data()),
            1u);
  EXPECT_EQ(cursor.EditLock(), 0u);
  stored = Find(cursor, 10);
  EXPECT_EQ(ValueOf(cursor, stored, kMemo), "");
  EXPECT_EQ(ValueOf(cursor, stored, kPic), "pic");
  // A bookmark whose record is gone.
  cursor.AppendRecord(NewDoc(cursor, 20, "twenty").data());
  std::vector<uint8_t> gone(cursor.BookmarkSize());
  cursor.GetBookmark(gone.data());
  std::vector<uint8_t> twenty = Find(cursor, 20);
  cursor.DeleteRecord(twenty.data());
  EXPECT_EQ(cursor.UpdateRecordBlock(twenty.data(), Packed(cursor, 20, "x", "", ""), gone.data()),
            0u);
  EXPECT_EQ(RecordStatusOf(twenty.data()), 1);
  EXPECT_EQ(RecordLinkOf(twenty.data()), VARSEK_KEYORRECDELETED);

  // Deleting a block: the record of 10 goes, the gone bookmark is reported.
  std::vector<uint8_t> records = Find(cursor, 10);
  records.resize(2 * cursor.RecordSize());
  std::vector<uint8_t> bookmarks(2 * cursor.BookmarkSize());
  cursor.GetBookmark(bookmarks.data());
  std::copy(gone.begin(), gone.end(), bookmarks.begin() + long(cursor.BookmarkSize()));
  EXPECT_EQ(cursor.DeleteRecordBlock(2, records.data(), bookmarks.data()), 1u);
  EXPECT_EQ(RecordStatusOf(records.data()), 1);
  EXPECT_EQ(RecordLinkOf(records.data() + cursor.RecordSize()), VARSEK_KEYORRECDELETED);
  cursor.SetToBegin();
  EXPECT_EQ(cursor.RecordCount(), 0u);
  ExpectSoundBlobFile(cursor, {});
}

// Two processes post memos of their own records at the same time: appends, rewrites of other
// lengths, truncations and deletes.
constexpr int32_t kRecordsPerWriter = 40;

std::string WriterMemo(int writer, int32_t i, int round) {
  if (round == 1 && i % 4 == 1) return {};
  return std::to_string(writer) + ":" + std::to_string(i) + ":" + std::to_string(round) + ":" +
         Text(size_t((i * 37 + round * 101) % 400), char(writer + i));
}

void WriteMemos(TDataDirectory& directory, int writer) {
  TDataCursor cursor(directory);
  cursor.SetTableName("docs");
  cursor.OpenCursor();
  const TDataFile& file = cursor.Table()->DataFile();
  auto set = [&](std::vector<uint8_t>& image, const std::string& value) {
    cursor.OpenBlob(kMemo, image.data(), TBlobOpenMode::ReadWrite);
    cursor.TruncateBlob(kMemo, image.data(), 0);
    cursor.PutBlob(kMemo, image.data(), 0, uint32_t(value.size()),
                   reinterpret_cast<const uint8_t*>(value.data()));
  };
  for (int32_t i = 0; i < kRecordsPerWriter; ++i) {
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.InitRecord(image.data());
    PutInt(image.data(), *file.FieldDescriptor(1), writer * 1000 + i);
    set(image, WriterMemo(writer, i, 0));
    cursor.AppendRecord(image.data());
  }
  std::vector<uint8_t> probe(cursor.RecordSize()), image(cursor.RecordSize());
  for (int32_t i = 0; i < kRecordsPerWriter; ++i) {
    PutInt(probe.data(), *file.FieldDescriptor(1), writer * 1000 + i);
    if (!cursor.Find(probe.data(), false, 0, false, 0, image.data()))
      throw std::runtime_error("record vanished");
    if (i % 5 == 4) {
      cursor.DeleteRecord(image.data());
      continue;
    }
    cursor.GetCurRecord(image.data(), true);
    set(image, WriterMemo(writer, i, 1));
    cursor.ModifyRecord(image.data());
  }
}

// args: directory, writer number.
VARSEK_CHILD(blob_memo_writer) {
  try {
    TDataEngine engine;
    engine.SetTableWriteLockRetryCount(30000);
    engine.SetTableReadLockRetryCount(30000);
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    WriteMemos(session.OpenDataDirectory("db", args[0], false), std::stoi(args[1]));
    return 0;
  } catch (...) {
    return 1;
  }
}

// args: directory. Rewrites the memo of record 1.
VARSEK_CHILD(blob_memo_rewrite) {
  try {
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataCursor cursor(session.OpenDataDirectory("db", args[0], false));
    cursor.SetTableName("docs");
    cursor.OpenCursor();
    std::vector<uint8_t> probe(cursor.RecordSize()), image(cursor.RecordSize());
    PutInt(probe.data(), *cursor.Table()->DataFile().FieldDescriptor(1), 1);
    if (!cursor.Find(probe.data(), false, 0, false, 0, image.data())) return 2;
    cursor.GetCurRecord(image.data(), true);
    const std::string value = "rewritten by another process";
    cursor.OpenBlob(kMemo, image.data(), TBlobOpenMode::ReadWrite);
    cursor.TruncateBlob(kMemo, image.data(), 0);
    cursor.PutBlob(kMemo, image.data(), 0, uint32_t(value.size()),
                   reinterpret_cast<const uint8_t*>(value.data()));
    cursor.ModifyRecord(image.data());
    return 0;
  } catch (...) {
    return 1;
  }
}

TEST_F(BlobPostingTest, TwoProcessesPostMemosOfTheirOwnRecords) {
  const int child = testing::StartChild("blob_memo_writer", {scratch_.EnginePath(), "2"});
  WriteMemos(*directory_, 1);
  ASSERT_EQ(testing::WaitChild(child), 0);

  session_->SetStrictChangeDetection(true);
  TDataCursor& cursor = Docs();
  std::map<int32_t, std::string> expected;
  for (int writer : {1, 2})
    for (int32_t i = 0; i < kRecordsPerWriter; ++i)
      if (i % 5 != 4) expected[writer * 1000 + i] = WriterMemo(writer, i, 1);
  ExpectSoundBlobFile(cursor, expected);
}

TEST_F(BlobPostingTest, ReaderOfAnOlderImageSeesAnotherProcesssRewrite) {
  TDataCursor& cursor = Docs();
  cursor.AppendRecord(NewDoc(cursor, 1, Text(500, 'r')).data());
  std::vector<uint8_t> old_image = Find(cursor, 1);
  ASSERT_EQ(testing::RunChild("blob_memo_rewrite", {scratch_.EnginePath()}), 0);
  session_->SetStrictChangeDetection(true);
  EXPECT_EQ(ValueOf(cursor, old_image, kMemo), "rewritten by another process");
  ExpectSoundBlobFile(cursor, {{1, "rewritten by another process"}});
}

}  // namespace
}  // namespace varsek
