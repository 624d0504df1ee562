// What the libFuzzer targets share: a scratch directory that lives as long as the process, an
// engine with one session on it, the sample table every target starts from, and the reads
// that take a table through its decoders (every index in both directions, every BLOB, verify
// and repair).
//
// The sample table "sample" holds every kind of stored value the decoders meet: strings, whole
// and floating numbers, currency, dates and times, booleans, bytes, a memo and a binary BLOB
// (chains of several small blocks, some blocks freed again), a unique primary index, four
// secondary indexes (one per key compression), a full-text index, deleted records on the free
// chain and small index pages (several tree levels). It is made the same way, byte for byte
// in what the decoders read, in every run; the corpus generator writes its files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/storage/table_header.h"
#include "engine/util/engine_error.h"

namespace varsek::fuzz {

inline constexpr const char* kSampleTable = "sample";
inline constexpr int kSampleRecords = 40;
inline constexpr int kNotesField = 11;
inline constexpr int kPictureField = 12;

// A fresh directory under $TMPDIR (else /tmp), removed with everything in it when the process
// ends normally.
class TScratch {
 public:
  TScratch() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/varsek-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~TScratch() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // A subdirectory, emptied (or made).
  std::string Fresh(const std::string& name) const {
    const std::string dir = File(name);
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::string path_;
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
  }
  return bytes;
}

inline void WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::perror(path.c_str());
    std::abort();
  }
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    std::abort();
  std::fclose(file);
}

// An engine started with one session that has `directory` (an OS path) open as database "fuzz".
class TEngineOn {
 public:
  explicit TEngineOn(const std::string& directory) {
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
    directory_ = &session_->OpenDataDirectory("fuzz", directory + "/", false);
  }
  ~TEngineOn() {
    try {
      engine_.Shutdown();
    } catch (const EVARSEKEngineError&) {
    }
  }
  TEngineOn(const TEngineOn&) = delete;
  TEngineOn& operator=(const TEngineOn&) = delete;

  TDataEngine& Engine() { return engine_; }
  TDataDirectory& Directory() { return *directory_; }
  std::unique_ptr<TDataCursor> Cursor(const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName(table);
    return cursor;
  }

 private:
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
};

inline TFieldDescriptor Field(int number, const char* name, uint8_t type, uint16_t size = 0,
                              uint8_t subtype = 0) {
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSubType = subtype;
  field.FieldSize = size;
  return field;
}

inline TIndexDescriptor Index(const char* name, std::vector<int16_t> fields, uint8_t compression,
                              bool unique = false, bool descending = false, bool no_case = false) {
  TIndexDescriptor index;
  index.IndexName = name;
  index.IndexFieldCount = uint8_t(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) index.IndexFields[i] = fields[i];
  index.KeyCompression = compression;
  index.Unique = unique;
  index.Descending = descending;
  index.NoCase = no_case;
  return index;
}

inline TTableStructure SampleStructure() {
  TTableStructure structure;
  structure.Fields = {Field(1, "ID", kTypeInteger),
                      Field(2, "Name", kTypeString, 24),
                      Field(3, "Grp", kTypeSmallInt),
                      Field(4, "Amount", kTypeFloat),
                      Field(5, "Price", kTypeFloat, 0, kSubtypeCurrency),
                      Field(6, "Born", kTypeDate),
                      Field(7, "At", kTypeTimestamp),
                      Field(8, "Flag", kTypeBoolean),
                      Field(9, "Big", kTypeLargeInt),
                      Field(10, "Code", kTypeBytes, 4),
                      Field(kNotesField, "Notes", kTypeBlob, 0, kSubtypeMemo),
                      Field(kPictureField, "Picture", kTypeBlob)};
  TIndexDescriptor primary = Index("", {1}, kCompressionNone, true);
  structure.PrimaryIndex = primary;
  structure.SecondaryIndexes = {
      Index("ByName", {2}, kCompressionNone, false, false, true),
      Index("ByNameDup", {2, 1}, kCompressionDupByte, true),
      Index("ByGrpTrail", {3, 2}, kCompressionTrailByte, false, true),
      Index("ByNameFull", {2}, kCompressionFull),
  };
  structure.TextIndexFields = {2, kNotesField};
  structure.IndexPageSize = 1024;  // the smallest pages: several tree levels with few records
  structure.BlobBlockSize = 64;    // the smallest blocks: chains of several blocks
  structure.Description = "fuzz sample";
  return structure;
}

// Record i's values; every seventh record has no memo, every third a picture.
inline void FillSampleRecord(TDataCursor& cursor, std::vector<uint8_t>& image, int i) {
  const TDataFile& file = cursor.Table()->DataFile();
  cursor.InitRecord(image.data());
  uint8_t* record = image.data();
  PutInt(record, *file.FieldDescriptor(1), i);
  static const char* const kWords[] = {"alpha", "Beta",  "gamma",      "delta",
                                       "Alpha", "omega", "kappa kappa"};
  PutString(record, *file.FieldDescriptor(2),
            std::string(kWords[i % 7]) + " " + std::to_string(i % 11), nullptr);
  PutInt(record, *file.FieldDescriptor(3), (i * 37) % 13 - 6);
  PutDouble(record, *file.FieldDescriptor(4), i * 1.25 - 7.5);
  PutDouble(record, *file.FieldDescriptor(5), i * 0.01);
  PutInt(record, *file.FieldDescriptor(6), 730000 + i * 17);
  PutDouble(record, *file.FieldDescriptor(7), 63000000000.0 + i * 86399.5);
  PutInt(record, *file.FieldDescriptor(8), i % 2);
  PutInt(record, *file.FieldDescriptor(9), int64_t(i) * 1000000007LL);
  const uint8_t code[4] = {uint8_t(i), 0, 0xFF, uint8_t(i * 3)};
  PutField(record, *file.FieldDescriptor(10), code, sizeof code, nullptr);
  auto put_blob = [&](int field, const std::string& value) {
    if (value.empty()) return;
    cursor.OpenBlob(field, record, TBlobOpenMode::ReadWrite);
    cursor.TruncateBlob(field, record, 0);
    cursor.PutBlob(field, record, 0, uint32_t(value.size()),
                   reinterpret_cast<const uint8_t*>(value.data()));
  };
  if (i % 7 != 0) {
    std::string notes;
    for (int w = 0; w < i % 9 + 1; ++w) notes += std::string(kWords[(i + w) % 7]) + " note ";
    put_blob(kNotesField, notes);
  }
  if (i % 3 == 0) {
    std::string picture(size_t(i * 5), '\0');
    for (size_t b = 0; b < picture.size(); ++b) picture[b] = char((b * 31 + size_t(i)) & 0xFF);
    put_blob(kPictureField, picture);
  }
}

// Creates the sample table in the directory of `engine` and fills it; some records are deleted
// afterwards (free record chain, freed BLOB blocks).
inline void BuildSampleTable(TEngineOn& engine) {
  auto cursor = engine.Cursor(kSampleTable);
  cursor->CreateTable(SampleStructure());
  cursor->OpenCursor();
  std::vector<uint8_t> image(cursor->RecordSize());
  for (int i = 1; i <= kSampleRecords; ++i) {
    FillSampleRecord(*cursor, image, i);
    cursor->AppendRecord(image.data());
  }
  cursor->SetToBegin();
  int n = 0;
  while (cursor->GetNextRecord(image.data()) == 0)
    if (++n % 5 == 0) cursor->DeleteRecord(image.data());
  cursor->CloseCursor();
}

// The sample table's files, made once per process.
struct TSampleFiles {
  std::vector<uint8_t> Data, Index, Blob;
};

inline const TSampleFiles& SampleFiles(const TScratch& scratch) {
  static const TSampleFiles files = [&] {
    const std::string dir = scratch.Fresh("sample-build");
    {
      TEngineOn engine(dir);
      BuildSampleTable(engine);
    }
    TSampleFiles made{ReadFile(dir + "/sample.dat"), ReadFile(dir + "/sample.idx"),
                      ReadFile(dir + "/sample.blb")};
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    return made;
  }();
  return files;
}

// Writes a table's three files into `dir` as `name`.dat/.idx/.blb.
inline void WriteTable(const std::string& dir, const std::string& name,
                       std::span<const uint8_t> data, std::span<const uint8_t> index,
                       std::span<const uint8_t> blob) {
  WriteFile(dir + "/" + name + ".dat", data);
  WriteFile(dir + "/" + name + ".idx", index);
  WriteFile(dir + "/" + name + ".blb", blob);
}

// Runs one step; an engine error is an answer, not a finding. With VARSEK_FUZZ_VERBOSE set
// in the environment the errors are printed (to see how far an input gets).
template <class Step>
bool Try(Step&& step) {
  static const bool verbose = getenv("VARSEK_FUZZ_VERBOSE") != nullptr;
  try {
    step();
    return true;
  } catch (const EVARSEKEngineError& error) {
    if (verbose) std::fprintf(stderr, "engine error: %s\n", error.what());
    return false;
  }
}

// Reads every BLOB field of the record image in full.
inline void ReadBlobs(TDataCursor& cursor, std::vector<uint8_t>& image) {
  std::vector<uint8_t> value;
  for (const TFieldDescriptor& field : cursor.Table()->DataFile().Fields()) {
    if (!field.IsBlob()) continue;
    Try([&] {
      const uint32_t size = cursor.OpenBlob(field.FieldNumber, image.data(), TBlobOpenMode::Read);
      // A damaged size is checked against the chain by the engine; read in bounded pieces.
      uint8_t piece[4096];
      for (uint32_t offset = 0; offset < size;) {
        const uint32_t got =
            cursor.GetBlob(field.FieldNumber, image.data(), offset, sizeof piece, piece);
        if (got == 0) break;
        offset += got;
      }
      cursor.FreeBlob(field.FieldNumber, image.data());
    });
  }
}

// Walks the cursor's current order from the beginning and back from the end, reading every
// record's fields and BLOBs; in the primary index each record's key is found again. Bounded:
// a damaged tree must not make the walk longer than the file can hold.
inline void WalkOrder(TDataCursor& cursor, bool find_keys) {
  std::vector<uint8_t> image(cursor.RecordSize());
  std::vector<uint8_t> value(cursor.RecordSize() + 16);
  std::vector<uint8_t> found(cursor.RecordSize());
  constexpr int kMaxSteps = 4 * kSampleRecords + 64;
  Try([&] {
    cursor.SetToBegin();
    for (int n = 0; n < kMaxSteps && cursor.GetNextRecord(image.data()) == 0; ++n) {
      for (const TFieldDescriptor& field : cursor.Table()->DataFile().Fields())
        if (!field.IsBlob()) cursor.GetField(field.FieldNumber, image.data(), value.data());
      ReadBlobs(cursor, image);
      if (find_keys) cursor.Find(image.data(), false, 0, false, 0, found.data());
    }
  });
  Try([&] {
    cursor.SetToEnd();
    for (int n = 0; n < kMaxSteps && cursor.GetPriorRecord(image.data()) == 0; ++n) {
    }
  });
}

// Reads the table `name` through every index and in physical order, both ways.
inline void ReadThroughTable(TEngineOn& engine, const std::string& name) {
  auto cursor = engine.Cursor(name);
  if (Try([&] { cursor->OpenCursor({.ReadOnly = true}); })) {
    WalkOrder(*cursor, true);
    for (int slot = 1; slot <= cursor->Table()->SecondaryIndexCount(); ++slot)
      if (Try([&] { cursor->SetIndexName(cursor->Table()->IndexDescriptor(slot).IndexName); }))
        WalkOrder(*cursor, false);
    Try([&] { cursor->CloseCursor(); });
  }
  auto physical = engine.Cursor(name);
  if (Try([&] { physical->OpenCursor({.ReadOnly = true, .PhysicalOrder = true}); })) {
    WalkOrder(*physical, false);
    Try([&] { physical->CloseCursor(); });
  }
}

// Verify, repair and verify again; then the repaired table is read through.
inline void VerifyAndRepair(TEngineOn& engine, const std::string& name) {
  Try([&] { engine.Cursor(name)->RepairTable(true); });
  Try([&] { engine.Cursor(name)->RepairTable(false); });
  Try([&] { engine.Cursor(name)->RepairTable(true); });
  ReadThroughTable(engine, name);
}

}  // namespace varsek::fuzz
