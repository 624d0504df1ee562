// Repair tells the truth about damaged tables: copies of a filled table (records with memos,
// secondary indexes, a full-text index, deleted records) are damaged in every region of their
// three files, and repair then either refuses with a message and an engine error, leaving the
// files as they were, or succeeds, after which verify is clean and every active record whose
// bytes were not touched is still there with its values (and its memo, when the BLOB file was
// not touched).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/varsekcn.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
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
  definition.SecondaryIndexes = {by_name,
                                 CursorIndex("ByGrpName", {kGrp, kName}, false, {}, laid_out, 1024)};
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
        const uint64_t start = damage.File == 0 ? kDataStart : damage.File == 1 ? kIndexPagesStart : 512;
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
        do bytes[at] = uint8_t(random()); while (bytes[at] == old);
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
  const int kRuns = std::getenv("VARSEK_DAMAGE_RUNS") ? std::atoi(std::getenv("VARSEK_DAMAGE_RUNS")) : 300;
  int refused = 0, repaired = 0, sound = 0;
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
        EXPECT_EQ(found->second.Body, expected.Body)
            << "memo of record " << id << "\n" << ::testing::PrintToString(repair_log);
      }
    }
  }
  std::printf("damaged copies: %d, repair refused: %d, repaired: %d, found sound: %d\n", kRuns,
              refused, repaired, sound);
}

}  // namespace
}  // namespace varsek

namespace varsek {
namespace {


TEST_F(TableRepairDamageTest, ExploreBlobHeader) {
  for (uint32_t size : {136u, 256u, 64u, 120u}) {
    std::vector<uint8_t> content = golden_[0];
    content[51] = uint8_t(size), content[52] = uint8_t(size >> 8);
    WriteFile(Path(0), content);
    WriteFile(Path(1), golden_[1]);
    WriteFile(Path(2), golden_[2]);
    log_.clear();
    try { NamedCursor(kTable)->RepairTable(false); } catch (const EVARSEKEngineError& e) { log_.push_back(std::string("RAISED ") + e.what()); }
    std::printf("size %u repair: %s\n", size, ::testing::PrintToString(log_).c_str());
    log_.clear();
    try { NamedCursor(kTable)->RepairTable(true); } catch (const EVARSEKEngineError& e) { log_.push_back(std::string("RAISED ") + e.what()); }
    std::printf("size %u verify: %s\n", size, ::testing::PrintToString(log_).c_str());
  }
}

}  // namespace
}  // namespace varsek
