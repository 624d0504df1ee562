// Helpers of the directory and table tests: a table definition, writing and reading records
// the way a cursor does, and the raw bytes and counters of the files on disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/little_endian.h"
#include "lock_test_support.h"
#include "schema_test_support.h"

namespace varsek::testing {

using Bytes = std::vector<uint8_t>;

// ID Integer and Name String[10]; with_memo adds a Memo field (and so a BLOB file).
inline TTableDefinition SampleDefinition(bool with_memo = false) {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Info.Description = "Orders";
  definition.Fields = {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 10)};
  if (with_memo) definition.Fields.push_back(MakeField(3, "Notes", kTypeBlob, 0, kSubtypeMemo));
  return definition;
}

// Appends a record to the table's data file the way a cursor posts it: under the table write
// lock, flushed. Returns the record number.
inline uint32_t InsertRecord(TDataTable& table, int32_t id, std::string_view name) {
  table.WriteLockTable();
  TDataFile& file = table.DataFile();
  uint32_t number = 0;
  TRecord* record = nullptr;
  file.AllocateRecord(number, record);
  record->SetRecordStatus(kRecordActive);
  record->SetRecordID(file.NextRecordID());
  PutInt(record->Data(), *file.FieldDescriptor(1), id);
  PutString(record->Data(), *file.FieldDescriptor(2), name, nullptr);
  record->Dirty = true;
  record->SetRecordHash(file.ComputeRecordHash(record->Data()));
  file.IncRecordCount();
  file.ReleaseBuffer(record);
  table.FlushChanges();
  table.WriteUnlockTable();
  return number;
}

// The ID field of record `number`, read through the cache (the caller holds what locks it
// wants); -1 when the table was found changed on the way.
inline int64_t RecordId(TDataTable& table, uint32_t number) {
  TRecord* record = nullptr;
  if (!table.DataFile().GetRecord(nullptr, number, TReadDirection::None, false, record)) return -1;
  int64_t id = GetInt(record->Data(), *table.DataFile().FieldDescriptor(1));
  table.DataFile().ReleaseBuffer(record);
  return id;
}

inline Bytes ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool DiskFileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// The change counter at offset 0 of a data, index or BLOB file on disk (0 when too short). The
// index and BLOB headers are stored plain for tables without a password.
inline int32_t DiskChangeCounter(const std::string& path) {
  Bytes bytes = ReadDiskFile(path);
  return bytes.size() >= 4 ? le::GetI32(bytes.data()) : 0;
}

}  // namespace varsek::testing
