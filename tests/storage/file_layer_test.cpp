// File objects, the two file registries and engine files: opening, sharing, handles, positions,
// truncation, range locks, temporary and memory files, across threads and processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "engine/core/data_engine.h"
#include "engine/storage/base_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/file_registry.h"
#include "engine/util/engine_error.h"
#include "platform/date_time.h"
#include "platform/paths.h"
#include "platform/scratch_directory.h"
#include "platform/sync.h"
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

// Exit statuses of the child routines.
constexpr int kDone = 0;
// Exit status shared by two refusals: an open rejected with VARSEK_OSEACCES and a byte-range lock
// that is not granted.
constexpr int kAccessDenied = 1;  // 11013
constexpr int kOtherError = 2;

// Builds its own TDataEngine, so the open never goes through the registries of the fixture's
// engine_. A zero error code maps to kDone, VARSEK_OSEACCES to kAccessDenied, and any other code
// to kOtherError. Child routines use it, and tests call it directly to see what a fresh engine
// gets.
int StatusOfOpen(const std::string& path, bool exclusive) {
  TDataEngine engine;
  TEngineFile file(engine, path);
  file.SetExclusive(exclusive);
  RaisedError error = ErrorOf([&] { file.Open(); });
  if (error.code == 0) return kDone;
  return error.code == VARSEK_OSEACCES ? kAccessDenied : kOtherError;
}

// Polls every 5 ms for at most 2000 rounds, which is about ten seconds of sleeping. It returns
// false on timeout, so a lost handshake fails the test or the child instead of hanging it.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (platform::FileExists(path)) return true;
    platform::SleepMs(5);
  }
  return false;
}

// Only the file's existence matters: it is the signal between the parent and a child.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// args[0] is the path and args[1] is the share mode. The exit status is whatever StatusOfOpen
// returns.
VARSEK_CHILD(file_layer_open) {  // path exclusive|shared
  return StatusOfOpen(args.at(0), args.at(1) == "exclusive");
}

// path exclusive|shared handshake-dir [lock-offset lock-length]: holds the file open (and the
// range locked) until the release file appears.
VARSEK_CHILD(file_layer_hold) {
  // Uses an engine separate from the parent's, so any conflict the parent sees with this file has
  // to come from the operating system.
  TDataEngine engine;
  TEngineFile file(engine, args.at(0));
  file.SetExclusive(args.at(1) == "exclusive");
  if (ErrorOf([&] { file.Open(); }).code != 0) return kOtherError;
  // The optional fourth and fifth arguments are the lock offset and length, parsed with stoull. A
  // refused lock exits before "ready" is written, so the waiting parent's assertion fails after
  // its timeout.
  if (args.size() > 3 && !file.LockBytes(std::stoull(args.at(3)), std::stoull(args.at(4))))
    return kAccessDenied;
  // "ready" appears only once the open and any lock have succeeded, so the parent checks only
  // while the file is really held.
  Touch(args.at(2) + "/ready");
  // The hold ends when this routine returns and its engine and file go out of scope. A release
  // file that never arrives yields kOtherError.
  return WaitForFile(args.at(2) + "/release") ? kDone : kOtherError;
}

// Opens without calling SetExclusive, then tries one lock. The status is kDone if the lock is
// granted, kAccessDenied if it is refused, and kOtherError if the open fails.
VARSEK_CHILD(file_layer_lock) {  // path offset length
  TDataEngine engine;
  TEngineFile file(engine, args.at(0));
  if (ErrorOf([&] { file.Open(); }).code != 0) return kOtherError;
  return file.LockBytes(std::stoull(args.at(1)), std::stoull(args.at(2))) ? kDone : kAccessDenied;
}

// Each test gets a fresh scratch directory and engine. SetUp stops the test at once if the scratch
// directory could not be prepared.
class FileLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

  // Returns an operating-system path inside the scratch directory. Compare EnginePath, which gives
  // the engine's form of the same path.
  std::string Path(const std::string& name) const { return scratch_.File(name); }
  // The same path as the engine writes it.
  std::string EnginePath(const std::string& name) const { return platform::FromOsPath(Path(name)); }

  // Overwrites any existing file of that name. It returns the OS path so tests can hand it
  // straight to TEngineFile.
  std::string MakeFile(const std::string& name, const Bytes& bytes = {1, 2, 3}) {
    WriteDiskFile(Path(name), bytes);
    return Path(name);
  }

  // Declared before engine_, so engine_ is destroyed first: members are destroyed in reverse order
  // of declaration.
  ScratchDirectory scratch_;
  TDataEngine engine_;
};

// --- opening ---------------------------------------------------------------------------------

TEST_F(FileLayerTest, MissingFileRaisesNotFoundNamingIt) {
  // Runs once with the disk registry and once with the memory registry. Both must report the same
  // not-found error for a name that was never created.
  for (bool in_memory : {false, true}) {
    TEngineFile file(engine_, Path("missing.dat"), in_memory);
    RaisedError error = ErrorOf([&] { file.Open(); });
    EXPECT_EQ(error.code, VARSEK_OSENOENT);
    // The error carries the full OS path as table_name and the bare file name in its message.
    EXPECT_EQ(error.table_name, Path("missing.dat"));
    EXPECT_NE(error.message.find("missing.dat' does not exist"), std::string::npos)
        << error.message;
    // A failed open leaves the engine file with no object, so File() is null.
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.File(), nullptr);
  }
  // A directory is not a file.
  TEngineFile directory(engine_, scratch_.path());
  // scratch_.path() exists but is a directory. The expected code is not-found, not access denied.
  EXPECT_EQ(ErrorOf([&] { directory.Open(); }).code, VARSEK_OSENOENT);
}

// On most systems root may write to a 0444 file anyway. These expectations can therefore hold for
// root only if read-only is judged from the mode bits, not from a write open that fails.
TEST_F(FileLayerTest, ReadOnlyAttributeOpensReadOnlyEvenForRoot) {
  std::string path = MakeFile("locked.dat");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  TEngineFile file(engine_, path);
  file.Open();
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_TRUE(file.ReadOnlyByAttribute());
  uint8_t byte = 9;
  // The write is refused with VARSEK_WRITEERR, and the disk content stays {1, 2, 3}.
  RaisedError error = ErrorOf([&] { file.WriteBuffer(&byte, 1); });
  EXPECT_EQ(error.code, VARSEK_WRITEERR);
  EXPECT_EQ(ReadDiskFile(path), (Bytes{1, 2, 3}));

  // A second user asking to write learns that the shared descriptor cannot.
  TEngineFile second(engine_, path);
  // The second handle asked for write access, but it reuses the read-only descriptor and reports
  // read-only as well.
  second.Open();
  EXPECT_TRUE(second.ReadOnly());
  EXPECT_TRUE(second.ReadOnlyByAttribute());
}

TEST_F(FileLayerTest, SecondOpenSharesTheObjectWithANewHandle) {
  std::string path = MakeFile("shared.dat");
  TEngineFile first(engine_, path), second(engine_, path);
  first.Open();
  second.Open();
  // Both handles point at one registry object. Handle ids are numbered per object starting at 1,
  // and OpenCount counts the handles.
  EXPECT_EQ(first.File(), second.File());
  EXPECT_EQ(first.HandleId(), 1);
  EXPECT_EQ(second.HandleId(), 2);
  EXPECT_EQ(first.File()->OpenCount(), 2);
  EXPECT_FALSE(second.ReadOnly());

  // Names compare without regard to case, and "/" equals "\".
  TEngineFile third(engine_, platform::FromOsPath(path));
  third.Open();
  EXPECT_EQ(third.File(), first.File());
  EXPECT_EQ(engine_.Files(false).FindFile(platform::FromOsPath(Path("SHARED.DAT"))), first.File());
  // The directory part keeps its case: another directory holds another file.
  std::string other_directory = path;
  // Upper-cases every character except the last ten, which are "shared.dat" (ten characters), so
  // only the directory part changes. The ASSERT_NE catches a directory without lowercase letters,
  // where the case test would prove nothing.
  std::transform(other_directory.begin(), other_directory.end() - 10, other_directory.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
  ASSERT_NE(other_directory, path);
  EXPECT_EQ(engine_.Files(false).FindFile(other_directory), nullptr);

  first.Close();
  // Only the first handle closed: second and third remain, so the count is 2.
  EXPECT_EQ(second.File()->OpenCount(), 2);
  second.Close();
  third.Close();
  // The last close frees a disk file object.
  EXPECT_EQ(engine_.Files(false).FindFile(path), nullptr);
}

TEST_F(FileLayerTest, ExclusiveConflictsInTheProcessAreRefusedBeforeTheOsIsAsked) {
  std::string path = MakeFile("exclusive.dat");
  // One row per pair of share modes. Only the row where both opens are shared expects success
  // (code 0).
  struct Case {
    bool first_exclusive, second_exclusive;
    uint16_t expected;
  };
  for (Case c : {Case{true, false, VARSEK_OSEACCES}, Case{false, true, VARSEK_OSEACCES},
                 Case{true, true, VARSEK_OSEACCES}, Case{false, false, 0}}) {
    TEngineFile first(engine_, path), second(engine_, path);
    first.SetExclusive(c.first_exclusive);
    second.SetExclusive(c.second_exclusive);
    first.Open();
    RaisedError error = ErrorOf([&] { second.Open(); });
    EXPECT_EQ(error.code, c.expected) << c.first_exclusive << c.second_exclusive;
    // os_error is zero because the registry refused the open itself. Compare the cross-process
    // test, where os_error is non-zero.
    EXPECT_EQ(error.os_error, 0);  // the registry refused: no operating-system call failed
    EXPECT_EQ(second.IsOpen(), c.expected == 0);
    // A refused second open adds nothing to the object's count, which stays 1.
    EXPECT_EQ(first.File()->OpenCount(), c.expected == 0 ? 2 : 1);
  }
}

// The children run their own engines, so every conflict in this test has to be enforced by the
// operating system rather than by a registry.
TEST_F(FileLayerTest, ShareModesHoldAcrossProcesses) {
  std::string path = MakeFile("processes.dat");
  {
    // The braces end each holder's lifetime before the next block opens the same file in another
    // mode.
    TEngineFile shared(engine_, path);
    shared.Open();
    EXPECT_EQ(RunChild("file_layer_open", {path, "shared"}), kDone);
    EXPECT_EQ(RunChild("file_layer_open", {path, "exclusive"}), kAccessDenied);
  }
  {
    TEngineFile exclusive(engine_, path);
    exclusive.SetExclusive(true);
    exclusive.Open();
    EXPECT_EQ(RunChild("file_layer_open", {path, "shared"}), kAccessDenied);
  }
  // Another process holds the file: our exclusive open fails, and so does a shared open while
  // it holds it exclusively.
  for (const char* mode : {"shared", "exclusive"}) {
    // A fresh handshake directory each round, so the previous round's "ready" and "release" files
    // cannot satisfy this round's waits.
    ScratchDirectory handshake;
    int child = StartChild("file_layer_hold", {path, mode, handshake.path()});
    ASSERT_TRUE(WaitForFile(handshake.File("ready")));
    TEngineFile exclusive(engine_, path);
    exclusive.SetExclusive(true);
    RaisedError error = ErrorOf([&] { exclusive.Open(); });
    EXPECT_EQ(error.code, VARSEK_OSEACCES) << mode;
    EXPECT_NE(error.os_error, 0) << mode;  // refused by the operating system this time
    TEngineFile shared(engine_, path);
    // Only a child holding the file shared lets our shared open through. An exclusive holder
    // refuses it too.
    EXPECT_EQ(ErrorOf([&] { shared.Open(); }).code,
              std::string(mode) == "exclusive" ? VARSEK_OSEACCES : 0)
        << mode;
    Touch(handshake.File("release"));
    // The child sees "release", closes its file and exits with kDone.
    EXPECT_EQ(WaitChild(child), kDone);
  }
}

TEST_F(FileLayerTest, CreateRefusesAFileOpenInTheProcessAndEmptiesOthers) {
  std::string path = MakeFile("create.dat", {1, 2, 3, 4});
  TEngineFile holder(engine_, path);
  holder.Open();
  TEngineFile creator(engine_, path);
  // Create is refused while another handle in this process has the file open, and the holder still
  // sees all four bytes.
  EXPECT_EQ(ErrorOf([&] { creator.Create(); }).code, VARSEK_OSEACCES);
  EXPECT_EQ(holder.FileSize(), 4);
  holder.Close();

  // With no other user, Create truncates the existing file to zero bytes and opens it. The object
  // is exclusive even though the creator's own exclusive option stays false.
  creator.Create();
  EXPECT_TRUE(creator.IsOpen());
  EXPECT_TRUE(creator.File()->Exclusive());
  EXPECT_FALSE(creator.Exclusive());  // the option of a later Open is unchanged
  EXPECT_EQ(creator.FileSize(), 0);
  // A fresh engine's shared open is refused, which shows the exclusive share reaches the operating
  // system.
  EXPECT_EQ(StatusOfOpen(path, false), kAccessDenied);  // created files are open exclusively
}

// A single temporary handle that creates and closes the file leaves nothing on disk.
TEST_F(FileLayerTest, TemporaryFileGoesWithItsLastHandle) {
  std::string path = Path("temp.dat");
  TEngineFile creator(engine_, path);
  creator.SetTemporary(true);
  creator.Create();
  creator.Close();  // a created file was exclusive; the last close deletes it
  EXPECT_FALSE(platform::FileExists(path));

  MakeFile("temp.dat");
  TEngineFile first(engine_, path), second(engine_, path);
  // Only the first handle asked for a temporary file, yet the file disappears at the second
  // handle's close. The temporary flag stays with the object after the first handle has gone.
  first.SetTemporary(true);
  first.Open();
  second.Open();
  first.Close();
  EXPECT_TRUE(platform::FileExists(path));
  second.Close();
  EXPECT_FALSE(platform::FileExists(path));
  EXPECT_EQ(engine_.Files(false).FindFile(path), nullptr);
}

TEST_F(FileLayerTest, EngineShutdownDeletesTemporaryFilesLeftOpen) {
  std::string path = Path("left.tmp");
  // A separate engine, so FreeAll here does not disturb the fixture's registries.
  TDataEngine engine;
  TEngineFile file(engine, path);  // still open when the registry is freed
  file.SetTemporary(true);
  file.Create();
  // FreeAll deletes a temporary file that still has an open handle and drops its object from the
  // registry.
  engine.Files(false).FreeAll();
  EXPECT_FALSE(platform::FileExists(path));
  EXPECT_EQ(engine.Files(false).FindFile(path), nullptr);
  // The engine file still remembers its freed object: closing it is refused without touching it.
  EXPECT_EQ(engine.Files(false).CloseFile(file.File(), file.HandleId()), -VARSEK_OSENOENT);
  // Closing the engine file afterwards must not raise.
  file.Close();
}

// --- memory files ----------------------------------------------------------------------------

TEST_F(FileLayerTest, MemoryFilePersistsAfterCloseAndVanishesWithFreeAll) {
  // A memory file is named with backslash separators and lives only in the memory registry,
  // Files(true).
  const std::string name = "Memory\\customer.dat";
  TEngineFile file(engine_, name, true);
  EXPECT_FALSE(file.Exists());
  file.Create();
  Bytes data = testing::SampleBytes(1000);
  file.WriteBuffer(data.data(), data.size());
  file.Close();

  // Unlike a disk object, which is freed at its last close, a memory file stays in its registry
  // after the last handle closes.
  EXPECT_TRUE(file.Exists());
  EXPECT_NE(engine_.Files(true).FindFile(name), nullptr);
  EXPECT_FALSE(engine_.Files(false).FileExists(name));
  // Case-insensitive name matching also holds in the memory registry.
  TEngineFile reader(engine_, "MEMORY\\Customer.DAT", true);
  reader.Open();
  Bytes back(1000);
  reader.ReadBuffer(back.data(), back.size());
  EXPECT_EQ(back, data);
  reader.Close();

  // FreeAll is what finally removes memory files, so a later Open reports not-found.
  engine_.Files(true).FreeAll();
  EXPECT_FALSE(file.Exists());
  EXPECT_EQ(ErrorOf([&] { reader.Open(); }).code, VARSEK_OSENOENT);
}

TEST_F(FileLayerTest, MemoryFileGrowsInZeroFilledChunksAndReadsShortAtTheEnd) {
  TEngineFile file(engine_, "Memory\\grow.dat", true);
  file.Create();
  const uint8_t text[] = "0123456789";
  // Seeking past the end is allowed, and the write at 70000 grows the file to 70010 bytes. This
  // exceeds the 65528-byte chunk, so two chunks are needed: 65528 + 4482.
  EXPECT_EQ(file.Seek(kSeekFromBeginning, 70000), 70000);
  file.WriteBuffer(text, 10);
  EXPECT_EQ(file.FileSize(), 70010);
  auto* memory = dynamic_cast<TMemoryFile*>(file.File());
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->ChunkCount(), 2u);

  uint8_t buffer[10];
  file.Seek(kSeekFromBeginning, file.FileSize() - 4);
  // With the third argument true, a short read returns the 4 bytes available. Without it, the same
  // read raises VARSEK_READERR.
  EXPECT_EQ(file.ReadBuffer(buffer, 10, true), 4u);
  EXPECT_EQ(std::memcmp(buffer, "6789", 4), 0);
  file.Seek(kSeekFromBeginning, file.FileSize() - 4);
  EXPECT_EQ(ErrorOf([&] { file.ReadBuffer(buffer, 10); }).code, VARSEK_READERR);
  EXPECT_EQ(file.ReadBuffer(buffer, 10, true), 0u);  // at the end

  // Bytes never written read as zeros, also across the chunk boundary.
  Bytes gap(200);
  // Reads 65428 through 65627, which straddles the chunk boundary at 65528. Only 70000..70009 was
  // ever written, so all 200 bytes must be zero.
  file.Seek(kSeekFromBeginning, 65528 - 100);
  file.ReadBuffer(gap.data(), gap.size());
  EXPECT_EQ(gap, Bytes(200, 0));
  // A write that spans the boundary lands on both sides of it.
  Bytes spanning = testing::SampleBytes(300, 3);
  // The 300 bytes cover 65378 through 65677: 150 before the boundary and 150 after it.
  file.Seek(kSeekFromBeginning, 65528 - 150);
  file.WriteBuffer(spanning.data(), spanning.size());
  Bytes back(300);
  file.Seek(kSeekFromBeginning, 65528 - 150);
  file.ReadBuffer(back.data(), back.size());
  EXPECT_EQ(back, spanning);
}

TEST_F(FileLayerTest, MemoryFileChunksOfFreedFilesComeBackZeroed) {
  // Freed files give their chunks for reuse: a new file must still read zeros where it was
  // never written, also after a truncation and growth of its own.
  const Bytes full(2 * 65528, 0xA5);
  // Three rounds each fill two chunks with 0xA5 and free them, so the next file is likely to reuse
  // chunks holding old bytes.
  for (int round = 0; round < 3; ++round) {
    TEngineFile old_file(engine_, "Memory\\old" + std::to_string(round) + ".dat", true);
    old_file.Create();
    old_file.WriteBuffer(full.data(), full.size());
    old_file.Close();
    engine_.Files(true).FreeAll();
  }
  TEngineFile file(engine_, "Memory\\fresh.dat", true);
  file.Create();
  const uint8_t one = 7;
  // A single byte at 65538 makes the file 65539 bytes long. Everything before it must read as zero
  // despite the reused chunks.
  file.Seek(kSeekFromBeginning, 65528 + 10);
  file.WriteBuffer(&one, 1);
  Bytes back(65528 + 11);
  file.Seek(kSeekFromBeginning, 0);
  file.ReadBuffer(back.data(), back.size());
  Bytes expected(back.size(), 0);
  expected.back() = 7;
  EXPECT_EQ(back, expected);
  // Cut back into the first chunk, then grown again: the dropped bytes read as zeros.
  file.WriteBuffer(full.data(), 100);
  file.Seek(kSeekFromBeginning, 5);
  file.WriteBuffer(&one, 0);
  EXPECT_EQ(file.FileSize(), 5);
  // Growing to 65729 bytes must not bring back the appended bytes or bytes 5..99 of the first
  // chunk. The count check therefore expects zeros everywhere except the final 7.
  file.Seek(kSeekFromBeginning, 65528 + 200);
  file.WriteBuffer(&one, 1);
  Bytes regrown(65528 + 201);
  file.Seek(kSeekFromBeginning, 0);
  file.ReadBuffer(regrown.data(), regrown.size());
  EXPECT_EQ(std::count(regrown.begin(), regrown.end(), uint8_t(0)), ptrdiff_t(regrown.size() - 1));
  EXPECT_EQ(regrown.back(), 7);
}

TEST_F(FileLayerTest, MemoryFileMatchesAModelUnderWritesAndCutsOnReusedChunks) {
  // Chunks come back from freed files with their old bytes and are zeroed only where the file
  // needs it: every byte inside the file must still be what was written there, or zero.
  const Bytes dirty(4 * 65528, 0xA5);
  TEngineFile old_file(engine_, "Memory\\dirty.dat", true);
  old_file.Create();
  old_file.WriteBuffer(dirty.data(), dirty.size());
  old_file.Close();
  engine_.Files(true).FreeAll();

  TEngineFile file(engine_, "Memory\\model.dat", true);
  file.Create();
  Bytes model;
  // A fixed-seed linear congruential generator makes the sequence of steps the same on every run,
  // so a failing step can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t limit) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % limit;
  };
  for (int step = 0; step < 300; ++step) {
    // Positions go up to 3 * 65528 + 99, often past the current end, so both writes and cuts also
    // grow the file.
    const int64_t position = next(3 * 65528 + 100);
    file.Seek(kSeekFromBeginning, position);
    // One step in four is a zero-byte write. On the model, resize cuts it or pads it with zeros,
    // just as the file is expected to behave.
    if (next(4) == 0) {  // a cut (or growth) at the position
      file.WriteBuffer(nullptr, 0);
      model.resize(static_cast<size_t>(position), 0);
    } else {
      // Pieces are 1 to 70000 bytes, so one piece can cross a chunk boundary. The fill value is
      // step + 1 truncated to uint8_t, so step 255 writes zeros.
      Bytes piece(next(70000) + 1, static_cast<uint8_t>(step + 1));
      file.WriteBuffer(piece.data(), piece.size());
      if (model.size() < position + piece.size()) model.resize(position + piece.size(), 0);
      std::copy(piece.begin(), piece.end(), model.begin() + position);
    }
    ASSERT_EQ(file.FileSize(), static_cast<int64_t>(model.size())) << step;
    Bytes back(model.size());
    file.Seek(kSeekFromBeginning, 0);
    // Skipped when the model is empty, so no zero-length read is issued.
    if (!back.empty()) file.ReadBuffer(back.data(), back.size());
    ASSERT_EQ(back, model) << "after step " << step;
  }
}

TEST_F(FileLayerTest, MemoryFileHandlesHaveTheirOwnPositions) {
  TEngineFile writer(engine_, "Memory\\positions.dat", true);
  writer.Create();
  Bytes data = testing::SampleBytes(100);
  writer.WriteBuffer(data.data(), data.size());
  writer.Close();
  TEngineFile a(engine_, "Memory\\positions.dat", true), b(engine_, "Memory\\positions.dat", true);
  a.Open();
  b.Open();
  a.Seek(kSeekFromBeginning, 10);
  uint8_t x, y;
  // b still reads offset 0: a's seek does not move b, because each memory handle keeps its own
  // position.
  b.ReadBuffer(&y, 1);
  a.ReadBuffer(&x, 1);
  EXPECT_EQ(y, data[0]);
  EXPECT_EQ(x, data[10]);
  // a read one byte at offset 10, so its position is now 11.
  EXPECT_EQ(a.Seek(kSeekFromCurrent, 0), 11);
  EXPECT_EQ(b.Seek(kSeekFromEnd, 0), 100);
  EXPECT_EQ(b.Seek(kSeekFromEnd, -30), 70);
  // From 70, a move of -71 would reach -1. The seek is refused with VARSEK_READERR.
  EXPECT_EQ(ErrorOf([&] { b.Seek(kSeekFromCurrent, -71); }).code, VARSEK_READERR);
  EXPECT_EQ(b.Seek(kSeekFromCurrent, 0), 70);  // a refused seek leaves the position
  // FileSize leaves the position where it was.
  EXPECT_EQ(a.FileSize(), 100);
  EXPECT_EQ(a.Seek(kSeekFromCurrent, 0), 11);
}

// WriteBuffer with count 0 ends the file at the position, on disk and in memory; bytes later
// written past a truncation point never resurrect the old contents.
TEST_F(FileLayerTest, WriteOfNothingTruncatesAtThePosition) {
  // The same expectations run on a disk file and on a memory file.
  for (bool in_memory : {false, true}) {
    TEngineFile file(engine_, in_memory ? "Memory\\cut.dat" : Path("cut.dat"), in_memory);
    file.Create();
    Bytes data = testing::SampleBytes(150000);
    file.WriteBuffer(data.data(), data.size());
    // Cuts at 100000 (inside the second chunk), exactly at the boundary 65528, and at 70, each
    // shrinking the file further.
    for (int64_t cut : {int64_t{100000}, int64_t{65528}, int64_t{70}}) {
      file.Seek(kSeekFromBeginning, cut);
      file.WriteBuffer(nullptr, 0);
      EXPECT_EQ(file.FileSize(), cut) << in_memory;
    }
    uint8_t one = 0xEE;
    // Writing one byte at 140000 grows the file to 140001. Bytes 70..139999 must read as zero, not
    // as the old sample data.
    file.Seek(kSeekFromBeginning, 140000);
    file.WriteBuffer(&one, 1);
    EXPECT_EQ(file.FileSize(), 140001);
    Bytes back(140001);
    file.Seek(kSeekFromBeginning, 0);
    file.ReadBuffer(back.data(), back.size());
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 70, data.begin())) << in_memory;
    EXPECT_TRUE(std::all_of(back.begin() + 70, back.begin() + 140000, [](uint8_t b) {
      return b == 0;
    })) << in_memory;
    EXPECT_EQ(back[140000], 0xEE);

    file.Seek(kSeekFromBeginning, 0);
    file.WriteBuffer(nullptr, 0);
    EXPECT_EQ(file.FileSize(), 0);
    if (in_memory) {
      // Cutting a memory file to zero frees every chunk.
      EXPECT_EQ(dynamic_cast<TMemoryFile*>(file.File())->ChunkCount(), 0u);
    }
    // Growing by truncation reads zeros.
    file.Seek(kSeekFromBeginning, 5);
    file.WriteBuffer(nullptr, 0);
    uint8_t five[5] = {1, 1, 1, 1, 1};
    file.Seek(kSeekFromBeginning, 0);
    file.ReadBuffer(five, 5);
    EXPECT_EQ(Bytes(five, five + 5), Bytes(5, 0));
  }
}

TEST_F(FileLayerTest, KnownSizeFollowsThisProcessesWritesUntilUnknown) {
  TEngineFile file(engine_, Path("known.dat"));
  file.Create();
  TBaseFile& object = *file.File();
  // -1 means the size is unknown. Calling FileSize is what makes it known.
  EXPECT_EQ(object.KnownSize(), -1) << "nothing learned yet";
  Bytes data = testing::SampleBytes(3000);
  file.WriteBuffer(data.data(), data.size());
  EXPECT_EQ(object.KnownSize(), -1) << "writes do not make an unknown size known";
  EXPECT_EQ(file.FileSize(), 3000);
  EXPECT_EQ(object.KnownSize(), 3000);
  file.WriteAt(1000, data.data(), 10);
  // A write ending inside the known size leaves it unchanged.
  EXPECT_EQ(object.KnownSize(), 3000) << "a write inside the file";
  file.WriteAt(2995, data.data(), 100);
  // The write ends at 2995 + 100 = 3095, past the known size, so the size follows it.
  EXPECT_EQ(object.KnownSize(), 3095) << "a write past the end";
  file.SetLength(500);
  EXPECT_EQ(object.KnownSize(), 500);
  file.SetLength(8000);
  EXPECT_EQ(object.KnownSize(), 8000);
  EXPECT_EQ(file.FileSize(), 8000);

  // A refused write may have written part of its bytes: the size is unknown again.
  TBaseFile::SetWriteHook([](const std::string&, int64_t, size_t) { return false; });
  EXPECT_THROW(file.WriteAt(9000, data.data(), 10), EVARSEKEngineError);
  // The hook is set through a static member, so it is reset at once to keep it from reaching later
  // writes and tests.
  TBaseFile::SetWriteHook({});
  EXPECT_EQ(object.KnownSize(), 8000) << "refused before anything was written";
  file.Close();
  file.Open();
  // Reopening discards the known size, and the next FileSize must ask again.
  EXPECT_EQ(file.File()->KnownSize(), -1) << "a file opened again is asked again";
  file.Close();
}

TEST_F(FileLayerTest, MemoryRangeLocksFollowTheOneLockPerByteRule) {
  TEngineFile file(engine_, "Memory\\locks.dat", true), other(engine_, "Memory\\locks.dat", true);
  // Before Create there is no object, and LockBytes returns false instead of raising.
  EXPECT_FALSE(file.LockBytes(0, 1));  // no file object yet
  file.Create();
  // The file is closed and opened again, so both handles reach the object through Open.
  file.Close();
  file.Open();
  other.Open();
  EXPECT_TRUE(file.LockBytes(10, 10));                        // 10..19
  EXPECT_FALSE(file.LockBytes(15, 10));                       // 15..24 overlaps
  // Locks belong to the object, so a conflicting request is refused whichever handle makes it.
  EXPECT_FALSE(other.LockBytes(15, 10));                      // whoever asks
  EXPECT_FALSE(file.LockBytes(10, 1));                        // same start
  EXPECT_TRUE(other.LockBytes(20, 10));                       // 20..29 touches but does not overlap
  EXPECT_FALSE(file.LockBytes(5, 8));                         // 5..12 overlaps from below
  EXPECT_FALSE(file.LockBytes(0, 0));                         // an empty range
  // The range ends exactly at 2^63, since 0x7FFFFFFFFFFFFF00 + 0x100 = 0x8000000000000000. Memory
  // locks do not depend on the file's size.
  EXPECT_TRUE(file.LockBytes(0x7FFFFFFFFFFFFF00ull, 0x100));  // far beyond the end
  EXPECT_FALSE(file.UnlockBytes(11, 9));                      // unlock names the start
  EXPECT_TRUE(file.UnlockBytes(10, 999));                     // the length is not compared
  EXPECT_TRUE(file.LockBytes(5, 8));
  EXPECT_FALSE(file.UnlockBytes(10, 10));
  // Three ranges remain: other's 20..29, the far range, and 5..12. The range at 10 was released,
  // so the final unlock naming 10 found nothing.
  EXPECT_EQ(dynamic_cast<TMemoryFile*>(file.File())->LockedRangeCount(), 3u);
}

TEST_F(FileLayerTest, MemoryRegistryRenamesDeletesAndLists) {
  TFileRegistry& memory = engine_.Files(true);
  // Each engine file goes out of scope every iteration, while the memory files stay registered.
  for (const char* name : {"Memory\\b.dat", "Memory\\a.dat", "Memory\\a.idx", "Other\\c.dat"}) {
    TEngineFile file(engine_, name, true);
    file.Create();
  }
  std::vector<std::string> names;
  // Only names in the "Memory" directory match, so Other\c.dat is left out. With true the
  // extensions are kept.
  memory.GetFileNames("Memory\\*.dat", names, true);
  EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "b.dat"}));
  // The lower-case directory still matches. Dropping extensions turns a.dat, a.idx and b.dat into
  // a, a, b, and the vector is replaced rather than appended to.
  memory.GetFileNames("memory\\*.*", names, false);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "b"}));

  // Renaming onto an existing memory name is refused, and a source that does not exist gives
  // not-found.
  EXPECT_EQ(memory.RenameFile("Memory\\b.dat", "Memory\\a.dat"), -VARSEK_OSEACCES);
  EXPECT_EQ(memory.RenameFile("Memory\\none.dat", "Memory\\x.dat"), -VARSEK_OSENOENT);
  EXPECT_EQ(memory.RenameFile("Memory\\b.dat", "Memory\\0.dat"), 0);
  EXPECT_EQ(memory.FindFile("Memory\\b.dat"), nullptr);
  ASSERT_NE(memory.FindFile("Memory\\0.dat"), nullptr);  // found again: the list was re-sorted
  // Forward slashes and upper case find the same object.
  EXPECT_EQ(memory.FindFile("MEMORY/0.DAT"), memory.FindFile("Memory\\0.dat"));
  EXPECT_TRUE(memory.FileExists("memory\\A.IDX"));
  memory.GetFileNames("Memory\\*.dat", names, true);
  EXPECT_EQ(names, (std::vector<std::string>{"0.dat", "a.dat"}));

  TEngineFile open(engine_, "Memory\\a.dat", true);
  open.Open();
  // Deleting and renaming both refuse a memory file that still has an open handle.
  EXPECT_EQ(memory.DeleteFile("Memory\\a.dat"), -VARSEK_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { open.Rename("Memory\\z.dat"); }).code, VARSEK_OSEACCES);
  open.Close();
  // A handle that was never opened may rename and delete the closed file. FileName follows the
  // rename.
  TEngineFile renamed(engine_, "Memory\\a.dat", true);
  renamed.Rename("Memory\\z.dat");
  EXPECT_EQ(renamed.FileName(), "Memory\\z.dat");
  renamed.Delete();
  EXPECT_FALSE(renamed.Exists());
  EXPECT_EQ(ErrorOf([&] { renamed.Delete(); }).code, VARSEK_OSENOENT);
}

// --- disk registry ---------------------------------------------------------------------------

TEST_F(FileLayerTest, DiskRenameAndDeleteRefuseOpenFiles) {
  std::string path = MakeFile("old.dat");
  TEngineFile file(engine_, path);
  file.Open();
  EXPECT_EQ(ErrorOf([&] { file.Rename(Path("new.dat")); }).code, VARSEK_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { file.Delete(); }).code, VARSEK_OSEACCES);
  // Moving another file onto an open name is refused too.
  std::string other = MakeFile("other.dat");
  // The target name is open, so the registry refuses to move another file onto it and returns the
  // negated code.
  EXPECT_EQ(engine_.Files(false).RenameFile(other, path), -VARSEK_OSEACCES);
  file.Close();

  file.Rename(Path("new.dat"));
  EXPECT_EQ(file.FileName(), Path("new.dat"));
  EXPECT_FALSE(platform::FileExists(path));
  EXPECT_TRUE(platform::FileExists(Path("new.dat")));
  // The file system never replaces an existing file.
  RaisedError error = ErrorOf([&] { file.Rename(other); });
  EXPECT_EQ(error.code, VARSEK_OSEACCES);
  file.Delete();
  EXPECT_FALSE(file.Exists());
  EXPECT_EQ(ErrorOf([&] { file.Delete(); }).code, VARSEK_OSENOENT);
}

TEST_F(FileLayerTest, DiskRegistryListsFilesWithAndWithoutExtension) {
  MakeFile("t1.dat");
  MakeFile("T2.DAT");
  MakeFile("t1.idx");
  // A directory matching *.dat must not be listed.
  ASSERT_EQ(platform::CreateDirectory(Path("dir.dat")), 0);
  std::vector<std::string> names{"stale"};
  // The vector starts out holding "stale", and the result shows GetFileNames replaces its
  // contents.
  engine_.Files(false).GetFileNames(EnginePath("*.dat"), names, true);
  EXPECT_EQ(names, (std::vector<std::string>{"t1.dat", "T2.DAT"}));
  engine_.Files(false).GetFileNames(EnginePath("*.dat"), names, false);
  EXPECT_EQ(names, (std::vector<std::string>{"t1", "T2"}));
  // A directory that does not exist gives an empty list, not an error.
  engine_.Files(false).GetFileNames(EnginePath("nothing\\*.dat"), names, true);
  EXPECT_TRUE(names.empty());
}

TEST_F(FileLayerTest, MakeTempFileNameCountsPastExistingNames) {
  // substr keeps at most the first five digits of the thread id, or the whole id if it is shorter.
  std::string digits = std::to_string(platform::CurrentThreadId()).substr(0, 5);
  std::string directory = EnginePath("");  // ends with "\"
  ASSERT_EQ(directory.back(), '\\');
  TFileRegistry& disk = engine_.Files(false);
  // A name is built from the thread digits, a counter starting at 0, and the extension.
  EXPECT_EQ(disk.MakeTempFileName(directory, ".tmp"), directory + digits + "0.tmp");
  // Without a trailing delimiter one is added.
  EXPECT_EQ(disk.MakeTempFileName(directory.substr(0, directory.size() - 1), ".tmp"),
            directory + digits + "0.tmp");
  MakeFile(digits + "0.tmp");
  MakeFile(digits + "1.tmp");
  // Counters 0 and 1 are already taken on disk, so 2 is the first free one.
  EXPECT_EQ(disk.MakeTempFileName(directory, ".tmp"), directory + digits + "2.tmp");

  TFileRegistry& memory = engine_.Files(true);
  EXPECT_EQ(memory.MakeTempFileName("Memory\\", ".dat"), "Memory\\" + digits + "0.dat");
  TEngineFile file(engine_, "Memory\\" + digits + "0.dat", true);
  file.Create();
  // The memory registry checks its own files: counter 0 is taken by the created memory file. A
  // missing trailing backslash on "Memory" is added.
  EXPECT_EQ(memory.MakeTempFileName("Memory", ".dat"), "Memory\\" + digits + "1.dat");
}

// --- disk positions and locks ------------------------------------------------------------------

TEST_F(FileLayerTest, DiskFilePositionIsSharedByAllUsers) {
  std::string path = MakeFile("pointer.dat", testing::SampleBytes(100));
  TEngineFile a(engine_, path), b(engine_, path);
  a.Open();
  b.Open();
  a.Seek(kSeekFromBeginning, 40);
  // Disk handles of one object share a single position: b sees the seek that a made.
  EXPECT_EQ(b.Seek(kSeekFromCurrent, 0), 40);  // one file pointer, as the OS handle had
  EXPECT_EQ(b.Seek(kSeekFromEnd, 0), 100);
  EXPECT_EQ(a.FileSize(), 100);
  EXPECT_EQ(a.Seek(kSeekFromCurrent, 0), 100);
  uint8_t extra[5] = {5, 4, 3, 2, 1};
  // a writes at 100, and b sees the size grow to 105.
  a.WriteBuffer(extra, 5);
  EXPECT_EQ(b.FileSize(), 105);
  b.FlushFile();
}

TEST_F(FileLayerTest, DiskRangeLocksConflictBetweenUsersOfOneObjectAndProcesses) {
  std::string path = MakeFile("locks.dat");
  TEngineFile a(engine_, path), b(engine_, path);
  a.Open();
  b.Open();
  // 2^32 - 1. The locks sit just below it, far beyond the three bytes of the file.
  const uint64_t top = 4294967295ull;  // lock bytes live far beyond the end of the file
  EXPECT_TRUE(a.LockBytes(top - 100, 10));
  EXPECT_FALSE(b.LockBytes(top - 95, 1));
  // Locks belong to the object, so even the handle that already holds this exact range cannot lock
  // it again.
  EXPECT_FALSE(a.LockBytes(top - 100, 10));  // the same user included
  EXPECT_TRUE(b.LockBytes(top - 90, 10));
  // Another process sees this process's lock as a conflict, while a byte outside both ranges is
  // free.
  EXPECT_EQ(RunChild("file_layer_lock", {path, std::to_string(top - 95), "1"}), kAccessDenied);
  EXPECT_EQ(RunChild("file_layer_lock", {path, std::to_string(top - 80), "1"}), kDone);
  EXPECT_FALSE(b.UnlockBytes(top - 100, 5));  // a disk unlock names the exact range
  EXPECT_TRUE(b.UnlockBytes(top - 100, 10));  // any user of the object may release it
  EXPECT_EQ(RunChild("file_layer_lock", {path, std::to_string(top - 95), "1"}), kDone);

  // A range another process holds is refused here.
  ScratchDirectory handshake;
  // The child locks 7000..7009 through its own engine and holds the lock until "release" appears.
  int child = StartChild("file_layer_hold", {path, "shared", handshake.path(), "7000", "10"});
  ASSERT_TRUE(WaitForFile(handshake.File("ready")));
  EXPECT_FALSE(a.LockBytes(7005, 1));
  // 7010 lies just past the child's range, so it is granted.
  EXPECT_TRUE(a.LockBytes(7010, 1));
  Touch(handshake.File("release"));
  EXPECT_EQ(WaitChild(child), kDone);
  // Once the child has exited, its range is free again.
  EXPECT_TRUE(b.LockBytes(7005, 1));

  // Closing one user keeps the others' locks: the object keeps its descriptor.
  a.Close();
  EXPECT_EQ(RunChild("file_layer_lock", {path, "7005", "1"}), kAccessDenied);
  b.Close();
  EXPECT_EQ(RunChild("file_layer_lock", {path, "7005", "1"}), kDone);
}

// Both handles move one shared position. Without TFileAccess, one thread's seek could be followed
// by the other thread's write, putting a byte outside its own block.
TEST_F(FileLayerTest, BeginAccessMakesSeekAndTransferAtomicAcrossThreads) {
  std::string path = MakeFile("threads.dat", Bytes(4000, 0));
  TEngineFile a(engine_, path), b(engine_, path);
  a.Open();
  b.Open();
  auto work = [](TEngineFile& file, uint8_t value, int64_t base) {
    for (int i = 0; i < 2000; ++i) {
      // The access covers the seek and the write together and ends when the loop body ends.
      TFileAccess access(file);
      file.Seek(kSeekFromBeginning, base + (i % 1000));
      file.WriteBuffer(&value, 1);
    }
  };
  std::thread t1(work, std::ref(a), uint8_t{1}, 0);
  std::thread t2(work, std::ref(b), uint8_t{2}, 2000);
  t1.join();
  t2.join();
  a.Close();
  b.Close();
  Bytes content = ReadDiskFile(path);
  ASSERT_EQ(content.size(), 4000u);
  for (size_t i = 0; i < 4000; ++i) {
    // Thread 1 owns 0..999 and thread 2 owns 2000..2999. Every other byte must keep its zero.
    uint8_t expected = i < 1000 ? 1 : (i >= 2000 && i < 3000 ? 2 : 0);
    ASSERT_EQ(content[i], expected) << i;
  }
}

TEST_F(FileLayerTest, OperationsOnAClosedFileRaiseBadHandle) {
  TEngineFile file(engine_, MakeFile("closed.dat"));
  uint8_t byte = 0;
  // Reads, writes, seeks and size queries on a file that was never opened raise VARSEK_OSEBADF.
  EXPECT_EQ(ErrorOf([&] { file.ReadBuffer(&byte, 1); }).code, VARSEK_OSEBADF);
  EXPECT_EQ(ErrorOf([&] { file.WriteBuffer(&byte, 1); }).code, VARSEK_OSEBADF);
  EXPECT_EQ(ErrorOf([&] { file.Seek(kSeekFromBeginning, 0); }).code, VARSEK_OSEBADF);
  EXPECT_EQ(ErrorOf([&] { file.FileSize(); }).code, VARSEK_OSEBADF);
  // LockBytes on a closed file returns false instead of raising.
  EXPECT_FALSE(file.LockBytes(1, 1));
  // BeginAccess and EndAccess are accepted on a closed file, as is a Close with no open handle.
  file.BeginAccess();  // nothing to lock
  file.EndAccess();
  file.Close();  // closing twice is harmless
}

}  // namespace
}  // namespace varsek
