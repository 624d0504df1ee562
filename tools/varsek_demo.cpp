// The harness workload on a fresh database directory, straight on the engine (the harness itself
// runs it through the components). It creates the table "vorgang", fills it with 5000 records,
// then walks it and, for 1000 records whose key leaves remainder 1 modulo 3, finds the record by
// key through a second cursor, changes two fields and posts it; finally it checks every record.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_header.h"
#include "platform/paths.h"

using namespace varsek;

namespace {

// Must be large enough to hold every key the test changes: the 1000th key with remainder 1 is
// 2998.
constexpr int kFillCount = 5000;
constexpr int kTestCount = 1000;

// Size stays 0 for fixed-size types such as integers; only the string field passes one.
TFieldDescriptor Field(int number, const char* name, uint8_t type, uint16_t size = 0) {
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSize = size;
  return field;
}

TTableDefinition VorgangDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 4096;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {Field(1, "vorgangsid", kTypeInteger), Field(2, "Status", kTypeString, 1),
                       Field(3, "Status_Liefer_Nr", kTypeInteger)};
  // LayoutFields works on a copy, which is used only to check the definition and the index. The
  // definition keeps its fields as declared.
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blob_fields = 0;
  if (TSchemaError error = LayoutFields(laid_out, record_size, blob_fields); error.Failed())
    throw EDatabaseError("invalid demo table definition");
  TIndexDescriptor primary;
  primary.Unique = true;
  primary.IndexFieldCount = 1;
  // The unique primary index is on field number 1, vorgangsid, the key Find later searches by.
  primary.IndexFields[0] = 1;
  if (ValidateIndexFields(primary, laid_out, definition.Info.IndexPageSize).Failed())
    throw EDatabaseError("invalid demo index definition");
  definition.PrimaryIndex = primary;
  return definition;
}

int32_t IntegerField(TDataCursor& cursor, int field, const uint8_t* record) {
  int32_t value = 0;
  // Returns 0 whenever GetField reports false.
  return cursor.GetField(field, record, reinterpret_cast<uint8_t*>(&value)) ? value : 0;
}

void PutInteger(TDataCursor& cursor, int field, uint8_t* record, int32_t value) {
  // Writes the four bytes of the int32_t in native byte order.
  cursor.PutField(field, record, reinterpret_cast<const uint8_t*>(&value), sizeof value);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The directory comes from the first argument, or the working directory when none is given.
  const std::string directory_path = platform::FromOsPath(argc > 1 ? argv[1] : ".");
  try {
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession* session = engine.CreateSession();
    TDataDirectory& directory = session->OpenDataDirectory("demo", directory_path, false);
    // The table is created only when absent; an existing "vorgang" is reused as it is.
    if (!directory.TableExists("vorgang"))
      directory.CreateTable("vorgang", false, VorgangDefinition());

    TDataCursor* walker = TDataCursor::CreateCursor(directory);
    walker->SetTableName("vorgang");
    walker->OpenCursor();
    std::vector<uint8_t> record(walker->RecordSize());

    auto start = std::chrono::steady_clock::now();
    for (int id = 1; id <= kFillCount; ++id) {
      // Clears the buffer before each record's fields are set.
      walker->InitRecord(record.data());
      PutInteger(*walker, 1, record.data(), id);
      walker->PutField(2, record.data(), reinterpret_cast<const uint8_t*>("A"), 1);
      PutInteger(*walker, 3, record.data(), 0);
      walker->AppendRecord(record.data());
    }
    std::printf("fill: %d records in %.3f s\n", kFillCount, Seconds(start));

    // The test: walk in key order, change records whose key leaves remainder 1 modulo 3 through
    // a second cursor found by key.
    TDataCursor* finder = TDataCursor::CreateCursor(directory);
    finder->SetTableName("vorgang");
    finder->OpenCursor();
    std::vector<uint8_t> search(finder->RecordSize()), found(finder->RecordSize());
    start = std::chrono::steady_clock::now();
    int processed = 0;
    walker->SetToBegin();
    // GetNextRecord returns 0 while records remain. The walk stops after 1000 changes or at the
    // end of the table.
    while (processed < kTestCount && walker->GetNextRecord(record.data()) == 0) {
      int32_t id = IntegerField(*walker, 1, record.data());
      if (id % 3 != 1) continue;
      finder->InitRecord(search.data());
      PutInteger(*finder, 1, search.data(), id);
      // A failed Find ends the run through the catch below, with exit status 2.
      if (!finder->Find(search.data(), false, 1, false, 0, found.data()))
        throw EDatabaseError("record " + std::to_string(id) + " not found");
      finder->GetCurRecord(found.data(), true);  // the edit starts from the version found
      finder->PutField(2, found.data(), reinterpret_cast<const uint8_t*>("B"), 1);
      PutInteger(*finder, 3, found.data(), id * 10);
      finder->ModifyRecord(found.data());
      ++processed;
    }
    std::printf("test: %d records found, changed and posted in %.3f s\n", processed,
                Seconds(start));

    // Every record as expected?
    int changed = 0, wrong = 0, total = 0;
    walker->SetToBegin();
    while (walker->GetNextRecord(record.data()) == 0) {
      ++total;
      int32_t id = IntegerField(*walker, 1, record.data());
      int32_t liefer = IntegerField(*walker, 3, record.data());
      // The changed keys are 1, 4, … up to 3*1000-2 = 2998; for example, 2998 is expected changed
      // and 3001 is not.
      bool expect_changed = id % 3 == 1 && id <= 3 * kTestCount - 2;
      if (expect_changed) ++changed;
      if (liefer != (expect_changed ? id * 10 : 0)) ++wrong;
    }
    std::printf("check: %d records, %d changed, %d wrong; table size %llu bytes\n", total, changed,
                wrong, static_cast<unsigned long long>(walker->TableSize()));

    // Both cursors are freed before the directory is closed and the engine shut down.
    TDataCursor::FreeCursor(finder);
    TDataCursor::FreeCursor(walker);
    session->CloseDataDirectory(&directory);
    engine.Shutdown();
    // Returns 0 only when all counts match exactly, 1 on any mismatch; exceptions return 2.
    return total == kFillCount && changed == kTestCount && wrong == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
}
