// Moving a table's new files in (optimize, alter, restore) through the move journal: a process
// that dies at any point of the moves leaves the old table or, once the journal is complete,
// the new one, which the next open finishes; never a mixture of the two or no table at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "maintenance_test_support.h"

namespace varsek::testing {
namespace {

namespace fs = std::filesystem;

class TableFileMovesTest : public MaintenanceFixture {
 protected:
  // "items" with 10 rows, beside "fresh" with 25 rows, and the moves that put fresh in place of
  // items, keeping the old files under the backup extensions.
  std::vector<TDataDirectory::TFileMove> Prepare() {
    CreateItems(25);
    directory_->RenameTable("items", "fresh");
    CreateItems(10);
    std::vector<TDataDirectory::TFileMove> moves;
    for (const auto& [extension, backup] : {std::pair{".idx", ".ibk"}, std::pair{".dat", ".dbk"}})
      moves.push_back({directory_->TableFileName("fresh", extension),
                       directory_->TableFileName("items", extension),
                       directory_->TableFileName("items", backup)});
    return moves;
  }
  std::string Journal() const { return FilePath("items", ".mov"); }
};

TEST_F(TableFileMovesTest, AnOpenFinishesTheMovesOfAProcessThatDiedAtAnyPoint) {
  // The moves by hand as the mover makes them, each in two steps (the old file to its backup,
  // the new one in), stopped after `steps` of them.
  const std::vector<std::pair<const char*, const char*>> steps = {{"items.idx", "items.ibk"},
                                                                  {"fresh.idx", "items.idx"},
                                                                  {"items.dat", "items.dbk"},
                                                                  {"fresh.dat", "items.dat"}};
  // The table is opened as spelt on disk and in another case (its journal is then found under
  // the data file's spelling or, while the moves have taken the data file away, by its name).
  for (const char* opened_as : {"items", "ITEMS"}) {
    for (size_t done = 0; done <= steps.size(); ++done) {
      SCOPED_TRACE(std::string(opened_as) + ", crash after " + std::to_string(done) + " steps");
      for (const auto& entry : fs::directory_iterator(scratch_.path())) fs::remove(entry.path());
      const auto moves = Prepare();
      directory_->WriteMoveJournal("items", moves);
      ASSERT_TRUE(fs::exists(Journal()));
      for (size_t i = 0; i < done; ++i)
        fs::rename(scratch_.path() + "/" + steps[i].first, scratch_.path() + "/" + steps[i].second);

      EXPECT_EQ(IdsInOrder(opened_as).size(), 25u);
      EXPECT_FALSE(fs::exists(Journal()));
      EXPECT_FALSE(fs::exists(FilePath("fresh", ".dat")));
      EXPECT_FALSE(fs::exists(FilePath("fresh", ".idx")));
      EXPECT_TRUE(fs::exists(FilePath("items", ".dbk")));
      EXPECT_TRUE(fs::exists(FilePath("items", ".ibk")));
      auto verify = NamedCursor("items");
      EXPECT_TRUE(verify->RepairTable(true));
    }
  }
}

TEST_F(TableFileMovesTest, AJournalCutShortWasNeverActedOnAndGoes) {
  const auto moves = Prepare();
  directory_->WriteMoveJournal("items", moves);
  const auto size = fs::file_size(Journal());
  fs::resize_file(Journal(), size - 2);  // the end mark is not complete

  EXPECT_EQ(IdsInOrder("items").size(), 10u);
  EXPECT_FALSE(fs::exists(Journal()));
  EXPECT_EQ(IdsInOrder("fresh").size(), 25u);
}

TEST_F(TableFileMovesTest, OptimizeAndRestoreLeaveNoJournal) {
  CreateItems(40);
  auto cursor = NamedCursor("items");
  cursor->OptimizeTable("");
  EXPECT_EQ(IdsInOrder("items").size(), 40u);
  EXPECT_FALSE(fs::exists(Journal()));
  EXPECT_TRUE(fs::exists(FilePath("items", ".dbk")));

  const std::string backup = scratch_.EnginePath() + "all.vbk";
  ASSERT_TRUE(directory_->Backup(backup, "", 1, {"items"}, {}));
  auto emptier = NamedCursor("items");
  emptier->OpenCursor({.Exclusive = true});
  emptier->EmptyTable();
  emptier->CloseCursor();
  ASSERT_TRUE(directory_->Restore(backup, {"items"}, {}));
  EXPECT_EQ(IdsInOrder("items").size(), 40u);
  EXPECT_FALSE(fs::exists(Journal()));
  EXPECT_FALSE(fs::exists(FilePath("items", ".dat~")));
}

}  // namespace
}  // namespace varsek::testing
