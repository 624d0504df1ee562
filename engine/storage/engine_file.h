// The user side of a file: names it, holds the file object and the handle obtained from the
// engine's file registry, carries the open options and turns every failure into an engine
// error naming the file (GetDisplayName). The buffered table files, the lock file and backup
// files are engine files.
//
// Copies: a file is copied plain or in the compressed copy format
//   16 bytes  MD5 digest of "VARSEK_COMP"
//    1 byte   compression level (1 to 9)
//   per piece of 65528 source bytes (the last one shorter, an empty source has none):
//    4 bytes  length n (little-endian)
//    n bytes  the piece deflated into one zlib stream through the engine's compression hook
// A backup file holds such images one after another, each preceded by its uncompressed length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/storage/base_file.h"

namespace varsek {

class TStorageEngine;
class TEngineFile;

// Receives the writes of a file that captures them instead of writing (a table's journal
// collects a commit's writes this way, TTableJournal).
class TWriteCapture {
 public:
  virtual ~TWriteCapture() = default;
  // A write of count bytes at position; count 0 ends the file there.
  virtual void Capture(TEngineFile& file, int64_t position, const void* bytes, size_t count) = 0;
};

// Progress of a copy: the copying file's FileName and the whole percentage done, reported with
// 0 before the first piece, then whenever it has grown by the progress step, and 100 at the end.
using TCopyProgress = std::function<void(const std::string& file_name, int32_t percent)>;

class TEngineFile {
 public:
  // Source bytes per piece of a copy, and the largest compressed piece a copy may hold.
  static constexpr size_t kCopyPieceSize = 65528;
  static constexpr size_t kCopyReadBufferSize = 131056;

  explicit TEngineFile(TStorageEngine& engine, std::string_view file_name = {},
                       bool in_memory = false);
  virtual ~TEngineFile();  // closes the file
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  // The name used in error messages: the file name (the buffered table files give the table's).
  virtual std::string GetDisplayName() const;

  // Opens the file with the options set: 11010 when it does not exist, 11013 when it is open
  // exclusively (or is to be opened exclusively while open), in this process or another. A
  // file that cannot be written is opened read-only: ReadOnly() and ReadOnlyByAttribute() tell.
  virtual void Open();
  // Releases the handle; the last close frees a disk file object and deletes a temporary file.
  virtual void Close();
  // Gives up the operating-system handle (and with it the share lock) and takes it again with
  // the same options (errors as Open), leaving what a descendant keeps in memory - cache,
  // header, descriptors - as it is: a table kept in its directory's cache between statements
  // holds no file open.
  void ReleaseHandle();
  void RetakeHandle();
  // Creates or empties the file and opens it exclusively (the Exclusive option, which applies
  // to Open, is left as it is).
  virtual void Create();
  // Delete and rename the (closed) file: 11013 while anyone has it open.
  virtual void Delete();
  virtual void Rename(std::string_view new_name);

  // Copies this open file from its start into a new file target_name of the same registry,
  // compressed when compression_level is 1 to 9, plain when it is 0. A failed copy removes
  // the target.
  virtual void CopyToFile(std::string_view target_name, uint8_t compression_level,
                          int32_t progress_step, const TCopyProgress& progress);
  // Replaces the contents of this open file with the copy source_name (plain or compressed),
  // which is opened exclusively for the duration.
  virtual void CopyFromFile(std::string_view source_name, int32_t progress_step,
                            const TCopyProgress& progress);
  // Appends an image of this open file (from its start) to the open target at the target's
  // position. Returns the number of source bytes copied: the uncompressed length a reader of
  // the section must be told.
  virtual int64_t CopyToBackup(TEngineFile& target, uint8_t compression_level,
                               int32_t progress_step, const TCopyProgress& progress);
  // Replaces the contents of this open file with the image of length uncompressed bytes at the
  // source's position, leaving the source after the image.
  virtual void CopyFromBackup(TEngineFile& source, int64_t length, int32_t progress_step,
                              const TCopyProgress& progress);
  // Moves the source's position past an image of length uncompressed bytes.
  virtual void SkipBackupSection(TEngineFile& source, int64_t length);

  // Reads at the current position; fewer bytes than count raise 9217 unless allow_short.
  // Returns the bytes read.
  virtual size_t ReadBuffer(void* buffer, size_t count, bool allow_short = false);
  // Writes at the current position; fewer bytes raise 9218. Count 0 ends the file at the
  // current position.
  virtual void WriteBuffer(const void* buffer, size_t count);
  // Flushes the operating system's buffers of the file to the device (9218 on failure).
  virtual void FlushFile();

  // While a capture is set, WriteBuffer hands its writes to it (advancing the position as a
  // write would) and FlushFile does nothing: the capture decides when they reach the file.
  void SetWriteCapture(TWriteCapture* capture) { capture_ = capture; }
  TWriteCapture* WriteCapture() const { return capture_; }
  // Positioned transfers under the file object's lock; they bypass a capture. ReadAt returns
  // the bytes read (fewer at the end of the file).
  size_t ReadAt(int64_t position, void* buffer, size_t count);
  void WriteAt(int64_t position, const void* buffer, size_t count);
  // Ends (or extends with zeros) the file at length.
  void SetLength(int64_t length);
  // Maps the file's first `length` bytes for StoreAt (TBaseFile::MapForWriting): false where
  // it cannot be, and StoreAt then writes.
  bool MapForWriting(size_t length);
  // WriteAt, through that mapping (no system call) where it covers the bytes.
  void StoreAt(int64_t position, const void* buffer, size_t count);

  // Origin kSeekFromBeginning, kSeekFromCurrent or kSeekFromEnd; returns the new position.
  // A disk file has one position for all its users: hold BeginAccess/EndAccess (or a
  // TFileAccess) across a seek and the transfer that depends on it.
  int64_t Seek(int origin, int64_t offset);
  // The file size; the position is left as it was.
  int64_t FileSize();
  // The file is registered, or (disk files) exists as a file in the file system.
  bool Exists();
  // Byte-range locks on the shared file object: false when any byte of the range is locked by
  // anyone (this user included), for an unlock that names no locked range, or when closed.
  bool LockBytes(uint64_t offset, uint64_t length);
  bool UnlockBytes(uint64_t offset, uint64_t length);
  // Unlocks ranges locked one by one that together fill the range exactly, each adjacent to the
  // next, at once; false (nothing released) when they do not.
  bool UnlockByteRun(uint64_t offset, uint64_t length);
  // Enter and leave the file object's lock (nothing when the file is not open).
  void BeginAccess();
  void EndAccess();

  TStorageEngine& Engine() const { return engine_; }
  TBaseFile* File() const { return file_; }
  int32_t HandleId() const { return handle_id_; }
  const std::string& FileName() const { return file_name_; }
  bool InMemory() const { return in_memory_; }
  bool Exclusive() const { return exclusive_; }
  bool ReadOnly() const { return read_only_; }
  bool ReadOnlyByAttribute() const { return read_only_by_attribute_; }
  bool IsOpen() const { return is_open_; }
  bool Temporary() const { return temporary_; }
  bool Hidden() const { return hidden_; }

  // Options of the next Open or Create; the name is cut to 255 characters.
  void SetFileName(std::string_view file_name);
  void SetInMemory(bool value) { in_memory_ = value; }
  void SetExclusive(bool value) { exclusive_ = value; }
  void SetReadOnly(bool value) { read_only_ = value; }
  void SetTemporary(bool value) { temporary_ = value; }
  void SetHidden(bool value) { hidden_ = value; }

 protected:
  // Raises an engine error naming this file.
  [[noreturn]] void RaiseFileError(uint16_t code) const;

 private:
  // Raises 11014 when the file is not open.
  void RequireOpen() const;
  // Takes a handle from the file registry with the options set.
  void OpenHandle();
  TBaseFile& FileObject() const;
  // Writes the image of this file (from its start) to target at its position.
  int64_t WriteImage(TEngineFile& target, uint8_t compression_level, int32_t progress_step,
                     const TCopyProgress& progress);
  // Inflates length-prefixed pieces from source into this file at its position. length < 0:
  // until a zero length or the end of the source; else exactly length bytes. Returns the bytes
  // written.
  class ProgressReporter;
  int64_t ExpandPieces(TEngineFile& source, int64_t length, ProgressReporter& reporter);
  bool ReadCompressedHeader(TEngineFile& source);

  TStorageEngine& engine_;
  TWriteCapture* capture_ = nullptr;
  TBaseFile* file_ = nullptr;
  int32_t handle_id_ = 0;
  std::string file_name_;
  bool in_memory_ = false;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_by_attribute_ = false;
  bool is_open_ = false;
  bool temporary_ = false;
  bool hidden_ = false;
};

// Holds an engine file's object lock for a scope (BeginAccess ... EndAccess).
class TFileAccess {
 public:
  explicit TFileAccess(TEngineFile& file) : file_(file.File()) {
    if (file_) file_->EnterFile();
  }
  ~TFileAccess() {
    if (file_) file_->LeaveFile();
  }
  TFileAccess(const TFileAccess&) = delete;
  TFileAccess& operator=(const TFileAccess&) = delete;

 private:
  TBaseFile* file_;
};

}  // namespace varsek
