#include "platform/os_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "platform/date_time.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/scratch_directory.h"

namespace varsek::platform {
namespace {

using varsek::testing::RunChild;
using varsek::testing::ScratchDirectory;
using varsek::testing::StartChild;
using varsek::testing::WaitChild;

constexpr uint64_t kTop = 0x7FFFFFFFFFFFFFFFull;  // highest lockable byte

// Exit statuses of the child routines.
constexpr int kDone = 0;     // lock taken / file opened / file created
constexpr int kBlocked = 1;  // refused with EWOULDBLOCK
constexpr int kFailed = 2;   // any other failure
constexpr int kNoOpen = 3;   // the file could not be opened at all

int StatusOf(bool ok) { return ok ? kDone : (errno == EWOULDBLOCK ? kBlocked : kFailed); }

VARSEK_CHILD(try_lock) {  // path offset length
  OsFile file;
  if (file.Open(args.at(0), false, false) != 0) return kNoOpen;
  return StatusOf(file.LockRange(std::stoull(args.at(1)), std::stoull(args.at(2))));
}

VARSEK_CHILD(try_open) {  // path exclusive|shared
  OsFile file;
  int error = file.Open(args.at(0), args.at(1) == "exclusive", false);
  return error == 0 ? kDone : (error == EWOULDBLOCK ? kBlocked : kFailed);
}

VARSEK_CHILD(try_create) {  // path
  OsFile file;
  int error = file.Create(args.at(0));
  return error == 0 ? kDone : (error == EWOULDBLOCK ? kBlocked : kFailed);
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (FileExists(path)) return true;
    SleepMs(5);
  }
  return false;
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

VARSEK_CHILD(hold_lock) {  // path offset length handshake-dir: holds the range until released
  OsFile file;
  if (file.Open(args.at(0), false, false) != 0) return kNoOpen;
  if (!file.LockRange(std::stoull(args.at(1)), std::stoull(args.at(2)))) return StatusOf(false);
  Touch(args.at(3) + "/ready");
  return WaitForFile(args.at(3) + "/release") ? kDone : kFailed;  // exit releases the lock
}

class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    path_ = scratch_.File("table.dat");
    OsFile creator;
    ASSERT_EQ(creator.Create(path_), 0);
    ASSERT_EQ(creator.WriteAt(0, "0123456789", 10), 10);
  }

  int ChildLock(uint64_t offset, uint64_t length) {
    return RunChild("try_lock", {path_, std::to_string(offset), std::to_string(length)});
  }

  ScratchDirectory scratch_;
  std::string path_;
};

TEST_F(OsFileTest, TransfersAtPositionsAndReportsBytesMoved) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  EXPECT_FALSE(file.ReadOnly());
  char buffer[16] = {};
  EXPECT_EQ(file.ReadAt(6, buffer, 16), 4);  // short at the end of the file
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file.ReadAt(10, buffer, 4), 0);
  EXPECT_EQ(file.ReadAt(1000, buffer, 4), 0);
  EXPECT_EQ(file.WriteAt(20, "ab", 2), 2);  // beyond the end: the gap reads as zeros
  EXPECT_EQ(file.Size(), 22);
  EXPECT_EQ(file.ReadAt(9, buffer, 13), 13);
  EXPECT_EQ(std::memcmp(buffer, "9\0\0\0\0\0\0\0\0\0\0ab", 13), 0);
  EXPECT_EQ(file.SetSize(5), 0);
  EXPECT_EQ(file.Size(), 5);
  EXPECT_EQ(file.Flush(), 0);
  EXPECT_EQ(file.ReadAt(kTop + 1, buffer, 1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(OsFileTest, MappedHeadShowsEveryWriteAndNeverReachesPastTheEnd) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  EXPECT_EQ(file.MapHead(11), nullptr) << "the file holds 10 bytes";
  EXPECT_EQ(file.MapHead(0), nullptr);
  const uint8_t* head = file.MapHead(10);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::memcmp(head, "0123456789", 10), 0);
  EXPECT_EQ(file.MapHead(4), head) << "a shorter head reuses the mapping";

  // Writes through this object and through another descriptor (as another process writes)
  // show at once.
  ASSERT_EQ(file.WriteAt(2, "ab", 2), 2);
  OsFile other;
  ASSERT_EQ(other.Open(path_, false, false), 0);
  ASSERT_EQ(other.WriteAt(6, "XY", 2), 2);
  EXPECT_EQ(std::memcmp(head, "01ab45XY89", 10), 0);

  // Cut below the mapped length: the mapping goes, and the short file is not mapped again.
  ASSERT_EQ(file.SetSize(4), 0);
  EXPECT_EQ(file.MapHead(10), nullptr);
  head = file.MapHead(4);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::memcmp(head, "01ab", 4), 0);
  file.Close();
  EXPECT_EQ(file.MapHead(4), nullptr) << "a closed file maps nothing";
}

TEST_F(OsFileTest, HeadReadsShowEveryWriteWhetherReadOrMapped) {
  // The first calls after an open read, later ones map: each shows the bytes as they stand,
  // written by this object or by another descriptor, and a file too short shows nothing.
  OsFile file, other;
  uint8_t head[10];
  EXPECT_FALSE(file.ReadHead(head, 10)) << "a closed file shows nothing";
  ASSERT_EQ(file.Open(path_, false, false), 0);
  ASSERT_EQ(other.Open(path_, false, false), 0);
  for (int call = 0; call < 8; ++call) {
    SCOPED_TRACE(call);
    const char digit = static_cast<char>('0' + call);
    ASSERT_EQ((call % 2 ? other : file).WriteAt(3, &digit, 1), 1);
    EXPECT_FALSE(file.ReadHead(head, 11)) << "the file holds 10 bytes";
    ASSERT_TRUE(file.ReadHead(head, 10));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 10),
              std::string("012") + digit + "456789");
  }
  // Cut below the length: nothing shown, mapping or not; a reopened file reads again.
  ASSERT_EQ(file.SetSize(4), 0);
  EXPECT_FALSE(file.ReadHead(head, 10));
  ASSERT_TRUE(file.ReadHead(head, 4));
  file.Close();
  EXPECT_FALSE(file.ReadHead(head, 4));
  ASSERT_EQ(file.Open(path_, false, false), 0);
  ASSERT_TRUE(file.ReadHead(head, 4));
  EXPECT_EQ(std::memcmp(head, "0127", 4), 0);
}

TEST_F(OsFileTest, MappedViewsShowThePresentBytesAsTheFileGrows) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  const uint8_t* view = file.MappedView(10);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view) + 3, 5), "34567");
  EXPECT_EQ(file.MappedView(10), view) << "one view while it covers what is asked";

  // Another descriptor's write shows at once; so do bytes far beyond the first view, through a
  // larger view, while the smaller one stays readable.
  OsFile other;
  ASSERT_EQ(other.Open(path_, false, false), 0);
  ASSERT_EQ(other.WriteAt(0, "AB", 2), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), 4), "AB23");
  const uint64_t far = (uint64_t(1) << 21) + 7;  // past the first mapping's 1 MiB
  ASSERT_EQ(other.WriteAt(far, "far", 3), 3);
  const uint8_t* larger = file.MappedView(far + 3);
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(larger) + far - 1, 4),
            std::string("\0far", 4));
  ASSERT_EQ(other.WriteAt(4, "CD", 2), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), 6), "AB23CD")
      << "the replaced view still shows the file";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(larger), 6), "AB23CD");
  // A cut file is read within its new size only, by the caller's word.
  ASSERT_EQ(file.SetSize(4), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.MappedView(4)) + 1, 3), "B23");
  file.Close();
  EXPECT_EQ(file.MappedView(4), nullptr) << "a closed file maps nothing";
}

VARSEK_CHILD(store_and_die) {  // path: stores "KILLED" at offset 100, then is killed
  OsFile file;
  if (file.Open(args.at(0), false, false) != 0) return kNoOpen;
  if (!file.MapForWriting(4096) || !file.StoreMapped(100, "KILLED", 6)) return kFailed;
  raise(SIGKILL);
  return kFailed;
}

// Stores through the writable mapping are the file's contents at once, for every reader and
// after the storing process is killed; the mapping covers only what it mapped, ends where the
// file is cut below it, and makes the file no shorter.
TEST_F(OsFileTest, StoresThroughTheWritableMappingAreTheFilesContents) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  EXPECT_EQ(file.WritableLength(), 0u);
  EXPECT_FALSE(file.StoreMapped(0, "x", 1)) << "nothing is mapped yet";
  ASSERT_TRUE(file.MapForWriting(4096));
  EXPECT_EQ(file.Size(), 4096) << "the mapped bytes are allocated in the file";
  ASSERT_TRUE(file.StoreMapped(2, "ab", 2));
  ASSERT_TRUE(file.StoreMapped(4094, "yz", 2));
  EXPECT_FALSE(file.StoreMapped(4095, "yz", 2)) << "beyond the mapping";
  OsFile other;
  ASSERT_EQ(other.Open(path_, false, false), 0);
  char buffer[16] = {};
  ASSERT_EQ(other.ReadAt(0, buffer, 12), 12);
  EXPECT_EQ(std::memcmp(buffer, "01ab456789\0\0", 12), 0);
  ASSERT_EQ(other.ReadAt(4094, buffer, 4), 2);
  EXPECT_EQ(std::string(buffer, 2), "yz");

  // A process killed right after its store leaves it in the file.
  EXPECT_NE(RunChild("store_and_die", {path_}), kDone);
  ASSERT_EQ(other.ReadAt(100, buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "KILLED");

  // A longer file keeps its length; a cut below the mapping ends it.
  ASSERT_EQ(other.WriteAt(8190, "end", 3), 3);
  EXPECT_TRUE(file.MapForWriting(2048));
  EXPECT_EQ(file.Size(), 8193);
  ASSERT_EQ(file.SetSize(1000), 0);
  EXPECT_EQ(file.WritableLength(), 0u);
  EXPECT_FALSE(file.StoreMapped(0, "x", 1));
  file.Close();
  EXPECT_FALSE(file.MapForWriting(16)) << "a closed file maps nothing";

  // A file opened for reading only is never mapped for writing.
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  OsFile reader;
  ASSERT_EQ(reader.Open(path_, false, false), 0);
  ASSERT_TRUE(reader.ReadOnly());
  EXPECT_FALSE(reader.MapForWriting(16));
  EXPECT_EQ(reader.Size(), 1000);
}

// The flush hook sees every flush to the device: a file's and a directory's, with their paths.
TEST_F(OsFileTest, TheFlushHookSeesFileAndDirectoryFlushes) {
  std::vector<std::pair<FlushTarget, std::string>> seen;
  SetFlushHook(
      [&](FlushTarget target, const std::string& path) { seen.emplace_back(target, path); });
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  EXPECT_EQ(file.Flush(), 0);
  EXPECT_EQ(SyncDirectoryOf(FromOsPath(path_)), 0);
  SetFlushHook({});
  EXPECT_EQ(file.Flush(), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, FlushTarget::File);
  EXPECT_EQ(seen[0].second, path_);
  EXPECT_EQ(seen[1].first, FlushTarget::Directory);
  EXPECT_EQ(seen[1].second, scratch_.path());
}

TEST_F(OsFileTest, OpenReportsMissingFilesAndDirectories) {
  OsFile file;
  EXPECT_EQ(file.Open(scratch_.File("missing.dat"), false, false), ENOENT);
  EXPECT_EQ(EngineCodeOfErrno(ENOENT), 11010);
  EXPECT_EQ(file.Open(scratch_.path(), false, false), EISDIR);
  EXPECT_EQ(file.Open("C:\\data\\table.dat", false, false), ENOENT);
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(OsFileTest, RangeLockedByOneProcessIsRefusedToAnotherUntilUnlocked) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  ASSERT_TRUE(file.LockRange(100, 10));
  EXPECT_EQ(ChildLock(100, 10), kBlocked);
  EXPECT_EQ(ChildLock(109, 1), kBlocked);  // overlaps the last byte
  EXPECT_EQ(ChildLock(90, 11), kBlocked);  // overlaps the first byte
  EXPECT_EQ(ChildLock(110, 5), kDone);     // adjacent, free
  EXPECT_EQ(ChildLock(95, 5), kDone);
  ASSERT_TRUE(file.UnlockRange(100, 10));
  EXPECT_EQ(ChildLock(100, 10), kDone);
}

TEST_F(OsFileTest, RangeHeldByAnotherProcessIsRefusedHereAndFreedWhenItEnds) {
  int child = StartChild("hold_lock", {path_, "5000", "3", scratch_.path()});
  ASSERT_TRUE(WaitForFile(scratch_.File("ready")));
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  EXPECT_FALSE(file.LockRange(5002, 1));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(file.LockedRangeCount(), 0u);  // a refused lock leaves no trace
  Touch(scratch_.File("release"));
  EXPECT_EQ(WaitChild(child), kDone);
  EXPECT_TRUE(file.LockRange(5002, 1));
}

TEST_F(OsFileTest, SameObjectRefusesOverlappingLocksAndUnlocksOnlyExactRanges) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  ASSERT_TRUE(file.LockRange(10, 10));   // 10..19
  EXPECT_FALSE(file.LockRange(10, 10));  // the same range again
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_FALSE(file.LockRange(15, 10));   // 15..24 overlaps
  EXPECT_FALSE(file.LockRange(5, 8));     // 5..12 overlaps
  EXPECT_FALSE(file.LockRange(0, 100));   // covers it
  EXPECT_TRUE(file.LockRange(20, 10));    // 20..29 adjacent
  EXPECT_FALSE(file.UnlockRange(10, 5));  // not the range that was locked
  EXPECT_FALSE(file.UnlockRange(12, 8));
  EXPECT_FALSE(file.UnlockRange(40, 1));  // never locked
  EXPECT_EQ(errno, ENOLCK);
  EXPECT_EQ(file.LockedRangeCount(), 2u);
  // The kernel merges adjacent ranges of one descriptor; releasing one must keep the other.
  EXPECT_TRUE(file.UnlockRange(10, 10));
  EXPECT_EQ(ChildLock(10, 10), kDone);
  EXPECT_EQ(ChildLock(25, 1), kBlocked);
  EXPECT_TRUE(file.UnlockRange(20, 10));
  EXPECT_FALSE(file.UnlockRange(20, 10));  // already released
  EXPECT_FALSE(file.LockRange(1, 0));      // empty range
  EXPECT_EQ(errno, EINVAL);
}

// Bytes locked one by one are released together by one unlock of their run; a run with a gap,
// or one that cuts a range, releases nothing.
TEST_F(OsFileTest, UnlockRunReleasesAdjacentRangesTogether) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  for (uint64_t byte = 110; byte-- > 100;) ASSERT_TRUE(file.LockRange(byte, 1));
  ASSERT_TRUE(file.LockRange(110, 5));  // 110..114
  ASSERT_TRUE(file.LockRange(120, 1));
  EXPECT_FALSE(file.UnlockRun(100, 21));  // 115..119 are free
  EXPECT_EQ(errno, ENOLCK);
  EXPECT_FALSE(file.UnlockRun(100, 12));  // cuts 110..114
  EXPECT_FALSE(file.UnlockRun(99, 3));    // 99 was never locked
  EXPECT_EQ(file.LockedRangeCount(), 12u);
  EXPECT_EQ(ChildLock(100, 1), kBlocked);

  EXPECT_TRUE(file.UnlockRun(100, 15));
  EXPECT_EQ(file.LockedRangeCount(), 1u);
  EXPECT_EQ(ChildLock(100, 15), kDone);
  EXPECT_EQ(ChildLock(120, 1), kBlocked) << "outside the run";
  EXPECT_FALSE(file.UnlockRun(100, 15)) << "already released";
  EXPECT_TRUE(file.UnlockRun(120, 1));
  file.Close();
  EXPECT_FALSE(file.UnlockRun(120, 1));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(OsFileTest, UsersOfOneObjectOnDifferentThreadsConflict) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  ASSERT_TRUE(file.LockRange(7, 1));
  std::atomic<int> other_result{-1};
  std::thread other([&] {
    other_result = file.LockRange(7, 1) ? 1 : 0;
    if (file.LockRange(8, 1)) other_result = other_result + 10;
  });
  other.join();
  EXPECT_EQ(other_result, 10);  // 7 refused, 8 taken
  EXPECT_EQ(file.LockedRangeCount(), 2u);

  // Many threads race for one byte: exactly one wins.
  file.Close();
  ASSERT_EQ(file.Open(path_, false, false), 0);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (file.LockRange(kTop - 1000, 1)) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

TEST_F(OsFileTest, TwoObjectsOfOneProcessConflictThroughTheOperatingSystem) {
  OsFile first, second;
  ASSERT_EQ(first.Open(path_, false, false), 0);
  ASSERT_EQ(second.Open(path_, false, false), 0);
  ASSERT_TRUE(first.LockRange(300, 2));
  EXPECT_FALSE(second.LockRange(301, 1));
  // Closing another descriptor of the file keeps the first object's locks (unlike F_SETLK).
  second.Close();
  EXPECT_EQ(ChildLock(300, 1), kBlocked);
}

TEST_F(OsFileTest, LocksNearTheTopOfTheOffsetRangeAndFarBeyondTheEnd) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  // The lock regions of large-file mode: directory region, a record byte, the top byte.
  ASSERT_TRUE(file.LockRange(kTop - 65535, 65535));
  EXPECT_TRUE(file.LockRange(kTop, 1));
  EXPECT_TRUE(file.LockRange(kTop - 65535 - 4096 - 3, 1));
  EXPECT_TRUE(file.LockRange(4294967295ull - 200000000ull, 200000000ull));  // normal mode
  EXPECT_FALSE(file.LockRange(kTop, 2));                                    // past 2^63-1
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(file.LockRange(kTop + 1, 1));
  EXPECT_EQ(file.Size(), 10);  // locks do not touch the file
  EXPECT_EQ(ChildLock(kTop - 1, 1), kBlocked);
  EXPECT_EQ(ChildLock(kTop, 1), kBlocked);
  EXPECT_EQ(ChildLock(kTop - 65535 - 1, 1), kDone);
  EXPECT_EQ(ChildLock(4294967295ull - 1, 1), kBlocked);
  EXPECT_TRUE(file.UnlockRange(kTop - 65535, 65535));
  EXPECT_EQ(ChildLock(kTop - 65535, 65535), kDone);
}

TEST_F(OsFileTest, ShareModesConflictAcrossProcesses) {
  {
    OsFile shared;
    ASSERT_EQ(shared.Open(path_, false, false), 0);
    EXPECT_EQ(RunChild("try_open", {path_, "shared"}), kDone);
    EXPECT_EQ(RunChild("try_open", {path_, "exclusive"}), kBlocked);
    EXPECT_EQ(EngineCodeOfErrno(EWOULDBLOCK), 11013);
  }
  {
    OsFile exclusive;
    ASSERT_EQ(exclusive.Open(path_, true, false), 0);
    EXPECT_TRUE(exclusive.Exclusive());
    EXPECT_EQ(RunChild("try_open", {path_, "shared"}), kBlocked);
    EXPECT_EQ(RunChild("try_open", {path_, "exclusive"}), kBlocked);
  }
  EXPECT_EQ(RunChild("try_open", {path_, "exclusive"}), kDone);  // released by closing
}

TEST_F(OsFileTest, CreateNeverTruncatesAFileThatAnotherProcessHolds) {
  OsFile holder;
  ASSERT_EQ(holder.Open(path_, false, false), 0);
  EXPECT_EQ(RunChild("try_create", {path_}), kBlocked);
  EXPECT_EQ(holder.Size(), 10);
  holder.Close();
  EXPECT_EQ(RunChild("try_create", {path_}), kDone);
  FileAttributes attributes;
  ASSERT_EQ(GetFileAttributes(path_, attributes), 0);
  EXPECT_EQ(attributes.size, 0u);

  // A created file is held exclusively.
  OsFile created;
  ASSERT_EQ(created.Create(scratch_.File("new.dat")), 0);
  EXPECT_TRUE(created.Exclusive());
  EXPECT_EQ(RunChild("try_open", {scratch_.File("new.dat"), "shared"}), kBlocked);
}

TEST_F(OsFileTest, FileWithoutWriteBitsIsReadOnlyEvenForRoot) {
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  OsFile file;
  ASSERT_EQ(file.Open(path_, false, false), 0);
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_TRUE(file.ReadOnlyByAttribute());
  EXPECT_EQ(file.WriteAt(0, "x", 1), -1);  // the descriptor is read-only, root or not
  char c = 0;
  EXPECT_EQ(file.ReadAt(0, &c, 1), 1);
  EXPECT_TRUE(file.LockRange(50, 1));  // locks still work on a read-only file
  EXPECT_FALSE(file.LockRange(50, 1));
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);  // a writer elsewhere is refused
  EXPECT_EQ(ChildLock(50, 1), kBlocked);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  file.Close();

  OsFile creator;
  EXPECT_EQ(creator.Create(path_), EACCES);  // never emptied
  FileAttributes attributes;
  ASSERT_EQ(GetFileAttributes(path_, attributes), 0);
  EXPECT_TRUE(attributes.read_only);
  EXPECT_EQ(attributes.size, 10u);

  // A requested read-only open of a writable file is not "by attribute".
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(file.Open(path_, false, true), 0);
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_FALSE(file.ReadOnlyByAttribute());
}

TEST_F(OsFileTest, CloseReleasesEveryLock) {
  OsFile file;
  ASSERT_EQ(file.Open(path_, true, false), 0);
  ASSERT_TRUE(file.LockRange(1, 1));
  file.Close();
  EXPECT_FALSE(file.LockRange(1, 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(ChildLock(1, 1), kDone);
}

}  // namespace
}  // namespace varsek::platform
