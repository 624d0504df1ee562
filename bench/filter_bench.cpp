// Filters on a table of a million records: a selective condition on an indexed column, which
// the index serves without reading records, against the same condition on a column without an
// index, which reads every record once; and a partly optimized filter whose scan reads only the
// candidates its indexed side leaves. Each iteration adds, activates, counts and drops the
// filter; the counter records_read is the number of records read to evaluate it.
//
// The table ("stock" in a scratch directory, removed at the end): ID Integer (primary index),
// Qty Integer (index ByQty), Code Integer (no index) with Code = Qty = ID mod 100000, and Note
// String[20].
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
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
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"

namespace {

using namespace varsek;

constexpr int kRecords = 1'000'000;

TFieldDescriptor Field(int number, const char* name, uint8_t type, uint16_t size = 0) {
  TFieldDescriptor f;
  f.FieldNumber = int16_t(number);
  f.FieldName = name;
  f.FieldType = type;
  f.FieldSize = size;
  return f;
}

TIndexDescriptor Index(const char* name, int16_t field, bool unique,
                       std::span<const TFieldDescriptor> fields) {
  TIndexDescriptor index;
  index.IndexName = name;
  index.Unique = unique;
  index.IndexFieldCount = 1;
  index.IndexFields[0] = field;
  ValidateIndexFields(index, fields, 4096);
  return index;
}

// The table, made once for every benchmark of the run.
class StockTable {
 public:
  StockTable() {
    char name[] = "/tmp/varsek-filter-bench-XXXXXX";
    if (mkdtemp(name)) path_ = name;
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
    directory_ = &session_->OpenDataDirectory("bench", path_ + "/", false);
    TTableDefinition definition;
    definition.Info.IndexPageSize = 4096;
    definition.Fields = {Field(1, "ID", kTypeInteger), Field(2, "Qty", kTypeInteger),
                         Field(3, "Code", kTypeInteger), Field(4, "Note", kTypeString, 20)};
    std::vector<TFieldDescriptor> laid_out = definition.Fields;
    uint16_t record_size = 0, blobs = 0;
    LayoutFields(laid_out, record_size, blobs);
    definition.PrimaryIndex = Index("", 1, true, laid_out);
    definition.SecondaryIndexes = {Index("ByQty", 2, false, laid_out)};
    directory_->CreateTable("stock", false, definition);
    Fill();
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("stock");
    cursor_->OpenCursor();
  }
  ~StockTable() {
    cursor_.reset();
    try {
      engine_.Shutdown();
    } catch (...) {
      // A destructor must not throw; the benchmark's table files are removed below either way.
    }
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }

  TDataCursor& Cursor() { return *cursor_; }

 private:
  // Records and keys written straight into the files under one write lock.
  void Fill() {
    TDataTable& table = directory_->OpenTable("stock");
    table.WriteLockTable();
    TDataFile& file = table.DataFile();
    TIndexFile& index_file = table.IndexFile();
    std::vector<uint8_t> key(kMaxKeyLength);
    for (int i = 1; i <= kRecords; ++i) {
      uint32_t number = 0;
      TRecord* record = nullptr;
      file.AllocateRecord(number, record);
      uint8_t* image = record->Data();
      std::memset(image, 0, table.RecordSize());
      SetRecordLink(image, int32_t(number));
      SetRecordID(image, file.NextRecordID());
      PutInt(image, *file.FieldDescriptor(1), i);
      PutInt(image, *file.FieldDescriptor(2), i % 100000);
      PutInt(image, *file.FieldDescriptor(3), i % 100000);
      PutString(image, *file.FieldDescriptor(4), "note " + std::to_string(i % 97), nullptr);
      record->SetRecordHash(file.ComputeRecordHash(image));
      record->Dirty = true;
      file.IncRecordCount();
      for (int slot = 0; slot <= index_file.SecondaryIndexCount(); ++slot) {
        TIndexTree tree(index_file, uint8_t(slot));
        tree.Layout().BuildKey(image, key.data());
        tree.InsertKey(key.data(), number);
      }
      file.ReleaseBuffer(record);
    }
    table.FlushChanges();
    table.WriteUnlockTable();
    directory_->CloseTable(table, false);
  }

  std::string path_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

StockTable& Stock() {
  static StockTable table;
  return table;
}

constexpr uint32_t kAnyCount = ~0u;

void RunFilter(benchmark::State& state, const char* text, uint32_t expected) {
  TDataCursor& cursor = Stock().Cursor();
  const uint64_t read_before = cursor.FilterRecordsRead();
  uint32_t count = 0;
  for (auto _ : state) {
    TFilter* filter = cursor.AddExprFilter(text);
    cursor.ActivateFilter(filter);
    count = cursor.RecordCount();
    cursor.DropFilter(filter);
  }
  if (expected != kAnyCount && count != expected) state.SkipWithError("wrong record count");
  state.counters["records_read"] = benchmark::Counter(
      double(cursor.FilterRecordsRead() - read_before), benchmark::Counter::kAvgIterations);
  state.counters["visible"] = count;
}

// 10 of a million records through the index ByQty.
void BM_FilterIndexedSelective(benchmark::State& state) { RunFilter(state, "Qty = 4242", 10); }
BENCHMARK(BM_FilterIndexedSelective)->Unit(benchmark::kMillisecond);

// The same records found by reading every record (Code has no index).
void BM_FilterFullPass(benchmark::State& state) { RunFilter(state, "Code = 4242", 10); }
BENCHMARK(BM_FilterFullPass)->Unit(benchmark::kMillisecond);

// The index leaves 1,000 candidates (Qty < 100); only they are read for the LIKE.
void BM_FilterPartlyOptimized(benchmark::State& state) {
  RunFilter(state, "Qty < 100 AND Note LIKE '%note 1%'", kAnyCount);
}
BENCHMARK(BM_FilterPartlyOptimized)->Unit(benchmark::kMillisecond);

}  // namespace
