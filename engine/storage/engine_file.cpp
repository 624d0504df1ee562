/*
 * Wraps one file held through the engine's file registry and turns every failure into an engine
 * error that names the file. Open and Create take a file object and a positive handle from the
 * registry chosen by in_memory_, and Close gives them back. Every transfer goes through
 * FileObject, which needs that handle. WriteBuffer can hand its writes to a TWriteCapture, while
 * WriteAt and SetLength set the capture aside and write to the file. Copies write an image with
 * WriteImage and read it back with ReadCompressedHeader and ExpandPieces, reporting percentages
 * through ProgressReporter, and they hold TFileAccess locks because users of a disk file share one
 * position.
 */
#include "engine/storage/engine_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/md5.h"
#include "engine/storage/storage_engine.h"
#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"
#include "platform/paths.h"

namespace varsek {

namespace {

// The compressed header is this digest plus one level byte, 17 bytes in all, which ExpandPieces
// counts as already consumed.
constexpr size_t kDigestSize = 16;
constexpr size_t kPieceLengthSize = 4;

// Computed once, on first use. Its bytes lead every compressed image, and matching them is how a
// reader tells a compressed image from a plain one.
const Md5Digest& CompressedCopyDigest() {
  static const Md5Digest digest = Md5Of("VARSEK_COMP");
  return digest;
}

}  // namespace

// Reports whole percentages of total: 0 first, then each time the step is reached, 100 last.
class TEngineFile::ProgressReporter {
 public:
  // A step below 1 becomes 1. Progress and file name are held by reference, so they must outlive
  // the reporter.
  ProgressReporter(const TCopyProgress& progress, const std::string& file_name, int32_t step,
                   int64_t total)
      : progress_(progress),
        file_name_(file_name),
        step_(std::max<int32_t>(step, 1)),
        total_(total) {}

  void Start() { Report(0); }
  void Advance(int64_t done) {
    if (!progress_ || total_ <= 0) return;
    // Example: with total 200000 and step 10, done 65528 gives 32, which is reported; done 131056
    // gives 65, which is reported next. 100 is held back so that only Finish sends it.
    int32_t percent = static_cast<int32_t>(std::min<int64_t>(done * 100 / total_, 100));
    if (percent < 100 && percent >= last_ + step_) Report(percent);
  }
  void Finish() { Report(100); }

 private:
  // last_ changes only when a percentage is reported, so the step is measured from the last
  // reported value.
  void Report(int32_t percent) {
    if (!progress_) return;
    last_ = percent;
    progress_(file_name_, percent);
  }

  const TCopyProgress& progress_;
  const std::string& file_name_;
  const int32_t step_;
  const int64_t total_;
  int32_t last_ = 0;
};

// The name is cut with CutShortText, as SetFileName and Rename also do.
TEngineFile::TEngineFile(TStorageEngine& engine, std::string_view file_name, bool in_memory)
    : engine_(engine), file_name_(CutShortText(file_name)), in_memory_(in_memory) {}

TEngineFile::~TEngineFile() { Close(); }

// Messages show the file as Linux writes its path.
std::string TEngineFile::GetDisplayName() const { return platform::DisplayPath(file_name_); }

void TEngineFile::SetFileName(std::string_view file_name) { file_name_ = CutShortText(file_name); }

void TEngineFile::RaiseFileError(uint16_t code) const {
  std::string name = GetDisplayName();
  engine_.RaiseEngineError(code, {.TableName = name});
}

void TEngineFile::RequireOpen() const {
  // Both a file object and a positive handle are needed. Close clears both, so any transfer on a
  // closed file raises here.
  if (!file_ || handle_id_ <= 0) RaiseFileError(VARSEK_OSEBADF);
}

TBaseFile& TEngineFile::FileObject() const {
  RequireOpen();
  return *file_;
}

// --- open, create, close ---------------------------------------------------------------------

void TEngineFile::Open() {
  // Closing first means reopening with changed options never keeps the earlier handle.
  Close();
  OpenHandle();
}

void TEngineFile::RetakeHandle() {
  // The call is skipped while the file is open, so an open handle is kept as it is.
  if (!is_open_) OpenHandle();
}

// The qualified call skips any override of Close, so a descendant's own closing work does not run.
void TEngineFile::ReleaseHandle() { TEngineFile::Close(); }

void TEngineFile::OpenHandle() {
  TBaseFile* file = nullptr;
  // actual_read_only starts as the requested option, and the registry may turn it on for a file
  // that cannot be written; by_attribute records that reason.
  bool actual_read_only = read_only_, by_attribute = false;
  // The registry returns a positive handle id, or an error code negated.
  int32_t result = engine_.Files(in_memory_)
                       .OpenFile(file_name_, hidden_, temporary_, exclusive_, read_only_, file,
                                 actual_read_only, by_attribute);
  if (result < 0) {
    // A missing file (or a directory of that name) is "not found", whatever the open said; the
    // check costs a system call only when the open failed.
    if (!Exists()) {
      ClearPendingErrors();
      RaiseFileError(VARSEK_OSENOENT);
    }
    // Negating gives the error code. RaiseFileError does not return, so this line runs only when
    // the file exists.
    RaiseFileError(static_cast<uint16_t>(-result));
  }
  // State is stored only after success, so a failed open leaves the object closed.
  file_ = file;
  handle_id_ = result;
  read_only_ = actual_read_only;
  read_only_by_attribute_ = by_attribute;
  is_open_ = true;
}

void TEngineFile::Create() {
  Close();
  TBaseFile* file = nullptr;
  int32_t result = engine_.Files(in_memory_).CreateFile(file_name_, hidden_, temporary_, file);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
  file_ = file;
  handle_id_ = result;  // the object is held exclusively; the option for a later Open stays
  read_only_ = false;
  read_only_by_attribute_ = false;
  is_open_ = true;
}

void TEngineFile::Close() {
  // The handle goes back to the registry only when there is one, so a second Close, or a Close
  // after a failed open, does nothing there.
  if (handle_id_ > 0 && file_) engine_.Files(in_memory_).CloseFile(file_, handle_id_);
  file_ = nullptr;
  handle_id_ = 0;
  is_open_ = false;
}

void TEngineFile::Delete() {
  // A nonzero result is a negated error code.
  if (int32_t result = engine_.Files(in_memory_).DeleteFile(file_name_))
    RaiseFileError(static_cast<uint16_t>(-result));
}

void TEngineFile::Rename(std::string_view new_name) {
  std::string cut = CutShortText(new_name);
  if (int32_t result = engine_.Files(in_memory_).RenameFile(file_name_, cut))
    RaiseFileError(static_cast<uint16_t>(-result));
  // The name changes only after the registry rename succeeded; a failure keeps the old name.
  file_name_ = std::move(cut);
}

bool TEngineFile::Exists() { return engine_.Files(in_memory_).FileExists(file_name_); }

// --- transfers -------------------------------------------------------------------------------

size_t TEngineFile::ReadBuffer(void* buffer, size_t count, bool allow_short) {
  int64_t done = FileObject().Read(handle_id_, buffer, count);
  // A failed read is an error even where a short one is allowed.
  if (done < 0 || (!allow_short && static_cast<uint64_t>(done) < count))
    RaiseFileError(VARSEK_READERR);
  return static_cast<size_t>(done);
}

void TEngineFile::WriteBuffer(const void* buffer, size_t count) {
  TBaseFile& file = FileObject();
  if (capture_) {
    // The position moves on as a write would; the captured write starts where it stood.
    const int64_t end = file.Seek(handle_id_, kSeekFromCurrent, static_cast<int64_t>(count));
    if (end < 0) RaiseFileError(VARSEK_WRITEERR);
    capture_->Capture(*this, end - static_cast<int64_t>(count), buffer, count);
    return;
  }
  int64_t done = file.Write(handle_id_, buffer, count);
  // A write that moved fewer bytes without failing met a full device.
  if (done >= 0 && static_cast<uint64_t>(done) < count) SetOSError(ENOSPC);
  if (done < 0 || static_cast<uint64_t>(done) < count) RaiseFileError(VARSEK_WRITEERR);
}

void TEngineFile::FlushFile() {
  // Captured writes have not reached the file, so there is nothing to flush yet.
  if (capture_) return;
  if (!FileObject().Flush(handle_id_)) RaiseFileError(VARSEK_WRITEERR);
}

size_t TEngineFile::ReadAt(int64_t position, void* buffer, size_t count) {
  TBaseFile& file = FileObject();
  // The lock is held across the seek and the read, so no other user can move the shared position
  // between them.
  TFileAccess access(*this);
  if (file.Seek(handle_id_, kSeekFromBeginning, position) < 0) RaiseFileError(VARSEK_READERR);
  int64_t done = file.Read(handle_id_, buffer, count);
  if (done < 0) RaiseFileError(VARSEK_READERR);
  return static_cast<size_t>(done);
}

void TEngineFile::WriteAt(int64_t position, const void* buffer, size_t count) {
  // The capture is set aside so that WriteBuffer writes to the file. It is put back both on normal
  // return and when an error propagates.
  TWriteCapture* capture = std::exchange(capture_, nullptr);
  TFileAccess access(*this);
  try {
    Seek(kSeekFromBeginning, position);
    if (count > 0) WriteBuffer(buffer, count);
  } catch (...) {
    capture_ = capture;
    throw;
  }
  capture_ = capture;
}

void TEngineFile::SetLength(int64_t length) {
  TWriteCapture* capture = std::exchange(capture_, nullptr);
  TFileAccess access(*this);
  try {
    Seek(kSeekFromBeginning, length);
    // A write of count 0 ends the file at the current position, so after the seek the file is
    // exactly length bytes long.
    WriteBuffer(nullptr, 0);
  } catch (...) {
    capture_ = capture;
    throw;
  }
  capture_ = capture;
}

bool TEngineFile::MapForWriting(size_t length) { return FileObject().MapForWriting(length); }

void TEngineFile::StoreAt(int64_t position, const void* buffer, size_t count) {
  // WriteMapped returns 0 when the mapping does not cover the bytes, and WriteAt then writes them.
  // Count 0 also goes to WriteAt, which then only seeks.
  const int64_t stored = count > 0 ? FileObject().WriteMapped(position, buffer, count) : 0;
  if (stored < 0) RaiseFileError(VARSEK_WRITEERR);
  if (stored == 0) WriteAt(position, buffer, count);
}

int64_t TEngineFile::Seek(int origin, int64_t offset) {
  int64_t position = FileObject().Seek(handle_id_, origin, offset);
  if (position < 0) RaiseFileError(VARSEK_READERR);
  return position;
}

int64_t TEngineFile::FileSize() {
  int64_t size = FileObject().GetSize();  // leaves the position alone
  if (size < 0) RaiseFileError(VARSEK_READERR);
  return size;
}

bool TEngineFile::LockBytes(uint64_t offset, uint64_t length) {
  // A closed file answers false here instead of raising.
  return file_ && file_->LockRange(offset, length);
}

bool TEngineFile::UnlockBytes(uint64_t offset, uint64_t length) {
  return file_ && file_->UnlockRange(offset, length);
}

bool TEngineFile::UnlockByteRun(uint64_t offset, uint64_t length) {
  return file_ && file_->UnlockRun(offset, length);
}

void TEngineFile::BeginAccess() {
  if (file_) file_->EnterFile();
}

void TEngineFile::EndAccess() {
  if (file_) file_->LeaveFile();
}

// --- copies ----------------------------------------------------------------------------------

int64_t TEngineFile::WriteImage(TEngineFile& target, uint8_t compression_level,
                                int32_t progress_step, const TCopyProgress& progress) {
  // Levels above 9 are rejected before any byte reaches the target.
  if (compression_level > 9) engine_.RaiseEngineError(VARSEK_COMPRESS);
  TFileAccess source_access(*this);
  TFileAccess target_access(target);
  // The total is the source size, taken before the header is written.
  ProgressReporter reporter(progress, file_name_, progress_step, FileSize());

  if (compression_level > 0) {
    uint8_t header[kDigestSize + 1];
    std::memcpy(header, CompressedCopyDigest().data(), kDigestSize);
    header[kDigestSize] = compression_level;
    target.WriteBuffer(header, sizeof header);
  }
  // The image always starts at the source's beginning, wherever its position stood.
  Seek(kSeekFromBeginning, 0);
  reporter.Start();

  auto piece = std::make_unique<uint8_t[]>(kCopyPieceSize);
  std::vector<uint8_t> packed;
  int64_t done = 0;
  for (;;) {
    // A short read is allowed here, and 0 means the end. A file whose size is an exact multiple of
    // the piece size, such as 131056 bytes, ends with a zero read after two full pieces.
    size_t count = ReadBuffer(piece.get(), kCopyPieceSize, true);
    if (count == 0) break;
    if (compression_level > 0) {
      // Each piece is compressed on its own, so a reader can inflate the pieces one at a time.
      engine_.Compress(piece.get(), count, compression_level, packed);
      if (packed.empty() || packed.size() > kCopyReadBufferSize)
        engine_.RaiseEngineError(VARSEK_COMPRESS);  // a hook's result no reader could take
      uint8_t prefix[kPieceLengthSize];
      le::PutU32(prefix, static_cast<uint32_t>(packed.size()));
      target.WriteBuffer(prefix, sizeof prefix);
      target.WriteBuffer(packed.data(), packed.size());
    } else {
      target.WriteBuffer(piece.get(), count);
    }
    done += static_cast<int64_t>(count);
    reporter.Advance(done);
    if (count < kCopyPieceSize) break;
  }
  reporter.Finish();
  // The result counts source bytes, which is the uncompressed length a backup section records.
  return done;
}

bool TEngineFile::ReadCompressedHeader(TEngineFile& source) {
  uint8_t digest[kDigestSize];
  // A source shorter than the digest, or one whose first bytes differ, is treated as a plain
  // image.
  if (source.ReadBuffer(digest, kDigestSize, true) != kDigestSize ||
      std::memcmp(digest, CompressedCopyDigest().data(), kDigestSize) != 0)
    return false;
  uint8_t level;
  source.ReadBuffer(&level, 1);  // the level is informative: every piece is a complete stream
  return true;
}

int64_t TEngineFile::ExpandPieces(TEngineFile& source, int64_t length, ProgressReporter& reporter) {
  auto packed = std::make_unique<uint8_t[]>(kCopyReadBufferSize);
  std::vector<uint8_t> piece;
  int64_t produced = 0;
  // consumed counts source bytes including the header. It measures progress when length is
  // unknown, because the reporter's total is then the source file size.
  int64_t consumed = kDigestSize + 1;
  while (length < 0 || produced < length) {
    uint8_t prefix[kPieceLengthSize];
    size_t got = source.ReadBuffer(prefix, sizeof prefix, true);
    if (got == 0 && length < 0) break;  // the end of a copy file
    if (got < sizeof prefix) source.RaiseFileError(VARSEK_READERR);
    uint32_t packed_length = le::GetU32(prefix);
    if (packed_length == 0) {
      if (length < 0) break;
      engine_.RaiseEngineError(VARSEK_UNCOMPRESS);  // the image ends before its length
    }
    // Longer pieces are rejected before reading, so each read fits the packed buffer.
    if (packed_length > kCopyReadBufferSize) engine_.RaiseEngineError(VARSEK_UNCOMPRESS);
    source.ReadBuffer(packed.get(), packed_length);
    // No piece inflates beyond one source piece, nor beyond the image's length.
    size_t limit = kCopyPieceSize;
    // Example: with length 100000 and produced 65528, the limit is 34472.
    if (length >= 0) limit = static_cast<size_t>(std::min<int64_t>(limit, length - produced));
    engine_.Decompress(packed.get(), packed_length, piece, limit);
    // The result is checked against the limit again, whatever the hook did with it.
    if (piece.size() > limit) engine_.RaiseEngineError(VARSEK_UNCOMPRESS);
    WriteBuffer(piece.data(), piece.size());
    produced += static_cast<int64_t>(piece.size());
    consumed += static_cast<int64_t>(sizeof prefix + packed_length);
    reporter.Advance(length < 0 ? consumed : produced);
  }
  return produced;
}

void TEngineFile::CopyToFile(std::string_view target_name, uint8_t compression_level,
                             int32_t progress_step, const TCopyProgress& progress) {
  RequireOpen();
  if (compression_level > 9) engine_.RaiseEngineError(VARSEK_COMPRESS);
  // The target is created before any file lock is taken: the registry's lock comes first.
  TEngineFile target(engine_, target_name, in_memory_);
  target.Create();
  try {
    WriteImage(target, compression_level, progress_step, progress);
  } catch (...) {
    target.Close();
    // The delete's result is ignored so that the original error is the one that propagates.
    engine_.Files(in_memory_).DeleteFile(target.FileName());  // no half copy is left behind
    ClearPendingErrors();
    throw;
  }
  target.Close();
}

int64_t TEngineFile::CopyToBackup(TEngineFile& target, uint8_t compression_level,
                                  int32_t progress_step, const TCopyProgress& progress) {
  RequireOpen();
  target.RequireOpen();
  return WriteImage(target, compression_level, progress_step, progress);
}

void TEngineFile::CopyFromFile(std::string_view source_name, int32_t progress_step,
                               const TCopyProgress& progress) {
  RequireOpen();
  TEngineFile source(engine_, source_name, in_memory_);
  // Exclusive, read-only access keeps other users from changing the source during the copy.
  source.SetExclusive(true);
  source.SetReadOnly(true);
  source.Open();

  TFileAccess source_access(source);
  TFileAccess target_access(*this);
  ProgressReporter reporter(progress, file_name_, progress_step, source.FileSize());
  source.Seek(kSeekFromBeginning, 0);
  Seek(kSeekFromBeginning, 0);
  reporter.Start();

  // When the header does not match, the source is rewound and copied as it stands.
  if (ReadCompressedHeader(source)) {
    ExpandPieces(source, -1, reporter);
  } else {
    source.Seek(kSeekFromBeginning, 0);
    auto piece = std::make_unique<uint8_t[]>(kCopyPieceSize);
    int64_t done = 0;
    for (;;) {
      size_t count = source.ReadBuffer(piece.get(), kCopyPieceSize, true);
      if (count > 0) WriteBuffer(piece.get(), count);
      done += static_cast<int64_t>(count);
      reporter.Advance(done);
      if (count < kCopyPieceSize) break;
    }
  }
  WriteBuffer(nullptr, 0);  // whatever this file held beyond the copy goes
  reporter.Finish();
}

void TEngineFile::CopyFromBackup(TEngineFile& source, int64_t length, int32_t progress_step,
                                 const TCopyProgress& progress) {
  RequireOpen();
  source.RequireOpen();
  if (length < 0) source.RaiseFileError(VARSEK_READERR);  // a damaged section header

  TFileAccess source_access(source);
  TFileAccess target_access(*this);
  ProgressReporter reporter(progress, file_name_, progress_step, length);
  Seek(kSeekFromBeginning, 0);
  reporter.Start();

  // start is kept so that a plain image can be reread from its beginning after the digest check
  // consumed bytes.
  int64_t start = source.Seek(kSeekFromCurrent, 0);
  if (ReadCompressedHeader(source)) {
    ExpandPieces(source, length, reporter);
  } else {
    source.Seek(kSeekFromBeginning, start);
    auto piece = std::make_unique<uint8_t[]>(kCopyPieceSize);
    int64_t done = 0;
    // A plain image is read exactly, so a source that ends early raises a read error.
    while (done < length) {
      size_t count = static_cast<size_t>(std::min<int64_t>(kCopyPieceSize, length - done));
      source.ReadBuffer(piece.get(), count);
      WriteBuffer(piece.get(), count);
      done += static_cast<int64_t>(count);
      reporter.Advance(done);
    }
  }
  WriteBuffer(nullptr, 0);
  reporter.Finish();
}

void TEngineFile::SkipBackupSection(TEngineFile& source, int64_t length) {
  source.RequireOpen();
  if (length < 0) source.RaiseFileError(VARSEK_READERR);

  TFileAccess source_access(source);
  // size bounds each skip, so a section that claims more than the file holds raises a read error
  // instead of leaving the position past the end.
  int64_t size = source.FileSize();
  int64_t start = source.Seek(kSeekFromCurrent, 0);
  if (ReadCompressedHeader(source)) {
    // Every piece but the last holds exactly one source piece, so the lengths alone tell
    // where the image ends.
    int64_t accounted = 0;
    while (accounted < length) {
      uint8_t prefix[kPieceLengthSize];
      source.ReadBuffer(prefix, sizeof prefix);
      uint32_t packed_length = le::GetU32(prefix);
      if (packed_length == 0 || packed_length > kCopyReadBufferSize)
        engine_.RaiseEngineError(VARSEK_UNCOMPRESS);
      int64_t position = source.Seek(kSeekFromCurrent, 0);
      if (packed_length > size - position) source.RaiseFileError(VARSEK_READERR);
      source.Seek(kSeekFromCurrent, packed_length);
      // Example: length 100000 accounts 65528 for the first piece and 34472 for the second, so the
      // loop reads two prefixes.
      accounted += std::min<int64_t>(kCopyPieceSize, length - accounted);
    }
  } else {
    // A plain image is exactly length bytes from start.
    if (length > size - start) source.RaiseFileError(VARSEK_READERR);
    source.Seek(kSeekFromBeginning, start + length);
  }
}

}  // namespace varsek
