// Record-block reads by record number, by bookmark and the refresh of a block, with the status
// byte and error code of every slot; the data header of an open and of a closed table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/storage/table_password.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::CursorFixture;
using testing::DeleteRow;
using testing::IdOf;
using testing::InsertRows;
using testing::Row;

class RecordBlockReadTest : public CursorFixture {
 protected:
  void InsertIds(int32_t first, int32_t last, const std::string& name = "N") {
    std::vector<Row> rows;
    for (int32_t id = first; id <= last; ++id) rows.push_back(Row{id, name, id, id});
    InsertRows(*table_, rows);
  }
  // The bookmark of the record with this ID in the primary index.
  std::vector<uint8_t> BookmarkOf(TDataCursor& cursor, int32_t id) {
    std::vector<uint8_t> probe(cursor.RecordSize(), 0);
    PutInt(probe.data(), *table_->DataFile().FieldDescriptor(1), id);
    EXPECT_TRUE(cursor.Find(probe.data(), false, 0, false, 0, nullptr)) << id;
    std::vector<uint8_t> bookmark(cursor.BookmarkSize());
    cursor.GetBookmark(bookmark.data());
    return bookmark;
  }
  bool SlotCleared(const std::vector<uint8_t>& records, size_t slot, size_t size) {
    for (size_t i = 0; i < size; ++i)
      if (records[slot * size + i] != 0) return false;
    return true;
  }
};

TEST_F(RecordBlockReadTest, AbsoluteAndBookmarkReadsFillFromTheirPosition) {
  InsertIds(1, 8);
  DeleteRow(*table_, 4);  // IDs 1 2 3 5 6 7 8: record numbers 1 .. 7
  TDataCursor& cursor = OpenCursor();
  const std::vector<uint8_t> of_six = BookmarkOf(cursor, 6);
  std::vector<uint8_t> of_four = of_six;
  {
    // The key of the deleted ID 4, built as a bookmark.
    std::vector<uint8_t> probe(cursor.RecordSize(), 0);
    PutInt(probe.data(), *table_->DataFile().FieldDescriptor(1), 4);
    cursor.KeyLayout().BuildKey(probe.data(), of_four.data());
  }
  const std::vector<uint8_t> of_eight = BookmarkOf(cursor, 8);

  struct Case {
    const char* name;
    bool by_bookmark;
    int64_t record_number;
    const std::vector<uint8_t>* bookmark;
    uint32_t count;
    uint16_t status;
    std::vector<int32_t> ids;  // the records of the filled slots
  };
  const std::vector<Case> cases = {
      {"absolute inside", false, 3, nullptr, 3, 0, {3, 5, 6}},
      {"absolute crossing the end", false, 6, nullptr, 4, VARSEK_EOF, {7, 8}},
      {"absolute on the last", false, 7, nullptr, 1, 0, {8}},
      {"absolute below the first", false, 0, nullptr, 2, VARSEK_BOF, {}},
      {"absolute beyond the count", false, 8, nullptr, 2, VARSEK_EOF, {}},
      {"bookmark inside", true, 0, &of_six, 2, 0, {6, 7}},
      {"bookmark crossing the end", true, 0, &of_eight, 3, VARSEK_EOF, {8}},
      {"bookmark of a deleted record", true, 0, &of_four, 3, VARSEK_KEYORRECDELETED, {}},
  };
  const size_t size = cursor.RecordSize();
  const size_t bookmark_size = cursor.BookmarkSize();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> records(5 * size, 0xEE), bookmarks(5 * bookmark_size, 0xEE);
    uint32_t filled = 99;
    const uint16_t status =
        c.by_bookmark ? cursor.ReadBookmarkRecordBlock(*c.bookmark, c.count, records.data(),
                                                       bookmarks.data(), filled)
                      : cursor.ReadAbsoluteRecordBlock(c.record_number, c.count, records.data(),
                                                       bookmarks.data(), filled);
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(filled, c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(IdOf(*table_, records.data() + i * size), c.ids[i]);
      EXPECT_EQ(RecordStatusOf(records.data() + i * size), 0);
      // Each bookmark finds its own record again.
      EXPECT_EQ(BookmarkOf(cursor, c.ids[i]),
                std::vector<uint8_t>(bookmarks.begin() + i * bookmark_size,
                                     bookmarks.begin() + (i + 1) * bookmark_size));
    }
    if (c.status == VARSEK_KEYORRECDELETED) {
      // The slot tells the bookmark is gone: status byte 1, the code in its link field.
      EXPECT_EQ(RecordStatusOf(records.data()), 1);
      EXPECT_EQ(RecordLinkOf(records.data()), VARSEK_KEYORRECDELETED);
      EXPECT_EQ(CurrentId(cursor), 5);  // on the following record
    } else if (c.status != 0) {
      EXPECT_TRUE(SlotCleared(records, c.ids.size(), size));  // the slot after the last
    }
    // Nothing beyond the asked count is touched.
    EXPECT_EQ(records[c.count * size], 0xEE);
  }
}

TEST_F(RecordBlockReadTest, RefreshReadsEachSlotAgainAndMarksWhatIsGone) {
  InsertIds(1, 6, "old");
  TDataCursor& cursor = OpenCursor();
  std::vector<uint8_t> bookmarks;
  for (int32_t id : {2, 4, 6}) {
    const std::vector<uint8_t> b = BookmarkOf(cursor, id);
    bookmarks.insert(bookmarks.end(), b.begin(), b.end());
  }
  // Meanwhile: 4 deleted, 6 written again with another name.
  DeleteRow(*table_, 4);
  DeleteRow(*table_, 6);
  InsertIds(6, 6, "new");

  const size_t size = cursor.RecordSize();
  std::vector<uint8_t> records(3 * size, 0xEE);
  EXPECT_EQ(cursor.RefreshRecordBlock(3, records.data(), bookmarks.data()), 2u);
  EXPECT_EQ(IdOf(*table_, records.data()), 2);
  EXPECT_EQ(RecordStatusOf(records.data()), 0);
  EXPECT_EQ(RecordStatusOf(records.data() + size), 1);
  EXPECT_EQ(RecordLinkOf(records.data() + size), VARSEK_KEYORRECDELETED);
  EXPECT_EQ(IdOf(*table_, records.data() + size), 0);
  EXPECT_EQ(IdOf(*table_, records.data() + 2 * size), 6);
  EXPECT_EQ(GetString(records.data() + 2 * size, *table_->DataFile().FieldDescriptor(2)), "new");
  EXPECT_EQ(CurrentId(cursor), 6);
}

TEST_F(RecordBlockReadTest, ARecordThatFailsLeavesTheOtherSlotsRead) {
  InsertIds(1, 40);
  TDataCursor& writer = OpenCursor();
  std::vector<uint8_t> bookmarks;
  for (int32_t id : {1, 40, 2}) {
    const std::vector<uint8_t> b = BookmarkOf(writer, id);
    bookmarks.insert(bookmarks.end(), b.begin(), b.end());
  }
  // A second session with caches of its own opens the table; then the data file loses the
  // bytes of the last record behind its back, so that reading that record fails.
  TDataSession& other = *engine_.CreateSession();
  TDataDirectory& directory = other.OpenDataDirectory("db2", scratch_.EnginePath(), false);
  TDataCursor reader(directory);
  reader.SetTableName("items");
  reader.OpenCursor();
  const std::string data_file = scratch_.path() + "/items.dat";
  const auto length = std::filesystem::file_size(data_file);
  ASSERT_EQ(::truncate(data_file.c_str(), off_t(length - reader.RecordSize())), 0);

  const size_t size = reader.RecordSize();
  std::vector<uint8_t> records(3 * size, 0xEE);
  EXPECT_EQ(reader.RefreshRecordBlock(3, records.data(), bookmarks.data()), 2u);
  EXPECT_EQ(IdOf(*table_, records.data()), 1);
  EXPECT_EQ(RecordStatusOf(records.data() + size), 2);
  EXPECT_EQ(RecordLinkOf(records.data() + size), VARSEK_READERR);
  EXPECT_EQ(IdOf(*table_, records.data() + 2 * size), 2);
  EXPECT_EQ(RecordStatusOf(records.data() + 2 * size), 0);
  reader.CloseCursor();
  ASSERT_EQ(::truncate(data_file.c_str(), off_t(length)), 0);
}

TEST_F(RecordBlockReadTest, DataHeaderOfAnOpenAndOfAClosedTable) {
  InsertIds(1, 5);
  TDataCursor& cursor = OpenCursor();
  uint8_t open_header[TDataCursor::kDataHeaderSize];
  std::string password = "stale";
  cursor.GetDataHeader(open_header, password);
  EXPECT_EQ(password, "");
  const TDataHeader from_open = TDataHeader::Decode(open_header);
  EXPECT_EQ(from_open.RecordCount, 5);
  EXPECT_EQ(from_open.RecordSize, cursor.RecordSize());
  EXPECT_EQ(from_open.FieldCount, 4);

  // A closed cursor names the table and reads the same header from the disk.
  TDataCursor closed(*directory_);
  closed.SetTableName("items");
  uint8_t disk_header[TDataCursor::kDataHeaderSize];
  closed.GetDataHeader(disk_header, password);
  const TDataHeader from_disk = TDataHeader::Decode(disk_header);
  EXPECT_EQ(from_disk.RecordCount, 5);
  EXPECT_EQ(from_disk.ChangeCounter, from_open.ChangeCounter);
  EXPECT_EQ(from_disk.NextRecordNumber, from_open.NextRecordNumber);

  // Errors of the open checks: a missing table, a damaged signature, an older version.
  closed.SetTableName("missing");
  EXPECT_EQ(CodeOf([&] { closed.GetDataHeader(disk_header, password); }), 11010);
  directory_->CreateTable("copy", false, testing::ItemsDefinition());
  const std::string copy_file = scratch_.path() + "/copy.dat";
  struct Damage {
    const char* name;
    size_t offset;
    uint8_t value;
    uint16_t code;
  };
  for (const Damage& d :
       {Damage{"older version", data_header::kFormatVersion, 5, VARSEK_OLDVERSION},
        Damage{"signature", data_header::kSignatureDigest, 0x5A, VARSEK_BADSIGNATURE}}) {
    SCOPED_TRACE(d.name);
    directory_->CreateTable("copy", true, testing::ItemsDefinition());
    FILE* file = std::fopen(copy_file.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, long(d.offset), SEEK_SET);
    std::fputc(d.value, file);
    std::fclose(file);
    closed.SetTableName("copy");
    EXPECT_EQ(CodeOf([&] { closed.GetDataHeader(disk_header, password); }), d.code);
  }
}

TEST_F(RecordBlockReadTest, DataHeaderOfAnEncryptedTableNeedsASessionPassword) {
  session_->AddPassword("secret");
  TTableDefinition definition = testing::ItemsDefinition();
  definition.Password = session_->FindPassword("secret");
  directory_->CreateTable("hidden", false, definition);

  TDataCursor cursor(*directory_);
  cursor.SetTableName("hidden");
  uint8_t header[TDataCursor::kDataHeaderSize];
  std::string password;
  cursor.GetDataHeader(header, password);  // closed: from the disk
  EXPECT_EQ(password, "secret");
  EXPECT_TRUE(TDataHeader::Decode(header).Encrypted);
  cursor.OpenCursor();
  password.clear();
  cursor.GetDataHeader(header, password);  // open: from the shared table
  EXPECT_EQ(password, "secret");
  cursor.CloseCursor();

  session_->RemoveAllPasswords();
  EXPECT_EQ(CodeOf([&] { cursor.GetDataHeader(header, password); }), VARSEK_NOTSUFFTABLERIGHTS);
  // The session's password request hook may add the password when asked.
  session_->Callbacks.OnPasswordRequest = [&] {
    session_->AddPassword("secret");
    return true;
  };
  cursor.GetDataHeader(header, password);
  EXPECT_EQ(password, "secret");
}

}  // namespace
}  // namespace varsek
