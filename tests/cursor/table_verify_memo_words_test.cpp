// Verification and repair of a table whose full-text index covers a memo field: the memo's
// words are checked and rebuilt as record modification keeps them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cursor/index_tree.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "maintenance_test_support.h"

namespace varsek {
namespace {

using testing::CursorField;
using testing::CursorIndex;

// "notes": 1 ID Integer (primary), 2 Body Memo, 3 Title String[20]; the full-text index on
// Body and Title.
constexpr int kBody = 2;
constexpr int kTitle = 3;

// CursorIndex is given a laid-out copy of the fields, so the primary index can be described from
// the field positions, while the definition keeps the fields as declared.
TTableDefinition NotesDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 128;
  TFieldDescriptor body = CursorField(kBody, "Body", kTypeBlob);
  body.FieldSubType = kSubtypeMemo;
  definition.Fields = {CursorField(1, "ID", kTypeInteger), body,
                       CursorField(kTitle, "Title", kTypeString, 20)};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  EXPECT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex = CursorIndex("", {1}, true, {}, laid_out, 1024);
  const std::vector<int16_t> text_fields = {kBody, kTitle};
  definition.TextIndex = TextIndexDescriptor(text_fields);
  return definition;
}

class TableVerifyMemoWordsTest : public testing::MaintenanceFixture {
 protected:
  void SetUp() override {
    MaintenanceFixture::SetUp();
    directory_->CreateTable("notes", false, NotesDefinition());
  }

  const TFieldDescriptor& Field(TDataCursor& cursor, int number) {
    return *cursor.Table()->DataFile().FieldDescriptor(number);
  }
  // Truncating to zero first makes the memo exactly `body`: replacing "apple banana cherry" (19
  // bytes) with "apple kiwi" (10 bytes) must not leave the old tail behind, or its words would
  // still count for the record.
  void SetBody(TDataCursor& cursor, std::vector<uint8_t>& image, const std::string& body) {
    cursor.OpenBlob(kBody, image.data(), TBlobOpenMode::ReadWrite);
    cursor.TruncateBlob(kBody, image.data(), 0);
    cursor.PutBlob(kBody, image.data(), 0, uint32_t(body.size()),
                   reinterpret_cast<const uint8_t*>(body.data()));
  }
  // The memo is written into the image before AppendRecord, so its words enter the full-text index
  // together with the record.
  void Append(TDataCursor& cursor, int32_t id, const std::string& body, const std::string& title) {
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.InitRecord(image.data());
    PutInt(image.data(), Field(cursor, 1), id);
    PutString(image.data(), Field(cursor, kTitle), title, nullptr);
    SetBody(cursor, image, body);
    cursor.AppendRecord(image.data());
  }
  // Makes the record with the ID current and returns its image, ready to change and post.
  std::vector<uint8_t> Edit(TDataCursor& cursor, int32_t id) {
    // `probe` carries only the ID for the primary-index Find; `image` receives the found record
    // and is what the caller changes and posts.
    std::vector<uint8_t> probe(cursor.RecordSize()), image(cursor.RecordSize());
    PutInt(probe.data(), Field(cursor, 1), id);
    EXPECT_TRUE(cursor.Find(probe.data(), false, 0, false, 0, image.data())) << id;
    EXPECT_EQ(cursor.GetCurRecord(image.data(), true), 0);
    return image;
  }
  // The full-text index holds the word of the field for the record.
  static bool HasWord(TDataTable& table, int field, const std::string& word, int32_t record_id) {
    // The key combines field number, word and record ID, so a hit means that exact word of that
    // field for that record; the tests pass words in upper case.
    TIndexTree tree(table.IndexFile(), uint8_t(kTextIndexSlot));
    std::vector<uint8_t> key(kMaxKeyLength);
    tree.Layout().BuildTextKey(uint16_t(field), word, record_id, key.data());
    uint32_t found = 0;
    return tree.FindKey(key.data(), tree.KeyLength(), found) == TTreeStep::Ok;
  }
  bool HasWord(int field, const std::string& word, int32_t record_id) {
    auto cursor = NamedCursor("notes");
    cursor->OpenCursor({.ReadOnly = true});
    return HasWord(*cursor->Table(), field, word, record_id);
  }

  // Appends, modifies (the memo, and only the title) and deletes through a cursor.
  void FillAndChange() {
    // Afterwards record 1 has the memo "apple kiwi", record 2 keeps its memo but is titled
    // "renamed", and record 3 is gone, so both a memo change and a title-only change are checked.
    auto cursor = NamedCursor("notes");
    cursor->OpenCursor();
    Append(*cursor, 1, "apple banana cherry", "first");
    Append(*cursor, 2, "delta echo", "second");
    Append(*cursor, 3, "foxtrot golf", "third");
    std::vector<uint8_t> image = Edit(*cursor, 1);
    SetBody(*cursor, image, "apple kiwi");
    cursor->ModifyRecord(image.data());
    image = Edit(*cursor, 2);
    PutString(image.data(), Field(*cursor, kTitle), "renamed", nullptr);
    cursor->ModifyRecord(image.data());
    image = Edit(*cursor, 3);
    cursor->DeleteRecord(image.data());
  }

  bool Verify() {
    log_.clear();
    return NamedCursor("notes")->RepairTable(true);
  }
};

TEST_F(TableVerifyMemoWordsTest, OrdinaryChangesVerifySoundAndRebuildKeepsMemoWords) {
  FillAndChange();
  // These two checks pin down that ModifyRecord already swapped the memo's words before anything
  // is verified.
  ASSERT_TRUE(HasWord(kBody, "KIWI", 1));
  ASSERT_FALSE(HasWord(kBody, "BANANA", 1));
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log_);
  // A sound verify here is expected to log exactly two lines and nothing more.
  EXPECT_EQ(log_.size(), 2u) << ::testing::PrintToString(log_);

  // A forced rebuild gives the memo words back, so later deletes and modifies find them.
  log_.clear();
  // The second argument forces the indexes to be rebuilt even though verify found them sound.
  EXPECT_TRUE(NamedCursor("notes")->RepairTable(false, true)) << ::testing::PrintToString(log_);
  for (const char* word : {"APPLE", "KIWI"}) EXPECT_TRUE(HasWord(kBody, word, 1)) << word;
  for (const char* word : {"DELTA", "ECHO"}) EXPECT_TRUE(HasWord(kBody, word, 2)) << word;
  // The deleted record must contribute no words after the rebuild.
  EXPECT_FALSE(HasWord(kBody, "FOXTROT", 3));
  EXPECT_TRUE(HasWord(kTitle, "RENAMED", 2));
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log_);
}

TEST_F(TableVerifyMemoWordsTest, OptimizeKeepsMemoWords) {
  FillAndChange();
  NamedCursor("notes")->OptimizeTable("", true);
  for (const char* word : {"APPLE", "KIWI"}) EXPECT_TRUE(HasWord(kBody, word, 1)) << word;
  for (const char* word : {"DELTA", "ECHO"}) EXPECT_TRUE(HasWord(kBody, word, 2)) << word;
  EXPECT_TRUE(HasWord(kTitle, "RENAMED", 2));
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log_);
}

TEST_F(TableVerifyMemoWordsTest, AMissingMemoWordIsFoundAndRepaired) {
  FillAndChange();
  {
    // One memo word leaves the index behind the engine's back.
    TOpenTableOptions options;
    options.Exclusive = true;
    TDataTable& table = directory_->OpenTable("notes", options);
    TIndexTree tree(table.IndexFile(), uint8_t(kTextIndexSlot));
    std::vector<uint8_t> key(kMaxKeyLength);
    tree.Layout().BuildTextKey(uint16_t(kBody), "DELTA", 2, key.data());
    tree.DeleteKey(key.data());
    // The change is flushed and the table closed before any cursor opens it again, so the next
    // reads see the index with the key missing.
    table.FlushChanges(false, true, false, table.BlobFileOpen(), true);
    directory_->CloseTable(table, false, true);
  }
  // Confirms the damage took effect before verify is expected to detect it.
  ASSERT_FALSE(HasWord(kBody, "DELTA", 2));
  EXPECT_FALSE(Verify());
  EXPECT_NE(::testing::PrintToString(log_).find("Indexes do not match record data"),
            std::string::npos)
      << ::testing::PrintToString(log_);

  log_.clear();
  // The repair's result is not checked; the test relies on the restored word and a clean verify
  // afterwards instead.
  NamedCursor("notes")->RepairTable(false);
  EXPECT_TRUE(HasWord(kBody, "DELTA", 2));
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log_);
}

}  // namespace
}  // namespace varsek
