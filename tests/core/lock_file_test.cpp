/*
 * Exercises the directory lock file, a small list file that maps table names to numbered slots and
 * whose locked byte ranges stand for read, write and transaction locks on tables and on the
 * directory. The fixture starts an engine with the lock file name and opens a TDataDirectoryLocks
 * on a scratch directory, while helpers build the expected list image byte by byte. Child routines
 * run in separate processes through RunChild or StartChild and answer only through their exit
 * status, so locks are checked between processes as well as between sessions of one process. The
 * tests cover the list format, where each lock's bytes sit for both file size limits, conflicts,
 * retries and lock files that cannot be used.
 */
#include "engine/core/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine/core/data_engine.h"
#include "engine/storage/file_registry.h"
#include "engine/util/engine_error.h"
#include "lock_test_support.h"
#include "platform/date_time.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::kRangeFree;
using testing::kRangeLocked;
using testing::LockScratchDirectory;
using testing::ProbeFromChild;
using testing::RangeHeld;
using testing::RunChild;
using testing::StartChild;
using testing::WaitChild;
using Bytes = std::vector<uint8_t>;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, which is
// what the list tests compare against for a file with nothing in it.
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so a shorter image fully replaces a longer one, and an empty vector leaves an
// empty file.
void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A lock file image: version, length and the names.
Bytes ListImage(int32_t version, const std::vector<std::string>& names) {
  // The first 8 bytes are a header filled in after the names are known: version in bytes 0-3,
  // length in bytes 4-7, both little-endian.
  Bytes bytes(8);
  // The length counts its own 4 bytes plus the names, so the file is always length + 4 bytes long.
  // For {"a", "bb"}: 4 + 2 + 3 = 9, and the image is 13 bytes.
  uint32_t length = 4;
  for (const auto& name : names) {
    // Each name is stored as a one-byte length followed by its characters, with no terminator.
    bytes.push_back(uint8_t(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
    length += 1 + uint32_t(name.size());
  }
  for (int i = 0; i < 4; ++i) {
    // Shift by 0, 8, 16 and 24 bits picks the bytes low to high; the cast to uint32_t keeps a
    // negative version's bits as they are.
    bytes[i] = uint8_t(uint32_t(version) >> (8 * i));
    bytes[4 + i] = uint8_t(length >> (8 * i));
  }
  return bytes;
}

std::vector<std::string> SlotNames(const TDataDirectoryLocks& locks) {
  std::vector<std::string> names;
  // Slots() is in slot order, so the result lists the names as they stand in the file.
  for (const auto& slot : locks.Slots()) names.push_back(slot->TableName());
  return names;
}

// Short table lock waits, so that failures come quickly.
void UseShortTableWaits(TDataEngine& engine, uint16_t tries = 2, uint16_t wait_ms = 1) {
  // Each lock kind has its own retry count and wait, so all three are set; the defaults of 2 tries
  // and 1 ms make a blocked lock fail within a few milliseconds.
  engine.SetTableReadLockRetryCount(tries);
  engine.SetTableReadLockWaitTime(wait_ms);
  engine.SetTableWriteLockRetryCount(tries);
  engine.SetTableWriteLockWaitTime(wait_ms);
  engine.SetTableTransLockRetryCount(tries);
  engine.SetTableTransLockWaitTime(wait_ms);
}

// --- child routines ------------------------------------------------------------------------------

// probe_range <file> <offset> <length>: kRangeLocked when any byte is locked, else kRangeFree.
VARSEK_CHILD(probe_range) {
  // Uses a fresh engine of its own, so the probe is a lock from a different process than the one
  // that placed the locks.
  TDataEngine engine;
  TEngineFile file(engine, args.at(0));
  try {
    file.Open();
  } catch (const EVARSEKEngineError&) {
    // Exit 2 tells the caller the file could not be opened, which is neither range answer.
    return 2;
  }
  uint64_t offset = std::stoull(args.at(1)), length = std::stoull(args.at(2));
  // LockBytes takes the range only when no byte of it is held elsewhere; when it does succeed, the
  // range is given back at once so the probe leaves nothing held.
  if (!file.LockBytes(offset, length)) return kRangeLocked;
  file.UnlockBytes(offset, length);
  return kRangeFree;
}

// table_lock <directory> <table> <operation> [large]: opens the directory's lock file and tries
// one lock with short waits. 0 when taken; else the error code - 10200 (1 for anything else).
VARSEK_CHILD(table_lock) {
  TDataEngine engine;
  // The optional fourth argument switches to the large file limits before Startup, which moves
  // every lock range, so it must match the parent's setting.
  if (args.size() > 3 && args[3] == "large") engine.SetLargeFileSupport(true);
  engine.Startup("varsek.lck");
  UseShortTableWaits(engine);
  try {
    TDataDirectoryLocks locks(engine, args.at(0), false);
    // Exit 3 reports that this process also found locking disabled; the read-only lock file test
    // relies on this.
    if (locks.LockingDisabled()) return 3;
    const std::string& operation = args.at(2);
    // The all-tables operations need no slot, so the table argument can be empty for them.
    if (operation == "transall") {
      locks.TransLockAll();
    } else if (operation == "writeall") {
      locks.WriteLockAll();
    } else {
      TDataTableLocks* slot = locks.SlotFor(args.at(1));
      if (!slot) return 4;
      // Each branch tries one lock and keeps it until the process exits; exit status 0 then means
      // the lock was granted.
      if (operation == "read") slot->ReadLock();
      if (operation == "write") slot->WriteLock(false);
      if (operation == "writetrans") slot->WriteLock(true);
      if (operation == "trans") slot->TransLock();
      // "slot" returns the slot number as the exit status, so the parent can compare slot numbers
      // across processes; it only works while numbers fit an exit status.
      if (operation == "slot") return slot->SlotNumber();
    }
  } catch (const EVARSEKEngineError& error) {
    // Subtracting 10200 turns the engine error codes used here into small exit statuses; the
    // k...Failed constants below apply the same offset.
    return error.ErrorCode() - 10200;
  } catch (...) {
    return 1;
  }
  return 0;
}

// add_tables <directory> <prefix> <count>: adds that many tables to the list, one by one;
// exit 0 when every slot number is the name's position in the list file afterwards.
VARSEK_CHILD(add_tables) {
  // Two of these run at once in the concurrency test, each with its own prefix, so the names never
  // clash.
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataDirectoryLocks locks(engine, args.at(0), false);
  if (locks.LockingDisabled()) return 3;
  int count = std::stoi(args.at(2));
  std::vector<std::pair<std::string, int32_t>> taken;
  for (int i = 0; i < count; ++i) {
    std::string name = args.at(1) + std::to_string(i);
    TDataTableLocks* slot = locks.SlotFor(name);
    // Exit 5 when no slot is given or the stored name differs from the one asked for, which would
    // mean the name was mixed up with another process's entry.
    if (!slot || slot->TableName() != name) return 5;
    taken.emplace_back(name, slot->SlotNumber());
  }
  // Checked only after all names are added: slot numbers are 1-based positions in the list, so
  // slot n must still be entry n - 1 even after the other process has appended its own names in
  // between.
  for (const auto& [name, number] : taken)
    if (locks.Slots().at(size_t(number - 1))->TableName() != name) return 6;
  return 0;
}

// hold_write <directory> <table> <ready file> <milliseconds>: write-locks the table, creates the
// ready file, holds the lock for the given time and exits.
VARSEK_CHILD(hold_write) {
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataDirectoryLocks locks(engine, args.at(0), false);
  TDataTableLocks* slot = locks.SlotFor(args.at(1));
  if (!slot) return 4;
  // Takes the transaction byte as well as the region, so the parent's reader is blocked until the
  // unlock.
  slot->WriteLock(true);
  // The ready file is written only after the lock is held, so a parent that waits for the file
  // knows the lock is already in place.
  std::ofstream(args.at(2)).put('x');
  platform::SleepMs(uint32_t(std::stoul(args.at(3))));
  slot->WriteUnlock(true);
  return 0;
}

// hold_open <file> <ready file> <milliseconds>: holds the file open exclusively for a while.
VARSEK_CHILD(hold_open) {
  TDataEngine engine;
  TEngineFile file(engine, args.at(0));
  // Exclusive must be set before Open for the open itself to shut other openers out.
  file.SetExclusive(true);
  file.Open();
  std::ofstream(args.at(1)).put('x');
  platform::SleepMs(uint32_t(std::stoul(args.at(2))));
  // Returns without closing; the file is released when the process ends.
  return 0;
}

// Each test gets its own scratch directory and an engine already started with the lock file name
// "varsek.lck".
class LockFileTest : public ::testing::Test {
 protected:
  // Startup with the lock file name has to come before any TDataDirectoryLocks is built on this
  // engine.
  LockFileTest() { engine_.Startup("varsek.lck"); }

  // The false argument picks the on-disk directory; the in-memory tests build theirs with true and
  // a database name instead.
  std::unique_ptr<TDataDirectoryLocks> OpenLocks() {
    return std::make_unique<TDataDirectoryLocks>(engine_, dir_.EnginePath(), false);
  }
  std::string LockFilePath() const { return dir_.File("varsek.lck"); }
  // Runs table_lock in another process against this test's directory and waits for its exit
  // status.
  int ChildLock(const std::string& table, const std::string& operation) {
    return RunChild("table_lock", {dir_.EnginePath(), table, operation});
  }

  TDataEngine engine_;
  LockScratchDirectory dir_;
};

// Child exit statuses of table_lock.
constexpr int kTaken = 0;
// These match the exit statuses that table_lock derives by taking 10200 off the engine error code.
constexpr int kReadLockFailed = VARSEK_READLOCK - 10200;
constexpr int kWriteLockFailed = VARSEK_WRITELOCK - 10200;
constexpr int kTransLockFailed = VARSEK_TRANSLOCK - 10200;

// --- the table list
// --------------------------------------------------------------------------------

TEST_F(LockFileTest, NewLockFileListsTheDataFilesOfTheDirectory) {
  // Only names ending in .dat count as tables: gamma.idx is skipped, and so is delta.dat because
  // it is a directory.
  dir_.Touch("beta.dat");
  dir_.Touch("Alpha.dat");
  dir_.Touch("gamma.idx");  // not a table
  std::filesystem::create_directory(dir_.File("delta.dat"));

  auto locks = OpenLocks();
  EXPECT_FALSE(locks->LockingDisabled());
  // Alpha comes before beta even though beta was created first, and the names keep their case
  // minus the .dat extension.
  EXPECT_EQ(SlotNames(*locks), (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(locks->Slots()[0]->SlotNumber(), 1);
  EXPECT_EQ(locks->Slots()[1]->SlotNumber(), 2);
  // Creating the list is its first write, so the version starts at 1.
  EXPECT_EQ(locks->ListVersion(), 1);
  EXPECT_EQ(ReadFileBytes(LockFilePath()), ListImage(1, {"Alpha", "beta"}));
  EXPECT_EQ(locks->DatabaseName(), dir_.path());
}

TEST_F(LockFileTest, SlotForAppendsNewNamesAndFindsKnownOnesWithoutRegardToCase) {
  dir_.Touch("alpha.dat");
  auto locks = OpenLocks();

  // The directory part, split at backslashes, and the extension are dropped; the case given here
  // is stored, and the new name goes to slot 2 after the one existing table.
  TDataTableLocks* gamma = locks->SlotFor("\\some\\where\\GAMMA.dat");
  ASSERT_NE(gamma, nullptr);
  EXPECT_EQ(gamma->TableName(), "GAMMA");
  EXPECT_EQ(gamma->SlotNumber(), 2);
  // Appending a name rewrites the list and bumps the version from 1 to 2.
  EXPECT_EQ(locks->ListVersion(), 2);
  EXPECT_EQ(ReadFileBytes(LockFilePath()), ListImage(2, {"alpha", "GAMMA"}));

  // Lookups ignore case and extension, so ALPHA and gamma.idx both find existing slots without any
  // write.
  EXPECT_EQ(locks->SlotFor("ALPHA"), locks->Slots()[0].get());
  EXPECT_EQ(locks->SlotFor("gamma.idx"), gamma);
  EXPECT_EQ(locks->ListVersion(), 2);  // nothing written
  EXPECT_EQ(ReadFileBytes(LockFilePath()), ListImage(2, {"alpha", "GAMMA"}));
  // FindSlot only looks the name up: an unknown name gives nullptr and is not added.
  EXPECT_EQ(locks->FindSlot("Gamma"), gamma);
  EXPECT_EQ(locks->FindSlot("delta"), nullptr);
  // The directory write lock held while appending has been given back.
  EXPECT_FALSE(locks->DirectoryWriteLocked());

  // A long name is cut to 255 characters.
  TDataTableLocks* long_name = locks->SlotFor(std::string(300, 'x'));
  EXPECT_EQ(long_name->TableName(), std::string(255, 'x'));
  // 8 header bytes, then 1 + 5 for alpha, 1 + 5 for GAMMA and 1 + 255 for the cut name.
  EXPECT_EQ(ReadFileBytes(LockFilePath()).size(), 8u + 6 + 6 + 256);
}

TEST_F(LockFileTest, ListVersionWrapsToOne) {
  // 2147483647 is the largest int32_t, so the next write cannot simply add one.
  WriteFileBytes(LockFilePath(), ListImage(2147483647, {"a"}));
  auto locks = OpenLocks();
  EXPECT_EQ(locks->ListVersion(), 2147483647);
  EXPECT_EQ(SlotNames(*locks), std::vector<std::string>{"a"});
  locks->SlotFor("b");
  // After the largest version the next one is 1, not zero or negative.
  EXPECT_EQ(locks->ListVersion(), 1);
  EXPECT_EQ(ReadFileBytes(LockFilePath()), ListImage(1, {"a", "b"}));
}

TEST_F(LockFileTest, ProcessesShareSlotsAndLearnNewNamesFromTheListVersion) {
  // Opening the locks on an empty directory writes an empty list with version 1; adding alpha
  // makes it version 2.
  auto locks = OpenLocks();  // empty directory: an empty list, version 1
  EXPECT_EQ(locks->ListVersion(), 1);
  EXPECT_EQ(locks->SlotFor("alpha")->SlotNumber(), 1);

  // Another process sees alpha in slot 1 and adds beta as slot 2.
  EXPECT_EQ(ChildLock("alpha", "slot"), 1);
  EXPECT_EQ(ChildLock("beta", "slot"), 2);
  // This process has not reread the list yet, so it still knows only alpha.
  EXPECT_EQ(locks->Slots().size(), 1u);

  // This process learns beta when it next reads the list, without writing it.
  TDataTableLocks* beta = locks->SlotFor("BETA");
  EXPECT_EQ(beta->SlotNumber(), 2);
  EXPECT_EQ(beta->TableName(), "beta");
  EXPECT_EQ(locks->ListVersion(), 3);
  // gamma is really new, so it is appended as slot 3 and the version goes to 4.
  EXPECT_EQ(locks->SlotFor("gamma")->SlotNumber(), 3);
  EXPECT_EQ(ChildLock("gamma", "slot"), 3);
  EXPECT_EQ(ReadFileBytes(LockFilePath()), ListImage(4, {"alpha", "beta", "gamma"}));
}

TEST_F(LockFileTest, ConcurrentAddersNeverLoseOrDuplicateANameUnderTheDirectoryWriteLock) {
  // The parent's open writes the empty list as version 1 before either child starts.
  auto locks = OpenLocks();
  constexpr int kPerChild = 12;
  int first = StartChild("add_tables", {dir_.EnginePath(), "p", std::to_string(kPerChild)});
  int second = StartChild("add_tables", {dir_.EnginePath(), "q", std::to_string(kPerChild)});
  EXPECT_EQ(WaitChild(first), 0);
  EXPECT_EQ(WaitChild(second), 0);

  // The list is only reread under the directory lock, so the refresh is wrapped in a read lock and
  // unlock.
  locks->DirectoryReadLock();  // the list is read under a directory lock
  locks->RefreshSlots();
  locks->DirectoryReadUnlock();
  std::vector<std::string> names = SlotNames(*locks);
  ASSERT_EQ(names.size(), size_t(2 * kPerChild));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // The initial write plus one write per name: 1 + 24 = 25. A lost update would leave fewer names
  // or a lower version.
  EXPECT_EQ(locks->ListVersion(), 1 + 2 * kPerChild);  // one write per name
  EXPECT_EQ(ReadFileBytes(LockFilePath()), ListImage(1 + 2 * kPerChild, names));
}

TEST_F(LockFileTest, TheFourThousandNinetySeventhTableFailsWithDatabaseFull) {
  // The in-memory database keeps this fast: no disk writes and flushes.
  TDataDirectoryLocks locks(engine_, "", true, "Memory");
  EXPECT_FALSE(locks.LockingDisabled());
  // The lock file is then kept in the engine's own file list instead of on disk.
  EXPECT_NE(engine_.Files(true).FindFile("varsek.lck"), nullptr);
  // Slots 1 through 4096 are all granted in order; 4096 is also the number of table regions the
  // all-tables write lock covers.
  for (int i = 1; i <= 4096; ++i)
    ASSERT_EQ(locks.SlotFor("t" + std::to_string(i))->SlotNumber(), i);
  try {
    // The 4097th name has no slot left and must raise the database-full error naming the database.
    locks.SlotFor("one_more");
    ADD_FAILURE() << "no error";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_DATABASEFULL);
    EXPECT_EQ(error.DatabaseName(), "Memory");
    EXPECT_NE(std::string(error.what()).find("The database 'Memory' is full"), std::string::npos);
  }
  // The failed add leaves the list unchanged and gives back the directory write lock it took.
  EXPECT_EQ(locks.Slots().size(), 4096u);
  EXPECT_FALSE(locks.DirectoryWriteLocked());
  // Lookup of a known name needs no new slot, so it still works in a full list, here ignoring
  // case.
  EXPECT_EQ(locks.SlotFor("T17")->SlotNumber(), 17);  // known names are still found
}

TEST_F(LockFileTest, DamagedListsAreReadAsFarAsTheyGo) {
  struct Case {
    const char* what;
    Bytes image;
    std::vector<std::string> names;
  };
  // Sets the length field to 0x7FFFFFFF, far beyond the 13 bytes of the file, so reading must stop
  // at the end of the data.
  Bytes huge_length = ListImage(5, {"a", "bb"});
  huge_length[4] = huge_length[5] = huge_length[6] = 0xFF;
  huge_length[7] = 0x7F;
  // Dropping the last byte cuts "bb" short, so only "a" can be read whole.
  Bytes cut_name = ListImage(5, {"a", "bb"});
  cut_name.pop_back();
  // The top length byte 0x80 makes the length negative as an int32_t, so no name is read at all.
  Bytes negative_length = ListImage(5, {"a"});
  negative_length[7] = 0x80;
  const Case cases[] = {
      {"empty file", {}, {}},
      {"only a version", {5, 0, 0, 0}, {}},
      {"length beyond the file", huge_length, {"a", "bb"}},
      {"cut-off name", cut_name, {"a"}},
      {"negative length", negative_length, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes its own image and builds a fresh TDataDirectoryLocks inside the inner
    // block, so nothing read earlier carries over.
    WriteFileBytes(LockFilePath(), c.image);
    {
      auto locks = OpenLocks();
      EXPECT_FALSE(locks->LockingDisabled());
      EXPECT_EQ(SlotNames(*locks), c.names);
      // A new name follows the names that could be read, and the list is whole again.
      TDataTableLocks* added = locks->SlotFor("new");
      EXPECT_EQ(added->SlotNumber(), int32_t(c.names.size() + 1));
      std::vector<std::string> expected = c.names;
      expected.push_back("new");
      Bytes written = ReadFileBytes(LockFilePath());
      // The version is whatever the locks object reports after the add, since the damaged images
      // start from different versions.
      Bytes image = ListImage(locks->ListVersion(), expected);
      // Only the prefix that the repaired list occupies is compared, so any bytes past the end of
      // the list do not affect the outcome.
      ASSERT_GE(written.size(), image.size());
      EXPECT_EQ(Bytes(written.begin(), written.begin() + std::ptrdiff_t(image.size())), image);
    }
  }
}

// --- lock placement ----------------------------------------------------------------------------

struct Placement {
  bool large;
  // T is the highest byte offset: 4294967295 without large file support and 9223372036854775807
  // with it, as dir_start + 65535 gives.
  uint64_t dir_start;         // T - 65535
  // Slot n's transaction byte is dir_start - n, so the 4096 transaction bytes end right below the
  // directory region.
  uint64_t trans_start;       // R = T - 65535 - 4096
  uint64_t trans_byte_3;      // T - 65535 - 3
  // Slot n's region is R - n * 65535, so slot 3 starts 196605 bytes below R: 4294897664 - 196605 =
  // 4294701059.
  uint64_t slot_3_start;      // R - 3 * 65535
  // 4096 * 65535 = 268431360, so in the normal case R - 268431360 = 4026466304.
  uint64_t all_tables_start;  // R - 4096 * 65535
};

// Runs the same placement checks once per Placement value.
class LockPlacementTest : public LockFileTest, public ::testing::WithParamInterface<Placement> {};

TEST_P(LockPlacementTest, EveryLockTakesExactlyItsBytes) {
  const Placement& p = GetParam();
  // Large file support may only change while the engine is shut down, so it is stopped, switched
  // and started again.
  engine_.Shutdown();
  engine_.SetLargeFileSupport(p.large);
  engine_.Startup("varsek.lck");
  dir_.Touch("a.dat");
  dir_.Touch("b.dat");
  dir_.Touch("c.dat");
  auto locks = OpenLocks();
  // With a, b and c in the directory, c gets slot 3, which the expected offsets are computed for.
  TDataTableLocks* slot = locks->SlotFor("c");
  ASSERT_EQ(slot->SlotNumber(), 3);
  // The probe is opened on the same engine, so RangeHeld sees the locks as this process does;
  // ProbeFromChild checks from another process.
  TEngineFile probe(engine_, LockFilePath());
  probe.Open();

  // Table write lock: the 65535 bytes of slot 3's region.
  EXPECT_FALSE(slot->WriteLock(false));
  // The region's first and last byte are held, and the byte just outside it at each end is free.
  EXPECT_TRUE(RangeHeld(probe, p.slot_3_start, 1));
  EXPECT_TRUE(RangeHeld(probe, p.slot_3_start + 65534, 1));
  EXPECT_FALSE(RangeHeld(probe, p.slot_3_start - 1, 1));
  EXPECT_FALSE(RangeHeld(probe, p.slot_3_start + 65535, 1));
  EXPECT_EQ(ProbeFromChild(LockFilePath(), p.slot_3_start + 65534, 1), kRangeLocked);
  EXPECT_EQ(ProbeFromChild(LockFilePath(), p.slot_3_start + 65535, 1), kRangeFree);
  slot->WriteUnlock(false);
  EXPECT_FALSE(RangeHeld(probe, p.slot_3_start, 65535));

  // Transaction byte of slot 3.
  EXPECT_TRUE(slot->TransLock());
  EXPECT_TRUE(RangeHeld(probe, p.trans_byte_3, 1));
  EXPECT_FALSE(RangeHeld(probe, p.trans_byte_3 - 1, 1));
  EXPECT_FALSE(RangeHeld(probe, p.trans_byte_3 + 1, 1));
  slot->TransUnlock();

  // Write lock with the transaction byte: both.
  EXPECT_TRUE(slot->WriteLock(true));
  EXPECT_EQ(slot->LockFlags(), kSlotWriteLocked | kSlotTransLocked);
  EXPECT_TRUE(RangeHeld(probe, p.trans_byte_3, 1));
  EXPECT_TRUE(RangeHeld(probe, p.slot_3_start, 65535));
  slot->WriteUnlock(true);
  EXPECT_EQ(slot->LockFlags(), 0);
  EXPECT_FALSE(RangeHeld(probe, p.trans_byte_3, 1));

  // Table read lock: one byte of the region, not its last.
  EXPECT_TRUE(slot->ReadLock());
  EXPECT_LE(slot->ReadByte(), 65533);
  EXPECT_TRUE(RangeHeld(probe, p.slot_3_start + slot->ReadByte(), 1));
  EXPECT_FALSE(RangeHeld(probe, p.slot_3_start + slot->ReadByte() + 1, 1));
  slot->ReadUnlock();
  EXPECT_FALSE(RangeHeld(probe, p.slot_3_start, 65535));

  // Directory read lock: one byte of the directory region; write lock: all of it.
  locks->DirectoryReadLock();
  // The directory read byte is drawn in the same way from the lowest 65534 bytes of the directory
  // region.
  EXPECT_GE(locks->DirectoryReadByte(), p.dir_start);
  EXPECT_LE(locks->DirectoryReadByte(), p.dir_start + 65533);
  EXPECT_TRUE(RangeHeld(probe, locks->DirectoryReadByte(), 1));
  locks->DirectoryReadUnlock();
  locks->DirectoryWriteLock();
  EXPECT_TRUE(RangeHeld(probe, p.dir_start, 1));
  EXPECT_TRUE(RangeHeld(probe, p.dir_start + 65534, 1));
  EXPECT_FALSE(RangeHeld(probe, p.dir_start - 1, 1));
  locks->DirectoryWriteUnlock();

  // All-tables transaction lock: the 4096 bytes below the directory region.
  locks->TransLockAll();
  EXPECT_TRUE(RangeHeld(probe, p.trans_start, 1));
  EXPECT_TRUE(RangeHeld(probe, p.trans_start + 4095, 1));
  EXPECT_FALSE(RangeHeld(probe, p.trans_start - 1, 1));
  EXPECT_FALSE(RangeHeld(probe, p.trans_start + 4096, 1));
  locks->TransUnlockAll();

  // All-tables write lock: every table region, ending right below the transaction region.
  locks->WriteLockAll();
  EXPECT_TRUE(RangeHeld(probe, p.all_tables_start, 1));
  EXPECT_TRUE(RangeHeld(probe, p.trans_start - 1, 1));
  EXPECT_FALSE(RangeHeld(probe, p.all_tables_start - 1, 1));
  EXPECT_FALSE(RangeHeld(probe, p.trans_start, 1));
  EXPECT_EQ(ProbeFromChild(LockFilePath(), p.all_tables_start, 1), kRangeLocked);
  EXPECT_EQ(ProbeFromChild(LockFilePath(), p.all_tables_start - 1, 1), kRangeFree);
  locks->WriteUnlockAll();
  // After the unlock no byte of any table region is held.
  EXPECT_FALSE(RangeHeld(probe, p.all_tables_start, 4096ull * 65535));

  // The region of the last slot starts where the all-tables region starts.
  EXPECT_EQ(TableRegionStart(engine_, 4096), p.all_tables_start);
}

// Normal and large limits share the layout; the numbers differ only in T.
INSTANTIATE_TEST_SUITE_P(BothLimits, LockPlacementTest,
                         ::testing::Values(Placement{false, 4294901760ull, 4294897664ull,
                                                     4294901757ull, 4294701059ull, 4026466304ull},
                                           Placement{true, 9223372036854710272ull,
                                                     9223372036854706176ull, 9223372036854710269ull,
                                                     9223372036854509571ull,
                                                     9223372036586274816ull}),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                           // Names the two instantiations by their limit.
                           return info.param.large ? "LargeFileSupport" : "Normal";
                         });

// --- read, write and transaction locks between processes ---------------------------------------

TEST_F(LockFileTest, ReadLocksCoexistWhileAWriteLockExcludesThemAndIsExcludedByThem) {
  UseShortTableWaits(engine_);
  auto locks = OpenLocks();
  TDataTableLocks* orders = locks->SlotFor("orders");

  // The first read lock takes its byte and returns true; asking again returns false because this
  // session already holds it.
  EXPECT_TRUE(orders->ReadLock());
  EXPECT_FALSE(orders->ReadLock());  // held already
  EXPECT_EQ(ChildLock("orders", "read"), kTaken);
  // A writer needs the whole region, so any reader's byte keeps it out.
  EXPECT_EQ(ChildLock("orders", "write"), kWriteLockFailed);
  // items is not yet in the list, so the child adds it; its region is separate and free.
  EXPECT_EQ(ChildLock("items", "write"), kTaken);  // another table is not concerned
  orders->ReadUnlock();
  EXPECT_EQ(ChildLock("orders", "write"), kTaken);

  EXPECT_FALSE(orders->WriteLock(false));
  // ReadLock returns false because the session's own write lock already covers reading.
  EXPECT_FALSE(orders->ReadLock());  // the write lock covers reading
  EXPECT_EQ(ChildLock("orders", "read"), kReadLockFailed);
  EXPECT_EQ(ChildLock("orders", "write"), kWriteLockFailed);
  orders->WriteUnlock(false);
  EXPECT_EQ(ChildLock("orders", "read"), kTaken);
}

TEST_F(LockFileTest, ATransactionByteKeepsOtherWritersAndTransactionsOutOfItsTable) {
  UseShortTableWaits(engine_);
  auto locks = OpenLocks();
  // Two tables so that b can show that a's transaction byte does not reach other slots.
  TDataTableLocks* a = locks->SlotFor("a");
  locks->SlotFor("b");

  EXPECT_TRUE(a->TransLock());
  EXPECT_FALSE(a->TransLock());
  // Only the transaction flag is set; the region itself is untouched, so readers elsewhere still
  // get in.
  EXPECT_EQ(a->LockFlags(), kSlotTransLocked);
  // A writer with a transaction needs this table's transaction byte, so it fails while the byte is
  // held.
  EXPECT_EQ(ChildLock("a", "writetrans"), kWriteLockFailed);
  EXPECT_EQ(ChildLock("a", "trans"), kTransLockFailed);
  EXPECT_EQ(ChildLock("b", "writetrans"), kTaken);
  EXPECT_EQ(ChildLock("a", "read"), kTaken);  // readers keep reading

  // The transaction's own writer needs only the region.
  EXPECT_FALSE(a->WriteLock(false));
  EXPECT_EQ(ChildLock("a", "read"), kReadLockFailed);
  a->WriteUnlock(false);
  EXPECT_EQ(a->LockFlags(), kSlotTransLocked);
  a->TransUnlock();
  // Once the byte is freed, another process may take both the byte and the region.
  EXPECT_EQ(ChildLock("a", "writetrans"), kTaken);
}

TEST_F(LockFileTest, TheAllTablesLocksCoverEveryTableOfTheDirectory) {
  UseShortTableWaits(engine_);
  auto locks = OpenLocks();
  TDataTableLocks* a = locks->SlotFor("a");
  TDataTableLocks* b = locks->SlotFor("b");

  // Takes all 4096 transaction bytes at once, so every listed table shows as transaction-locked.
  locks->TransLockAll();
  EXPECT_TRUE(locks->TransLockedAll());
  EXPECT_TRUE(a->TransLocked());
  EXPECT_TRUE(b->TransLocked());
  EXPECT_EQ(ChildLock("b", "writetrans"), kWriteLockFailed);
  EXPECT_EQ(ChildLock("b", "trans"), kTransLockFailed);
  // new_table is not yet listed, but its transaction byte falls inside the held range too.
  EXPECT_EQ(ChildLock("new_table", "writetrans"), kWriteLockFailed);
  // A second all-tables transaction lock in another process fails with the transaction lock code.
  EXPECT_EQ(ChildLock("", "transall"), kTransLockFailed);
  EXPECT_EQ(ChildLock("b", "read"), kTaken);
  // A table joining the transaction later is only marked.
  TDataTableLocks* c = locks->SlotFor("c");
  EXPECT_FALSE(c->TransLocked());
  c->MarkTransLocked(true);
  EXPECT_FALSE(a->WriteLock(false));  // writers inside the transaction take only the region
  a->WriteUnlock(false);

  // Commit: the all-tables write lock keeps every reader out.
  locks->WriteLockAll();
  EXPECT_TRUE(a->WriteLocked());
  EXPECT_FALSE(a->ReadLock());
  EXPECT_EQ(ChildLock("a", "read"), kReadLockFailed);
  EXPECT_EQ(ChildLock("new_table", "read"), kReadLockFailed);
  // WriteLockAll failing in another process reports the transaction lock code, not the write lock
  // code.
  EXPECT_EQ(ChildLock("", "writeall"), kTransLockFailed);
  locks->WriteUnlockAll();
  EXPECT_FALSE(a->WriteLocked());
  EXPECT_EQ(ChildLock("a", "read"), kTaken);

  // Giving up the transaction range clears the flags of every slot, including c, which was only
  // marked.
  locks->TransUnlockAll();
  EXPECT_EQ(a->LockFlags(), 0);
  EXPECT_EQ(c->LockFlags(), 0);
  EXPECT_EQ(ChildLock("b", "writetrans"), kTaken);
  EXPECT_EQ(ChildLock("", "transall"), kTaken);

  // Unlocking what is not held fails with the unlock code.
  EXPECT_EQ(CodeOf([&] { locks->TransUnlockAll(); }), VARSEK_TRANSUNLOCK);
  EXPECT_EQ(CodeOf([&] { locks->WriteUnlockAll(); }), VARSEK_TRANSUNLOCK);
  EXPECT_EQ(CodeOf([&] { locks->DirectoryReadUnlock(); }), VARSEK_LOCKREADUNLOCK);
  EXPECT_EQ(CodeOf([&] { locks->DirectoryWriteUnlock(); }), VARSEK_LOCKWRITEUNLOCK);
}

// A table that gives up its locks while the directory holds the all-tables regions (closed
// during a restore or a commit) leaves them whole: its unlock must not cut a hole through which
// another process could lock the table. A table new to the list is covered too.
TEST_F(LockFileTest, ATableGivingUpItsLocksUnderTheAllTablesRegionsLeavesThemWhole) {
  // The two all-tables locks are taken in the same order as for a commit: transaction range first,
  // then regions.
  UseShortTableWaits(engine_);
  auto locks = OpenLocks();
  TDataTableLocks* a = locks->SlotFor("a");
  locks->TransLockAll();
  locks->WriteLockAll();
  // Unlocking a region that lies inside the all-tables region must not release its bytes.
  a->WriteUnlock(false);  // as a closing table does under the transaction region
  a->ReadUnlock();
  TDataTableLocks* later = locks->SlotFor("later");
  // A table added while all regions are held shows as write-locked at once.
  EXPECT_TRUE(later->WriteLocked());
  EXPECT_FALSE(later->ReadLock());  // covered: no byte of its own to give back
  later->WriteUnlock(true);
  // Every kind of lock from another process must still fail on both tables.
  for (const char* table : {"a", "later"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(ChildLock(table, "read"), kReadLockFailed);
    EXPECT_EQ(ChildLock(table, "write"), kWriteLockFailed);
    EXPECT_EQ(ChildLock(table, "writetrans"), kWriteLockFailed);
  }
  locks->WriteUnlockAll();
  EXPECT_FALSE(a->WriteLocked());
  EXPECT_EQ(ChildLock("a", "read"), kTaken);
  // With only the regions freed, the transaction range still blocks writers that need a
  // transaction byte.
  EXPECT_EQ(ChildLock("a", "writetrans"), kWriteLockFailed);  // the transaction region stays
  locks->TransUnlockAll();
  EXPECT_EQ(a->LockFlags(), 0);
  EXPECT_EQ(later->LockFlags(), 0);
  EXPECT_EQ(ChildLock("later", "writetrans"), kTaken);
}

TEST_F(LockFileTest, ALockThatIsReleasedWhileWaitingIsTaken) {
  // 5000 tries of 1 ms leave far more time than the child's 150 ms hold, so the read lock is only
  // granted after the writer lets go.
  engine_.SetTableReadLockRetryCount(5000);
  engine_.SetTableReadLockWaitTime(1);
  auto locks = OpenLocks();
  TDataTableLocks* orders = locks->SlotFor("orders");
  std::string ready = dir_.File("ready");
  int child = StartChild("hold_write", {dir_.EnginePath(), "orders", ready, "150"});
  // The ready file shows that the child already holds the write lock before the parent starts its
  // read attempts.
  ASSERT_TRUE(testing::WaitForFile(ready));
  uint64_t start = platform::TickCount();
  EXPECT_TRUE(orders->ReadLock());
  // At least 20 ms passed, so the first attempts failed while the child held the lock.
  EXPECT_GE(platform::TickCount() - start, 20u);  // it did wait for the writer
  orders->ReadUnlock();
  EXPECT_EQ(WaitChild(child), 0);
}

// --- sessions of one process ---------------------------------------------------------------------

TEST_F(LockFileTest, TwoSessionsOfOneProcessConflictAndAFailedWriteLockGivesItsTransByteBack) {
  // 4 tries of 10 ms each give a wait of at least 40 ms before the write lock gives up.
  constexpr uint16_t kTries = 4, kWaitMs = 10;
  UseShortTableWaits(engine_, kTries, kWaitMs);
  auto first = OpenLocks();
  // Two directory objects on one engine act as two sessions and conflict with each other like two
  // processes.
  auto second = OpenLocks();
  TDataTableLocks* reader = first->SlotFor("orders");
  TDataTableLocks* writer = second->SlotFor("orders");
  ASSERT_EQ(reader->SlotNumber(), writer->SlotNumber());

  EXPECT_TRUE(reader->ReadLock());
  uint64_t start = platform::TickCount();
  try {
    // WriteLock(true) can take the transaction byte, which readers do not block, but not the
    // region that the reader's byte lies in.
    writer->WriteLock(true);
    ADD_FAILURE() << "no error";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_WRITELOCK);
    EXPECT_EQ(error.TableName(), "orders");
    EXPECT_NE(std::string(error.what()).find("Cannot write lock the table 'orders'"),
              std::string::npos);
  }
  EXPECT_GE(platform::TickCount() - start, uint64_t(kTries * kWaitMs));  // it waited
  // After the failure no flags are left and the transaction byte is free again, so a failed write
  // lock holds nothing.
  EXPECT_EQ(writer->LockFlags(), 0);
  TEngineFile probe(engine_, LockFilePath());
  probe.Open();
  EXPECT_FALSE(RangeHeld(probe, TransByte(engine_, writer->SlotNumber()), 1));

  // The transaction byte is not blocked by readers: the other session can take it.
  EXPECT_TRUE(reader->TransLock());
  EXPECT_EQ(CodeOf([&] { writer->TransLock(); }), VARSEK_TRANSLOCK);
  reader->TransUnlock();
  reader->ReadUnlock();
  EXPECT_TRUE(writer->WriteLock(true));
  // Once the writer holds the region, a reader in the other session fails at once under the short
  // waits.
  EXPECT_EQ(CodeOf([&] { reader->ReadLock(); }), VARSEK_READLOCK);
  writer->WriteUnlock(true);
  EXPECT_TRUE(reader->ReadLock());
}

TEST_F(LockFileTest, TheInMemoryDatabaseLocksBetweenSessionsOfTheProcess) {
  UseShortTableWaits(engine_);
  // Both sessions use the in-memory database named Memory on the same engine, so they share one
  // lock file.
  TDataDirectoryLocks first(engine_, "", true, "Memory");
  TDataDirectoryLocks second(engine_, "", true, "Memory");
  EXPECT_FALSE(first.LockingDisabled());
  TDataTableLocks* a = first.SlotFor("a");
  TDataTableLocks* b = second.SlotFor("A");
  // The name's case does not matter: both sessions find the same slot.
  EXPECT_EQ(b->SlotNumber(), a->SlotNumber());
  EXPECT_TRUE(a->ReadLock());
  EXPECT_TRUE(b->ReadLock());
  // Two read locks are held, so the all-tables write lock fails with the transaction lock code.
  EXPECT_EQ(CodeOf([&] { second.WriteLockAll(); }), VARSEK_TRANSLOCK);
  a->ReadUnlock();
  b->ReadUnlock();
  second.WriteLockAll();
  second.WriteUnlockAll();
}

TEST_F(LockFileTest, ADirectoryObjectGivesBackWhatItHoldsWhenItGoes) {
  UseShortTableWaits(engine_);
  auto first = OpenLocks();
  auto second = OpenLocks();
  TDataTableLocks* a = first->SlotFor("a");
  TDataTableLocks* b = first->SlotFor("b");
  EXPECT_TRUE(a->ReadLock());
  EXPECT_TRUE(b->WriteLock(true));
  first->DirectoryReadLock();
  // Destroying the object releases its read byte, its write region and transaction byte, and its
  // directory read lock.
  first.reset();

  TDataTableLocks* other_a = second->SlotFor("a");
  TDataTableLocks* other_b = second->SlotFor("b");
  // Both tables can now be write-locked and the directory write-locked by the other session, so
  // nothing was left held.
  EXPECT_TRUE(other_a->WriteLock(true));
  EXPECT_TRUE(other_b->WriteLock(true));
  other_a->WriteUnlock(true);
  other_b->WriteUnlock(true);
  second->DirectoryWriteLock();
  second->DirectoryWriteUnlock();

  // The same with the all-tables regions.
  auto third = OpenLocks();
  third->TransLockAll();
  third->WriteLockAll();
  // The all-tables ranges are also given back on destruction, so another session can take both.
  third.reset();
  second->TransLockAll();
  second->WriteLockAll();
  second->WriteUnlockAll();
  second->TransUnlockAll();
}

// --- retries -------------------------------------------------------------------------------------

TEST(TryWithRetriesTest, GivesUpAfterTriesPlusOneAttempts) {
  for (uint32_t tries : {0u, 1u, 5u}) {
    int attempts = 0;
    // A call that never succeeds is attempted tries + 1 times: once, then once more per retry.
    EXPECT_FALSE(TryWithRetries([&] { return ++attempts, false; }, tries, 0));
    EXPECT_EQ(attempts, int(tries) + 1);
  }
  int attempts = 0;
  // Success on the third attempt stops the retries there, with tries to spare.
  EXPECT_TRUE(TryWithRetries([&] { return ++attempts == 3; }, 5, 0));
  EXPECT_EQ(attempts, 3);
}

TEST(TryWithRetriesTest, SleepsBetweenAttempts) {
  uint64_t start = platform::TickCount();
  // 3 retries of 15 ms: four attempts with three sleeps, so at least 45 ms.
  EXPECT_FALSE(TryWithRetries([] { return false; }, 3, 15));
  EXPECT_GE(platform::TickCount() - start, 45u);
}

TEST(TryReadLockTest, DrawsANewByteForEveryAttempt) {
  TDataEngine engine;
  engine.Startup("varsek.lck");
  // A scratch file with no lock list; only byte locking is used.
  TEngineFile file(engine, "bytes", true);
  file.Create();
  // The lower half of the region is held: a reader that kept retrying its first byte would
  // fail whenever that byte fell there, one drawing afresh soon finds a free byte.
  const uint64_t start = 1000000;
  // Holds the lower 32767 bytes of the region, offsets 0 to 32766 from start.
  ASSERT_TRUE(file.LockBytes(start, 32767));
  for (int round = 0; round < 30; ++round) {
    // With 60 tries and no wait, each round must find a free byte in the upper half, so the index
    // returned is at least 32767.
    int32_t index = TryReadLock(engine, file, start, 60, 0);
    ASSERT_GE(index, 32767);
    ASSERT_LE(index, 65533);  // p - 1 with p = max(1, random(65535))
    // Each granted byte is given back so the next round draws from the same free half.
    EXPECT_TRUE(file.UnlockBytes(start + uint64_t(index), 1));
  }
  // Without retries and with the whole region held the reader fails.
  ASSERT_TRUE(file.LockBytes(start + 32767, 65535 - 32767));
  // With every byte held, TryReadLock returns -1 instead of an index.
  EXPECT_EQ(TryReadLock(engine, file, start, 3, 0), -1);
}

TEST_F(LockFileTest, TableLockRetriesUseTheirOwnEngineSettings) {
  auto first = OpenLocks();
  auto second = OpenLocks();
  TDataTableLocks* held = first->SlotFor("t");
  TDataTableLocks* other = second->SlotFor("t");
  // The three lock kinds get different settings so that each wait can be told apart.
  engine_.SetTableReadLockRetryCount(0);
  engine_.SetTableReadLockWaitTime(200);
  engine_.SetTableWriteLockRetryCount(3);
  engine_.SetTableWriteLockWaitTime(15);
  engine_.SetTableTransLockRetryCount(2);
  engine_.SetTableTransLockWaitTime(15);

  EXPECT_TRUE(held->WriteLock(true));
  uint64_t start = platform::TickCount();
  EXPECT_EQ(CodeOf([&] { other->ReadLock(); }), VARSEK_READLOCK);
  // The read wait of 200 ms is never used since there are no retries, so the failure comes well
  // under 150 ms.
  EXPECT_LT(platform::TickCount() - start, 150u);  // no retry, no sleep
  start = platform::TickCount();
  EXPECT_EQ(CodeOf([&] { other->WriteLock(false); }), VARSEK_WRITELOCK);
  // 3 retries of 15 ms give at least 45 ms for the write lock.
  EXPECT_GE(platform::TickCount() - start, 45u);
  start = platform::TickCount();
  EXPECT_EQ(CodeOf([&] { other->TransLock(); }), VARSEK_TRANSLOCK);
  // 2 retries of 15 ms give at least 30 ms for the transaction lock.
  EXPECT_GE(platform::TickCount() - start, 30u);
  held->WriteUnlock(true);
}

// --- unusable lock files -------------------------------------------------------------------------

TEST_F(LockFileTest, AReadOnlyLockFileDisablesLocking) {
  dir_.Touch("a.dat");
  // Opening once writes the list with a, then the object is dropped so nothing stays open.
  OpenLocks().reset();  // creates the lock file
  Bytes before = ReadFileBytes(LockFilePath());
  // Mode 0444 leaves the file readable but not writable.
  ASSERT_EQ(chmod(LockFilePath().c_str(), 0444), 0);

  auto locks = OpenLocks();
  EXPECT_TRUE(locks->LockingDisabled());
  // The list is still read, but SlotFor returns nullptr for known and new names alike, and no name
  // is added.
  EXPECT_EQ(SlotNames(*locks), std::vector<std::string>{"a"});  // the list is still read
  EXPECT_EQ(locks->SlotFor("a"), nullptr);
  EXPECT_EQ(locks->SlotFor("b"), nullptr);
  // Every lock and unlock succeeds doing nothing.
  TDataTableLocks* a = locks->Slots()[0].get();
  // With locking off, each lock returns false and sets no flag, and each unlock raises no error,
  // even a second TransUnlockAll.
  EXPECT_FALSE(a->ReadLock());
  EXPECT_FALSE(a->WriteLock(true));
  EXPECT_FALSE(a->TransLock());
  EXPECT_EQ(a->LockFlags(), 0);
  a->ReadUnlock();
  a->WriteUnlock(true);
  a->TransUnlock();
  locks->DirectoryReadLock();
  locks->DirectoryWriteLock();
  locks->DirectoryWriteUnlock();
  locks->DirectoryReadUnlock();
  locks->TransLockAll();
  locks->WriteLockAll();
  locks->WriteUnlockAll();
  locks->TransUnlockAll();
  locks->TransUnlockAll();
  EXPECT_FALSE(locks->TransLockedAll());
  // table_lock exits with 3 when locking is disabled, so the other process finds it off as well.
  EXPECT_EQ(ChildLock("a", "slot"), 3);  // disabled in another process too
  // Nothing was written: the file is byte for byte the same as before.
  EXPECT_EQ(ReadFileBytes(LockFilePath()), before);
}

TEST_F(LockFileTest, ALockFileThatCannotBeCreatedDisablesLockingAtOnce) {
  uint64_t start = platform::TickCount();
  // The directory does not exist, so the lock file cannot be created.
  TDataDirectoryLocks locks(engine_, dir_.File("missing/dir/"), false);
  EXPECT_TRUE(locks.LockingDisabled());
  // Locking is switched off at once, without the retries that an existing but busy file gets.
  EXPECT_LT(platform::TickCount() - start, 500u);  // no open attempts on a file that is not there
  EXPECT_EQ(locks.SlotFor("a"), nullptr);
  // No directories are created on the way.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
}

TEST_F(LockFileTest, OpeningWaitsWhileAnotherProcessHoldsTheLockFileExclusively) {
  // Makes the lock file exist with a in it before the child opens it exclusively.
  OpenLocks()->SlotFor("a");
  std::string ready = dir_.File("ready");
  // The child keeps the file open exclusively for 250 ms, so the parent's first open attempts
  // fail.
  int child = StartChild("hold_open", {LockFilePath(), ready, "250"});
  ASSERT_TRUE(testing::WaitForFile(ready));
  // The open keeps trying until the child lets go, then reads the list as usual.
  auto locks = OpenLocks();
  EXPECT_FALSE(locks->LockingDisabled());
  EXPECT_TRUE(locks->LockFile().IsOpen());
  EXPECT_EQ(SlotNames(*locks), std::vector<std::string>{"a"});
  EXPECT_EQ(WaitChild(child), 0);
}

TEST(LockListNameTest, DropsDirectoryAndExtension) {
  // Both kinds of separator and the last extension are dropped; an earlier dot stays part of the
  // name, and names are cut to 255 characters.
  EXPECT_EQ(LockListName("orders"), "orders");
  EXPECT_EQ(LockListName("orders.dat"), "orders");
  EXPECT_EQ(LockListName("C:\\data\\orders.dat"), "orders");
  EXPECT_EQ(LockListName("/home/u/db/orders"), "orders");
  EXPECT_EQ(LockListName("my.orders.dat"), "my.orders");
  EXPECT_EQ(LockListName(std::string(300, 'n')), std::string(255, 'n'));
}

}  // namespace
}  // namespace varsek
