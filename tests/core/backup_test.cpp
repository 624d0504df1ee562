// Backup and restore of a database directory: the exact file layout, byte-identical restores,
// compression, subsets, log lines and progress, concurrency with another process, and damaged
// backup files, which must fail cleanly and leave the tables as they were.
#include "engine/core/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/storage/base_file.h"
#include "engine/storage/blowfish.h"
#include "engine/storage/md5.h"
#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"
#include "platform/date_time.h"
#include "platform/paths.h"
#include "table_test_support.h"

namespace varsek {
namespace {

using testing::Bytes;
using testing::DiskFileExists;
using testing::InsertRecord;
using testing::LockScratchDirectory;
using testing::ReadDiskFile;
using testing::SampleDefinition;

// Writes the bytes over any existing file at path and truncates it first, so a damaged copy never
// keeps the tail of an earlier, longer one.
void WriteDiskFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// --- child processes -----------------------------------------------------------------------------

// args: directory, table, "read" or "write". 0 on success, 1 for 10227, 2 for another engine
// error, 3 otherwise.
VARSEK_CHILD(backup_access) {
  try {
    // The child has its own engine in its own process, with three write-lock retries one wait unit
    // apart, so a write blocked by the parent's backup gives up quickly instead of waiting the
    // backup out.
    TDataEngine engine;
    engine.SetTableWriteLockRetryCount(3);
    engine.SetTableWriteLockWaitTime(1);
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataTable& table = directory.OpenTable(args[1]);
    if (args[2] == "write") {
      InsertRecord(table, 99, "child");
    } else {
      // The read path counts the table as seen only when it has records and the first one yields
      // an id under a read lock; an empty table gives 3.
      table.ReadLockTable();
      const bool seen = table.RecordCount() > 0 && testing::RecordId(table, 1) >= 0;
      table.ReadUnlockTable();
      if (!seen) return 3;
    }
    directory.CloseTable(table, false);
    return 0;
  } catch (const EVARSEKEngineError& error) {
    // Only the write-lock error maps to 1, which the concurrency test expects for a write tried
    // during a backup; any other engine error gives 2.
    return error.ErrorCode() == VARSEK_WRITELOCK ? 1 : 2;
  } catch (...) {
    return 3;
  }
}

// args: directory, table, ready file, release file. Holds the table open.
VARSEK_CHILD(backup_hold_open) {
  try {
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataTable& table = directory.OpenTable(args[1]);
    { std::ofstream(args[2]).put('x'); }
    // Blocks until the parent creates the release file, so the table stays open for as long as the
    // parent's restore attempt runs.
    testing::WaitForFile(args[3]);
    directory.CloseTable(table, false);
    return 0;
  } catch (...) {
    return 3;
  }
}

// --- fixture -------------------------------------------------------------------------------------

class BackupTest : public ::testing::Test {
 protected:
  // Three retries one wait unit apart for the transaction and write locks make a blocked lock fail
  // fast rather than stall the test.
  BackupTest() {
    engine_.SetTableTransLockRetryCount(3);
    engine_.SetTableTransLockWaitTime(1);
    engine_.SetTableWriteLockRetryCount(3);
    engine_.SetTableWriteLockWaitTime(1);
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
    // Log lines and progress steps are recorded for the tests to match; a progress step is stored
    // as step=percent, for example "orders (data)=100".
    events_.OnLog = [this](const std::string& line) { log_.push_back(line); };
    events_.OnProgress = [this](const std::string& step, int32_t percent) {
      progress_.push_back(step + "=" + std::to_string(percent));
    };
  }

  // An empty scratch path means the directory could not be made, so the test stops before any
  // engine call uses it.
  void SetUp() override {
    ASSERT_FALSE(source_.path().empty());
    ASSERT_FALSE(target_.path().empty());
  }

  // Each call opens the directory again in the session; the session hands back the one object for
  // that path and raises its use count, so every Source() call refers to the same directory.
  TDataDirectory& Source() {
    return session_->OpenDataDirectory("src", source_.EnginePath(), false);
  }
  TDataDirectory& Target() {
    return session_->OpenDataDirectory("dst", target_.EnginePath(), false);
  }

  // Makes a table with `records` records (and a BLOB file with_memo).
  void MakeTable(const std::string& name, int records, bool with_memo = false) {
    Source().CreateTable(name, false, SampleDefinition(with_memo));
    TDataTable& table = Source().OpenTable(name);
    // Records get ids 0 to records-1 and names n0, n1 and so on.
    for (int i = 0; i < records; ++i) InsertRecord(table, i, "n" + std::to_string(i));
    Source().CloseTable(table, false);
  }
  // Backups are written inside the source directory as db.bak, so each restore reads a file from
  // another directory.
  std::string BackupFile() const { return source_.File("db.bak"); }
  // rfind(prefix, 0) only tests a match at position 0, so this is a starts-with check; log lines
  // end in times or sizes that vary.
  bool LogHas(const std::string& prefix) const {
    for (const std::string& line : log_)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Returns empty when nothing was logged, so it can be streamed after any failed assertion.
  std::string LastLog() const { return log_.empty() ? std::string() : log_.back(); }
  // Compares each named target file with the source byte for byte; the ASSERT stops the loop at
  // the first missing file, and SCOPED_TRACE names that file.
  void ExpectSameFiles(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(DiskFileExists(target_.File(file)));
      EXPECT_EQ(ReadDiskFile(target_.File(file)), ReadDiskFile(source_.File(file)));
    }
  }

  LockScratchDirectory source_;
  LockScratchDirectory target_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TBackupEvents events_;
  std::vector<std::string> log_;
  std::vector<std::string> progress_;
};

// A reader of the backup layout, independent of the engine's code.
struct TSectionItem {
  std::string Name;
  int64_t Length = 0;
  size_t ImageOffset = 0;
};

// Reads a length-prefixed string: one length byte, then that many characters, and moves at past
// both. For "Nightly" at 32, the byte is 7, the text spans 33 to 39 and at becomes 40.
std::string ShortText(const Bytes& bytes, size_t& at) {
  std::string text(reinterpret_cast<const char*>(&bytes[at + 1]), bytes[at]);
  at += 1 + bytes[at];
  return text;
}

// --- layout and round trip -----------------------------------------------------------------------

TEST_F(BackupTest, PlainBackupHoldsEachFileUnchangedAndRestoresByteIdentical) {
  MakeTable("orders", 300, /*with_memo=*/true);
  MakeTable("plain", 5);
  // Taken before the backup so that the creation time in the header can be bounded on both sides.
  const double before = platform::NowLocal();
  ASSERT_TRUE(Source().Backup(BackupFile(), "Nightly", 0, {"orders", "plain.dat"}, events_))
      << LastLog();

  const Bytes backup = ReadDiskFile(BackupFile());
  // The header starts with the engine's 16-byte signature digest, then a fixed 64-bit value at 16,
  // then the creation time as a double at 24, so the description begins at 32.
  const Md5Digest& signature = engine_.EngineSignatureDigest();
  // More than 64 bytes, so the fixed header and name reads below stay inside the buffer.
  ASSERT_GT(backup.size(), 64u);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), backup.begin()));
  EXPECT_EQ(le::GetI64(&backup[16]), 42200);
  const double created = le::GetF64(&backup[24]);
  // Both bounds allow a margin of 1/86400, which is one second if the time value counts days.
  EXPECT_GE(created, before - 1.0 / 86400);
  EXPECT_LE(created, platform::NowLocal() + 1.0 / 86400);
  // The description "Nightly" takes 1 + 7 bytes (32 to 39) and the table count 4 bytes (40 to 43);
  // "orders" takes 44 to 50 and "plain" 51 to 56, so the first section starts at 57.
  size_t at = 32;
  EXPECT_EQ(ShortText(backup, at), "Nightly");
  // Tables are named by base name only: "plain.dat" in the request was stored as "plain".
  ASSERT_EQ(le::GetI32(&backup[at]), 2);
  at += 4;
  EXPECT_EQ(ShortText(backup, at), "orders");
  EXPECT_EQ(ShortText(backup, at), "plain");

  // Sections: every image is the file itself, right after its length.
  const struct {
    const char* table;
    uint32_t blob_fields;
  } tables[] = {{"orders", 1}, {"plain", 0}};
  // Each section holds the .dat file, the .idx file and, for a table with BLOB fields, the .blb
  // file, each as a name, a 64-bit length and the raw bytes.
  for (const auto& table : tables) {
    SCOPED_TRACE(table.table);
    const std::string base = table.table;
    std::vector<std::string> files = {base + ".dat", base + ".idx"};
    if (table.blob_fields) files.push_back(base + ".blb");
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(ShortText(backup, at), files[i]);
      // The BLOB field count follows only the first item's name: 1 for orders and 0 for plain.
      if (i == 0) {
        EXPECT_EQ(le::GetU32(&backup[at]), table.blob_fields);
        at += 4;
      }
      const Bytes file = ReadDiskFile(source_.File(files[i]));
      ASSERT_EQ(le::GetI64(&backup[at]), int64_t(file.size()));
      at += 8;
      // Bounds the image before comparing, so a short backup fails here instead of reading past
      // the buffer.
      ASSERT_LE(at + file.size(), backup.size());
      EXPECT_TRUE(std::equal(file.begin(), file.end(), backup.begin() + std::ptrdiff_t(at)));
      at += file.size();
    }
  }
  // The cursor must land exactly at the end; any extra item, such as an empty BLOB item for plain,
  // would leave bytes over.
  EXPECT_EQ(at, backup.size()) << "a table without BLOB fields has no BLOB item";

  // Log lines and progress steps.
  const std::vector<std::string> expected_order = {
      "Backup of database src started at ",
      "Backup file " + platform::DisplayPath(BackupFile()) + " created",
      "Starting backup of table orders",
      "Backing up table orders (data) ",
      "Backing up table orders (index) ",
      "Backing up table orders (BLOBs) ",
      "Backup of table orders completed",
      "Starting backup of table plain",
      "Backing up table plain (data) ",
      "Backing up table plain (index) ",
      "Backup of table plain completed",
      "Backup of database src completed at "};
  // One line per step in this exact order; each expected line is a prefix because the start and
  // end lines end with a time and the per-file lines with a size.
  ASSERT_EQ(log_.size(), expected_order.size());
  for (size_t i = 0; i < log_.size(); ++i)
    EXPECT_EQ(log_[i].rfind(expected_order[i], 0), 0u) << log_[i];
  // The data line ends with the .dat file's size, for example "Backing up table orders (data)
  // 12345 bytes" for a 12345-byte file.
  EXPECT_EQ(log_[3], "Backing up table orders (data) " +
                         std::to_string(ReadDiskFile(source_.File("orders.dat")).size()) +
                         " bytes");
  // Progress steps say "indexes" where the log says "index"; plain is checked only at 0 for its
  // indexes.
  for (const char* step : {"orders (data)=0", "orders (data)=100", "orders (indexes)=100",
                           "orders (BLOBs)=100", "plain (indexes)=0"})
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), step), progress_.end()) << step;

  // The backup info.
  std::string description;
  double info_created = 0;
  std::vector<std::string> names;
  // Read through the target directory: the info comes from the file alone, not from the directory
  // that wrote it.
  ASSERT_TRUE(Target().GetBackupInfo(BackupFile(), description, info_created, names));
  EXPECT_EQ(description, "Nightly");
  // The equality is exact, so the double read back must be the very value stored at offset 24.
  EXPECT_EQ(info_created, created);
  EXPECT_EQ(names, (std::vector<std::string>{"orders", "plain"}));

  // Restore elsewhere: identical files.
  log_.clear();
  // Names in the restore list match without regard to case: "ORDERS" restores orders.
  ASSERT_TRUE(Target().Restore(BackupFile(), {"ORDERS", "plain"}, events_)) << LastLog();
  ExpectSameFiles({"orders.dat", "orders.idx", "orders.blb", "plain.dat", "plain.idx"});
  // The restore log mirrors the backup's: a start line, the file-read line, per-table steps and a
  // completion line.
  EXPECT_TRUE(LogHas("Restore of database dst started at "));
  EXPECT_TRUE(LogHas("Backup file " + platform::DisplayPath(BackupFile()) + " read"));
  EXPECT_TRUE(LogHas("Restoring table orders (indexes) "));
  EXPECT_TRUE(LogHas("Restore of table plain completed"));
  EXPECT_TRUE(LogHas("Restore of database dst completed at "));
  // No orders.dat~ may remain in the target after the restore completes.
  EXPECT_FALSE(std::filesystem::exists(target_.File("orders.dat~")));
  // Reopening through the engine confirms that the restored files form a working table with all
  // 300 records.
  TDataTable& restored = Target().OpenTable("orders");
  EXPECT_EQ(restored.RecordCount(), 300);
  Target().CloseTable(restored, false);
}

TEST_F(BackupTest, CompressedBackupIsSmallerAndRestoresASubsetByteIdentical) {
  MakeTable("alpha", 2000, /*with_memo=*/true);
  MakeTable("beta", 2000);
  MakeTable("gamma", 10);
  // Level 9 is accepted; the failure test shows that 10 is refused.
  ASSERT_TRUE(Source().Backup(BackupFile(), "", 9, {"alpha", "beta", "gamma"}, events_))
      << LastLog();
  // Only the two large data files are summed, so the whole backup, with three tables, their
  // indexes and a BLOB file, must still come out smaller than that raw size.
  const uint64_t plain_size = ReadDiskFile(source_.File("alpha.dat")).size() +
                              ReadDiskFile(source_.File("beta.dat")).size();
  EXPECT_LT(ReadDiskFile(BackupFile()).size(), plain_size);

  // Target has an older beta that the restore replaces; alpha and gamma are not asked for.
  Target().CreateTable("beta", false, SampleDefinition());
  ASSERT_TRUE(Target().Restore(BackupFile(), {"beta"}, events_)) << LastLog();
  ExpectSameFiles({"beta.dat", "beta.idx"});
  // A restore that did not name alpha must bring none of its files, the BLOB file included.
  EXPECT_FALSE(DiskFileExists(target_.File("alpha.dat")));
  EXPECT_FALSE(DiskFileExists(target_.File("alpha.blb")));
  EXPECT_FALSE(DiskFileExists(target_.File("gamma.dat")));
  EXPECT_FALSE(LogHas("Starting restore of table alpha"));

  // A second restore from the same file takes the remaining tables, named in a different order
  // from the one the backup stored.
  ASSERT_TRUE(Target().Restore(BackupFile(), {"gamma", "alpha"}, events_)) << LastLog();
  ExpectSameFiles({"alpha.dat", "alpha.idx", "alpha.blb", "gamma.dat", "gamma.idx"});
}

// --- concurrency ---------------------------------------------------------------------------------

TEST_F(BackupTest, AnotherProcessReadsDuringABackupButCannotWrite) {
  MakeTable("orders", 50);
  int read_status = -1, write_status = -1;
  TBackupEvents events;
  // Runs the children from inside the first progress callback, while the backup is still under
  // way; the read_status check makes later callbacks skip this.
  events.OnProgress = [&](const std::string&, int32_t) {
    if (read_status != -1) return;
    // Each RunChild returns the child's status code: 0 for a successful access, 1 for the
    // write-lock error.
    read_status = testing::RunChild("backup_access", {source_.EnginePath(), "orders", "read"});
    write_status = testing::RunChild("backup_access", {source_.EnginePath(), "orders", "write"});
  };
  ASSERT_TRUE(Source().Backup(BackupFile(), "", 1, {"orders"}, events));
  EXPECT_EQ(read_status, 0);
  EXPECT_EQ(write_status, 1) << "writes wait for the backup and give up";
  // Once the backup has returned, a fresh write child succeeds, so the backup released its hold on
  // the table.
  EXPECT_EQ(testing::RunChild("backup_access", {source_.EnginePath(), "orders", "write"}), 0)
      << "the transaction region is free again";
}

TEST_F(BackupTest, BackupCommitsARunningTransactionFirst) {
  MakeTable("orders", 1);
  TDataTable& table = Source().OpenTable("orders");
  // The insert below sits in a transaction that is not yet committed when Backup is called.
  Source().StartTransaction();
  InsertRecord(table, 2, "pending");
  ASSERT_TRUE(Source().Backup(BackupFile(), "", 0, {"orders"}, events_)) << LastLog();
  // Backup ends the transaction itself; the restored table holding 2 records shows that the
  // pending insert was committed, not dropped.
  EXPECT_FALSE(Source().InTransaction);
  Source().CloseTable(table, false);
  ASSERT_TRUE(Target().Restore(BackupFile(), {"orders"}, events_));
  TDataTable& restored = Target().OpenTable("orders");
  EXPECT_EQ(restored.RecordCount(), 2);
  Target().CloseTable(restored, false);
}

// --- failures ------------------------------------------------------------------------------------

TEST_F(BackupTest, FailedBackupIsReportedAndLeavesNoFile) {
  MakeTable("orders", 1);
  // One missing table makes the whole backup fail, even though orders exists.
  EXPECT_FALSE(Source().Backup(BackupFile(), "", 0, {"orders", "missing"}, events_));
  // No file is left under the given name by the failed attempt.
  EXPECT_FALSE(DiskFileExists(BackupFile()));
  EXPECT_EQ(LastLog().rfind("Error during backup of database src - VARSEK Engine Error # 11010", 0),
            0u)
      << LastLog();
  // The directory-wide transaction lock must be released on the error path too.
  EXPECT_FALSE(Source().Locks()->TransLockedAll());
  // Compression level 10 is out of range, so the backup fails.
  EXPECT_FALSE(Source().Backup(BackupFile(), "", 10, {"orders"}, events_)) << "level above 9";
}

// Table names in another spelling of case: the backup finds the table, and a restore replaces
// the table on disk in its own spelling instead of putting a twin beside it.
TEST_F(BackupTest, NamesInAnotherCaseFindTheTableAndRestoreReplacesIt) {
  MakeTable("orders", 20, /*with_memo=*/true);
  // The backup finds orders even though it was asked for ORDERS.
  ASSERT_TRUE(Source().Backup(BackupFile(), "", 1, {"ORDERS"}, events_)) << LastLog();
  Target().CreateTable("Orders", false, SampleDefinition(true));
  // The target already holds the table as Orders; the restore must write into Orders.* rather than
  // create orders.* beside it.
  ASSERT_TRUE(Target().Restore(BackupFile(), {"oRdErS"}, events_)) << LastLog();
  for (const char* name : {"orders.dat", "orders.idx", "orders.blb"})
    EXPECT_FALSE(DiskFileExists(target_.File(name))) << name;
  for (const char* name : {"dat", "idx", "blb"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadDiskFile(target_.File(std::string("Orders.") + name)),
              ReadDiskFile(source_.File(std::string("orders.") + name)));
  }
  // Any spelling opens the restored table.
  TDataTable& table = Target().OpenTable("ORDERS");
  EXPECT_EQ(table.RecordCount(), 20);
  Target().CloseTable(table, false);
}

TEST_F(BackupTest, RestoreOfATableOpenElsewhereFailsAndKeepsItsFiles) {
  MakeTable("orders", 3);
  ASSERT_TRUE(Source().Backup(BackupFile(), "", 0, {"orders"}, events_));
  Target().CreateTable("orders", false, SampleDefinition());
  const Bytes before = ReadDiskFile(target_.File("orders.dat"));
  const std::string ready = target_.File("ready"), release = target_.File("release");
  // The child keeps orders open in the target until the release file appears.
  const int pid =
      testing::StartChild("backup_hold_open", {target_.EnginePath(), "orders", ready, release});
  // Waits until the child has the table open before trying the restore.
  ASSERT_TRUE(testing::WaitForFile(ready));
  EXPECT_FALSE(Target().Restore(BackupFile(), {"orders"}, events_));
  EXPECT_NE(LastLog().find("# 11013"), std::string::npos) << LastLog();
  // The child is released only after the failed restore; it must then exit with 0, and the
  // target's files must be untouched.
  std::ofstream(release).put('x');
  EXPECT_EQ(testing::WaitChild(pid), 0);
  EXPECT_EQ(ReadDiskFile(target_.File("orders.dat")), before);
  EXPECT_FALSE(std::filesystem::exists(target_.File("orders.dat~")));
}

TEST_F(BackupTest, DamagedBackupsFailCleanlyAndLeaveTheTablesAsTheyWere) {
  MakeTable("orders", 200, /*with_memo=*/true);
  // Every damage case runs on both an uncompressed and a compressed backup.
  for (uint8_t level : {uint8_t(0), uint8_t(6)}) {
    SCOPED_TRACE(int(level));
    ASSERT_TRUE(Source().Backup(BackupFile(), "d", level, {"orders"}, events_));
    const Bytes good = ReadDiskFile(BackupFile());
    // Creates a fresh, empty orders table in the target; its .dat bytes must survive every failed
    // restore unchanged.
    Target().CreateTable("orders", false, SampleDefinition());
    const Bytes before = ReadDiskFile(target_.File("orders.dat"));
    const std::string damaged = target_.File("damaged.bak");

    // Writes the damaged bytes and restores from them. It then checks the error log line, an
    // untouched orders.dat, no leftover orders.dat~, and no transaction or write lock still held
    // on the target.
    const auto expect_failure = [&](const Bytes& bytes, const char* what) {
      SCOPED_TRACE(what);
      WriteDiskFile(damaged, bytes);
      log_.clear();
      EXPECT_FALSE(Target().Restore(damaged, {"orders"}, events_));
      EXPECT_EQ(LastLog().rfind("Error during restore of database dst - VARSEK Engine Error # ", 0),
                0u)
          << LastLog();
      EXPECT_EQ(ReadDiskFile(target_.File("orders.dat")), before);
      EXPECT_FALSE(std::filesystem::exists(target_.File("orders.dat~")));
      EXPECT_FALSE(Target().Locks()->TransLockedAll());
      EXPECT_FALSE(Target().Locks()->WriteLockedAll());
    };

    // Cut anywhere: header, names, section headers, images.
    for (size_t size : {size_t(0), size_t(10), size_t(20), size_t(33), size_t(45), size_t(60),
                        good.size() / 3, good.size() / 2, good.size() - 1})
      expect_failure(Bytes(good.begin(), good.begin() + std::ptrdiff_t(size)), "truncated");

    // Flipping every bit of byte 3 changes the engine signature at the head of the file.
    Bytes bad = good;
    bad[3] ^= 0xFF;
    expect_failure(bad, "signature");
    // GetBackupInfo refuses the same file, so it checks the signature too.
    EXPECT_NE(LastLog().find("# 12036"), std::string::npos);
    std::string description;
    double created = 0;
    std::vector<std::string> names;
    EXPECT_FALSE(Target().GetBackupInfo(damaged, description, created, names));

    // A negative or oversized table count, or a huge image length.
    const size_t count_at = 32 + 1 + 1;  // after the description "d"
    // count_at is 34, because the description "d" takes a length byte and one character from
    // offset 32. section_at is 45, and length_at is 60, the 64-bit length of the orders.dat image.
    bad = good;
    le::PutI32(&bad[count_at], -1);
    expect_failure(bad, "negative count");
    EXPECT_FALSE(Target().GetBackupInfo(damaged, description, created, names));
    // 0x7FFFFFFF is the largest 32-bit count, far beyond the number of names the file holds.
    le::PutI32(&bad[count_at], 0x7FFFFFFF);
    expect_failure(bad, "huge count");
    const size_t section_at = count_at + 4 + 1 + 6;    // after the name "orders"
    const size_t length_at = section_at + 1 + 10 + 4;  // after "orders.dat" and the count
    bad = good;
    // A length of 2^40 bytes exceeds the file, and -5 is negative; both must fail with orders.dat
    // left unchanged.
    le::PutI64(&bad[length_at], int64_t(1) << 40);
    expect_failure(bad, "huge length");
    le::PutI64(&bad[length_at], -5);
    expect_failure(bad, "negative length");

    // A stored file name that points out of the directory.
    bad = good;
    // "../xxx.dat" is exactly as long as "orders.dat", 10 characters, so the length byte stays
    // valid and only the name now leads into the parent directory.
    std::copy_n("../xxx.dat", 10, reinterpret_cast<char*>(&bad[section_at + 1]));
    expect_failure(bad, "path in name");
    // Nothing may be written outside the target directory.
    EXPECT_FALSE(std::filesystem::exists(target_.path() + "/../xxx.dat"));

    if (level > 0) {
      // A damaged compressed piece.
      bad = good;
      // XOR with 0x5A changes each of 30 bytes inside the first compressed image; only a
      // compressed backup has such a piece to damage.
      for (size_t i = length_at + 8 + 17 + 4 + 10; i < length_at + 8 + 17 + 4 + 40; ++i)
        bad[i] ^= 0x5A;
      expect_failure(bad, "damaged piece");
    }
    // A file that does not exist yields false rather than an exception.
    EXPECT_FALSE(Target().GetBackupInfo(target_.File("none.bak"), description, created, names));
    // Deletes orders so that the next level's CreateTable can make it again.
    Target().DeleteTable("orders");
  }
}

// A backup that fails half way, here on a full device, never stands under the name the user
// gave: it is written beside it under a name of its own, and an older backup of that name
// stays as it was.
TEST_F(BackupTest, ABackupCutShortNeverReplacesTheTarget) {
  MakeTable("orders", 300, /*with_memo=*/true);
  // This is the old backup, whose bytes must survive every failed attempt below.
  ASSERT_TRUE(Source().Backup(BackupFile(), "old", 0, {"orders"}, events_)) << LastLog();
  const Bytes old_backup = ReadDiskFile(BackupFile());
  // Fails the 1st, 3rd and 6th write to db.bak~, where the backup is written before it takes the
  // final name.
  for (int refused : {1, 3, 6}) {
    SCOPED_TRACE(refused);
    int writes = 0;
    TBaseFile::SetWriteHook(
        [&](const std::string& name, int64_t, size_t) {
          // Writes to any other file pass; only the refused-th write to the ~ file fails, with
          // ENOSPC.
          return !name.ends_with("db.bak~") || ++writes != refused;
        },
        ENOSPC);
    log_.clear();
    EXPECT_FALSE(Source().Backup(BackupFile(), "new", 0, {"orders"}, events_));
    // The hook is cleared right after the call, so only that one backup meets the refused write.
    TBaseFile::SetWriteHook({});
    EXPECT_NE(LastLog().find("(No space left on device)"), std::string::npos) << LastLog();
    EXPECT_EQ(ReadDiskFile(BackupFile()), old_backup);
    // The ~ file is removed when the backup fails.
    EXPECT_FALSE(std::filesystem::exists(BackupFile() + "~"));
  }
  // Without the hook, the same backup succeeds, replaces the old file and leaves no ~ file.
  ASSERT_TRUE(Source().Backup(BackupFile(), "new", 0, {"orders"}, events_)) << LastLog();
  EXPECT_NE(ReadDiskFile(BackupFile()), old_backup);
  EXPECT_FALSE(std::filesystem::exists(BackupFile() + "~"));
}

// A backup whose later section is cut, or that goes on beyond its last section, is refused
// before the first table is replaced.
TEST_F(BackupTest, RestoreChecksEverySectionBeforeReplacingAnyTable) {
  MakeTable("alpha", 50, /*with_memo=*/true);
  MakeTable("beta", 80);
  for (uint8_t level : {uint8_t(0), uint8_t(5)}) {
    SCOPED_TRACE(int(level));
    ASSERT_TRUE(Source().Backup(BackupFile(), "", level, {"alpha", "beta"}, events_));
    const Bytes good = ReadDiskFile(BackupFile());
    Target().CreateTable("alpha", false, SampleDefinition(true));
    Target().CreateTable("beta", false, SampleDefinition());
    const Bytes alpha = ReadDiskFile(target_.File("alpha.dat"));
    const std::string damaged = target_.File("damaged.bak");
    // longer has three bytes after the last section; the other case cuts 5 bytes from beta, the
    // last table, so only a check of every section before any replacement finds either fault.
    Bytes longer = good;
    longer.insert(longer.end(), {1, 2, 3});
    for (const Bytes& bytes : {Bytes(good.begin(), good.end() - 5), longer}) {
      WriteDiskFile(damaged, bytes);
      log_.clear();
      EXPECT_FALSE(Target().Restore(damaged, {"alpha", "beta"}, events_));
      EXPECT_NE(LastLog().find("# 9217"), std::string::npos) << LastLog();
      // alpha comes first in the backup and would be replaced first; its unchanged bytes show that
      // no table was touched.
      EXPECT_EQ(ReadDiskFile(target_.File("alpha.dat")), alpha);
    }
    WriteDiskFile(damaged, good);
    // The undamaged file restores both tables.
    EXPECT_TRUE(Target().Restore(damaged, {"alpha", "beta"}, events_)) << LastLog();
    EXPECT_EQ(ReadDiskFile(target_.File("alpha.dat")), ReadDiskFile(source_.File("alpha.dat")));
    Target().DeleteTable("alpha");
    Target().DeleteTable("beta");
  }
}

}  // namespace
}  // namespace varsek
