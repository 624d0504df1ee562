// The rollback journal of a table: what makes a commit, or a single post, reach the table's
// files all or nothing across a crash of the writer or a failing write.
//
// Design. A table's writes happen in one place (the table's FlushChanges, at every post on a
// shared table and at every commit). While it runs, the table's buffered files do not write:
// they hand every write to the journal (TWriteCapture), which then
//   1. notes the files' old lengths and takes the old bytes of every range the writes
//      overwrite within them: only the granules whose bytes a write changes (whole sectors
//      with ForceFlush, 32 bytes without), and nothing of what a write appends beyond the old
//      end;
//   2. writes the journal file "<table>.jnl" beside the table: the old bytes, then the header
//      that makes them live and holds the old lengths (flushed to the device with ForceFlush);
//   3. writes the captured writes, the data header first;
//   4. with ForceFlush, flushes the table's files;
//   5. invalidates the journal by clearing its signature (flushed with ForceFlush).
// A failing write in steps 3 to 4 (no space, I/O error, file too large) rolls the files back
// from the old bytes still in memory, as recovery would, and raises the write's error; a
// failure in steps 1 and 2 leaves the files untouched.
//
// What a commit costs beyond its own writes: no system call while its journal fits the
// journal file's first 64 KiB (a post's and a small transaction's do), with ForceFlush the
// journal's two flushes. Those first bytes are written through a shared writable mapping,
// allocated on the device once when the journal is opened for writing: a store there is the
// file's contents at once, which a killed process leaves behind as it would a write, and
// cannot meet a full device. No process cuts the journal file below that size, so that every
// process's mapping stays within the file. A larger journal is written beyond it with writes.
// The old bytes come from a shared mapping of each file (no read; a read only where a file
// cannot be mapped), and the old lengths from the file objects, which count this process's
// writes: they are asked of the system only when the data header's counter moved since this
// journal's last commit (another process wrote) or nothing is known yet. The journal file
// stays open while the table is.
//
// States of the journal file:
//   absent or dead (signature cleared) - the table's files hold a whole commit;
//   torn (signature present, checksum wrong) - the writer died while writing it (step 2): the
//     table's files were not touched yet;
//   live (signature and checksum right) - a commit may have overwritten part of the files
//     (steps 3 to 5); rolling it back restores the files, byte for byte, as they were before.
//
// Invariants.
//   - No byte of a table file is written by a commit before its journal is live, and the
//     journal is dead only after the last of them (flushed first with ForceFlush).
//   - The data header is the commit's first write in place: a process whose data header
//     counter is unchanged since it last looked has no changed byte to see, and a process that
//     finds the counter changed checks the journal before it trusts anything it reads.
//   - Only the holder of the table's write region writes the table or its journal; recovery
//     takes the write region too, and checks the journal again once it holds it, so two
//     processes never roll the same commit back twice.
//
// Recovery: opening a table, and noticing a changed data header counter, look for a live
// journal; one that is found is rolled back under the table's write region (old bytes written
// back, files set to their old lengths), then killed. A torn journal is only killed.
//
// Journal file layout (little-endian):
//   0  8   signature "VSKJRNL2" (zeros: dead)
//   8  4   number of entries
//   12 4   0
//   16 8   length of the entries in bytes
//   24 24  old length of the data, index and BLOB file (-1: not written by the commit)
//   48 16  CRC-32C of the entries and then of bytes 0 to 47 (4 bytes), then 12 bytes 0
//   64     entries: 1 byte file (0 data, 1 index, 2 BLOB), 3 bytes 0, 4 bytes length n,
//          8 bytes offset, n bytes of the file's old contents at that offset; a first entry
//          with file 255 names (n bytes, offset 0) the mark of the commit group it belongs to
// A journal an older build left live, signature "VSKJRNL1", is checked by zlib's CRC-32 of bytes
// 0 to 47 and of the entries instead, and rolled back the same way.
//
// Commits over several tables (a transaction's): every table's journal is made live first,
// then every table is written in place, then the group's mark "<first table>.<id>.jcm" is
// created beside the tables - the one write that commits them all - then the journals die
// and the mark is deleted. Recovery rolls a member back only while its group has no mark.
//
// Durability: without ForceFlush (or the session's ForceBufferFlush) nothing is flushed, as
// before: a commit is whole across a kill of the process, and the operating system's buffers
// are what survives a power loss (a power loss may then leave a table torn, as before there
// was a journal). With it, every step is on the device before the next begins: the journal
// (and, once while it is open, its directory entry), then the table's files, then the
// journal's invalidation; for a group, every journal, every table's files, the mark (its
// directory flushed), the journals' invalidation, and only then the mark's deletion. A commit
// is then whole across a power loss too, and one that returned is on the device. Skipping a
// sector whose bytes a write leaves as they were relies on the device writing a sector whole
// or not at all, which every step here assumes; without ForceFlush only a kill or a failed
// write is guarded against, which leave each byte old or new, so finer granules do.
//
// Changes written in place as they run (an index build or emptying of an exclusive table, a
// post on one that must make room in its cache): too large to hold until the end, their
// writes go to the files at once, and the journal, made live first with the files' old
// lengths and no entries, gains the old bytes of each range before the range is first
// overwritten within those lengths (entry appended, then the header that counts it; each
// flushed with ForceFlush before the write it guards). The journal is killed once the change
// is written whole (files flushed first with ForceFlush); a failure or a crash in between
// rolls the files back to where the change began, the same recovery as above.
//
// In-memory and temporary tables have no journal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/engine_file.h"

namespace varsek {

class TStorageEngine;

// The journal file's extension, after the table name.
inline constexpr std::string_view kTableJournalExtension = ".jnl";

class TTableJournal : public TWriteCapture {
 public:
  static constexpr size_t kFileCount = 3;  // data, index, BLOB
  static constexpr size_t kHeaderSize = 64;

  TTableJournal(TStorageEngine& engine, std::string file_name);
  ~TTableJournal() override;

  const std::string& FileName() const { return journal_.FileName(); }
  void SetFileName(std::string_view file_name);

  // Starts capturing the writes of the files (the open ones among data, index and BLOB file).
  void Begin(const std::array<TEngineFile*, kFileCount>& files);
  // Stops capturing and forgets what was captured, writing nothing.
  void Abandon();
  bool Capturing() const { return capturing_; }
  // Whether the data header (offset 0 of the data file) is among the captured writes.
  bool CapturedDataHeader() const;
  bool CapturedAnything() const { return !writes_.empty(); }

  // Stops capturing and makes the captured writes reach the files all or nothing (steps above).
  // On failure the files are as they were before (or, when even that fails, the journal stays
  // live for the next process to roll back) and the failure is raised.
  void Commit(bool force_os_flush);

  // The steps of Commit one by one, for a commit over several tables (TCommitGroup): Prepare
  // stops capturing and makes the journal live (false, nothing written, when nothing was
  // captured); Apply writes in place; Finish kills the journal; Undo puts the files back and
  // kills it (its failures are swallowed: the journal then stays live). A group member's
  // journal names the group's mark, a file beside it: while the mark exists the journal is
  // dead whatever it holds, so creating the mark commits every member at once. Forget kills
  // the journal of a committed group member: false when that failed (the mark must then stay).
  bool Prepare(bool force_os_flush, std::string_view group_marker = {});
  void Apply(bool force_os_flush);
  void Finish(bool force_os_flush);
  void Undo(bool force_os_flush);
  bool Forget(bool force_os_flush = false);
  // A change written in place as it runs (see the top): BeginInPlace makes the journal live
  // with the files' present lengths and captures their writes, which then reach the files at
  // once after their old bytes reached the journal; EndInPlace stops capturing and kills the
  // journal (the change is done); AbortInPlace stops capturing and rolls the files back to
  // where the change began (its failures are swallowed: the journal then stays live).
  void BeginInPlace(const std::array<TEngineFile*, kFileCount>& files, bool force_os_flush);
  void EndInPlace(bool force_os_flush);
  void AbortInPlace(bool force_os_flush);
  bool InPlace() const { return in_place_; }

  // A file name in the journal's directory.
  std::string MarkerPath(std::string_view marker_name) const;
  // Flushes the directory holding a file to the device (after a mark is created, with
  // ForceFlush), raising the write error on failure.
  static void SyncDirectoryOf(const std::string& file_name, TStorageEngine& engine);

  // A cheap look: the journal file exists and carries its signature.
  bool MayBeLive();
  // Rolls a live journal back onto the files (which must be open with write access, under the
  // table's write region) and kills it; kills a torn one. True when anything was rolled back.
  bool RollBack(const std::array<TEngineFile*, kFileCount>& files, bool force_os_flush);
  // The same for a table that is open read-only: the files (data, index, BLOB; empty for one
  // the table does not have) are written through handles of their own.
  bool RollBackByName(const std::array<std::string, kFileCount>& paths, bool force_os_flush);

  // Releases the journal file.
  void Close();

  // TWriteCapture
  void Capture(TEngineFile& file, int64_t position, const void* bytes, size_t count) override;

  // System calls the journal added, for the cost measurements.
  struct TStatistics {
    uint64_t Commits = 0;
    uint64_t Reads = 0;
    uint64_t Writes = 0;  // system calls: writes and truncations
    uint64_t Stores = 0;  // through the journal's mapping, no system call
    uint64_t SizeQueries = 0;
    uint64_t Flushes = 0;
    uint64_t RollBacks = 0;
  };
  static TStatistics Statistics();
  static void ResetStatistics();

 private:
  struct TWrite {
    uint8_t File;
    int64_t Offset;
    size_t Start;  // in data_
    size_t Count;  // 0: the file ends at Offset
  };
  struct TOldRange {
    uint8_t File;
    int64_t Offset;
    size_t Start;  // in the journal image, after the entry's 16-byte head
    size_t Count;
  };

  int FileIndexOf(const TEngineFile& file) const;
  void CollectOldBytes(std::string_view group_marker, bool force_os_flush);
  void WriteJournal(bool force_os_flush);
  void WriteInPlace(bool force_os_flush);
  // Writes the old bytes back and restores the old lengths from the journal image in memory.
  // Where a roll-back writes: the table's open files, or handles of its own.
  struct TFileTarget {
    std::function<void(size_t file, int64_t offset, const uint8_t* bytes, size_t count)> Write;
    std::function<void(size_t file, int64_t length)> SetLength;
    std::function<void(size_t file)> Flush;
    std::function<bool(size_t file)> Has;
  };
  void RestoreFiles(bool force_os_flush);
  void RestoreFiles(const TFileTarget& target, bool force_os_flush);
  bool RollBackOnto(const TFileTarget& target, bool force_os_flush);
  void Kill(bool force_os_flush);
  // Opens the journal (creating it when asked); a writer (create) also maps its first bytes.
  bool OpenJournal(bool create);
  // Writes bytes of the journal file, through its mapping where it covers them.
  void Store(int64_t at, const void* bytes, size_t count);
  // In place: the header for the entries so far, and the old bytes of [start, end) of a file
  // that are not in the journal yet.
  void WriteInPlaceHeader();
  void SaveOldBytes(uint8_t file, int64_t start, int64_t end);
  void StopCapturing();
  // With ForceFlush, the journal's directory entry, once while the journal is open.
  void SyncJournalDirectory(bool force_os_flush);
  std::optional<int32_t> DataCounterOnDisk() const;
  // The data header's counter once the captured writes are in the files.
  std::optional<int32_t> CounterAfterCommit() const;
  void Clear();

  TStorageEngine& engine_;
  TEngineFile journal_;
  std::array<TEngineFile*, kFileCount> files_{};
  bool capturing_ = false;
  std::vector<TWrite> writes_;
  std::vector<uint8_t> data_;  // bytes of the captured writes
  std::array<int64_t, kFileCount> old_lengths_{};
  std::vector<TOldRange> old_ranges_;
  std::vector<uint8_t> image_;      // the journal file's contents
  std::vector<uint8_t> old_bytes_;  // one write's old bytes, read where a file cannot be mapped
  // The data header's counter after this journal's last commit: while the file holds it, the
  // file objects know the files' lengths without asking the system.
  std::optional<int32_t> counter_after_commit_;
  bool directory_synced_ = false;  // since the journal was opened, with ForceFlush
  bool mapping_tried_ = false;     // since the journal was opened
  bool mapped_ = false;
  // The end of what this journal may hold beyond a dead header: a journal that grew large is
  // cut back when it dies.
  uint64_t journal_extent_ = 0;
  // In place: the ranges of each file whose old bytes are in the journal (start -> end), the
  // entries' count, length and CRC-32 so far.
  bool in_place_ = false;
  bool in_place_force_ = false;
  std::array<std::map<int64_t, int64_t>, kFileCount> saved_;
  uint32_t in_place_entries_ = 0;
  uint64_t in_place_length_ = 0;
  uint32_t in_place_crc_ = 0;
};

}  // namespace varsek
