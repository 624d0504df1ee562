// The data file on real files: its header, descriptors and records byte for byte, the free
// chain, the record storing rules and hash, encryption, the growth limits, corrupt headers,
// header change detection and the record and semaphore lock bytes across objects and
// processes.
#include "engine/storage/data_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/storage/crypto_hooks.h"
#include "engine/storage/engine_file.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "platform/date_time.h"
#include "platform/paths.h"
#include "platform/scratch_directory.h"
#include "schema_test_support.h"
#include "storage/file_test_support.h"

namespace varsek {
namespace {

using testing::Bytes;
using testing::ErrorOf;
using testing::RaisedError;
using testing::ReadDiskFile;
using testing::RunChild;
using testing::ScratchDirectory;
using testing::StartChild;
using testing::WaitChild;
using testing::WriteDiskFile;

// The table name that every raised error must carry.
constexpr const char* kTable = "orders";

using testing::MakeField;

// ID Integer at 25, Name String[10] at 30: RecordSize 48, records from 2048.
std::vector<TFieldDescriptor> TwoFields() {
  return {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 10)};
}

// Header values the layout test later finds at fixed offsets: versions 3 and 7 at 193 and 195,
// blob block size 512 at 51, index page size 4096 at 59, and the description at 71.
TTableInfo SampleInfo() {
  TTableInfo info;
  info.UserMajorVersion = 3;
  info.UserMinorVersion = 7;
  info.IndexPageSize = 4096;
  info.BlobBlockSize = 512;
  info.Description = "Orders";
  return info;
}

// The 512-byte header is followed by one 768-byte descriptor per field, so with two fields the
// first record begins at 512 + 1536 = 2048.
constexpr uint64_t kTwoFieldDataStart = 512 + 2 * 768;
// 25 bytes of record header, then ID (a leading byte plus 4 bytes, ending at 30) and Name (a
// leading byte plus 11 bytes, ending at 42). 42 rounded up to a multiple of 8 gives 48, just as 49
// gives 56 in StoringRulesThroughARecord.
constexpr uint32_t kTwoFieldRecordSize = 48;

// Exact lock layout of the data file for both LargeFileSupport settings.
struct LockLayout {
  // The file offset that record lock bytes count down from: record n locks byte top - n.
  uint64_t top;
  // The number of record lock bytes below top. Semaphore n locks byte top - max_records - n, just
  // under the record range.
  uint64_t max_records;
};
LockLayout LayoutFor(bool large_files) {
  // With large files, top is the largest signed 64-bit value and there are a billion records;
  // otherwise top is the largest unsigned 32-bit value with two hundred million records. For
  // example, record 5 in a small file locks byte 4294967290.
  return large_files ? LockLayout{9223372036854775807ull, 1000000000ull}
                     : LockLayout{4294967295ull, 200000000ull};
}

void StartEngine(TDataEngine& engine, bool large_files) {
  // The large-file setting is applied before Startup; the parent and every child set it the same
  // way, so they compute the same lock offsets.
  engine.SetLargeFileSupport(large_files);
  engine.Startup("varsek.lck");
}

// Fills a record's ID and Name (the caller holds it pinned) and marks it dirty.
void PutRecord(TDataFile& file, TRecord& record, int32_t id, std::string_view name) {
  PutInt(record.Data(), *file.FieldDescriptor(1), id);
  PutString(record.Data(), *file.FieldDescriptor(2), name, nullptr);
  record.Dirty = true;
}

class DataFileTest : public ::testing::Test {
 protected:
  // Every test needs the scratch directory; ASSERT in SetUp ends the test before any file is made.
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

  std::string Path() const { return scratch_.File("orders.dat"); }

  std::unique_ptr<TDataFile> Create(const std::vector<TFieldDescriptor>& fields = TwoFields(),
                                    TDataPassword* password = nullptr,
                                    TTableInfo info = SampleInfo()) {
    // The created file works on the fixture's table_, so table-level state such as Cipher and
    // WrittenSinceOpen shows up there.
    auto file = std::make_unique<TDataFile>(table_, Path());
    file->CreateTable(info, fields, password);
    return file;
  }

  // Opens the file shared on a table object of its own.
  std::unique_ptr<TDataFile> OpenOn(TDataTable& table, const TPasswordLookup& lookup = {}) {
    auto file = std::make_unique<TDataFile>(table, Path());
    file->Open(lookup);
    return file;
  }

  // Inserts a record the way the cursor does: allocate, fill, RecordID, status, hash.
  uint32_t Insert(TDataFile& file, int32_t id, std::string_view name) {
    uint32_t number = 0;
    TRecord* record = nullptr;
    EXPECT_TRUE(file.AllocateRecord(number, record));
    record->SetRecordStatus(kRecordActive);
    // NextRecordID advances the header's LastRecordID, so the first insert into a new table gets
    // ID 1.
    record->SetRecordID(file.NextRecordID());
    PutRecord(file, *record, id, name);
    // The hash is computed after the fields are filled, because it covers the record bytes from
    // offset 25 on.
    record->SetRecordHash(file.ComputeRecordHash(record->Data()));
    file.IncRecordCount();
    // Releasing unpins the record; it stays dirty in the pool until FlushDirty writes it.
    file.ReleaseBuffer(record);
    return number;
  }

  void Delete(TDataFile& file, uint32_t number) {
    TRecord* record = nullptr;
    ASSERT_TRUE(file.GetRecord(nullptr, number, TReadDirection::None, false, record));
    // FreeRecord pushes the record onto the free chain, and the record count is lowered
    // separately, mirroring Insert.
    file.FreeRecord(*record);
    file.DecRecordCount();
    file.ReleaseBuffer(record);
  }

  // Copies the record's bytes out of the pool, so the buffer can be released at once.
  Bytes Record(TDataFile& file, uint32_t number) {
    TRecord* record = nullptr;
    EXPECT_TRUE(file.GetRecord(nullptr, number, TReadDirection::None, false, record));
    Bytes bytes(record->Data(), record->Data() + record->DataSize());
    file.ReleaseBuffer(record);
    return bytes;
  }

  void Flush(TDataFile& file) {
    // Dirty records are written first and then the header, which counts a change only when
    // something in it changed.
    file.FlushDirty(false);
    file.WriteHeader(false);
  }

  // Reads a record straight from the disk file, bypassing the pool. Record n lies at data_start +
  // (n - 1) * record_size, so record 3 of the two-field table is at 2048 + 96 = 2144. A file too
  // short to hold it gives an empty result.
  Bytes DiskRecord(uint32_t number, uint64_t data_start = kTwoFieldDataStart,
                   uint32_t record_size = kTwoFieldRecordSize) {
    Bytes disk = ReadDiskFile(Path());
    size_t at = size_t(data_start + uint64_t(number - 1) * record_size);
    if (disk.size() < at + record_size) return {};
    return Bytes(disk.begin() + at, disk.begin() + at + record_size);
  }

  // Rewrites bytes of the (closed) file.
  void Patch(size_t offset, const Bytes& bytes) {
    Bytes disk = ReadDiskFile(Path());
    std::copy(bytes.begin(), bytes.end(), disk.begin() + offset);
    WriteDiskFile(Path(), disk);
  }

  ScratchDirectory scratch_;
  TDataEngine engine_;
  // Declared after engine_, so it is constructed after the engine it refers to and destroyed
  // before it.
  TDataTable table_{engine_, kTable};
};

// --- layout ------------------------------------------------------------------------------------

TEST_F(DataFileTest, TwoFieldTableIsStoredByteForByte) {
  // The stored stamp must fall between this moment and the check after the write, allowing one
  // second (1/86400 of a day) either way.
  const double before = platform::NowLocal();
  {
    auto file = Create();
    EXPECT_EQ(file->RecordSize(), kTwoFieldRecordSize);
    EXPECT_EQ(file->DataStart(), kTwoFieldDataStart);
    EXPECT_EQ(Insert(*file, 42, "Smith"), 1u);
    Flush(*file);
  }
  Bytes disk = ReadDiskFile(Path());
  // One header, two descriptors and exactly one 48-byte record.
  ASSERT_EQ(disk.size(), kTwoFieldDataStart + kTwoFieldRecordSize);
  const uint8_t* h = disk.data();

  // Header: written at creation (counter 1) and at the flush (2).
  EXPECT_EQ(le::GetI32(h + 0), 2);
  EXPECT_EQ(le::GetU32(h + 4), 0u);
  // Byte 8 is the file version: the corrupt-header test shows 5 and 0 refused as old and 7 as a
  // bad signature.
  EXPECT_EQ(h[8], 6);
  // The 16 bytes at offset 9 must be the MD5 of a fixed string.
  Md5Digest signature = Md5Of("QZXNGZ_OAC");
  EXPECT_EQ(std::memcmp(h + 9, signature.data(), 16), 0);
  EXPECT_EQ(le::GetI32(h + 25), 0);  // FirstFreeRecord
  EXPECT_EQ(le::GetI32(h + 29), 2);  // NextRecordNumber
  EXPECT_EQ(le::GetI32(h + 33), 1);  // LastRecordID
  EXPECT_EQ(le::GetI32(h + 37), 0);  // LastAutoInc
  EXPECT_EQ(le::GetI32(h + 41), 1);  // RecordCount
  // Record size 48 at 45 and field count 2 at 47.
  EXPECT_EQ(le::GetU16(h + 45), 48);
  EXPECT_EQ(le::GetU16(h + 47), 2);
  EXPECT_EQ(le::GetU16(h + 49), 0);
  EXPECT_EQ(le::GetU32(h + 51), 512u);
  EXPECT_EQ(le::GetI32(h + 55), 0);
  EXPECT_EQ(le::GetU32(h + 59), 4096u);
  // LastUpdated is stored as a double at offset 63, and adding 693594 puts it on the same scale as
  // NowLocal.
  double updated = le::GetF64(h + 63) + 693594.0;
  EXPECT_GE(updated, before - 1.0 / 86400);
  EXPECT_LE(updated, platform::NowLocal() + 1.0 / 86400);
  // The description is stored as a length byte followed by the text, so "Orders" is 6 and then six
  // characters.
  EXPECT_EQ(h[71], 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 72), 6), "Orders");
  // Byte 172 is the encryption flag and bytes 173 to 188 hold the password check; both are zero
  // for a plain table.
  EXPECT_EQ(h[172], 0);
  for (int i = 173; i < 189; ++i) ASSERT_EQ(h[i], 0) << i;
  // Offset 189 holds the locale value; the corrupt-header test shows an unknown one failing
  // CheckHeader.
  EXPECT_EQ(le::GetU32(h + 189), 0u);
  EXPECT_EQ(le::GetU16(h + 193), 3);
  EXPECT_EQ(le::GetU16(h + 195), 7);
  EXPECT_EQ(h[197], 1);  // the header was marked changed when the flush wrote it
  for (int i = 198; i < 512; ++i) ASSERT_EQ(h[i], 0) << i;

  // Field descriptors at 512 and 1280.
  const uint8_t* d1 = h + 512;
  // Descriptor layout: field number at 0, name length at 2 and name at 3, type at 164, declared
  // size at 166, stored size at 169, and offset in the record at 172.
  EXPECT_EQ(le::GetI16(d1 + 0), 1);
  EXPECT_EQ(d1[2], 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d1 + 3), 2), "ID");
  EXPECT_EQ(d1[164], kTypeInteger);
  EXPECT_EQ(le::GetU16(d1 + 166), 0);
  EXPECT_EQ(le::GetU16(d1 + 169), 4);
  EXPECT_EQ(le::GetU16(d1 + 172), 25);
  const uint8_t* d2 = h + 1280;
  EXPECT_EQ(le::GetI16(d2 + 0), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d2 + 3), d2[2]), "Name");
  EXPECT_EQ(d2[164], kTypeString);
  EXPECT_EQ(le::GetU16(d2 + 166), 10);
  // Name stores 11 bytes for its declared size of 10, so it ends at 30 + 1 + 11 = 42.
  EXPECT_EQ(le::GetU16(d2 + 169), 11);
  EXPECT_EQ(le::GetU16(d2 + 172), 30);
  for (int i = 481; i < 768; ++i) ASSERT_EQ(d2[i], 0) << i;  // working area

  // The first record at DataStart.
  const uint8_t* r = h + kTwoFieldDataStart;
  // Record header layout: status at 0 (0 for active), link at 1 (an active record holds its own
  // number), RecordID at 5, and at 9 the MD5 of bytes 25 to 47.
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(le::GetI32(r + 1), 1);
  EXPECT_EQ(le::GetI32(r + 5), 1);
  Md5Digest hash = Md5Of(r + 25, kTwoFieldRecordSize - 25);
  EXPECT_EQ(std::memcmp(r + 9, hash.data(), 16), 0);
  EXPECT_EQ(r[25], 1);
  EXPECT_EQ(le::GetI32(r + 26), 42);
  // Each field starts with a byte of 1 when it holds a value; Name is followed by zero padding.
  EXPECT_EQ(r[30], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 31)), "Smith");
  for (size_t i = 36; i < kTwoFieldRecordSize; ++i) ASSERT_EQ(r[i], 0) << i;

  // Reopened: the same header, descriptors and record.
  auto file = OpenOn(table_);
  // Opened again on the same table_, the file must pass CheckHeader and read back the same
  // counters, names and record.
  EXPECT_NO_THROW(file->CheckHeader());
  EXPECT_EQ(file->ChangeCount(), 2);
  EXPECT_EQ(file->UnitCount(), 1u);
  EXPECT_EQ(file->RecordCount(), 1);
  EXPECT_EQ(file->Description(), "Orders");
  EXPECT_EQ(file->UserMajorVersion(), 3);
  // Names are looked up without regard to case. RecordID is not a user field, yet negative numbers
  // reach the record header's descriptors: -2 is at offset 9.
  EXPECT_EQ(file->FieldNumber("name"), 2);
  EXPECT_EQ(file->FieldNumber("RecordID"), -1);
  EXPECT_EQ(file->FieldDescriptor(2)->FieldOffset, 30);
  EXPECT_EQ(file->FieldDescriptor(-2)->FieldOffset, 9);
  EXPECT_EQ(Record(*file, 1), Bytes(r, r + kTwoFieldRecordSize));
  EXPECT_EQ(file->Password(), nullptr);
}

TEST_F(DataFileTest, PoolSlotsFollowTheRecordSize) {
  auto file = Create();
  // Slot count is 32768 bytes divided by the record size plus 36 bytes per slot: 32768 / 84 = 390.
  // Read-ahead may use at most half of that, 195.
  EXPECT_EQ(file->MaxBufferCount(), 32768u / (48 + 36));  // 390
  EXPECT_EQ(file->Capacity(), 390u);
  EXPECT_EQ(file->ReadAheadLimit(), 195u);
  EXPECT_EQ(file->MruProbeCount(), 4u);
  EXPECT_EQ(file->GrowBy(), 64u);
  // An engine-wide maximum lower than the computed count takes its place.
  engine_.SetMaxTableDataBufferCount(16);
  EXPECT_EQ(file->MaxBufferCount(), 16u);

  // A forward read asks the cursor how far to read ahead, at most ReadAheadLimit.
  engine_.SetMaxTableDataBufferCount(8192);
  for (int i = 1; i <= 100; ++i) Insert(*file, i, "x");
  Flush(*file);
  file->Close();
  auto reopened = OpenOn(table_);
  // The cursor callback asks for 50 records when reading forward. A single read operation then
  // fills 50 slots starting at record 10, so record 59, the fiftieth, comes from the pool without
  // a second read.
  reopened->CursorReadAhead = [](TDataCursor*, TReadDirection direction) {
    return direction == TReadDirection::Forward ? 50u : 1u;
  };
  TRecord* record = nullptr;
  ASSERT_TRUE(reopened->GetRecord(nullptr, 10, TReadDirection::Forward, true, record));
  reopened->ReleaseBuffer(record);
  EXPECT_EQ(reopened->Statistics().ReadOperations, 1u);
  EXPECT_EQ(reopened->CachedCount(), 50u);
  EXPECT_EQ(Record(*reopened, 59)[26], 59);  // ID 59, from the same run
  EXPECT_EQ(reopened->Statistics().ReadOperations, 1u);
}

// --- records -----------------------------------------------------------------------------------

TEST_F(DataFileTest, RecordAccessorsMarkDirtyExceptTheNotedLink) {
  // Every setter marks the record dirty except SetRecordLinkUnmarked. FreeLinkOf gives 0 while the
  // record is active and returns its link once the status says deleted.
  auto file = Create();
  Insert(*file, 1, "a");
  Flush(*file);
  TRecord* record = nullptr;
  ASSERT_TRUE(file->GetRecord(nullptr, 1, TReadDirection::None, false, record));
  EXPECT_FALSE(record->Dirty);
  record->SetRecordLinkUnmarked(77);
  EXPECT_FALSE(record->Dirty);
  EXPECT_EQ(record->RecordLink(), 77);
  EXPECT_EQ(FreeLinkOf(*record), 0);  // active
  record->SetRecordID(9);
  EXPECT_TRUE(record->Dirty);
  record->Dirty = false;
  record->SetRecordHash(Md5Of("x"));
  EXPECT_TRUE(record->Dirty);
  EXPECT_EQ(record->RecordHash(), Md5Of("x"));
  record->Dirty = false;
  record->SetRecordStatus(kRecordDeleted);
  EXPECT_TRUE(record->Dirty);
  EXPECT_EQ(FreeLinkOf(*record), 77);
  record->Dirty = false;
  record->SetRecordLink(5);
  EXPECT_TRUE(record->Dirty);
  record->Dirty = false;  // nothing of this reaches the disk
  file->ReleaseBuffer(record);
}

TEST_F(DataFileTest, ReadingAnActiveRecordNotesItsOwnNumber) {
  {
    auto file = Create();
    for (int i = 1; i <= 3; ++i) Insert(*file, i, "r");
    Flush(*file);
  }
  // Record 2's link lies at 2048 + 48 + 1. Reading record 2 as an active record restores the link
  // to 2 in memory without marking it dirty, so the flush finds nothing to write.
  Patch(kTwoFieldDataStart + kTwoFieldRecordSize + 1, {0, 0, 0, 0});  // record 2's link 0
  auto file = OpenOn(table_);
  TRecord* record = nullptr;
  ASSERT_TRUE(file->GetRecord(nullptr, 2, TReadDirection::None, false, record));
  EXPECT_EQ(record->RecordLink(), 2);
  EXPECT_FALSE(record->Dirty);
  file->ReleaseBuffer(record);
  EXPECT_FALSE(file->FlushDirty(false));  // nothing to write
}

TEST_F(DataFileTest, FreeChainIsAStackAndDeletedRecordsKeepTheirFields) {
  auto file = Create();
  for (int i = 1; i <= 8; ++i)
    ASSERT_EQ(Insert(*file, 100 + i, "name" + std::to_string(i)), uint32_t(i));
  Flush(*file);
  Bytes before3 = DiskRecord(3), before7 = DiskRecord(7);

  // Deleting 3 and then 7 makes 7 the head of the free chain. Its link points to 3, whose link of
  // 0 ends the chain.
  Delete(*file, 3);
  Delete(*file, 7);
  Flush(*file);
  EXPECT_EQ(file->FirstFreeRecord(), 7);
  EXPECT_EQ(file->RecordCount(), 6);
  Bytes after3 = DiskRecord(3), after7 = DiskRecord(7);
  // Status 1 marks a deleted record.
  EXPECT_EQ(after7[0], 1);
  EXPECT_EQ(le::GetI32(after7.data() + 1), 3);
  EXPECT_EQ(after3[0], 1);
  EXPECT_EQ(le::GetI32(after3.data() + 1), 0);
  // Only the status byte and the link changed.
  EXPECT_TRUE(std::equal(before3.begin() + 5, before3.end(), after3.begin() + 5));
  EXPECT_TRUE(std::equal(before7.begin() + 5, before7.end(), after7.begin() + 5));
  // The chain survives a reopen.
  file->Close();
  file = OpenOn(table_);
  EXPECT_EQ(file->FirstFreeRecord(), 7);

  // Insertions pop 7, then 3, then append 9.
  uint32_t number = 0;
  TRecord* record = nullptr;
  const uint32_t expected[] = {7, 3, 9};
  const int32_t next_free[] = {3, 0, 0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(file->AllocateRecord(number, record));
    EXPECT_EQ(number, expected[i]);
    EXPECT_EQ(record->Number, expected[i]);
    // A newly allocated record already holds its own number as its link and is already dirty.
    EXPECT_EQ(record->RecordLink(), int32_t(expected[i]));
    EXPECT_TRUE(record->Dirty);
    EXPECT_EQ(file->FirstFreeRecord(), next_free[i]);
    file->ReleaseBuffer(record);
  }
  // Nine records are in use, so the next append would be record 10.
  EXPECT_EQ(file->NextRecordNumber(), 10);
  EXPECT_EQ(file->UnitCount(), 9u);
}

TEST_F(DataFileTest, FreeChainFaultsAreRefusedWithoutDamage) {
  auto file = Create();
  for (int i = 1; i <= 3; ++i) Insert(*file, i, "r");
  Delete(*file, 2);
  // Deleting a deleted record again would turn the chain into a cycle.
  TRecord* record = nullptr;
  // FreeRecord on a record that is already on the chain raises VARSEK_FILECORRUPT naming the
  // table, and leaves both the head and the link unchanged.
  ASSERT_TRUE(file->GetRecord(nullptr, 2, TReadDirection::None, false, record));
  RaisedError error = ErrorOf([&] { file->FreeRecord(*record); });
  file->ReleaseBuffer(record);
  EXPECT_EQ(error.code, VARSEK_FILECORRUPT);
  EXPECT_EQ(error.table_name, kTable);
  EXPECT_EQ(file->FirstFreeRecord(), 2);
  EXPECT_EQ(Record(*file, 2)[1], 0);  // link unchanged

  // A chain head that is an active record, or lies outside the records, is corrupt.
  uint32_t number = 0;
  // Head 1 is an active record, 4 is one past the three records in use, and 99 and -5 lie outside
  // the file. All four are refused without allocating anything.
  for (int32_t head : {1, 4, 99, -5}) {
    file->SetFirstFreeRecord(head);
    error = ErrorOf([&] { file->AllocateRecord(number, record); });
    EXPECT_EQ(error.code, VARSEK_FILECORRUPT) << head;
    EXPECT_EQ(file->UnitCount(), 3u) << head;
  }
  EXPECT_EQ(Record(*file, 1)[26], 1);  // record 1 still holds its values
  // Record number 0 is refused as corrupt.
  RaisedError zero = ErrorOf([&] { Record(*file, 0); });
  EXPECT_EQ(zero.code, VARSEK_FILECORRUPT);
}

TEST_F(DataFileTest, StoringRulesThroughARecord) {
  std::vector<TFieldDescriptor> fields{
      MakeField(1, "Var", kTypeString, 5), MakeField(2, "Fixed", kTypeString, 5, kSubtypeFixedChar),
      MakeField(3, "Flag", kTypeBoolean), MakeField(4, "Empty", kTypeString, 5)};
  auto file = Create(fields);
  const uint16_t size = file->RecordSize();  // 25 + 7 + 7 + 3 + 7 = 49 -> 56
  ASSERT_EQ(size, 56);
  uint32_t number = 0;
  TRecord* record = nullptr;
  ASSERT_TRUE(file->AllocateRecord(number, record));
  PutString(record->Data(), *file->FieldDescriptor(1), "abc  ", nullptr);
  PutString(record->Data(), *file->FieldDescriptor(2), "abc  ", nullptr);
  const uint8_t five[2] = {5, 0};
  PutField(record->Data(), *file->FieldDescriptor(3), five, 2, nullptr);
  PutString(record->Data(), *file->FieldDescriptor(4), "", nullptr);
  record->Dirty = true;
  file->ReleaseBuffer(record);
  Flush(*file);

  Bytes r = DiskRecord(1, DataStartFor(4), size);
  ASSERT_EQ(r.size(), size);
  // A variable string drops trailing blanks and pads with zeros, while a fixed-char string keeps
  // the blanks; both start with the byte 1.
  const uint8_t var[7] = {1, 'a', 'b', 'c', 0, 0, 0};
  const uint8_t fixed[7] = {1, 'a', 'b', 'c', ' ', ' ', 0};
  EXPECT_EQ(std::memcmp(r.data() + 25, var, 7), 0);
  EXPECT_EQ(std::memcmp(r.data() + 32, fixed, 7), 0);
  EXPECT_EQ(r[39], 1);
  EXPECT_EQ(le::GetU16(r.data() + 40), 1);                // Boolean 5 is stored as 1
  for (int i = 42; i < 49; ++i) EXPECT_EQ(r[i], 0) << i;  // empty text: NULL
}

// Changing the blob reference, whether its first block or its stamp, leaves the hash unchanged,
// while changing ID changes it: blob fields are left out of the hash.
TEST_F(DataFileTest, RecordHashIgnoresBlobFields) {
  std::vector<TFieldDescriptor> fields{MakeField(1, "ID", kTypeInteger),
                                       MakeField(2, "Notes", kTypeBlob, 0, kSubtypeMemo)};
  auto file = Create(fields);
  EXPECT_EQ(file->BlobFieldCount(), 1);
  std::vector<uint8_t> image(file->RecordSize(), 0);
  PutInt(image.data(), *file->FieldDescriptor(1), 5);
  Md5Digest plain = file->ComputeRecordHash(image.data());
  PutBlobRef(image.data(), *file->FieldDescriptor(2), {.FirstBlock = 12, .Stamp = 3});
  EXPECT_EQ(file->ComputeRecordHash(image.data()), plain);
  PutBlobRef(image.data(), *file->FieldDescriptor(2), {.FirstBlock = 40, .Stamp = 4});
  EXPECT_EQ(file->ComputeRecordHash(image.data()), plain);
  PutInt(image.data(), *file->FieldDescriptor(1), 6);
  EXPECT_NE(file->ComputeRecordHash(image.data()), plain);
}

// --- encryption --------------------------------------------------------------------------------

TEST_F(DataFileTest, EncryptedTableEnciphersDescriptorsAndEveryRecordBlock) {
  // The password is built from the engine's crypto hooks and the text; its Context enciphers
  // everything for this table.
  TDataPassword password(engine_.Crypto, "secret");
  Bytes plain1;
  {
    auto file = Create(TwoFields(), &password);
    EXPECT_TRUE(file->Encrypted());
    // Creating the table with a password points the table's Cipher at that password's context.
    EXPECT_EQ(table_.Cipher, &password.Context());
    Insert(*file, 42, "Smith");
    plain1 = Record(*file, 1);
    // Record 2 holds exactly the same image: the cipher chain restarts with every record.
    uint32_t number = 0;
    TRecord* record = nullptr;
    ASSERT_TRUE(file->AllocateRecord(number, record));
    // Record 2 gets the same plain image as record 1.
    record->SetData(plain1.data());
    file->ReleaseBuffer(record);
    Flush(*file);
  }
  Bytes disk = ReadDiskFile(Path());
  ASSERT_EQ(disk.size(), kTwoFieldDataStart + 2 * kTwoFieldRecordSize);

  // The header stays plain and carries the password check.
  EXPECT_EQ(disk[172], 1);
  Md5Digest check = engine_.Crypto.PasswordCheckFor(password.Context(), password.Digest());
  EXPECT_EQ(std::memcmp(disk.data() + 173, check.data(), 16), 0);
  EXPECT_EQ(le::GetU16(disk.data() + 47), 2);

  // The descriptor area is one enciphered buffer.
  std::vector<TFieldDescriptor> fields = TwoFields();
  uint16_t record_size = 0, blobs = 0;
  ASSERT_FALSE(LayoutFields(fields, record_size, blobs).Failed());
  Bytes descriptors(2 * 768);
  EncodeFieldDescriptors(fields, descriptors.data());
  Bytes stored(disk.begin() + 512, disk.begin() + kTwoFieldDataStart);
  EXPECT_NE(stored, descriptors);
  engine_.Crypto.DecryptBuffer(password.Context(), stored.data(), stored.size());
  EXPECT_EQ(stored, descriptors);

  // Each record is six enciphered 8-byte blocks.
  Bytes r1 = DiskRecord(1), r2 = DiskRecord(2);
  // The two images encipher identically because each record is its own buffer with a fresh chain.
  EXPECT_EQ(r1, r2);
  Bytes expected = plain1;
  engine_.Crypto.EncryptBuffer(password.Context(), expected.data(), expected.size());
  EXPECT_EQ(r1, expected);
  // A 48-byte record is six blocks, and every one of them must differ from the plain text.
  for (int block = 0; block < 6; ++block)
    EXPECT_NE(std::memcmp(r1.data() + 8 * block, plain1.data() + 8 * block, 8), 0) << block;

  // Reopened with the password: the records read back plain.
  {
    TDataTable table(engine_, kTable);
    // The lookup receives the stored check and returns the password to unlock with; this one
    // ignores the check.
    auto file = OpenOn(table, [&](const uint8_t*) { return &password; });
    EXPECT_EQ(file->Password(), &password);
    EXPECT_EQ(table.Cipher, &password.Context());
    EXPECT_NO_THROW(file->CheckHeader());
    EXPECT_EQ(file->FieldDescriptor(2)->FieldName, "Name");
    EXPECT_EQ(Record(*file, 1), plain1);
  }
  // Through the session's password list.
  TDataSession* session = engine_.CreateSession();
  session->AddPassword("secret");
  {
    TDataTable table(engine_, kTable);
    auto file = OpenOn(table, [&](const uint8_t* stored_check) {
      return &session->UnlockTable(stored_check, kTable, "db");
    });
    EXPECT_EQ(Record(*file, 1), plain1);
  }
}

TEST_F(DataFileTest, WrongOrMissingPasswordIsRefused) {
  TDataPassword password(engine_.Crypto, "secret");
  TDataPassword wrong(engine_.Crypto, "Secret");  // passwords compare with case
  Create(TwoFields(), &password)->Close();

  TDataSession* session = engine_.CreateSession();
  session->AddPassword("Secret");
  // Five lookups: none at all, one returning nullptr, one returning the password that differs in
  // case, a session search finding no match, and UnlockTable with only the wrong password. Each
  // must leave the file closed, the table without a Cipher, and raise VARSEK_NOTSUFFTABLERIGHTS.
  const TPasswordLookup lookups[] = {
      {},
      [](const uint8_t*) -> TDataPassword* { return nullptr; },
      [&](const uint8_t*) { return &wrong; },  // a lookup that hands back the wrong one
      [&](const uint8_t* check) { return session->FindPasswordFor(check); },
      [&](const uint8_t* check) { return &session->UnlockTable(check, kTable, "db"); },
  };
  for (size_t i = 0; i < std::size(lookups); ++i) {
    TDataTable table(engine_, kTable);
    TDataFile file(table, Path());
    RaisedError error = ErrorOf([&] { file.Open(lookups[i]); });
    EXPECT_EQ(error.code, VARSEK_NOTSUFFTABLERIGHTS) << i;
    EXPECT_EQ(error.table_name, kTable) << i;
    EXPECT_FALSE(file.IsOpen()) << i;
    EXPECT_EQ(table.Cipher, nullptr) << i;
  }
}

// --- growth limits -----------------------------------------------------------------------------

class LimitedDataFile : public TDataFile {
 public:
  // Overrides the two growth limits so a test can reach them with a few records.
  LimitedDataFile(TDataTable& table, std::string path, int64_t records, int64_t bytes)
      : TDataFile(table, std::move(path)), records_(records), bytes_(bytes) {}

 protected:
  int64_t GrowthLimitRecords() const override { return records_; }
  int64_t GrowthLimitBytes() const override { return bytes_; }

 private:
  int64_t records_, bytes_;
};

TEST_F(DataFileTest, TableFullAtTheRecordAndSizeLimits) {
  // Three records fill the table either way: the record limit is 3, or the byte limit is exactly
  // the descriptors plus three 48-byte records.
  struct Case {
    int64_t records, bytes;
  } cases[] = {
      {3, int64_t(1) << 40},                                          // MaxRecordCount
      {1000, int64_t(kTwoFieldDataStart + 3 * kTwoFieldRecordSize)},  // MaxTableFileSize
  };
  for (const Case& c : cases) {
    LimitedDataFile file(table_, Path(), c.records, c.bytes);
    file.CreateTable(SampleInfo(), TwoFields());
    for (int i = 1; i <= 3; ++i) Insert(file, i, "r");
    uint32_t number = 0;
    TRecord* record = nullptr;
    RaisedError error = ErrorOf([&] { file.AllocateRecord(number, record); });
    EXPECT_EQ(error.code, VARSEK_TABLEFULL) << c.records;
    EXPECT_EQ(error.table_name, kTable);
    // The refused append leaves NextRecordNumber at 4.
    EXPECT_EQ(file.NextRecordNumber(), 4);
    // A full table still reuses its deleted records.
    Delete(file, 2);
    ASSERT_TRUE(file.AllocateRecord(number, record));
    EXPECT_EQ(number, 2u);
    file.ReleaseBuffer(record);
    file.Close();
  }
}

TEST_F(DataFileTest, DefaultGrowthLimitsAreTheEngines) {
  // Appending at the engine's record limit fails; the header is made to claim that many.
  auto file = Create();
  Flush(*file);
  file->Close();
  Bytes count(4);
  le::PutI32(count.data(), engine_.MaxRecordCount() + 1);
  // Offset 29 holds NextRecordNumber, so a value of MaxRecordCount + 1 claims MaxRecordCount
  // records in use.
  Patch(29, count);
  TDataTable table(engine_, kTable);
  auto reopened = OpenOn(table);
  uint32_t number = 0;
  TRecord* record = nullptr;
  EXPECT_EQ(ErrorOf([&] { reopened->AllocateRecord(number, record); }).code, VARSEK_TABLEFULL);
}

// --- corrupt headers ---------------------------------------------------------------------------

TEST_F(DataFileTest, CorruptHeadersRaiseTheirCodesNamingTheTable) {
  // open_code is the error Open must raise. When it is 0, check_code is what CheckHeader must
  // raise, where 0 again means no error.
  struct Case {
    const char* what;
    size_t offset;  // patched bytes (ignored when truncating)
    Bytes bytes;
    int64_t truncate_to;  // -1: keep the size
    uint16_t open_code;
    uint16_t check_code;  // after a successful open
  };
  auto i32 = [](int32_t v) {
    Bytes b(4);
    le::PutI32(b.data(), v);
    return b;
  };
  auto u16 = [](uint16_t v) {
    Bytes b(2);
    le::PutU16(b.data(), v);
    return b;
  };
  // Two records follow the descriptors, so full is 2048 + 96 = 2144.
  const int64_t full = int64_t(kTwoFieldDataStart + 2 * kTwoFieldRecordSize);
  // Next record 4 or 2 disagrees with the two records the file holds, and "partial record" cuts
  // ten bytes off the last one. These pass Open but fail CheckHeader.
  const Case cases[] = {
      {"empty file", 0, {}, 0, VARSEK_READERR, 0},
      {"truncated header", 0, {}, 100, VARSEK_READERR, 0},
      {"truncated descriptors", 0, {}, 900, VARSEK_READERR, 0},
      {"version 5", 8, {5}, -1, VARSEK_OLDVERSION, 0},
      {"version 0", 8, {0}, -1, VARSEK_OLDVERSION, 0},
      {"version 7", 8, {7}, -1, VARSEK_BADSIGNATURE, 0},
      {"signature", 9, {0xAB}, -1, VARSEK_BADSIGNATURE, 0},
      {"field count 1025", 47, u16(1025), -1, VARSEK_HEADERCORRUPT, 0},
      {"record size 0", 45, u16(0), -1, VARSEK_HEADERCORRUPT, 0},
      {"record size 44", 45, u16(44), -1, VARSEK_HEADERCORRUPT, 0},
      {"record size 16", 45, u16(16), -1, VARSEK_HEADERCORRUPT, 0},
      {"record size 56", 45, u16(56), -1, 0, VARSEK_HEADERCORRUPT},
      {"field count 1", 47, u16(1), -1, 0, VARSEK_HEADERCORRUPT},
      {"field count 3", 47, u16(3), -1, VARSEK_READERR, 0},  // descriptors beyond the end
      {"next record one too many", 29, i32(4), -1, 0, VARSEK_HEADERCORRUPT},
      {"next record one too few", 29, i32(2), -1, 0, VARSEK_HEADERCORRUPT},
      {"negative next record", 29, i32(-7), -1, 0, VARSEK_HEADERCORRUPT},
      {"first free beyond", 25, i32(3), -1, 0, VARSEK_HEADERCORRUPT},
      {"first free negative", 25, i32(-1), -1, 0, VARSEK_HEADERCORRUPT},
      {"partial record", 0, {}, full - 10, 0, VARSEK_HEADERCORRUPT},
      {"field offset", 1280 + 172, u16(31), -1, 0, VARSEK_HEADERCORRUPT},
      {"field number", 1280, u16(5), -1, 0, VARSEK_HEADERCORRUPT},
      {"field type 0", 512 + 164, {0}, -1, 0, VARSEK_HEADERCORRUPT},
      {"field name empty", 512 + 2, {0}, -1, 0, VARSEK_HEADERCORRUPT},
      {"string size 600", 1280 + 166, u16(600), -1, 0, VARSEK_HEADERCORRUPT},
      {"locale", 189, i32(0x7FFF0001), -1, 0, VARSEK_CANNOTLOADLDDRV},
      {"intact", 0, {}, -1, 0, 0},
  };
  for (const Case& c : cases) {
    {
      auto file = Create();
      Insert(*file, 1, "one");
      Insert(*file, 2, "two");
      Flush(*file);
    }
    Bytes disk = ReadDiskFile(Path());
    if (c.truncate_to >= 0) disk.resize(size_t(c.truncate_to));
    // With an empty bytes list the copy writes nothing, so the truncation cases only shrink the
    // file.
    std::copy(c.bytes.begin(), c.bytes.end(), disk.begin() + ptrdiff_t(c.offset));
    WriteDiskFile(Path(), disk);

    TDataTable table(engine_, kTable);
    TDataFile file(table, Path());
    RaisedError open = ErrorOf([&] { file.Open(); });
    EXPECT_EQ(open.code, c.open_code) << c.what;
    if (open.code != 0) {
      EXPECT_EQ(open.table_name, kTable) << c.what;
      EXPECT_FALSE(file.IsOpen()) << c.what;
      continue;
    }
    RaisedError check = ErrorOf([&] { file.CheckHeader(); });
    EXPECT_EQ(check.code, c.check_code) << c.what;
    if (check.code != 0) {
      EXPECT_EQ(check.table_name, kTable) << c.what;
    }
    // Whatever the header claims, reading records never goes wrong silently.
    for (uint32_t n = 0; n <= 4; ++n) {
      RaisedError read = ErrorOf([&] { Record(file, n); });
      EXPECT_TRUE(read.code == 0 || read.code == VARSEK_FILECORRUPT || read.code == VARSEK_READERR)
          << c.what << " record " << n << ": " << read.code;
    }
  }
}

// Another file object writes record size 56 at offset 45 under the open file. Reloading must raise
// VARSEK_HEADERCORRUPT and keep the old 48-byte layout in memory, so record 1 still reads.
TEST_F(DataFileTest, ReadHeaderRefusesALayoutChangeUnderAnOpenFile) {
  auto file = Create();
  Insert(*file, 1, "one");
  Flush(*file);
  file->Close();
  file = OpenOn(table_);
  Bytes size(2);
  le::PutU16(size.data(), 56);
  {
    TEngineFile raw(engine_, Path());
    raw.Open();
    raw.Seek(0, 45);
    raw.WriteBuffer(size.data(), 2);
  }
  RaisedError error = ErrorOf([&] { file->ReloadHeaderIfChanged(); });
  EXPECT_EQ(error.code, VARSEK_HEADERCORRUPT);
  EXPECT_EQ(file->RecordSize(), 48);  // the working copy stays
  EXPECT_EQ(Record(*file, 1)[26], 1);
}

// --- header writing and change detection --------------------------------------------------------

TEST_F(DataFileTest, HeaderWritesCountChangesAndOthersNoticeThem) {
  // Creation writes the header once, with count 1, and an unchanged header is not written again.
  // An insert marks it changed; the flush then writes count 2 with byte 197 set, which the reader
  // notices exactly once.
  auto writer = Create();
  EXPECT_EQ(writer->ChangeCount(), 1);
  EXPECT_FALSE(writer->HeaderChanged());
  EXPECT_FALSE(writer->WriteHeader(false));  // nothing changed: nothing written
  EXPECT_EQ(writer->ChangeCount(), 1);
  writer->Close();
  writer = OpenOn(table_);

  TDataTable other_table(engine_, kTable);
  auto reader = OpenOn(other_table);
  EXPECT_FALSE(reader->ReloadHeaderIfChanged());

  Insert(*writer, 7, "seven");
  EXPECT_TRUE(writer->HeaderChanged());
  Flush(*writer);
  EXPECT_EQ(writer->ChangeCount(), 2);
  EXPECT_EQ(ReadDiskFile(Path())[197], 1);
  EXPECT_TRUE(reader->ReloadHeaderIfChanged());
  EXPECT_EQ(reader->UnitCount(), 1u);
  EXPECT_EQ(reader->LastRecordID(), 1);
  EXPECT_FALSE(reader->ReloadHeaderIfChanged());
  EXPECT_EQ(Record(*reader, 1)[26], 7);

  // A forced write of an unchanged header still counts, with the working flag clear.
  EXPECT_TRUE(writer->WriteHeader(true));
  EXPECT_EQ(writer->ChangeCount(), 3);
  EXPECT_EQ(ReadDiskFile(Path())[197], 0);
  EXPECT_TRUE(reader->ReloadHeaderIfChanged());

  // Marking (as inside a transaction) counts in memory only.
  table_.WrittenSinceOpen = false;
  writer->MarkHeaderChanged();
  EXPECT_EQ(writer->ChangeCount(), 4);
  EXPECT_TRUE(writer->HeaderChanged());
  EXPECT_TRUE(table_.WrittenSinceOpen);
  EXPECT_FALSE(reader->ReloadHeaderIfChanged());
  EXPECT_TRUE(writer->WriteHeader(false));
  EXPECT_EQ(writer->ChangeCount(), 5);
  EXPECT_TRUE(reader->ReloadHeaderIfChanged());
  EXPECT_EQ(reader->ChangeCount(), 5);
}

// Each header write stamps the local time of the write, to the millisecond, through the
// second boundaries a run of writes crosses.
TEST_F(DataFileTest, HeaderWritesStampTheLocalTimeOfTheWrite) {
  auto writer = Create();
  // One millisecond expressed in days, the unit NowLocal works in.
  constexpr double kMillisecond = 1.0 / 86400000.0;
  const uint64_t start = platform::TickCount();
  int writes = 0;
  do {
    const double before = platform::NowLocal();
    ASSERT_TRUE(writer->WriteHeader(true));
    const double after = platform::NowLocal();
    const double stamp = writer->Header().LastUpdated();
    ASSERT_GE(stamp, before - kMillisecond) << writes;
    ASSERT_LE(stamp, after + kMillisecond) << writes;
    // What the file holds is what the header says.
    EXPECT_EQ(TDataHeader::Decode(ReadDiskFile(Path()).data()).LastUpdated(), stamp);
    ++writes;
  } while (platform::TickCount() - start < 1100);  // past at least one whole second
}

TEST_F(DataFileTest, CountersWrapAndMarkOnlyRealChanges) {
  auto file = Create();
  Flush(*file);
  file->Close();
  // The largest int32 in little-endian order is written into the change counter, LastRecordID,
  // LastAutoInc and LastBlobStamp.
  Bytes max = {0xFF, 0xFF, 0xFF, 0x7F};
  Patch(0, max);   // ChangeCounter
  Patch(33, max);  // LastRecordID
  Patch(37, max);  // LastAutoInc
  Patch(55, max);  // LastBlobStamp
  file = OpenOn(table_);
  // Each counter wraps to 1, never to 0 or a negative value.
  EXPECT_EQ(file->NextRecordID(), 1);
  EXPECT_EQ(file->NextRecordID(), 2);
  EXPECT_EQ(file->NextAutoInc(), 1);
  EXPECT_EQ(file->NextBlobStamp(), 1);
  EXPECT_TRUE(file->WriteHeader(false));
  EXPECT_EQ(file->ChangeCount(), 1);  // 2147483647 is followed by 1

  // Setting a value to what it already holds does not mark the header changed.
  EXPECT_FALSE(file->HeaderChanged());
  file->SetRecordCount(file->RecordCount());
  file->SetLastAutoInc(file->LastAutoInc());
  file->SetFirstFreeRecord(file->FirstFreeRecord());
  EXPECT_FALSE(file->HeaderChanged());
  file->SetLastAutoInc(10);
  EXPECT_TRUE(file->HeaderChanged());
  file->WriteHeader(false);
  file->SetRecordCount(3);
  EXPECT_TRUE(file->HeaderChanged());
}

TEST_F(DataFileTest, TableInfoAndDescriptiveFieldUpdates) {
  TTableInfo info = SampleInfo();
  // A 150-character description is cut to 100 when the table is created.
  info.LastAutoInc = -1;  // stored as 0 when the table is created
  info.Description = std::string(150, 'd');
  auto file = Create(TwoFields(), nullptr, info);
  EXPECT_EQ(file->LastAutoInc(), 0);
  EXPECT_EQ(file->Description().size(), 100u);

  TFieldDescriptor changed = *file->FieldDescriptor(2);
  changed.FieldName = "Customer";
  changed.FieldDescription = "who ordered";
  changed.Required = true;
  changed.DefaultValue = "none";
  changed.FieldSize = 200;  // not a descriptive item: ignored
  changed.FieldOffset = 99;
  EXPECT_FALSE(file->DescriptorsChanged());
  // Fields 3 and 0 do not exist, so their updates are refused.
  EXPECT_TRUE(file->UpdateFieldDescriptor(2, changed));
  EXPECT_FALSE(file->UpdateFieldDescriptor(3, changed));
  EXPECT_FALSE(file->UpdateFieldDescriptor(0, changed));
  EXPECT_TRUE(file->DescriptorsChanged());
  // WriteDescriptors writes only after a change, so the second call returns false.
  EXPECT_TRUE(file->WriteDescriptors());
  EXPECT_FALSE(file->WriteDescriptors());
  file->Close();

  file = OpenOn(table_);
  const TFieldDescriptor* stored = file->FieldDescriptor(2);
  EXPECT_EQ(stored->FieldName, "Customer");
  EXPECT_EQ(stored->FieldDescription, "who ordered");
  EXPECT_TRUE(stored->Required);
  EXPECT_EQ(stored->DefaultValue, "none");
  // Only the name, description, required flag and default were kept; the size and offset are as
  // created.
  EXPECT_EQ(stored->FieldSize, 10);
  EXPECT_EQ(stored->FieldOffset, 30);
  EXPECT_NO_THROW(file->CheckHeader());
}

TEST_F(DataFileTest, LayoutErrorsLeaveNoFileBehind) {
  std::vector<TFieldDescriptor> blobs;
  for (int i = 1; i <= 129; ++i) blobs.push_back(MakeField(i, "B" + std::to_string(i), kTypeBlob));
  std::vector<TFieldDescriptor> wide;
  for (int i = 1; i <= 130; ++i)
    wide.push_back(MakeField(i, "S" + std::to_string(i), kTypeString, 512));
  for (const auto& fields : {blobs, wide}) {
    TDataFile file(table_, Path());
    RaisedError error = ErrorOf([&] { file.CreateTable(SampleInfo(), fields); });
    // 129 blob fields exceed the blob limit and 130 strings of 512 exceed the record size. Either
    // way the file is left closed and does not exist on disk.
    EXPECT_EQ(error.code, fields.size() == 129 ? VARSEK_BLOBLIMIT : VARSEK_RECTOOBIG);
    EXPECT_EQ(error.table_name, kTable);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(platform::FileExists(Path()));
  }
}

TEST_F(DataFileTest, EmptyTruncatesAndResetsTheCounters) {
  auto file = Create();
  for (int i = 1; i <= 5; ++i) Insert(*file, i, "r");
  Delete(*file, 2);
  file->NextAutoInc();
  file->NextBlobStamp();
  Flush(*file);
  ASSERT_GT(file->ChangeCount(), 1);

  // Empty truncates the file to DataStart, drops cached records, and zeroes the record counters
  // and the change counter. LastBlobStamp keeps the 1 from the earlier NextBlobStamp.
  file->Empty();
  EXPECT_EQ(ReadDiskFile(Path()).size(), kTwoFieldDataStart);
  EXPECT_EQ(file->CachedCount(), 0u);
  EXPECT_EQ(file->ChangeCount(), 0);
  EXPECT_EQ(file->FirstFreeRecord(), 0);
  EXPECT_EQ(file->NextRecordNumber(), 1);
  EXPECT_EQ(file->UnitCount(), 0u);
  EXPECT_EQ(file->LastRecordID(), 0);
  EXPECT_EQ(file->LastAutoInc(), 0);
  EXPECT_EQ(file->RecordCount(), 0);
  EXPECT_EQ(file->LastBlobStamp(), 1);  // not a record counter
  EXPECT_TRUE(file->HeaderChanged());
  Flush(*file);
  // The first flush after Empty writes count 1, and numbering restarts at record 1.
  EXPECT_EQ(file->ChangeCount(), 1);
  EXPECT_NO_THROW(file->CheckHeader());
  EXPECT_EQ(Insert(*file, 9, "new"), 1u);
}

// --- lock bytes --------------------------------------------------------------------------------

// Exit statuses of the lock children.
constexpr int kLocked = 0;
// A child also exits with kRefused when the lock is taken elsewhere.
constexpr int kRefused = 1;
// Used for a failed open, an unknown kind, or a handshake that timed out.
constexpr int kChildError = 2;

// path large-files(0|1) kind(record|range|semaphore|offset) number-or-offset
VARSEK_CHILD(data_file_try_lock) {
  TDataEngine engine;
  // Each child starts its own engine with the parent's large-file setting, so it computes the same
  // lock offsets.
  StartEngine(engine, args.at(1) == "1");
  TDataTable table(engine, kTable);
  TDataFile file(table, args.at(0));
  if (ErrorOf([&] { file.Open(); }).code != 0) return kChildError;
  const std::string& kind = args.at(2);
  const uint64_t value = std::stoull(args.at(3));
  bool locked = false;
  if (kind == "record")
    locked = file.LockRecordByte(uint32_t(value));
  else if (kind == "range")
    locked = file.LockRecordRange();
  else if (kind == "semaphore")
    locked = file.LockSemaphoreByte(uint32_t(value));
  else if (kind == "offset")
    locked = file.LockBytes(value, 1);
  else
    return kChildError;
  // The exit status is how the parent learns the outcome.
  return locked ? kLocked : kRefused;
}

bool WaitForFile(const std::string& path) {
  // Polls every 5 ms, up to 2000 times, so it waits about ten seconds for a file another process
  // writes as a handshake.
  for (int i = 0; i < 2000; ++i) {
    if (platform::FileExists(path)) return true;
    platform::SleepMs(5);
  }
  return false;
}

// path large-files handshake-dir record: holds the record's lock byte until released.
VARSEK_CHILD(data_file_hold_record) {
  TDataEngine engine;
  StartEngine(engine, args.at(1) == "1");
  TDataTable table(engine, kTable);
  TDataFile file(table, args.at(0));
  if (ErrorOf([&] { file.Open(); }).code != 0) return kChildError;
  // The ready file is written only after the lock is held, and the lock is kept until the parent
  // writes release.
  if (!file.LockRecordByte(uint32_t(std::stoul(args.at(3))))) return kRefused;
  WriteDiskFile(args.at(2) + "/ready", {1});
  return WaitForFile(args.at(2) + "/release") ? kLocked : kChildError;
}

class DataFileLockTest : public DataFileTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Starts the fixture engine with the parameter's large-file setting, picks the matching layout
  // and creates an empty table file, which each test then opens.
  void SetUp() override {
    DataFileTest::SetUp();
    StartEngine(engine_, GetParam());
    layout_ = LayoutFor(GetParam());
    Create()->Close();
  }
  std::string Large() const { return GetParam() ? "1" : "0"; }
  // Runs one lock attempt in a child process and returns its exit status.
  int TryInChild(const std::string& kind, uint64_t value) {
    return RunChild("data_file_try_lock", {Path(), Large(), kind, std::to_string(value)});
  }

  LockLayout layout_{};
};

TEST_P(DataFileLockTest, LockBytesSitAtTheirExactOffsets) {
  const uint64_t t = layout_.top, m = layout_.max_records;
  auto file = OpenOn(table_);
  EXPECT_EQ(file->RecordLockOffset(1), t - 1);
  EXPECT_EQ(file->RecordLockOffset(5), t - 5);
  EXPECT_EQ(file->SemaphoreLockOffset(1), t - m - 1);
  EXPECT_EQ(file->SemaphoreLockOffset(1024), t - m - 1024);

  // A plain user of the same file object sees exactly the bytes held.
  TEngineFile raw(engine_, Path());
  raw.Open();
  // The bytes on either side of a locked record byte stay free, so each record lock covers exactly
  // one byte.
  ASSERT_TRUE(file->LockRecordByte(5));
  EXPECT_FALSE(raw.LockBytes(t - 5, 1));
  ASSERT_TRUE(raw.LockBytes(t - 4, 1));
  ASSERT_TRUE(raw.LockBytes(t - 6, 1));
  ASSERT_TRUE(raw.UnlockBytes(t - 4, 1));
  ASSERT_TRUE(raw.UnlockBytes(t - 6, 1));
  ASSERT_TRUE(file->UnlockRecordByte(5));

  ASSERT_TRUE(file->LockRecordRange());
  EXPECT_FALSE(raw.LockBytes(t - m, 1));
  EXPECT_FALSE(raw.LockBytes(t - 1, 1));
  ASSERT_TRUE(raw.LockBytes(t - m - 1, 1));  // semaphore 1 lies just below the range
  ASSERT_TRUE(raw.UnlockBytes(t - m - 1, 1));
  ASSERT_TRUE(file->UnlockRecordRange());

  ASSERT_TRUE(file->LockSemaphoreByte(3));
  EXPECT_FALSE(raw.LockBytes(t - m - 3, 1));
  ASSERT_TRUE(raw.LockBytes(t - m - 2, 1));
  ASSERT_TRUE(raw.UnlockBytes(t - m - 2, 1));
  ASSERT_TRUE(file->UnlockSemaphoreByte(3));

  // Numbers outside the lock layout touch nothing.
  EXPECT_FALSE(file->LockRecordByte(0));
  // m + 1 and semaphore 1025 lie outside the layout; m and 1024 are the last valid numbers. Record
  // m's byte, t - m, is the lowest byte of the record range.
  EXPECT_FALSE(file->LockRecordByte(uint32_t(m + 1)));
  EXPECT_FALSE(file->LockSemaphoreByte(0));
  EXPECT_FALSE(file->LockSemaphoreByte(1025));
  EXPECT_FALSE(file->UnlockSemaphoreByte(1025));
  EXPECT_TRUE(file->LockSemaphoreByte(1024));
  EXPECT_TRUE(file->LockRecordByte(uint32_t(m)));
  EXPECT_FALSE(raw.LockBytes(t - m, 1));
  EXPECT_TRUE(file->UnlockRecordByte(uint32_t(m)));
  EXPECT_TRUE(file->UnlockSemaphoreByte(1024));
}

TEST_P(DataFileLockTest, RecordLocksConflictBetweenTwoDataFilesOfOneProcess) {
  TDataTable other_table(engine_, kTable);
  auto a = OpenOn(table_);
  auto b = OpenOn(other_table);

  // Two data files on separate tables of one process conflict on the same bytes, and a single
  // object cannot lock a byte it already holds.
  ASSERT_TRUE(a->LockRecordByte(5));
  EXPECT_FALSE(a->LockRecordByte(5));  // the same object included
  EXPECT_FALSE(b->LockRecordByte(5));
  EXPECT_TRUE(b->LockRecordByte(6));
  EXPECT_FALSE(b->LockRecordRange());  // the range covers every record byte
  EXPECT_TRUE(b->LockSemaphoreByte(1));
  EXPECT_FALSE(a->LockSemaphoreByte(1));
  EXPECT_TRUE(a->UnlockRecordByte(5));
  EXPECT_FALSE(a->UnlockRecordByte(5));  // nothing held any more
  EXPECT_TRUE(b->LockRecordByte(5));
  EXPECT_TRUE(b->UnlockRecordByte(5));
  EXPECT_TRUE(b->UnlockRecordByte(6));

  // While a holds the whole range, b can lock neither a record nor the range. b's semaphore 1 lies
  // outside the range and unlocks normally.
  ASSERT_TRUE(a->LockRecordRange());
  EXPECT_FALSE(b->LockRecordByte(1));
  EXPECT_FALSE(b->LockRecordRange());
  EXPECT_TRUE(b->UnlockSemaphoreByte(1));
  EXPECT_TRUE(a->UnlockRecordRange());
  EXPECT_TRUE(b->LockRecordRange());
  EXPECT_TRUE(b->UnlockRecordRange());
}

TEST_P(DataFileLockTest, RecordLocksConflictBetweenProcesses) {
  const uint64_t t = layout_.top, m = layout_.max_records;
  auto file = OpenOn(table_);
  // The parent's locks refuse a child the same record, the same raw offset, the whole range and
  // the same semaphore, while neighbouring bytes stay free.
  ASSERT_TRUE(file->LockRecordByte(5));
  ASSERT_TRUE(file->LockSemaphoreByte(3));
  EXPECT_EQ(TryInChild("record", 5), kRefused);
  EXPECT_EQ(TryInChild("offset", t - 5), kRefused);
  EXPECT_EQ(TryInChild("record", 6), kLocked);
  EXPECT_EQ(TryInChild("offset", t - 4), kLocked);
  EXPECT_EQ(TryInChild("range", 0), kRefused);
  EXPECT_EQ(TryInChild("semaphore", 3), kRefused);
  EXPECT_EQ(TryInChild("offset", t - m - 3), kRefused);
  EXPECT_EQ(TryInChild("semaphore", 4), kLocked);
  ASSERT_TRUE(file->UnlockRecordByte(5));
  EXPECT_EQ(TryInChild("record", 5), kLocked);
  EXPECT_EQ(TryInChild("range", 0), kLocked);
  ASSERT_TRUE(file->UnlockSemaphoreByte(3));

  // And the other way round: a record another process holds is refused here.
  ScratchDirectory handshake;
  ASSERT_TRUE(handshake.ok());
  // The child locks record 9 and then writes ready. The parent is refused record 9 and the range,
  // but can still take record 8.
  int child = StartChild("data_file_hold_record", {Path(), Large(), handshake.path(), "9"});
  ASSERT_TRUE(WaitForFile(handshake.File("ready")));
  EXPECT_FALSE(file->LockRecordByte(9));
  EXPECT_FALSE(file->LockRecordRange());
  EXPECT_TRUE(file->LockRecordByte(8));
  EXPECT_TRUE(file->UnlockRecordByte(8));
  // After release the child exits with kLocked and its lock is gone, so the parent can take record
  // 9.
  WriteDiskFile(handshake.File("release"), {1});
  EXPECT_EQ(WaitChild(child), kLocked);
  EXPECT_TRUE(file->LockRecordByte(9));
  EXPECT_TRUE(file->UnlockRecordByte(9));
}

INSTANTIATE_TEST_SUITE_P(LargeFileSupport, DataFileLockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two instances by their large-file setting.
                           return info.param ? "Large" : "Small";
                         });

}  // namespace
}  // namespace varsek
