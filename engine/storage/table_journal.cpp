#include "engine/storage/table_journal.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/storage/file_registry.h"
#include "engine/storage/storage_engine.h"
#include "engine/storage/table_header.h"
#include "engine/util/crc32c.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "platform/os_error.h"
#include "platform/os_file.h"
#include "platform/paths.h"

namespace varsek {

namespace {

constexpr char kSignature[8] = {'V', 'S', 'K', 'J', 'R', 'N', 'L', '2'};
constexpr size_t kSignatureSize = sizeof kSignature;
// The signature of a journal an older build wrote, checked by zlib's CRC-32: rolled back too.
constexpr char kSignatureCrc32[kSignatureSize] = {'V', 'S', 'K', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kEntryCountAt = 8;
constexpr size_t kBodyLengthAt = 16;
constexpr size_t kOldLengthsAt = 24;
constexpr size_t kDigestAt = 48;
constexpr size_t kEntryHeadSize = 16;
// The file byte of the entry that names a group's mark.
constexpr uint8_t kGroupEntry = 255;
// What of a write's old bytes is journaled: the granules (aligned in the file) whose bytes it
// changes. With ForceFlush, whole sectors, the unit a device writes whole, so that a sector torn
// by a power loss is put back whole; without it (a kill or a failed write leaves every byte old
// or new) small granules, so that the journal of a post holds little more than what changed.
constexpr uint64_t kSectorSize = 512;
constexpr uint64_t kGranuleSize = 32;

// The first position from `from` on where the two ranges differ; count when none. Equal
// stretches (most of a page a post rewrites) are passed over in large blocks by the C library's
// vectorised comparison first, then within the block that differs in small ones.
size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t from, size_t count) {
  constexpr size_t kLargeBlock = 512;
  constexpr size_t kSmallBlock = 32;
  size_t at = from;
  while (count - at >= kLargeBlock && std::memcmp(a + at, b + at, kLargeBlock) == 0)
    at += kLargeBlock;
  while (count - at >= kSmallBlock && std::memcmp(a + at, b + at, kSmallBlock) == 0)
    at += kSmallBlock;
  for (; at + 8 <= count; at += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    if (x != y) break;
  }
  for (; at < count; ++at)
    if (a[at] != b[at]) return at;
  return count;
}
// The journal's first bytes are stored through a mapping, with no system call: a post's
// journal and that of a small transaction fit. No process cuts the file below this, which
// another process may have mapped.
constexpr size_t kMappedJournalSize = 64 << 10;
// A journal grown beyond this by a large commit is cut back to the mapped size when it dies.
constexpr size_t kKeepJournalSize = 1 << 20;

struct TCounters {
  std::atomic<uint64_t> Commits{0}, Reads{0}, Writes{0}, Stores{0}, SizeQueries{0}, Flushes{0},
      RollBacks{0};
};
TCounters& Counters() {
  static TCounters counters;
  return counters;
}

// CRC-32C of the entries, then of bytes 0 to 47 (the entries first, so that a journal written in
// place extends the entries' checksum by each new header).
uint32_t ChecksumOf(const std::vector<uint8_t>& image) {
  const uint8_t* body = image.data() + TTableJournal::kHeaderSize;
  const uint32_t crc = Crc32c(0, body, image.size() - TTableJournal::kHeaderSize);
  return Crc32c(crc, image.data(), kDigestAt);
}

// zlib's CRC-32 of bytes 0 to 47 and of the entries: the checksum of an older build's journal.
uint32_t Crc32Of(const std::vector<uint8_t>& image) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, image.data(), uInt(kDigestAt));
  const uint8_t* body = image.data() + TTableJournal::kHeaderSize;
  size_t left = image.size() - TTableJournal::kHeaderSize;
  while (left > 0) {  // zlib counts bytes in 32 bits per call
    const uInt slice = uInt(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, body, slice);
    body += slice;
    left -= slice;
  }
  return uint32_t(crc);
}

}  // namespace

TTableJournal::TTableJournal(TStorageEngine& engine, std::string file_name)
    : engine_(engine), journal_(engine, file_name) {}

TTableJournal::~TTableJournal() {
  Abandon();
  try {
    journal_.Close();
  } catch (...) {
    // Closing releases a handle; nothing to report from a destructor.
  }
}

void TTableJournal::SetFileName(std::string_view file_name) {
  if (file_name == journal_.FileName()) return;
  Close();
  journal_.SetFileName(file_name);
}

void TTableJournal::Close() {
  counter_after_commit_.reset();
  directory_synced_ = false;
  mapping_tried_ = false;
  mapped_ = false;
  journal_.Close();
}

std::string TTableJournal::MarkerPath(std::string_view marker_name) const {
  const std::string& own = journal_.FileName();
  const size_t cut = own.find_last_of("\\/");
  return own.substr(0, cut == std::string::npos ? 0 : cut + 1) + std::string(marker_name);
}

TTableJournal::TStatistics TTableJournal::Statistics() {
  TCounters& c = Counters();
  return {c.Commits.load(),     c.Reads.load(),   c.Writes.load(),   c.Stores.load(),
          c.SizeQueries.load(), c.Flushes.load(), c.RollBacks.load()};
}

void TTableJournal::ResetStatistics() {
  TCounters& c = Counters();
  c.Commits = c.Reads = c.Writes = c.Stores = c.SizeQueries = c.Flushes = c.RollBacks = 0;
}

// --- capturing -----------------------------------------------------------------------------------

void TTableJournal::Begin(const std::array<TEngineFile*, kFileCount>& files) {
  Abandon();
  files_ = files;
  for (TEngineFile* file : files_)
    if (file && file->IsOpen()) file->SetWriteCapture(this);
  capturing_ = true;
}

void TTableJournal::Abandon() {
  for (TEngineFile* file : files_)
    if (file && file->WriteCapture() == this) file->SetWriteCapture(nullptr);
  capturing_ = false;
  in_place_ = false;
  Clear();
}

void TTableJournal::Clear() {
  writes_.clear();
  data_.clear();
  old_ranges_.clear();
  image_.clear();
  old_lengths_.fill(-1);
}

int TTableJournal::FileIndexOf(const TEngineFile& file) const {
  for (size_t i = 0; i < kFileCount; ++i)
    if (files_[i] == &file) return int(i);
  return -1;
}

void TTableJournal::Capture(TEngineFile& file, int64_t position, const void* bytes, size_t count) {
  const int index = FileIndexOf(file);
  if (index < 0) engine_.RaiseEngineError(VARSEK_WRITEERR, {.TableName = file.GetDisplayName()});
  if (in_place_) {
    const int64_t old_length = old_lengths_[size_t(index)];
    const int64_t end = count == 0 ? old_length : std::min(old_length, position + int64_t(count));
    if (position < end) SaveOldBytes(uint8_t(index), position, end);
    if (count == 0)
      file.SetLength(position);
    else
      file.WriteAt(position, bytes, count);
    // The capturing write moves the position on by count from where it was.
    file.Seek(kSeekFromBeginning, position);
    return;
  }
  writes_.push_back({uint8_t(index), position, data_.size(), count});
  const auto* from = static_cast<const uint8_t*>(bytes);
  if (count > 0) data_.insert(data_.end(), from, from + count);
}

bool TTableJournal::CapturedDataHeader() const {
  return std::any_of(writes_.begin(), writes_.end(),
                     [](const TWrite& write) { return write.File == 0 && write.Offset == 0; });
}

// --- commit
// ----------------------------------------------------------------------------------------

void TTableJournal::Commit(bool force_os_flush) {
  if (!Prepare(force_os_flush)) return;
  try {
    Apply(force_os_flush);
  } catch (...) {
    Undo(force_os_flush);
    throw;
  }
  Finish(force_os_flush);
}

bool TTableJournal::Prepare(bool force_os_flush, std::string_view group_marker) {
  for (TEngineFile* file : files_)
    if (file && file->WriteCapture() == this) file->SetWriteCapture(nullptr);
  capturing_ = false;
  if (writes_.empty()) {
    Clear();
    return false;
  }
  Counters().Commits++;
  try {
    CollectOldBytes(group_marker, force_os_flush);
    WriteJournal(force_os_flush);
  } catch (...) {
    // The files are untouched; a journal that made it to the file holds their present bytes.
    try {
      Kill(false);
    } catch (...) {
      // Rolling such a journal back later writes the same bytes again: harmless.
    }
    Clear();
    ClearPendingErrors();
    throw;
  }
  return true;
}

void TTableJournal::Apply(bool force_os_flush) { WriteInPlace(force_os_flush); }

void TTableJournal::Finish(bool force_os_flush) {
  try {
    Kill(force_os_flush);
  } catch (...) {
    // Not dead, the journal would undo a commit that is done: it undoes it at once instead.
    Undo(force_os_flush);
    throw;
  }
  counter_after_commit_ = CounterAfterCommit();
  Clear();
}

void TTableJournal::Undo(bool force_os_flush) {
  try {
    RestoreFiles(force_os_flush);
    Kill(force_os_flush);
  } catch (...) {
    // The journal stays live: the next process that locks the table rolls it back.
  }
  Clear();
  ClearPendingErrors();
}

bool TTableJournal::Forget(bool force_os_flush) {
  bool dead = true;
  try {
    Kill(force_os_flush);
  } catch (...) {
    // A journal of a committed group is dead as long as the group's mark exists.
    dead = false;
  }
  counter_after_commit_ = CounterAfterCommit();
  Clear();
  ClearPendingErrors();
  return dead;
}

std::optional<int32_t> TTableJournal::CounterAfterCommit() const {
  // The last write of the commit over the data header's counter holds it; a commit that left
  // the counter alone left it, and a cut through it leaves the disk to tell.
  constexpr int64_t kAt = data_header::kChangeCounter;
  constexpr int64_t kEnd = kAt + int64_t(sizeof(int32_t));
  for (auto write = writes_.rbegin(); write != writes_.rend(); ++write) {
    if (write->File != 0 || write->Offset >= kEnd) continue;
    if (write->Count == 0) break;
    if (write->Offset + int64_t(write->Count) <= kAt) continue;
    if (write->Offset > kAt || write->Offset + int64_t(write->Count) < kEnd) break;
    return le::GetI32(data_.data() + write->Start + size_t(kAt - write->Offset));
  }
  return DataCounterOnDisk();
}

std::optional<int32_t> TTableJournal::DataCounterOnDisk() const {
  // The data header's counter through the data file's mapping of its header.
  uint8_t header[data_header::kSize];
  TBaseFile* data = files_[0] && files_[0]->IsOpen() ? files_[0]->File() : nullptr;
  if (!data || !data->ReadHead(header, sizeof header)) return std::nullopt;
  return le::GetI32(header + data_header::kChangeCounter);
}

void TTableJournal::CollectOldBytes(std::string_view group_marker, bool force_os_flush) {
  // The lengths this process knows are the files' while the data header's counter stands where
  // it stood after this journal's last commit: every other writer moves it, and the writes of
  // this process are counted by the file objects.
  const bool lengths_known = counter_after_commit_ && DataCounterOnDisk() == counter_after_commit_;
  counter_after_commit_.reset();
  old_lengths_.fill(-1);
  for (const TWrite& write : writes_) {
    if (old_lengths_[write.File] >= 0) continue;
    TEngineFile& file = *files_[write.File];
    if (lengths_known) old_lengths_[write.File] = file.File()->KnownSize();
    if (old_lengths_[write.File] < 0) {
      Counters().SizeQueries++;
      old_lengths_[write.File] = file.FileSize();
    }
  }

  image_.assign(kHeaderSize, 0);
  size_t entry_count = 0;
  if (!group_marker.empty()) {
    // The group's mark names the file whose existence says the group committed.
    image_.resize(kHeaderSize + kEntryHeadSize);
    image_[kHeaderSize] = kGroupEntry;
    le::PutU32(image_.data() + kHeaderSize + 4, uint32_t(group_marker.size()));
    image_.insert(image_.end(), group_marker.begin(), group_marker.end());
    ++entry_count;
  }
  const auto add_entry = [&](uint8_t file, int64_t offset, const uint8_t* bytes, size_t count) {
    const size_t head = image_.size();
    image_.resize(head + kEntryHeadSize + count);
    uint8_t* entry = image_.data() + head;
    entry[0] = file;
    le::PutU32(entry + 4, uint32_t(count));
    le::PutU64(entry + 8, uint64_t(offset));
    std::memcpy(entry + kEntryHeadSize, bytes, count);
    old_ranges_.push_back({file, offset, head + kEntryHeadSize, count});
    ++entry_count;
  };
  // Each file's mapping, asked for once per commit (null: the file cannot be mapped).
  std::array<const uint8_t*, kFileCount> views{};
  std::array<bool, kFileCount> views_tried{};
  // Each write's old bytes within the file's old length. Only the sectors whose bytes the write
  // changes are journaled: the others hold the same bytes before and after, whatever part of
  // the write reached them. Bytes beyond the old length need nothing: the old length cuts them.
  for (const TWrite& write : writes_) {
    const int64_t old_length = old_lengths_[write.File];
    const int64_t end =
        write.Count == 0 ? old_length : std::min(old_length, write.Offset + int64_t(write.Count));
    if (write.Offset >= end) continue;
    const size_t count = size_t(end - write.Offset);
    // The old bytes are compared where the file's mapping shows them, or read where it cannot.
    if (!views_tried[write.File]) {
      views_tried[write.File] = true;
      views[write.File] = files_[write.File]->File()->MappedView(old_length);
    }
    const uint8_t* old = views[write.File] ? views[write.File] + write.Offset : nullptr;
    if (!old) {
      if (old_bytes_.size() < count) old_bytes_.resize(count);
      TEngineFile& file = *files_[write.File];
      Counters().Reads++;
      if (file.ReadAt(write.Offset, old_bytes_.data(), count) != count)
        engine_.RaiseEngineError(VARSEK_READERR, {.TableName = file.GetDisplayName()});
      old = old_bytes_.data();
    }
    if (write.Count == 0) {  // a cut: every byte it removes
      add_entry(write.File, write.Offset, old, count);
      continue;
    }
    // Runs of changed granules (file-aligned) from the first change on, as one entry each.
    const uint8_t* now = data_.data() + write.Start;
    const uint64_t granule = force_os_flush ? kSectorSize : kGranuleSize;
    const auto granule_end = [&](size_t at) {
      const uint64_t next = (uint64_t(write.Offset) + at) / granule * granule + granule;
      return size_t(std::min<uint64_t>(next - uint64_t(write.Offset), count));
    };
    const auto granule_start = [&](size_t at) {
      const uint64_t start = (uint64_t(write.Offset) + at) / granule * granule;
      return start <= uint64_t(write.Offset) ? size_t(0) : size_t(start - uint64_t(write.Offset));
    };
    // Each byte is compared once: the search for the next change goes on from the end of the
    // granule that holds the last one.
    size_t at = FirstDifference(old, now, 0, count);
    while (at < count) {
      const size_t first = granule_start(at);
      size_t stop = granule_end(at);
      size_t next = FirstDifference(old, now, stop, count);
      // A change in the granule right after this one extends the entry.
      while (next < count && next < stop + granule) {
        stop = granule_end(next);
        next = FirstDifference(old, now, stop, count);
      }
      add_entry(write.File, write.Offset + int64_t(first), old + first, stop - first);
      at = next;
    }
  }
  std::memcpy(image_.data(), kSignature, kSignatureSize);
  le::PutU32(image_.data() + kEntryCountAt, uint32_t(entry_count));
  le::PutU64(image_.data() + kBodyLengthAt, uint64_t(image_.size() - kHeaderSize));
  for (size_t i = 0; i < kFileCount; ++i)
    le::PutU64(image_.data() + kOldLengthsAt + 8 * i, uint64_t(old_lengths_[i]));
  le::PutU32(image_.data() + kDigestAt, ChecksumOf(image_));
}

bool TTableJournal::OpenJournal(bool create) {
  if (!journal_.IsOpen()) {
    journal_.SetExclusive(false);
    journal_.SetReadOnly(false);
    if (!journal_.Exists()) {
      if (!create) return false;
      journal_.Create();
      journal_.Close();
    }
    journal_.Open();
  }
  // A writer maps the journal's first bytes once while it is open (a look only opens it).
  if (create && !mapping_tried_) {
    mapping_tried_ = true;
    mapped_ = journal_.MapForWriting(kMappedJournalSize);
  }
  return true;
}

void TTableJournal::Store(int64_t at, const void* bytes, size_t count) {
  if (mapped_ && uint64_t(at) + count <= kMappedJournalSize)
    Counters().Stores++;
  else
    Counters().Writes++;
  journal_.StoreAt(at, bytes, count);
  journal_extent_ = std::max(journal_extent_, uint64_t(at) + count);
}

void TTableJournal::WriteJournal(bool force_os_flush) {
  OpenJournal(true);
  if (mapped_ && image_.size() <= kMappedJournalSize) {
    // The entries, then the header that makes them live: a kill in between leaves the journal
    // dead, as the last commit left it.
    Store(kHeaderSize, image_.data() + kHeaderSize, image_.size() - kHeaderSize);
    Store(0, image_.data(), kHeaderSize);
  } else {
    Store(0, image_.data(), image_.size());
  }
  if (force_os_flush) {
    Counters().Flushes++;
    journal_.FlushFile();
  }
  SyncJournalDirectory(force_os_flush);
}

// A journal that a power loss takes out of its directory protects nothing: the directory is
// flushed once while the journal is open, before the first write it guards.
void TTableJournal::SyncJournalDirectory(bool force_os_flush) {
  if (!force_os_flush || directory_synced_) return;
  SyncDirectoryOf(journal_.FileName(), engine_);
  directory_synced_ = true;
}

void TTableJournal::SyncDirectoryOf(const std::string& file_name, TStorageEngine& engine) {
  Counters().Flushes++;
  const int error = platform::SyncDirectoryOf(file_name);
  // File systems that cannot flush a directory (EINVAL) keep their entries by other means.
  if (error == 0 || error == EINVAL) return;
  SetOSError(error);
  engine.RaiseEngineError(VARSEK_WRITEERR, {.TableName = platform::DisplayPath(file_name)});
}

void TTableJournal::WriteInPlace(bool force_os_flush) {
  // The data header first: it is what tells other processes that the table changed.
  auto write = [&](const TWrite& one) {
    TEngineFile& file = *files_[one.File];
    if (one.Count == 0)
      file.SetLength(one.Offset);
    else
      file.WriteAt(one.Offset, data_.data() + one.Start, one.Count);
  };
  // Then the BLOB blocks, before the records that name them and the BLOB header that counts
  // them: a copy taken without the journal in the middle stays repairable, as before.
  auto is_data_header = [](const TWrite& one) { return one.File == 0 && one.Offset == 0; };
  auto is_blob_unit = [](const TWrite& one) { return one.File == 2 && one.Offset > 0; };
  for (const TWrite& one : writes_)
    if (is_data_header(one)) write(one);
  for (const TWrite& one : writes_)
    if (is_blob_unit(one)) write(one);
  for (const TWrite& one : writes_)
    if (!is_data_header(one) && !is_blob_unit(one)) write(one);
  if (!force_os_flush) return;
  for (size_t i = 0; i < kFileCount; ++i) {
    if (old_lengths_[i] < 0) continue;
    Counters().Flushes++;
    files_[i]->FlushFile();
  }
}

void TTableJournal::RestoreFiles(bool force_os_flush) {
  RestoreFiles({[&](size_t file, int64_t offset, const uint8_t* bytes, size_t count) {
                  files_[file]->WriteAt(offset, bytes, count);
                },
                [&](size_t file, int64_t length) { files_[file]->SetLength(length); },
                [&](size_t file) { files_[file]->FlushFile(); },
                [&](size_t file) { return files_[file] && files_[file]->IsOpen(); }},
               force_os_flush);
}

void TTableJournal::RestoreFiles(const TFileTarget& target, bool force_os_flush) {
  for (const TOldRange& range : old_ranges_)
    target.Write(range.File, range.Offset, image_.data() + range.Start, range.Count);
  for (size_t i = 0; i < kFileCount; ++i) {
    if (old_lengths_[i] < 0) continue;
    target.SetLength(i, old_lengths_[i]);
    if (force_os_flush) target.Flush(i);
  }
}

void TTableJournal::Kill(bool force_os_flush) {
  if (!journal_.IsOpen()) return;
  static constexpr uint8_t kZeros[kSignatureSize] = {};
  Store(0, kZeros, sizeof kZeros);
  if (journal_extent_ > kKeepJournalSize) {
    // Dead already: the rest of a large journal is only given back.
    Counters().Writes++;
    journal_.SetLength(int64_t(kMappedJournalSize));
  }
  journal_extent_ = 0;
  if (force_os_flush) {
    Counters().Flushes++;
    journal_.FlushFile();
  }
}

// --- changes written in place --------------------------------------------------------------------

void TTableJournal::BeginInPlace(const std::array<TEngineFile*, kFileCount>& files,
                                 bool force_os_flush) {
  Abandon();
  files_ = files;
  for (size_t i = 0; i < kFileCount; ++i) {
    const bool open = files_[i] && files_[i]->IsOpen();
    if (open) Counters().SizeQueries++;
    old_lengths_[i] = open ? files_[i]->FileSize() : -1;
    saved_[i].clear();
  }
  in_place_entries_ = 0;
  in_place_length_ = 0;
  in_place_crc_ = 0;
  in_place_force_ = force_os_flush;
  Counters().Commits++;
  OpenJournal(true);
  // Live before the first write: a crash from now on cuts the files back to these lengths.
  WriteInPlaceHeader();
  SyncJournalDirectory(force_os_flush);
  for (TEngineFile* file : files_)
    if (file && file->IsOpen()) file->SetWriteCapture(this);
  capturing_ = true;
  in_place_ = true;
}

void TTableJournal::StopCapturing() {
  for (TEngineFile* file : files_)
    if (file && file->WriteCapture() == this) file->SetWriteCapture(nullptr);
  capturing_ = false;
  in_place_ = false;
}

void TTableJournal::EndInPlace(bool force_os_flush) {
  StopCapturing();
  try {
    if (force_os_flush) {
      for (size_t i = 0; i < kFileCount; ++i) {
        if (old_lengths_[i] < 0) continue;
        Counters().Flushes++;
        files_[i]->FlushFile();
      }
    }
    Kill(force_os_flush);
  } catch (...) {
    // Not dead, the journal would undo a change that is done: it undoes it at once instead.
    AbortInPlace(force_os_flush);
    throw;
  }
  Clear();
}

void TTableJournal::AbortInPlace(bool force_os_flush) {
  StopCapturing();
  try {
    RollBack(files_, force_os_flush);
  } catch (...) {
    // The journal stays live: the next process that opens the table rolls it back.
  }
  Clear();
  ClearPendingErrors();
}

void TTableJournal::WriteInPlaceHeader() {
  uint8_t head[kHeaderSize] = {};
  std::memcpy(head, kSignature, kSignatureSize);
  le::PutU32(head + kEntryCountAt, in_place_entries_);
  le::PutU64(head + kBodyLengthAt, in_place_length_);
  for (size_t i = 0; i < kFileCount; ++i)
    le::PutU64(head + kOldLengthsAt + 8 * i, uint64_t(old_lengths_[i]));
  // The same checksum as a journal written at once: the entries, then bytes 0 to 47.
  le::PutU32(head + kDigestAt, Crc32c(in_place_crc_, head, kDigestAt));
  Store(0, head, sizeof head);
  if (in_place_force_) {
    Counters().Flushes++;
    journal_.FlushFile();
  }
}

void TTableJournal::SaveOldBytes(uint8_t file, int64_t start, int64_t end) {
  // Entries of at most this many old bytes: a large truncation is journaled piece by piece.
  constexpr int64_t kMaxEntryBytes = 1 << 20;
  std::map<int64_t, int64_t>& saved = saved_[file];
  int64_t at = start;
  while (at < end) {
    auto next = saved.upper_bound(at);  // the first saved range that starts after at
    if (next != saved.begin()) {
      if (const auto covering = std::prev(next); covering->second > at) {
        at = covering->second;
        continue;
      }
    }
    const int64_t gap_end =
        std::min(next == saved.end() ? end : std::min(end, next->first), at + kMaxEntryBytes);
    const size_t count = size_t(gap_end - at);
    data_.resize(kEntryHeadSize + count);
    Counters().Reads++;
    const size_t read = files_[file]->ReadAt(at, data_.data() + kEntryHeadSize, count);
    data_.resize(kEntryHeadSize + read);
    std::fill(data_.begin(), data_.begin() + kEntryHeadSize, uint8_t(0));
    data_[0] = file;
    le::PutU32(data_.data() + 4, uint32_t(read));
    le::PutU64(data_.data() + 8, uint64_t(at));
    // The entry, then the header that counts it: a crash between the two leaves a journal
    // that ends before it, whose range was not overwritten yet.
    Store(int64_t(kHeaderSize + in_place_length_), data_.data(), data_.size());
    if (in_place_force_) {
      Counters().Flushes++;
      journal_.FlushFile();
    }
    in_place_crc_ = Crc32c(in_place_crc_, data_.data(), data_.size());
    in_place_length_ += data_.size();
    ++in_place_entries_;
    WriteInPlaceHeader();
    // Bytes beyond what could be read are beyond the file's end: its old length restores them.
    auto& range_end = saved[at];
    range_end = gap_end;
    if (auto after = saved.find(gap_end); after != saved.end()) {
      range_end = after->second;
      saved.erase(after);
    }
    if (auto here = saved.find(at); here != saved.begin()) {
      if (auto before = std::prev(here); before->second == at) {
        before->second = here->second;
        saved.erase(here);
      }
    }
    at = gap_end;
  }
  data_.clear();
}

// --- recovery
// --------------------------------------------------------------------------------------

bool TTableJournal::MayBeLive() {
  if (!OpenJournal(false)) return false;
  uint8_t signature[kSignatureSize] = {};
  Counters().Reads++;
  const size_t read = journal_.ReadAt(0, signature, sizeof signature);
  return read == sizeof signature && (std::memcmp(signature, kSignature, kSignatureSize) == 0 ||
                                      std::memcmp(signature, kSignatureCrc32, kSignatureSize) == 0);
}

bool TTableJournal::RollBack(const std::array<TEngineFile*, kFileCount>& files,
                             bool force_os_flush) {
  Abandon();
  counter_after_commit_.reset();
  if (!MayBeLive()) return false;
  files_ = files;
  return RollBackOnto({[&](size_t file, int64_t offset, const uint8_t* bytes, size_t count) {
                         files_[file]->WriteAt(offset, bytes, count);
                       },
                       [&](size_t file, int64_t length) { files_[file]->SetLength(length); },
                       [&](size_t file) { files_[file]->FlushFile(); },
                       [&](size_t file) { return files_[file] && files_[file]->IsOpen(); }},
                      force_os_flush);
}

bool TTableJournal::RollBackByName(const std::array<std::string, kFileCount>& paths,
                                   bool force_os_flush) {
  Abandon();
  counter_after_commit_.reset();
  if (!MayBeLive()) return false;
  std::array<platform::OsFile, kFileCount> files;
  const auto fail = [&](size_t file, int error) {
    SetOSError(error);
    engine_.RaiseEngineError(VARSEK_WRITEERR, {.TableName = platform::DisplayPath(paths[file])});
  };
  const auto open = [&](size_t file) {
    if (files[file].IsOpen()) return;
    if (int error = files[file].Open(paths[file], false, false)) fail(file, error);
    if (files[file].ReadOnly()) fail(file, EACCES);
  };
  return RollBackOnto({[&](size_t file, int64_t offset, const uint8_t* bytes, size_t count) {
                         open(file);
                         const int64_t done = files[file].WriteAt(uint64_t(offset), bytes, count);
                         if (done < 0) fail(file, platform::LastErrno());
                         if (size_t(done) < count) fail(file, ENOSPC);
                       },
                       [&](size_t file, int64_t length) {
                         open(file);
                         if (int error = files[file].SetSize(uint64_t(length))) fail(file, error);
                       },
                       [&](size_t file) {
                         open(file);
                         if (int error = files[file].Flush()) fail(file, error);
                       },
                       [&](size_t file) { return !paths[file].empty(); }},
                      force_os_flush);
}

bool TTableJournal::RollBackOnto(const TFileTarget& target, bool force_os_flush) {
  const int64_t size = journal_.FileSize();
  journal_extent_ = uint64_t(std::max<int64_t>(size, 0));
  bool whole = size >= int64_t(kHeaderSize);
  if (whole) {
    image_.resize(kHeaderSize);
    journal_.ReadAt(0, image_.data(), kHeaderSize);
    const uint64_t body = le::GetU64(image_.data() + kBodyLengthAt);
    whole = body <= uint64_t(size) - kHeaderSize;
    if (whole) {
      image_.resize(kHeaderSize + body);
      whole = journal_.ReadAt(kHeaderSize, image_.data() + kHeaderSize, body) == body;
    }
    const bool older = std::memcmp(image_.data(), kSignatureCrc32, kSignatureSize) == 0;
    whole = whole &&
            (older ? Crc32Of(image_) : ChecksumOf(image_)) == le::GetU32(image_.data() + kDigestAt);
  }
  if (!whole) {
    // Torn while it was written: the table's files were not touched yet.
    Kill(force_os_flush);
    Clear();
    return false;
  }
  // A whole journal that does not fit the table's files is never applied: the table is then
  // reported damaged and the journal kept.
  bool fits = true;
  std::string group_marker;
  const uint32_t entries = le::GetU32(image_.data() + kEntryCountAt);
  size_t at = kHeaderSize;
  for (uint32_t i = 0; fits && i < entries; ++i) {
    fits = image_.size() - at >= kEntryHeadSize;
    if (!fits) break;
    const uint8_t file = image_[at];
    const uint32_t count = le::GetU32(image_.data() + at + 4);
    const int64_t offset = int64_t(le::GetU64(image_.data() + at + 8));
    at += kEntryHeadSize;
    if (file == kGroupEntry && image_.size() - at >= count) {
      group_marker.assign(reinterpret_cast<const char*>(image_.data() + at), count);
      at += count;
      continue;
    }
    fits = file < kFileCount && target.Has(file) && offset >= 0 && image_.size() - at >= count;
    if (fits) old_ranges_.push_back({file, offset, at, count});
    at += count;
  }
  for (size_t i = 0; fits && i < kFileCount; ++i) {
    old_lengths_[i] = int64_t(le::GetU64(image_.data() + kOldLengthsAt + 8 * i));
    fits = old_lengths_[i] < 0 || target.Has(i);
  }
  if (!fits) {
    Clear();
    engine_.RaiseEngineError(VARSEK_FILECORRUPT, {.TableName = journal_.GetDisplayName()});
  }
  if (!group_marker.empty() && engine_.Files(false).FileExists(MarkerPath(group_marker))) {
    // The group it belongs to committed: the files hold its writes, the journal is done.
    Kill(force_os_flush);
    Clear();
    return false;
  }
  Counters().RollBacks++;
  RestoreFiles(target, force_os_flush);
  Kill(force_os_flush);
  Clear();
  return true;
}

}  // namespace varsek
