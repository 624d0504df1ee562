// Repair tells the truth about damaged tables: copies of a filled table (records with memos,
// secondary indexes, a full-text index, deleted records) are damaged in every region of their
// three files, and repair then either refuses with a message and an engine error, leaving the
// files as they were, or succeeds, after which verify is clean and every active record whose
// bytes were not touched is still there with its values (and its memo, when the BLOB file was
// not touched).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/blob_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_page.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "maintenance_test_support.h"

namespace varsek {
namespace {

using testing::CursorField;
using testing::CursorIndex;

constexpr const char* kTable = "vorg";
constexpr int kId = 1, kName = 2, kGrp = 3, kBody = 4;
constexpr int kRows = 60;
constexpr uint64_t kFieldCount = 4;
constexpr uint64_t kDataStart = 512 + 768 * kFieldCount;
constexpr uint64_t kIndexPagesStart = 512 + 768 * 32;

// "vorg": ID Integer (primary), Name String[20], Grp Integer, Body Memo; secondary indexes on
// Name (case-insensitive, compressed) and on Grp, Name; the full-text index on Name and Body.
TTableDefinition VorgDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 128;
  TFieldDescriptor body = CursorField(kBody, "Body", kTypeBlob);
  body.FieldSubType = kSubtypeMemo;
  definition.Fields = {CursorField(kId, "ID", kTypeInteger),
                       CursorField(kName, "Name", kTypeString, 20),
                       CursorField(kGrp, "Grp", kTypeInteger), body};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  EXPECT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex = CursorIndex("", {kId}, true, {}, laid_out, 1024);
  TIndexDescriptor by_name = CursorIndex("ByName", {kName}, false, {}, laid_out, 1024);
  by_name.NoCase = true;
  by_name.KeyCompression = kCompressionFull;
  definition.SecondaryIndexes = {
      by_name, CursorIndex("ByGrpName", {kGrp, kName}, false, {}, laid_out, 1024)};
  const std::vector<int16_t> text_fields = {kName, kBody};
  definition.TextIndex = TextIndexDescriptor(text_fields);
  return definition;
}

struct TRow {
  std::string Name;
  int64_t Grp = 0;
  std::string Body;
  bool operator==(const TRow&) const = default;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One damaged copy: which file, and which byte ranges of it changed.
struct TDamage {
  int File = 0;  // 0 data, 1 index, 2 BLOB
  std::string Kind;
  std::vector<uint64_t> Offsets;
  uint64_t TruncatedTo = UINT64_MAX;
  std::string Describe() const {
    std::string text = "file " + std::to_string(File) + " " + Kind;
    for (uint64_t offset : Offsets) text += " @" + std::to_string(offset);
    if (TruncatedTo != UINT64_MAX) text += " cut to " + std::to_string(TruncatedTo);
    return text;
  }
};

class TableRepairDamageTest : public testing::MaintenanceFixture {
 protected:
  void SetUp() override {
    MaintenanceFixture::SetUp();
    directory_->CreateTable(kTable, false, VorgDefinition());
    Fill();
    for (int file = 0; file < 3; ++file) golden_[file] = ReadFile(Path(file));
    record_size_ = (golden_[0].size() - kDataStart) / units_;
    ASSERT_EQ((golden_[0].size() - kDataStart) % units_, 0u);
    log_.clear();
    ASSERT_TRUE(NamedCursor(kTable)->RepairTable(true)) << ::testing::PrintToString(log_);
  }

  std::string Path(int file) const {
    static const char* const kExtensions[] = {".dat", ".idx", ".blb"};
    return FilePath(kTable, kExtensions[file]);
  }

  const TFieldDescriptor& Field(TDataCursor& cursor, int number) {
    return *cursor.Table()->DataFile().FieldDescriptor(number);
  }

  // kRows records, memos of 0 to 5 blocks; every seventh deleted again, so the data file and
  // the BLOB file have free chains.
  void Fill() {
    auto cursor = NamedCursor(kTable);
    cursor->OpenCursor();
    std::vector<uint8_t> image(cursor->RecordSize());
    for (int i = 1; i <= kRows; ++i) {
      TRow row{"Name " + std::to_string(i * 37 % 101), i % 5,
               std::string(size_t(i * 13 % 600), char('a' + i % 26))};
      for (size_t at = 8; at < row.Body.size(); at += 9) row.Body[at] = ' ';
      cursor->InitRecord(image.data());
      PutInt(image.data(), Field(*cursor, kId), i);
      PutString(image.data(), Field(*cursor, kName), row.Name, nullptr);
      PutInt(image.data(), Field(*cursor, kGrp), row.Grp);
      if (!row.Body.empty()) {
        cursor->OpenBlob(kBody, image.data(), TBlobOpenMode::ReadWrite);
        cursor->PutBlob(kBody, image.data(), 0, uint32_t(row.Body.size()),
                        reinterpret_cast<const uint8_t*>(row.Body.data()));
      }
      cursor->AppendRecord(image.data());
      rows_[i] = row;
    }
    units_ = kRows;
    // Physical record n holds ID n; deleting frees records and their blocks.
    for (int i = 7; i <= kRows; i += 7) {
      PutInt(image.data(), Field(*cursor, kId), i);
      ASSERT_TRUE(cursor->Find(image.data(), false, 0, false, 0, image.data()));
      ASSERT_EQ(cursor->GetCurRecord(image.data(), true), 0);
      cursor->DeleteRecord(image.data());
      rows_.erase(i);
    }
  }

  // The active records by ID, read through the primary index.
  std::map<int64_t, TRow> ReadRows() {
    std::map<int64_t, TRow> rows;
    auto cursor = NamedCursor(kTable);
    cursor->OpenCursor({.ReadOnly = true});
    std::vector<uint8_t> image(cursor->RecordSize());
    while (cursor->GetNextRecord(image.data()) == 0) {
      TRow row;
      row.Name = std::string(GetString(image.data(), Field(*cursor, kName)));
      row.Grp = GetInt(image.data(), Field(*cursor, kGrp));
      const uint32_t size = cursor->OpenBlob(kBody, image.data(), TBlobOpenMode::Read);
      row.Body.resize(size);
      if (size > 0)
        cursor->GetBlob(kBody, image.data(), 0, size, reinterpret_cast<uint8_t*>(row.Body.data()));
      cursor->FreeBlob(kBody, image.data());
      rows[GetInt(image.data(), Field(*cursor, kId))] = row;
    }
    return rows;
  }

  // Damages one file of a fresh copy of the golden files.
  TDamage MakeDamage(std::mt19937& random) {
    std::vector<uint8_t> files[3] = {golden_[0], golden_[1], golden_[2]};
    TDamage damage;
    damage.File = int(random() % 3);
    std::vector<uint8_t>& bytes = files[damage.File];
    auto pick = [&](uint64_t from, uint64_t to) {  // [from, to)
      to = std::min<uint64_t>(to, bytes.size());
      return from + random() % std::max<uint64_t>(1, to - from);
    };
    // Where in the file: the header, the descriptors (for the index file the used slots), the
    // first 2 KB, anywhere, or a cut.
    const int kind = int(random() % 5);
    uint64_t from = 0, to = bytes.size();
    switch (kind) {
      case 0:  // the items of the header, not its reserved tail
        damage.Kind = "header";
        to = std::array<uint64_t, 3>{198, 291, 33}[size_t(damage.File)];
        break;
      case 1:
        damage.Kind = "descriptors";
        if (damage.File == 0) {
          from = 512, to = kDataStart;
        } else if (damage.File == 1) {
          const uint64_t slot = std::array<uint64_t, 4>{0, 1, 2, 31}[random() % 4];
          from = 512 + 768 * slot, to = from + 515;
        } else {
          to = 512;  // the BLOB file has none: its header once more
        }
        break;
      case 2:
        damage.Kind = "first 2 KB";
        to = 2048;
        break;
      case 3:
        damage.Kind = "anywhere";
        break;
      default:
        damage.Kind = "truncation";
        break;
    }
    if (kind == 4) {
      uint64_t cut = pick(0, bytes.size());
      if (random() % 2) {  // at a unit boundary now and then
        const uint64_t start = damage.File == 0   ? kDataStart
                               : damage.File == 1 ? kIndexPagesStart
                                                  : 512;
        const uint64_t unit = damage.File == 0 ? record_size_ : damage.File == 1 ? 1024 : 128;
        if (cut > start) cut = start + (cut - start) / unit * unit;
      }
      damage.TruncatedTo = cut;
      bytes.resize(cut);
    } else {
      const int count = 1 + int(random() % 4);
      for (int i = 0; i < count; ++i) {
        const uint64_t at = pick(from, to);
        const uint8_t old = bytes[at];
        do bytes[at] = uint8_t(random());
        while (bytes[at] == old);
        damage.Offsets.push_back(at);
      }
    }
    for (int file = 0; file < 3; ++file) WriteFile(Path(file), files[file]);
    return damage;
  }

  // The IDs of the active records whose bytes in the data file the damage left alone.
  std::vector<int64_t> UntouchedIds(const TDamage& damage) const {
    std::vector<int64_t> ids;
    for (const auto& [id, row] : rows_) {
      const uint64_t begin = kDataStart + uint64_t(id - 1) * record_size_;
      const uint64_t end = begin + record_size_;
      bool touched = false;
      if (damage.File == 0) {
        touched = damage.TruncatedTo < end;
        for (uint64_t offset : damage.Offsets) touched |= offset >= begin && offset < end;
      }
      if (!touched) ids.push_back(id);
    }
    return ids;
  }

  std::vector<uint8_t> golden_[3];
  std::map<int64_t, TRow> rows_;
  uint32_t units_ = 0;
  uint64_t record_size_ = 0;
};

TEST_F(TableRepairDamageTest, RepairEitherRefusesUntouchedOrLeavesASoundTable) {
  const int kRuns =
      std::getenv("VARSEK_DAMAGE_RUNS") ? std::atoi(std::getenv("VARSEK_DAMAGE_RUNS")) : 300;
  int refused = 0, repaired = 0, sound = 0;
  std::map<std::string, int> refusals;  // by damage kind and engine error code
  for (int run = 0; run < kRuns; ++run) {
    std::mt19937 random(uint32_t(run) * 2654435761u + 17);
    const TDamage damage = MakeDamage(random);
    SCOPED_TRACE("run " + std::to_string(run) + ": " + damage.Describe());
    std::vector<uint8_t> before[3];
    for (int file = 0; file < 3; ++file) before[file] = ReadFile(Path(file));

    log_.clear();
    bool result = false;
    uint16_t code = 0;
    try {
      result = NamedCursor(kTable)->RepairTable(false);
    } catch (const EVARSEKEngineError& error) {
      code = error.ErrorCode();
    }
    const std::vector<std::string> repair_log = log_;
    if (code != 0) {
      ++refused;
      ++refusals["file " + std::to_string(damage.File) + " " + damage.Kind + ": " +
                 std::to_string(code)];
      // A refusal changes nothing.
      for (int file = 0; file < 3; ++file)
        EXPECT_TRUE(ReadFile(Path(file)) == before[file])
            << "file " << file << " changed by a refused repair, code " << code << "\n"
            << ::testing::PrintToString(repair_log);
      continue;
    }
    result ? ++sound : ++repaired;

    log_.clear();
    bool clean = false;
    uint16_t verify_code = 0;
    try {
      clean = NamedCursor(kTable)->RepairTable(true);
    } catch (const EVARSEKEngineError& error) {
      verify_code = error.ErrorCode();
    }
    EXPECT_TRUE(clean) << "verify after a successful repair, code " << verify_code << "\n"
                       << "repair: " << ::testing::PrintToString(repair_log) << "\n"
                       << "verify: " << ::testing::PrintToString(log_);
    if (!clean) continue;

    const std::map<int64_t, TRow> rows = ReadRows();
    for (int64_t id : UntouchedIds(damage)) {
      auto found = rows.find(id);
      EXPECT_NE(found, rows.end()) << "record " << id << " lost\n"
                                   << ::testing::PrintToString(repair_log);
      if (found == rows.end()) continue;
      const TRow& expected = rows_.at(id);
      EXPECT_EQ(found->second.Name, expected.Name) << id;
      EXPECT_EQ(found->second.Grp, expected.Grp) << id;
      if (damage.File != 2) {
        EXPECT_EQ(found->second.Body, expected.Body) << "memo of record " << id << "\n"
                                                     << ::testing::PrintToString(repair_log);
      }
    }
  }
  std::printf("damaged copies: %d, repair refused: %d, repaired: %d, found sound: %d\n", kRuns,
              refused, repaired, sound);
  for (const auto& [what, count] : refusals)
    std::printf("  refused, %s: %d\n", what.c_str(), count);
}

}  // namespace
}  // namespace varsek

namespace varsek {
namespace {

// The targeted cases: damage at a known place of a copy of the table.
class TableRepairRegressionTest : public TableRepairDamageTest {
 protected:
  // Restores the golden files, then writes `bytes` at `offset` of one of them.
  void Patch(int file, uint64_t offset, const std::vector<uint8_t>& bytes) {
    for (int other = 0; other < 3; ++other) WriteFile(Path(other), golden_[other]);
    std::vector<uint8_t> content = golden_[file];
    std::copy(bytes.begin(), bytes.end(), content.begin() + std::ptrdiff_t(offset));
    WriteFile(Path(file), content);
  }
  bool Verify() {
    log_.clear();
    return NamedCursor(kTable)->RepairTable(true);
  }
  // The code repair raised (0: none), with `result` its result when it raised none.
  uint16_t Repair(bool& result, bool force = false) {
    log_.clear();
    return testing::CodeOf([&] { result = NamedCursor(kTable)->RepairTable(false, force); });
  }
  bool Logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // Repair mends the damage with `line`, and the table is whole again.
  void ExpectMended(const std::string& line) {
    EXPECT_FALSE(Verify());
    EXPECT_TRUE(Logged(line)) << ::testing::PrintToString(log_);
    bool result = true;
    ASSERT_EQ(Repair(result), 0) << ::testing::PrintToString(log_);
    EXPECT_FALSE(result);
    EXPECT_TRUE(Logged(line + ", error fixed")) << ::testing::PrintToString(log_);
    EXPECT_TRUE(Verify()) << ::testing::PrintToString(log_);
    EXPECT_EQ(ReadRows(), rows_);
  }
  // Repair refuses with `line`, raising VARSEK_HEADERCORRUPT, and leaves the files as they were.
  void ExpectRefused(const std::string& line, bool force = false) {
    std::vector<uint8_t> before[3];
    for (int file = 0; file < 3; ++file) before[file] = ReadFile(Path(file));
    bool result = true;
    EXPECT_EQ(Repair(result, force), VARSEK_HEADERCORRUPT) << ::testing::PrintToString(log_);
    EXPECT_TRUE(Logged(line + ", error cannot be fixed, repair aborted"))
        << ::testing::PrintToString(log_);
    for (int file = 0; file < 3; ++file) EXPECT_TRUE(ReadFile(Path(file)) == before[file]) << file;
  }

  static uint64_t IndexSlot(int slot) { return 512 + 768 * uint64_t(slot); }
  static std::vector<uint8_t> U16(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }
  static std::vector<uint8_t> U32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  }
};

// The field list of an index descriptor naming a field the table does not have: nothing tells
// which field it was, so repair refuses (also when asked to rebuild the indexes), changing
// nothing, where it used to rebuild the index from the damaged list and report success.
TEST_F(TableRepairRegressionTest, IndexFieldListNamingNoFieldIsRefusedUntouched) {
  Patch(1, IndexSlot(1) + 259, U16(9));
  EXPECT_FALSE(Verify());
  EXPECT_TRUE(Logged("Invalid definition of index 'ByName' in index file"))
      << ::testing::PrintToString(log_);
  EXPECT_TRUE(Logged("Indexes do not match record data and are invalid"));
  ExpectRefused("Invalid definition of index 'ByName' in index file");
  ExpectRefused("Invalid definition of index 'ByName' in index file", true);
  // A field list with a gap, and a count that could be right, are refused the same way.
  Patch(1, IndexSlot(2) + 259 + 2 * 3, U16(1));
  ExpectRefused("Invalid definition of index 'ByGrpName' in index file");
  Patch(1, IndexSlot(2) + 130, {1});
  ExpectRefused("Invalid definition of index 'ByGrpName' in index file");
  Patch(1, IndexSlot(kTextIndexSlot) + 259, U16(kGrp));  // an Integer in the full-text index
  ExpectRefused("Invalid definition of the full-text index in index file");
}

// An index add or drop cut short between the descriptor area and the index header leaves a
// counted slot blank at the end of the list; repair drops it and rebuilds the trees, where it
// used to refuse the table as lost.
TEST_F(TableRepairRegressionTest, BlankLastIndexSlotFromAnInterruptedAddOrDropIsDropped) {
  auto secondary_names = [this] {
    std::vector<std::string> names;
    auto cursor = NamedCursor(kTable);
    cursor->OpenCursor({.ReadOnly = true});
    TIndexFile& file = cursor->Table()->IndexFile();
    for (int slot = 1; slot <= file.SecondaryIndexCount(); ++slot)
      names.push_back(file.Descriptor(slot).IndexName);
    return names;
  };
  // Added: the header counts a third index whose descriptor never reached the file.
  Patch(1, index_header::kSecondaryIndexCount, {3});
  ExpectMended("Invalid definition of index '' in index file");
  EXPECT_EQ(secondary_names(), (std::vector<std::string>{"ByName", "ByGrpName"}));
  // Dropped: the descriptors moved up over ByName, the header still counts two.
  std::vector<uint8_t> shifted(golden_[1].begin() + std::ptrdiff_t(IndexSlot(2)),
                               golden_[1].begin() + std::ptrdiff_t(IndexSlot(3)));
  shifted.resize(2 * 768, 0);
  Patch(1, IndexSlot(1), shifted);
  ExpectMended("Invalid definition of index '' in index file");
  EXPECT_EQ(secondary_names(), (std::vector<std::string>{"ByGrpName"}));
}

// Items an index descriptor derives from the rest are rebuilt, and the indexes with them.
TEST_F(TableRepairRegressionTest, DerivableIndexDescriptorItemsAreMended) {
  struct TCase {
    int Slot;
    uint64_t Offset;
    std::vector<uint8_t> Bytes;
    const char* Title;
  };
  const TCase cases[] = {
      {2, 61, U16(999), "index 'ByGrpName'"},             // key length
      {1, 128, {1}, "index 'ByName'"},                    // unique flag of a plain index
      {1, 130, {200}, "index 'ByName'"},                  // a field count no index has
      {0, 128, {0}, "the primary index"},                 // the primary index is unique
      {0, 0, {3, 'a', 'b', 'c'}, "the primary index"},    // and has no name
      {kTextIndexSlot, 1, {'X'}, "the full-text index"},  // "Sys Text"
      {kTextIndexSlot, 129, {0}, "the full-text index"},  // its compression
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Slot) + " @" + std::to_string(c.Offset));
    Patch(1, IndexSlot(c.Slot) + c.Offset, c.Bytes);
    ExpectMended(std::string("Invalid definition of ") + c.Title + " in index file");
  }
}

// A damaged BLOB block size in the data header used to have every chain read in the wrong
// place and emptied by repair; the size is found again from the BLOB file.
TEST_F(TableRepairRegressionTest, BlobBlockSizeInDataHeaderIsFoundAgain) {
  for (uint32_t size : {136u, 256u, 64u, 120u, 65536u}) {
    SCOPED_TRACE(size);
    Patch(0, 51, U32(size));
    ExpectMended("Invalid BLOB block size in table header");
  }
}

// With the BLOB file's block count damaged as well no size fits the file: refused.
TEST_F(TableRepairRegressionTest, BlobBlockSizeThatCannotBeFoundIsRefused) {
  Patch(0, 51, U32(136));
  std::vector<uint8_t> blob = golden_[2];
  blob[29] ^= 0x40;
  WriteFile(Path(2), blob);
  EXPECT_FALSE(Verify());
  EXPECT_TRUE(Logged("Invalid BLOB block size in table header")) << ::testing::PrintToString(log_);
  ExpectRefused("Invalid BLOB block size in table header");
}

// A damaged record whose ID now equals a sound record's loses the key conflict in the index
// rebuild, and the BLOB blocks of the record deleted go back to the free stack: verify is clean.
TEST_F(TableRepairRegressionTest, DamagedRecordLosesKeyConflictAndFreesItsBlobs) {
  const uint64_t record8 = kDataStart + 7 * record_size_;
  Patch(0, record8 + 26, U32(9));  // the ID field of physical record 8 (ID 8) now says 9
  bool result = true;
  ASSERT_EQ(Repair(result), 0) << ::testing::PrintToString(log_);
  EXPECT_TRUE(
      Logged("Error rebuilding index keys for physical record # 8 (logical record ID of "
             "8), error fixed but physical record deleted"))
      << ::testing::PrintToString(log_);
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log_);
  std::map<int64_t, TRow> expected = rows_;
  expected.erase(8);
  EXPECT_EQ(ReadRows(), expected);
}

}  // namespace
}  // namespace varsek
