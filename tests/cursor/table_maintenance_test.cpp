// Whole-table operations through the cursor: empty, create, delete, rename, copy, optimize and
// alter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/varsekcn.h"
#include "engine/storage/blob_file.h"
#include "maintenance_test_support.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::MaintenanceFixture;

using TableMaintenanceTest = MaintenanceFixture;

TEST_F(TableMaintenanceTest, EmptyNeedsAnExclusiveWritableCursorAndKeepsTheStructure) {
  CreateItems(300);
  auto shared = NamedCursor("items");
  shared->OpenCursor();
  EXPECT_EQ(CodeOf([&] { shared->EmptyTable(); }), VARSEK_NEEDEXCLACCESS);
  shared->CloseCursor();

  auto read_only = NamedCursor("items");
  read_only->OpenCursor({.Exclusive = true, .ReadOnly = true});
  EXPECT_EQ(CodeOf([&] { read_only->EmptyTable(); }), VARSEK_OSEACCES);
  EXPECT_EQ(read_only->RecordCount(), 300u);
  read_only->CloseCursor();

  auto cursor = NamedCursor("items");
  cursor->OpenCursor({.Exclusive = true});
  cursor->SetIndexName("ByName");
  cursor->SetToRecNo(5);
  cursor->EmptyTable();
  EXPECT_EQ(cursor->RecordCount(), 0u);
  EXPECT_TRUE(cursor->Bof() && cursor->Eof());
  // The table keeps its indexes and takes new records, numbered from the start again.
  std::vector<uint8_t> image(cursor->RecordSize());
  cursor->InitRecord(image.data());
  testing::PutRow(*cursor->Table(), image.data(), {7, "seven", 1, 2});
  cursor->AppendRecord(image.data());
  EXPECT_EQ(cursor->PhysicalRecordNumber(), 1u);
  EXPECT_EQ(cursor->Table()->SecondaryIndexCount(), 3);
  cursor->CloseCursor();

  EXPECT_EQ(IdsInOrder("items", "ByVal"), std::vector<int32_t>{7});
  // The files shrank back: one record and a few index pages.
  EXPECT_LT(std::filesystem::file_size(FilePath("items", ".dat")), 512u + 4 * 768 + 2 * 64);
}

}  // namespace
}  // namespace varsek
