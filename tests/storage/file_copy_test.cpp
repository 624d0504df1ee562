// File copies, plain and in the compressed copy format, and backup sections: round trips byte
// for byte, the layout of the format, progress reports, and corrupt copies that must fail
// cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/storage/blowfish.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/md5.h"
#include "engine/util/little_endian.h"
#include "platform/paths.h"
#include "platform/scratch_directory.h"
#include "storage/file_test_support.h"

namespace varsek {
namespace {

using testing::Bytes;
using testing::ErrorOf;
using testing::RaisedError;
using testing::ReadDiskFile;
using testing::SampleBytes;
using testing::ScratchDirectory;
using testing::WriteDiskFile;

constexpr size_t kPiece = TEngineFile::kCopyPieceSize;

// Builds the header a compressed copy starts with: the MD5 digest of the tag, 16 bytes, then one
// byte for the compression level, so 17 bytes in all.
Bytes CompressedHeader(uint8_t level) {
  Md5Digest digest = Md5Of("VARSEK_COMP");
  Bytes header(digest.begin(), digest.end());
  header.push_back(level);
  return header;
}

// The lengths of the pieces of a compressed copy, checking the header.
std::vector<uint32_t> PieceLengths(const Bytes& copy, uint8_t level) {
  // Checks the header and then walks the pieces. Each piece is a 4-byte little-endian length
  // followed by that many bytes, so each step jumps 4 + n.
  Bytes header = CompressedHeader(level);
  EXPECT_GE(copy.size(), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), copy.begin()));
  std::vector<uint32_t> lengths;
  size_t at = header.size();
  // The loop stops once fewer than 4 bytes remain. A zero length is recorded like any other piece
  // and does not end the walk here.
  while (at + 4 <= copy.size()) {
    uint32_t n = le::GetU32(copy.data() + at);
    lengths.push_back(n);
    at += 4 + n;
  }
  // The walk must land exactly on the end. Trailing bytes, or a last length that overruns the
  // copy, leave at different from size.
  EXPECT_EQ(at, copy.size());
  return lengths;
}

// Writes one piece as the format lays it out, a 4-byte little-endian length then the packed bytes,
// so tests can build copies by hand.
void AppendPiece(Bytes& copy, const Bytes& packed) {
  uint8_t prefix[4];
  le::PutU32(prefix, static_cast<uint32_t>(packed.size()));
  copy.insert(copy.end(), prefix, prefix + 4);
  copy.insert(copy.end(), packed.begin(), packed.end());
}

// Compresses at level 6 with the default compressor. A failure is recorded as a test failure, but
// whatever was produced is still returned.
Bytes Deflate(const Bytes& data) {
  Bytes out;
  EXPECT_TRUE(DefaultCompress(data.data(), data.size(), 6, out));
  return out;
}

class FileCopyTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before any file is touched if the scratch directory could not
  // be made.
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  std::string Path(const std::string& name) const { return scratch_.File(name); }

  // Fills a new file of the registry and leaves it open.
  void Fill(TEngineFile& file, const Bytes& bytes) {
    file.Create();
    // The write is skipped for empty input, so a zero-size file is only created and never written
    // with zero bytes.
    if (!bytes.empty()) file.WriteBuffer(bytes.data(), bytes.size());
  }

  Bytes Contents(TEngineFile& file) {
    // Reads the whole file from its start, wherever the position was. The position is left at the
    // end of the file afterwards.
    Bytes bytes(static_cast<size_t>(file.FileSize()));
    file.Seek(kSeekFromBeginning, 0);
    if (!bytes.empty()) file.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
  }

  // Restores a copy file into a fresh file and returns what was written, or the error.
  RaisedError RestoreCopy(const Bytes& copy, Bytes* restored = nullptr) {
    // Puts the image on disk, restores it into a freshly created file with step 10 and no progress
    // callback, and catches any error raised.
    WriteDiskFile(Path("copy.bin"), copy);
    TEngineFile target(engine_, Path("restored.dat"));
    target.Create();
    RaisedError error = ErrorOf([&] { target.CopyFromFile(Path("copy.bin"), 10, {}); });
    // The target is read back even when the restore raised, so callers can look at what a failed
    // restore left.
    if (restored) *restored = Contents(target);
    return error;
  }

  ScratchDirectory scratch_;
  TDataEngine engine_;
};

TEST_F(FileCopyTest, CopiesRoundTripByteForByte) {
  // Sizes sit around the piece boundary: empty, one byte, one short of a piece, exactly one, one
  // over, and three pieces plus a 17-byte tail.
  const size_t sizes[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 17};
  for (bool in_memory : {false, true}) {
    for (size_t size : sizes) {
      for (uint8_t level : {uint8_t{0}, uint8_t{1}, uint8_t{9}}) {
        SCOPED_TRACE(::testing::Message()
                     << "memory " << in_memory << " size " << size << " level " << int(level));
        // The in-memory pass uses "Memory\\" paths with the in-memory flag set, and runs the same
        // checks as the disk pass.
        std::string dir = in_memory ? std::string("Memory\\") : Path("");
        // Seeding with the size gives each size different content.
        Bytes data = SampleBytes(size, static_cast<uint32_t>(size));
        TEngineFile source(engine_, dir + "source.dat", in_memory);
        Fill(source, data);
        source.CopyToFile(dir + "copy.bin", level, 10, {});
        // Copying out must not close the source.
        EXPECT_TRUE(source.IsOpen());

        TEngineFile copy(engine_, dir + "copy.bin", in_memory);
        copy.Open();
        Bytes image = Contents(copy);
        copy.Close();
        if (level == 0) {
          EXPECT_EQ(image, data);  // a plain copy is the file itself
        } else {
          std::vector<uint32_t> pieces = PieceLengths(image, level);
          // The expected count is the ceiling of size / kPiece: 3 * kPiece + 17 gives 4 pieces,
          // and size 0 gives 0, so that copy is only the header.
          EXPECT_EQ(pieces.size(), (size + kPiece - 1) / kPiece);  // no piece for nothing
        }

        // Restoring replaces whatever the target held before.
        TEngineFile target(engine_, dir + "target.dat", in_memory);
        // The target is first filled with five pieces of 0xAB, more than any source here. The
        // restore must therefore cut the file down, not just write over its start.
        Fill(target, Bytes(5 * kPiece, 0xAB));
        target.CopyFromFile(dir + "copy.bin", 10, {});
        EXPECT_EQ(Contents(target), data);
        target.Close();
        source.Close();
        // The copy is deleted so the next combination writes a fresh one. The source and target
        // names are created again by Fill.
        copy.Delete();
      }
    }
  }
}

TEST_F(FileCopyTest, FileOfExactlyOnePieceHoldsOnePiece) {
  Bytes data = SampleBytes(kPiece, 4);
  TEngineFile source(engine_, Path("one.dat"));
  Fill(source, data);
  source.CopyToFile(Path("one.cpy"), 6, 10, {});
  Bytes image = ReadDiskFile(Path("one.cpy"));
  std::vector<uint32_t> pieces = PieceLengths(image, 6);
  ASSERT_EQ(pieces.size(), 1u);
  Bytes inflated;
  // 21 is the 17-byte header plus the 4-byte length of the first piece. The inflated size is
  // bounded by kPiece.
  ASSERT_TRUE(DefaultDecompress(image.data() + 21, pieces[0], kPiece, inflated));
  EXPECT_EQ(inflated, data);

  Bytes restored;
  // A code of 0 means no error was raised.
  EXPECT_EQ(RestoreCopy(image, &restored).code, 0);
  EXPECT_EQ(restored, data);
}

TEST_F(FileCopyTest, CopyFailuresRaiseAndLeaveNoTarget) {
  TEngineFile source(engine_, Path("src.dat"));
  // Not open: there is nothing to copy from.
  EXPECT_EQ(ErrorOf([&] { source.CopyToFile(Path("x.cpy"), 0, 10, {}); }).code, VARSEK_OSEBADF);
  Fill(source, SampleBytes(3 * kPiece));
  // Level 10 is refused with the compression error, and no target file is left behind.
  EXPECT_EQ(ErrorOf([&] { source.CopyToFile(Path("x.cpy"), 10, 10, {}); }).code, VARSEK_COMPRESS);
  EXPECT_FALSE(platform::FileExists(Path("x.cpy")));

  // A compression hook that fails midway: 15001, and the half copy is removed.
  int calls = 0;
  // The hook replaces the compressor. The first call compresses normally and the second fails, so
  // with three pieces the second piece fails. calls == 2 then shows the third piece is never
  // tried.
  engine_.Compression.OnCompress = [&calls](const uint8_t* in, size_t n, uint8_t level,
                                            Bytes& out) {
    return ++calls < 2 && DefaultCompress(in, n, level, out);
  };
  EXPECT_EQ(ErrorOf([&] { source.CopyToFile(Path("x.cpy"), 5, 10, {}); }).code, VARSEK_COMPRESS);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(platform::FileExists(Path("x.cpy")));
  // The default compressor is put back for the cases below.
  engine_.Compression.OnCompress = nullptr;

  // The target is open elsewhere in the process: 11013 naming it, and it is left alone.
  TEngineFile busy(engine_, Path("busy.cpy"));
  // Fill leaves busy open, so copying onto its path meets a file this process already holds.
  Fill(busy, {1, 2, 3});
  RaisedError error = ErrorOf([&] { source.CopyToFile(Path("busy.cpy"), 0, 10, {}); });
  EXPECT_EQ(error.code, VARSEK_OSEACCES);
  EXPECT_EQ(error.table_name, Path("busy.cpy"));
  // busy still holds its three bytes, read through its own handle.
  EXPECT_EQ(Contents(busy), (Bytes{1, 2, 3}));

  // A missing source for a restore names the source.
  error = ErrorOf([&] { busy.CopyFromFile(Path("nothing.cpy"), 10, {}); });
  EXPECT_EQ(error.code, VARSEK_OSENOENT);
  EXPECT_EQ(error.table_name, Path("nothing.cpy"));
  // A source open in this process cannot be opened exclusively for the restore.
  error = ErrorOf([&] { busy.CopyFromFile(Path("src.dat"), 10, {}); });
  EXPECT_EQ(error.code, VARSEK_OSEACCES);
}

TEST_F(FileCopyTest, ProgressStartsAtZeroStepsAndEndsAtHundred) {
  struct Case {
    size_t size;
    int32_t step;
    uint8_t level;
    std::vector<int32_t> expected;
  };
  // Ten full pieces and a short one: each piece is just under 10 percent of the file.
  const size_t eleven = 10 * kPiece + 1000;
  // Step 0 reports like step 1, after every piece. Step 100, an empty file and a single piece only
  // ever give 0 and 100. Level 6 reports like level 0 because a copy-out counts source bytes.
  const Case cases[] = {
      {eleven, 20, 0, {0, 29, 49, 69, 89, 100}},
      {eleven, 20, 6, {0, 29, 49, 69, 89, 100}},
      {eleven, 1, 0, {0, 9, 19, 29, 39, 49, 59, 69, 79, 89, 99, 100}},
      {eleven, 0, 0, {0, 9, 19, 29, 39, 49, 59, 69, 79, 89, 99, 100}},
      {eleven, 100, 0, {0, 100}},
      {0, 10, 6, {0, 100}},
      {kPiece, 10, 6, {0, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " step " << c.step << " level " << int(c.level));
    TEngineFile source(engine_, Path("progress.dat"));
    Fill(source, SampleBytes(c.size));
    std::vector<int32_t> seen;
    std::vector<std::string> names;
    TCopyProgress progress = [&](const std::string& name, int32_t percent) {
      names.push_back(name);
      seen.push_back(percent);
    };
    source.CopyToFile(Path("progress.cpy"), c.level, c.step, progress);
    EXPECT_EQ(seen, c.expected);
    // A copy reports the source's path, while the restore below reports the target's path.
    EXPECT_EQ(names.front(), Path("progress.dat"));

    // The restore reports the same way, by the copy's bytes read.
    seen.clear();
    names.clear();
    TEngineFile target(engine_, Path("progress.out"));
    target.Create();
    target.CopyFromFile(Path("progress.cpy"), c.step, progress);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // no value twice
    EXPECT_EQ(names.front(), Path("progress.out"));
    // A compressed restore counts bytes of the smaller copy, so its values differ from the
    // source-byte list; only plain restores must match it exactly.
    if (c.level == 0) {
      EXPECT_EQ(seen, c.expected);
    }
    source.Close();
    target.Close();
    // progress.cpy is deleted, and progress.dat is created again by Fill for the next case.
    platform::DeleteFile(Path("progress.cpy"));
  }
}

// Every corruption of a compressed copy raises 15002 or 9217; nothing crashes and nothing
// inflates without bound.
TEST_F(FileCopyTest, CorruptCompressedCopiesRaiseTheEnginesError) {
  // The good copy has two pieces: a full one and a 100-byte tail.
  Bytes good = CompressedHeader(6);
  AppendPiece(good, Deflate(SampleBytes(kPiece, 1)));
  AppendPiece(good, Deflate(SampleBytes(100, 2)));

  struct Case {
    const char* what;
    Bytes copy;
    uint16_t expected;
  };
  std::vector<Case> cases;
  {
    Bytes copy = CompressedHeader(6);
    uint8_t huge[4];
    // Only 100 bytes follow this huge length. Getting the uncompress error rather than the read
    // error shows the length is refused before the read.
    le::PutU32(huge, 0xFFFFFFF0u);
    copy.insert(copy.end(), huge, huge + 4);
    copy.resize(copy.size() + 100, 0x11);
    cases.push_back({"length prefix far beyond the read buffer", copy, VARSEK_UNCOMPRESS});
  }
  {
    Bytes copy = CompressedHeader(6);
    uint8_t big[4];
    // Here every byte of the length is present, so the failure can come only from the bound on the
    // read buffer, not from missing data.
    le::PutU32(big, TEngineFile::kCopyReadBufferSize + 1);
    copy.insert(copy.end(), big, big + 4);
    copy.resize(copy.size() + TEngineFile::kCopyReadBufferSize + 1, 0);
    cases.push_back({"length prefix just beyond the read buffer", copy, VARSEK_UNCOMPRESS});
  }
  {
    Bytes copy = good;
    // Cutting 5 bytes from the tail piece leaves its length promising more than the file holds,
    // which gives the read error.
    copy.resize(copy.size() - 5);
    cases.push_back({"truncated piece", copy, VARSEK_READERR});
  }
  {
    Bytes copy = CompressedHeader(6);
    // Only two of the four bytes of a length prefix.
    copy.push_back(7);
    copy.push_back(0);
    cases.push_back({"truncated length prefix", copy, VARSEK_READERR});
  }
  {
    Bytes copy = CompressedHeader(6);
    // The header loses its level byte.
    copy.pop_back();
    cases.push_back({"digest without level", copy, VARSEK_READERR});
  }
  {
    Bytes copy = CompressedHeader(6);
    // Random bytes in a well-formed piece are not a valid compressed stream.
    AppendPiece(copy, testing::RandomBytes(300));
    cases.push_back({"garbage stream", copy, VARSEK_UNCOMPRESS});
  }
  {
    Bytes copy = CompressedHeader(6);
    Bytes stream = Deflate(SampleBytes(200));
    stream.resize(stream.size() - 3);
    AppendPiece(copy, stream);
    cases.push_back({"truncated stream", copy, VARSEK_UNCOMPRESS});
  }
  {
    Bytes copy = CompressedHeader(6);
    // One piece may inflate to at most one source piece; kPiece + 1 bytes is one too many.
    AppendPiece(copy, Deflate(Bytes(kPiece + 1, 'z')));
    cases.push_back({"piece inflating past one source piece", copy, VARSEK_UNCOMPRESS});
  }
  {
    Bytes copy = CompressedHeader(6);
    // Fifty million zero bytes compress to very little, so only a bound on inflation stops the
    // restore.
    AppendPiece(copy, Deflate(Bytes(50'000'000, 0)));  // a compression bomb
    cases.push_back({"piece inflating to megabytes", copy, VARSEK_UNCOMPRESS});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes restored;
    RaisedError error = RestoreCopy(c.copy, &restored);
    EXPECT_EQ(error.code, c.expected);
    // Read errors also name the copy file in table_name.
    if (c.expected == VARSEK_READERR) {
      EXPECT_EQ(error.table_name, Path("copy.bin"));
    }
  }
  // The good copy, and the same with a zero length ending it early, restore.
  Bytes restored;
  EXPECT_EQ(RestoreCopy(good, &restored).code, 0);
  EXPECT_EQ(restored.size(), kPiece + 100);
  Bytes ended = CompressedHeader(6);
  AppendPiece(ended, Deflate(SampleBytes(10, 3)));
  // A zero length ends the copy. The 9 9 9 after it are never read, so only the first piece is
  // restored.
  ended.insert(ended.end(), {0, 0, 0, 0, 9, 9, 9});
  EXPECT_EQ(RestoreCopy(ended, &restored).code, 0);
  EXPECT_EQ(restored, SampleBytes(10, 3));
}

// Three files in one backup file, each after its length, plain and compressed; then restored,
// skipped and restored again from the same positions.
TEST_F(FileCopyTest, BackupSectionsRestoreAndSkip) {
  // Sections are two pieces plus 5 bytes, an empty file, exactly one piece, and 1000 bytes.
  const Bytes contents[] = {SampleBytes(2 * kPiece + 5, 1), SampleBytes(0, 2),
                            SampleBytes(kPiece, 3), SampleBytes(1000, 4)};
  for (uint8_t level : {uint8_t{0}, uint8_t{4}}) {
    SCOPED_TRACE(int(level));
    TEngineFile backup(engine_, Path("db.bak"));
    backup.Create();
    // The 3-byte marker keeps the first section from starting at offset 0. The skip pass below
    // seeks back to offset 3.
    const char kMarker[] = "HDR";
    backup.WriteBuffer(kMarker, 3);
    std::vector<int32_t> seen;
    for (size_t i = 0; i < std::size(contents); ++i) {
      TEngineFile table(engine_, Path("t" + std::to_string(i) + ".dat"));
      Fill(table, contents[i]);
      uint8_t length[8];
      // The test writes each section's 8-byte little-endian signed length itself. CopyToBackup is
      // expected to return the source size.
      le::PutI64(length, static_cast<int64_t>(contents[i].size()));
      backup.WriteBuffer(length, 8);
      EXPECT_EQ(
          table.CopyToBackup(backup, level, 50,
                             [&](const std::string&, int32_t percent) { seen.push_back(percent); }),
          static_cast<int64_t>(contents[i].size()));
      EXPECT_EQ(backup.Seek(kSeekFromCurrent, 0), backup.FileSize());  // appended at the end
    }
    // With step 50, the first file reports 49 after its first piece, which is too little, then 99
    // after the second, then 100. Each of the other three files reports only 0 and 100: an exactly
    // one-piece file reaches 100 on its only piece, and 100 is not repeated.
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 99, 100, 0, 100, 0, 100, 0, 100}));
    backup.WriteBuffer("END", 3);
    backup.Close();

    // Restore all.
    backup.SetExclusive(true);
    backup.Open();
    // Each call consumes the next 8-byte length. Calls must alternate with a restore or skip that
    // consumes exactly one section.
    auto read_length = [&] {
      uint8_t length[8];
      backup.ReadBuffer(length, 8);
      return le::GetI64(length);
    };
    char marker[3];
    backup.ReadBuffer(marker, 3);
    for (size_t i = 0; i < std::size(contents); ++i) {
      TEngineFile restored(engine_, Path("r.dat"));
      restored.Create();
      seen.clear();
      restored.CopyFromBackup(backup, read_length(), 50, [&](const std::string&, int32_t percent) {
        seen.push_back(percent);
      });
      EXPECT_EQ(Contents(restored), contents[i]) << i;
      EXPECT_EQ(seen.front(), 0);
      EXPECT_EQ(seen.back(), 100);
    }
    // Finding the marker right after the last section shows that each restore read exactly its own
    // section.
    backup.ReadBuffer(marker, 3);
    EXPECT_EQ(std::string(marker, 3), "END");

    // Skip the first two, restore the third, skip the last.
    backup.Seek(kSeekFromBeginning, 3);
    TEngineFile restored(engine_, Path("r.dat"));
    restored.Create();
    // Two skips move past the first two sections without restoring them, so the restore that
    // follows yields the third file's contents.
    restored.SkipBackupSection(backup, read_length());
    restored.SkipBackupSection(backup, read_length());
    restored.CopyFromBackup(backup, read_length(), 10, {});
    EXPECT_EQ(Contents(restored), contents[2]);
    restored.SkipBackupSection(backup, read_length());
    backup.ReadBuffer(marker, 3);
    EXPECT_EQ(std::string(marker, 3), "END");
  }
}

TEST_F(FileCopyTest, DamagedBackupSectionsRaise) {
  Bytes data = SampleBytes(3 * kPiece);
  struct Case {
    const char* what;
    Bytes section;
    int64_t length;
    uint16_t restore_error;
    uint16_t skip_error;
  };
  Bytes compressed = CompressedHeader(5);
  // A compressed image of data in three full pieces at level 5.
  for (size_t at = 0; at < data.size(); at += kPiece)
    AppendPiece(compressed, Deflate(Bytes(data.begin() + at, data.begin() + at + kPiece)));
  // One piece, then a zero length, then 100000 zero bytes, against a claimed length of two pieces.
  // The padding makes the early end the fault, not a short file.
  Bytes zero_early = CompressedHeader(5);
  AppendPiece(zero_early, Deflate(SampleBytes(kPiece)));
  zero_early.insert(zero_early.end(), 4, 0);
  zero_early.resize(zero_early.size() + 100000, 0);
  // The second case is refused by a restore but skipped without error. A negative length is a read
  // error for both.
  const Case cases[] = {
      {"compressed image cut short", Bytes(compressed.begin(), compressed.end() - 10),
       static_cast<int64_t>(data.size()), VARSEK_READERR, VARSEK_READERR},
      {"pieces produce more than the length", compressed, static_cast<int64_t>(data.size()) - 10,
       VARSEK_UNCOMPRESS, 0},
      {"zero length before the image is complete", zero_early, 2 * static_cast<int64_t>(kPiece),
       VARSEK_UNCOMPRESS, VARSEK_UNCOMPRESS},
      {"plain image shorter than its length", data, static_cast<int64_t>(data.size()) + 1,
       VARSEK_READERR, VARSEK_READERR},
      {"negative length", data, -1, VARSEK_READERR, VARSEK_READERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDiskFile(Path("damaged.bak"), c.section);
    TEngineFile backup(engine_, Path("damaged.bak"));
    backup.Open();
    TEngineFile restored(engine_, Path("r.dat"));
    restored.Create();
    EXPECT_EQ(ErrorOf([&] { restored.CopyFromBackup(backup, c.length, 10, {}); }).code,
              c.restore_error);
    // The backup is rewound so the skip meets the same section from its start.
    backup.Seek(kSeekFromBeginning, 0);
    EXPECT_EQ(ErrorOf([&] { restored.SkipBackupSection(backup, c.length); }).code, c.skip_error);
  }
}

}  // namespace
}  // namespace varsek
