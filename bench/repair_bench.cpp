// Verify, repair and a forced index rebuild of a table of a million records (ID Integer primary,
// Name String[30] with a secondary index, Val Integer), on disk in a scratch directory. The table
// is filled once, outside the timings; the peak resident set size of the process is reported
// after each run (VARSEK_REPAIR_RECORDS overrides the record count).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"

namespace {

using namespace varsek;

// An unset variable gives 1,000,000. Text that strtoul cannot convert gives 0, which leaves the
// table empty. The value is read again by each Run, so the reported count follows the variable as
// it stands at that point.
uint32_t RecordTotal() {
  const char* text = std::getenv("VARSEK_REPAIR_RECORDS");
  return text ? uint32_t(std::strtoul(text, nullptr, 10)) : 1000000u;
}

// On Linux, ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. It is the peak over
// the process's whole life, so a later benchmark's figure includes the fill and every earlier run.
double PeakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// Only these four members are set; every other member keeps the descriptor's default.
TFieldDescriptor Field(int number, const char* name, uint8_t type, uint16_t size = 0) {
  TFieldDescriptor f;
  f.FieldNumber = int16_t(number);
  f.FieldName = name;
  f.FieldType = type;
  f.FieldSize = size;
  return f;
}

// Owns a scratch directory, an engine and a session holding one table "items". The table is built
// and filled in the constructor. The destructor shuts the engine down before the directory is
// removed.
class RepairTable {
 public:
  RepairTable() {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array.
    char name[] = "/tmp/varsek-repair-bench-XXXXXX";
    if (mkdtemp(name)) path_ = name;
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
    directory_ = &session_->OpenDataDirectory("bench", path_ + "/", false);

    TTableStructure structure;
    structure.Fields = {Field(1, "ID", kTypeInteger), Field(2, "Name", kTypeString, 30),
                        Field(3, "Val", kTypeInteger)};
    TIndexDescriptor primary;
    primary.IndexFieldCount = 1;
    primary.IndexFields[0] = 1;
    structure.PrimaryIndex = primary;
    TIndexDescriptor by_name;
    by_name.IndexName = "ByName";
    by_name.IndexFieldCount = 1;
    by_name.IndexFields[0] = 2;
    structure.SecondaryIndexes = {by_name};
    Cursor().CreateTable(structure);
    // The fill runs inside the constructor, and Table() first constructs this object from Run
    // before the timed loop starts, so the fill is never timed.
    Fill(RecordTotal());
  }
  ~RepairTable() {
    engine_.Shutdown();
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }

  // Each call destroys the previous cursor and makes a new one, so a returned reference is valid
  // only until the next call.
  TDataCursor& Cursor() {
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("items");
    return *cursor_;
  }

 private:
  // Records and keys written straight into the caches of the exclusively open table, flushed
  // once at the end.
  void Fill(uint32_t count) {
    TOpenTableOptions options;
    // The exclusive open is what lets Fill write records and keys straight into the table's files
    // without the cursor.
    options.Exclusive = true;
    TDataTable& table = directory_->OpenTable("items", options);
    TDataFile& file = table.DataFile();
    TIndexFile& index_file = table.IndexFile();
    std::array<uint8_t, kMaxKeyLength> key{};
    // Names are scattered over the ids with unsigned arithmetic that wraps modulo 2^32. For
    // example, with count 1,000,000, i = 200 gives 1,583,800 % 1,000,000 = 583800, so the name is
    // "name 583800". Val cycles from 0 to 999.
    for (uint32_t i = 1; i <= count; ++i) {
      uint32_t number = 0;
      TRecord* record = nullptr;
      file.AllocateRecord(number, record);
      uint8_t* image = record->Data();
      SetRecordStatus(image, kRecordActive);
      SetRecordLink(image, int32_t(number));
      SetRecordID(image, file.NextRecordID());
      PutInt(image, *file.FieldDescriptor(1), int32_t(i));
      PutString(image, *file.FieldDescriptor(2), "name " + std::to_string(i * 7919u % count),
                nullptr);
      PutInt(image, *file.FieldDescriptor(3), int32_t(i % 1000));
      // The hash is taken only after every field is written, so it covers the finished image.
      record->SetRecordHash(file.ComputeRecordHash(image));
      record->Dirty = true;
      file.IncRecordCount();
      // The inclusive bound visits one slot more than the secondary count; here that is two slots,
      // one for each of the table's two indexes. The key buffer is reused for each slot.
      for (int slot = 0; slot <= index_file.SecondaryIndexCount(); ++slot) {
        TIndexTree tree(index_file, uint8_t(slot));
        tree.Layout().BuildKey(image, key.data());
        tree.InsertKey(key.data(), number);
      }
      // The record is released only after its keys have been built from its image.
      file.ReleaseBuffer(record);
    }
    table.FlushChanges(false, true, false, false, true);
    directory_->CloseTable(table, false, true);
  }

  std::string path_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

// This is a function-local static: it is built once on first use and shared by all three
// benchmarks. Those benchmarks run in turn against the same files. It is destroyed at program
// exit.
RepairTable& Table() {
  static RepairTable table;
  return table;
}

void Run(benchmark::State& state, bool verify_only, bool force) {
  RepairTable& table = Table();
  bool sound = false;
  // Each iteration repairs through a fresh cursor. sound keeps the result of the last iteration.
  for (auto _ : state) sound = table.Cursor().RepairTable(verify_only, force);
  state.counters["records"] = double(RecordTotal());
  state.counters["sound"] = sound ? 1 : 0;
  state.counters["peak_rss_MB"] = PeakResidentMegabytes();
}

// The arguments are (verify only, no force), (repair, no force) and (repair, forced index
// rebuild).
void BM_Verify(benchmark::State& state) { Run(state, true, false); }
void BM_Repair(benchmark::State& state) { Run(state, false, false); }
void BM_RepairRebuildingIndexes(benchmark::State& state) { Run(state, false, true); }

// Each body runs exactly once, so the time reported is that of a single pass.
BENCHMARK(BM_Verify)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Repair)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairRebuildingIndexes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
