// The buffer cache's hit path: GetBuffer + ReleaseBuffer of a cached unit, through the MRU probes
// and through the unit index, counting allocations and disk reads per hit (both must be 0); and
// its miss path with eviction in a small and in a 64 MB pool, whose cost must not grow with the
// pool.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "allocation_counter.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/storage/buffered_file.h"
#include "engine/util/error_codes.h"

namespace varsek {
namespace {

// A memory-resident buffered file of 128-byte units behind a 64-byte header.
class TBenchFile : public TBufferedFile {
 public:
  TBenchFile(TDataTable& table, uint32_t pool)
      : TBufferedFile(table, "\\bench.dat", true), pool_(pool) {}
  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBuffer>(*this); }
  [[noreturn]] void RaiseCorrupt() override {
    Table().StorageEngine().RaiseEngineError(VARSEK_FILECORRUPT, {.TableName = "bench"});
  }
  void CheckCanGrow() override {}
  void CountNewUnit() override { ++units_; }
  uint32_t MaxBufferCount() override { return pool_; }
  uint32_t DiskBufferSize() override { return 128; }
  uint32_t MemoryBufferSize() override { return 128; }
  uint64_t DataStart() override { return 64; }
  uint32_t UnitCount() override { return units_; }
  int32_t ChangeCount() override { return 0; }
  uint32_t MruProbeCount() override { return 4; }
  uint32_t GrowBy() override { return 64; }
  void ReadHeader() override {}
  bool WriteHeader(bool) override { return false; }
  void MarkHeaderChanged() override {}
  void CheckHeader() override {}
  bool ReloadHeaderIfChanged() override { return false; }

 private:
  uint32_t pool_;
  uint32_t units_ = 0;
};

struct TCachedFile {
  explicit TCachedFile(uint32_t units, uint32_t pool = 8192) : file(table, pool) {
    file.Create();
    file.ResetPool();
    for (uint32_t i = 0; i < units; ++i) {
      TBuffer* b = nullptr;
      file.GetBuffer(nullptr, 0, i + 1, TReadDirection::None, false, b);
      b->Dirty = true;
      file.ReleaseBuffer(b);
    }
    file.FlushDirty(false);
  }
  TDataEngine engine;
  TDataTable table{engine, "bench"};
  TBenchFile file;
};

void Report(benchmark::State& state, TBenchFile& file, uint64_t allocations_before,
            uint64_t reads_before) {
  state.counters["allocations_per_hit"] =
      double(g_allocations.load() - allocations_before) / double(state.iterations());
  state.counters["disk_reads"] = double(file.Statistics().ReadOperations - reads_before);
}

void BM_CacheHitMru(benchmark::State& state) {
  TCachedFile cached(8192);
  uint64_t allocations = g_allocations.load(), reads = cached.file.Statistics().ReadOperations;
  uint32_t number = 1;
  for (auto _ : state) {
    TBuffer* b = nullptr;
    cached.file.GetBuffer(nullptr, 0, 100 + (number++ & 1), TReadDirection::None, false, b);
    benchmark::DoNotOptimize(b->Data());
    cached.file.ReleaseBuffer(b);
  }
  Report(state, cached.file, allocations, reads);
}
BENCHMARK(BM_CacheHitMru);

void BM_CacheHitBinarySearch(benchmark::State& state) {
  TCachedFile cached(8192);
  std::vector<uint32_t> numbers(4096);
  std::mt19937 random(7);
  for (auto& n : numbers) n = 1 + random() % 8192;
  uint64_t allocations = g_allocations.load(), reads = cached.file.Statistics().ReadOperations;
  size_t i = 0;
  for (auto _ : state) {
    TBuffer* b = nullptr;
    cached.file.GetBuffer(nullptr, 0, numbers[i++ & 4095], TReadDirection::None, false, b);
    benchmark::DoNotOptimize(b->Data());
    cached.file.ReleaseBuffer(b);
  }
  Report(state, cached.file, allocations, reads);
}
BENCHMARK(BM_CacheHitBinarySearch);

// Every access misses: a walk over twice as many units as the pool holds, so that each read
// evicts the least recently used buffer. Pools of 8192 and of 64 MB of 128-byte units.
void BM_CacheMissEvicting(benchmark::State& state) {
  const uint32_t pool = uint32_t(state.range(0));
  TCachedFile cached(2 * pool, pool);
  uint64_t allocations = g_allocations.load(), reads = cached.file.Statistics().ReadOperations;
  uint32_t number = 0;
  for (auto _ : state) {
    TBuffer* b = nullptr;
    number = number % (2 * pool) + 1;
    cached.file.GetBuffer(nullptr, 0, number, TReadDirection::None, false, b);
    benchmark::DoNotOptimize(b->Data());
    cached.file.ReleaseBuffer(b);
  }
  Report(state, cached.file, allocations, reads);
}
BENCHMARK(BM_CacheMissEvicting)->Arg(8192)->Arg(64 << 20 >> 7);

}  // namespace
}  // namespace varsek
