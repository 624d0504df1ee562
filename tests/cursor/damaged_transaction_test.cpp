// A transaction whose caches hold a modification that broke off half way cannot be committed:
// the commit is refused with an engine error, the whole transaction is rolled back, and nothing
// of it reaches the files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/util/error_codes.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::CursorFixture;
using testing::InsertRows;
using testing::Row;
using testing::RowImage;

class DamagedTransactionTest : public CursorFixture {
 protected:
  std::vector<uint8_t> TableBytes() const {
    std::vector<uint8_t> bytes;
    for (const char* extension : {".dat", ".idx"}) {
      std::ifstream in(scratch_.path() + "/items" + extension, std::ios::binary);
      bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  }
};

// The append breaks off after it took its record slot in the caches: another session holds
// the lock byte of the record the append gets, and this session does not wait for it.
TEST_F(DamagedTransactionTest, CommitRefusesAHalfDoneModificationAndRollsBack) {
  struct Case {
    const char* Name;
    bool Restricted;
    bool EndTransaction;
  };
  const Case cases[] = {
      {"unrestricted", false, true},
      {"restricted", true, true},
      {"restricted, intermediate commit", true, false},
  };
  InsertRows(*table_, {Row{1, "a", 1, 1}, Row{2, "b", 1, 2}});
  session_->SetLockRetryCount(0);
  TDataSession& other = *engine_.CreateSession();
  TDataTable& theirs =
      other.OpenDataDirectory("other", scratch_.EnginePath(), false).OpenTable("items");
  TDataCursor& cursor = OpenCursor();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> before = TableBytes();
    if (c.Restricted)
      directory_->StartTransaction({"items"});
    else
      directory_->StartTransaction();
    // A sound change first: the refusal takes it back with the rest of the transaction.
    std::vector<uint8_t> image = RowImage(*table_, Row{10, "kept?", 2, 10});
    cursor.AppendRecord(image.data());

    const uint32_t next = uint32_t(table_->DataFile().NextRecordNumber());
    theirs.LockRecord(next);
    theirs.ReadUnlockTable();
    image = RowImage(*table_, Row{11, "broken", 2, 11});
    EXPECT_EQ(CodeOf([&] { cursor.AppendRecord(image.data()); }), VARSEK_RECLOCKFAILED);
    ASSERT_TRUE(table_->TransactionDamaged());

    try {
      directory_->Commit(false, c.EndTransaction);
      ADD_FAILURE() << "the commit was not refused";
    } catch (const EVARSEKEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), VARSEK_FILECORRUPT);
      EXPECT_NE(std::string(error.what()).find("'items'"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(directory_->InTransaction);
    EXPECT_FALSE(table_->InTransaction());
    EXPECT_FALSE(table_->TransactionDamaged());
    EXPECT_EQ(TableBytes(), before) << "nothing of the transaction was written";
    theirs.UnlockRecord(next);

    // The table is as it was, and takes changes again.
    cursor.SetToBegin();
    EXPECT_EQ(ReadForward(cursor), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(table_->RecordCount(), 2);
  }
  std::vector<uint8_t> image = RowImage(*table_, Row{12, "after", 3, 12});
  cursor.AppendRecord(image.data());
  EXPECT_EQ(table_->RecordCount(), 3);
}

}  // namespace
}  // namespace varsek
