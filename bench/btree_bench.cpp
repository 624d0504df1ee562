// Index keys and B-trees: building and comparing keys, inserting a million integer keys into an
// index in memory, and exact searches in that tree with every page cached.
//
// The searches count heap allocations (a replaced global operator new) and disk reads (the
// cache statistics) while they run: a cached search makes neither.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/cursor/index_tree.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_key.h"
#include "engine/storage/index_page.h"
#include "engine/storage/record_image.h"
#include "platform/os_locale.h"

namespace {

using namespace varsek;
using Bytes = std::vector<uint8_t>;

// Only number, name, type and size are set here; the vector of descriptors goes through
// LayoutFields before any record or key is built from it.
TFieldDescriptor Field(int number, const char* name, uint8_t type, uint16_t size = 0) {
  TFieldDescriptor f;
  f.FieldNumber = int16_t(number);
  f.FieldName = name;
  f.FieldType = type;
  f.FieldSize = size;
  return f;
}

// A table with an Integer and a String field and an index on one of them.
struct KeyBench {
  // The field numbers 1 and 2 are what the constructor's field argument picks: 1 makes an index on
  // Num, 2 an index on Name.
  std::vector<TFieldDescriptor> fields{Field(1, "Num", kTypeInteger),
                                       Field(2, "Name", kTypeString, 40)};
  // Set by LayoutFields in the constructor; Record sizes its zero-filled buffer by it.
  uint16_t record_size = 0;
  TKeyLayout layout;

  // Lays out the fields first so record_size is known, then describes a unique one-field index,
  // checks it against a 4096-byte page and builds the key layout with the locale and collation
  // table of locale_id (0 in most benchmarks, kGermanLocaleId for the locale comparison).
  KeyBench(int16_t field, uint32_t locale_id) {
    uint16_t blobs = 0;
    LayoutFields(fields, record_size, blobs);
    TIndexDescriptor index;
    index.IndexName = "Bench";
    index.Unique = true;
    index.IndexFieldCount = 1;
    index.IndexFields[0] = field;
    ValidateIndexFields(index, fields, 4096);
    layout.Init(index, fields, platform::Locale::Get(locale_id), BuildCollationTable(locale_id));
  }

  Bytes Record(int32_t num, const std::string& name) const {
    Bytes record(record_size, 0);
    PutInt(record.data(), fields[0], num);
    PutString(record.data(), fields[1], name, nullptr);
    return record;
  }
};

// The product wraps modulo 2^32 before the remainder, which scatters the names: i = 1 gives "Kunde
// 35761", i = 2 gives 5308871522 - 4294967296 = 1013904226, so "Kunde 4226".
std::string Name(uint32_t i) { return "Kunde " + std::to_string(i * 2654435761u % 100000); }

// The record and the key buffer are made once; the timed loop runs only BuildKey, and
// DoNotOptimize on the key keeps its stores.
void BM_BuildKeyInteger(benchmark::State& state) {
  KeyBench bench(1, 0);
  Bytes record = bench.Record(123456, "x");
  Bytes key(bench.layout.KeyLength());
  for (auto _ : state) {
    bench.layout.BuildKey(record.data(), key.data());
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_BuildKeyInteger);

void BM_BuildKeyString(benchmark::State& state) {
  KeyBench bench(2, 0);
  Bytes record = bench.Record(1, "Rechnung Nummer 4711");
  Bytes key(bench.layout.KeyLength());
  for (auto _ : state) {
    bench.layout.BuildKey(record.data(), key.data());
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_BuildKeyString);

// Compares keys of many different values, so the branch predictor cannot learn the answer.
void CompareKeys(benchmark::State& state, int16_t field, uint32_t locale_id) {
  // All 1024 keys are built before the timed loop, so it measures CompareKeys alone.
  KeyBench bench(field, locale_id);
  const size_t length = bench.layout.KeyLength();
  const size_t count = 1024;
  Bytes keys(count * length);
  for (uint32_t i = 0; i < count; ++i) {
    // The cast wraps large products to negative numbers: i = 1 gives 2654435761 - 4294967296 =
    // -1640531535.
    Bytes record = bench.Record(int32_t(i * 2654435761u), Name(i));
    bench.layout.BuildKey(record.data(), keys.data() + i * length);
  }
  size_t i = 0;
  for (auto _ : state) {
    const uint8_t* a = keys.data() + (i % count) * length;
    // b is (7i + 3) mod 1024, never the same slot as a, because 6i + 3 is odd and so never a
    // multiple of 1024; i = 0 compares keys 0 and 3, i = 1 keys 1 and 10.
    const uint8_t* b = keys.data() + ((i * 7 + 3) % count) * length;
    benchmark::DoNotOptimize(bench.layout.CompareKeys(a, b, length));
    ++i;
  }
}
void BM_CompareKeysInteger(benchmark::State& state) { CompareKeys(state, 1, 0); }
void BM_CompareKeysString(benchmark::State& state) { CompareKeys(state, 2, 0); }
void BM_CompareKeysStringLocale(benchmark::State& state) { CompareKeys(state, 2, kGermanLocaleId); }
BENCHMARK(BM_CompareKeysInteger);
BENCHMARK(BM_CompareKeysString);
BENCHMARK(BM_CompareKeysStringLocale);

// One change to a full page and the store that writes it (what every post does to the pages it
// changed): a random entry removed and put back, each followed by a store of the page.
void PageChangeAndStore(benchmark::State& state, uint8_t type, uint8_t compression) {
  TPageShape shape;
  shape.KeyLength = 12;
  shape.KeyCompression = compression;
  shape.PageSize = 4096;
  TPageContent page;
  page.Init(shape);
  page.SetPageType(type);
  std::mt19937 random(5);
  uint8_t key[12] = {};
  // Appends ascending keys until the page is overfull: the first 8 bytes stay zero and the last 4
  // hold i * 16 big-endian, so i = 1 sets only key[11] = 0x10; each entry gets pointer i and
  // subtree count 3.
  for (uint32_t i = 0; !page.IsOverfull(); ++i) {
    uint32_t value = i * 16;
    for (int b = 11; b >= 8; --b, value >>= 8) key[b] = uint8_t(value);
    uint16_t at = page.KeyCount();
    page.InsertEntry(at, key, i, 3);
  }
  // Positions count from 1, so this drops the last entry, the one that overfilled the page,
  // leaving it full but storable.
  page.RemoveEntry(page.KeyCount());
  std::vector<uint8_t> image(shape.PageSize);
  // A nonzero result means the full page cannot be stored, and the numbers would mean nothing.
  if (page.StoreToImage(image.data()) != 0) state.SkipWithError("page does not store");
  std::vector<uint8_t> removed(12);
  for (auto _ : state) {
    // Picks a position from 1 to KeyCount().
    uint16_t at = uint16_t(1 + random() % page.KeyCount());
    // Key, pointer and subtree count are saved before removal so the reinsertion restores the same
    // entry.
    std::memcpy(removed.data(), page.Key(at), 12);
    const uint32_t pointer = page.Pointer(at);
    const uint32_t count = page.SubtreeCount(at);
    page.RemoveEntry(at);
    benchmark::DoNotOptimize(page.StoreToImage(image.data()));
    // InsertEntry places the entry after the given position (0 puts it first), so at - 1 puts it
    // back where it was and the page ends each iteration as it began.
    --at;
    page.InsertEntry(at, removed.data(), pointer, count);
    benchmark::DoNotOptimize(page.StoreToImage(image.data()));
  }
  state.counters["entries"] = page.KeyCount();
}
void BM_PageChangeAndStoreLeaf(benchmark::State& state) {
  PageChangeAndStore(state, kPageLeaf, kCompressionNone);
}
void BM_PageChangeAndStoreCompressedLeaf(benchmark::State& state) {
  PageChangeAndStore(state, kPageLeaf, kCompressionFull);
}
void BM_PageChangeAndStoreBranch(benchmark::State& state) {
  PageChangeAndStore(state, kPageBranch, kCompressionNone);
}
BENCHMARK(BM_PageChangeAndStoreLeaf);
BENCHMARK(BM_PageChangeAndStoreCompressedLeaf);
BENCHMARK(BM_PageChangeAndStoreBranch);

// --- B-tree ------------------------------------------------------------------------------------

constexpr uint32_t kTreeKeys = 1'000'000;
constexpr uint32_t kPageSize = 4096;

// An index file in memory with a unique index on an Integer field, and a cache large enough for
// every page.
struct TreeBench {
  // Members are destroyed in reverse order: file before table, table before engine, which each of
  // them was built from.
  TDataEngine engine;
  std::unique_ptr<TDataTable> table;
  std::vector<TFieldDescriptor> fields{Field(1, "Num", kTypeInteger)};
  std::unique_ptr<TIndexFile> file;
  // Returned by AddSecondaryIndex and narrowed to uint8_t for each TIndexTree.
  int slot = 0;
  uint16_t record_size = 0;

  explicit TreeBench(const std::string& name) {
    // Both engine limits are raised before the table exists, so the cache can keep every page of a
    // million keys.
    engine.SetMaxTableIndexBufferSize(1 << 30);
    engine.SetMaxTableIndexBufferCount(1 << 20);
    table = std::make_unique<TDataTable>(engine, name);
    uint16_t blobs = 0;
    LayoutFields(fields, record_size, blobs);
    file = std::make_unique<TIndexFile>(*table, "\\" + name + ".idx", /*in_memory=*/true);
    file->Create({kPageSize, fields, 0});
    TIndexDescriptor index;
    index.IndexName = "ByNum";
    index.Unique = true;
    index.IndexFieldCount = 1;
    index.IndexFields[0] = 1;
    ValidateIndexFields(index, fields, kPageSize);
    slot = file->AddSecondaryIndex(index);
  }

  void Key(int32_t num, uint8_t* key) const {
    // A 64-byte zeroed scratch record is enough for the single Integer field; only Num is written
    // before the key is built.
    uint8_t record[64] = {};
    PutInt(record, fields[0], num);
    file->KeyLayout(slot).BuildKey(record, key);
  }

  // Inserts 0 .. n-1 in a shuffled order.
  void Fill(uint32_t n) {
    // The fixed seed 1 gives the same shuffled order on every run; record numbers are num + 1, so
    // they run from 1 to n.
    std::vector<int32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = int32_t(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    TIndexTree tree(*file, uint8_t(slot));
    uint8_t key[8];
    for (int32_t num : order) {
      Key(num, key);
      tree.InsertKey(key, uint32_t(num) + 1);
    }
  }
};

// Building and destroying the tree run with timing paused; steady_clock also times Fill alone, and
// ns_per_insert divides that by kTreeKeys per iteration: 800 ms for one iteration gives 800e6 /
// 1e6 = 800 ns.
void BM_BTreeInsertMillionIntegers(benchmark::State& state) {
  double nanoseconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<TreeBench>("insert");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    bench->Fill(kTreeKeys);
    nanoseconds +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    state.counters["pages"] = double(bench->file->UnitCount());
    bench.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_insert"] = nanoseconds / (double(kTreeKeys) * double(state.iterations()));
}
BENCHMARK(BM_BTreeInsertMillionIntegers)->Iterations(1)->Unit(benchmark::kMillisecond);

TreeBench& SearchTree() {
  // Built on the first call and kept for the rest of the process, so the three search benchmarks
  // share one filled tree and its cached pages.
  static TreeBench* bench = [] {
    auto* b = new TreeBench("search");
    b->Fill(kTreeKeys);
    return b;
  }();
  return *bench;
}

void BM_BTreeFindKeyCached(benchmark::State& state) {
  TreeBench& bench = SearchTree();
  TIndexTree tree(*bench.file, uint8_t(bench.slot));
  // Random keys, built beforehand.
  const size_t count = 1 << 16;
  // 65536 keys packed 5 bytes apart; every number is below kTreeKeys and was inserted, so found
  // should come out as 1.
  std::vector<uint8_t> keys(count * 5);
  std::mt19937 random(3);
  for (size_t i = 0; i < count; ++i) bench.Key(int32_t(random() % kTreeKeys), &keys[i * 5]);
  uint32_t record = 0;
  // This untimed pass reads every page the searches touch before the read and allocation baselines
  // are taken.
  for (size_t i = 0; i < count; ++i) tree.FindKey(&keys[i * 5], 5, record);  // warm the cache
  const uint64_t reads = bench.file->Statistics().ReadOperations;
  const uint64_t allocations = g_allocations.load();
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    // count is a power of two, so masking with count - 1 cycles through the keys like a modulo.
    found += tree.FindKey(&keys[(i++ & (count - 1)) * 5], 5, record) == TTreeStep::Ok;
    benchmark::DoNotOptimize(record);
  }
  state.counters["allocations_per_search"] =
      double(g_allocations.load() - allocations) / double(state.iterations());
  state.counters["disk_reads"] = double(bench.file->Statistics().ReadOperations - reads);
  state.counters["found"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_BTreeFindKeyCached);

// Keys in ascending order: the pages of one search are those of the last, so this measures the
// code path itself rather than the memory latency of a random leaf.
void BM_BTreeFindKeySequential(benchmark::State& state) {
  TreeBench& bench = SearchTree();
  TIndexTree tree(*bench.file, uint8_t(bench.slot));
  uint8_t key[8];
  uint32_t record = 0;
  int32_t num = 0;
  for (auto _ : state) {
    bench.Key(num, key);
    // Wraps to 0 after the last inserted number, so every search asks for a key that exists;
    // building the key is inside the timed loop.
    num = num + 1 == int32_t(kTreeKeys) ? 0 : num + 1;
    benchmark::DoNotOptimize(tree.FindKey(key, 5, record));
  }
}
BENCHMARK(BM_BTreeFindKeySequential);

void BM_BTreeSeekSequenceCached(benchmark::State& state) {
  TreeBench& bench = SearchTree();
  TIndexTree tree(*bench.file, uint8_t(bench.slot));
  std::mt19937 random(4);
  TKeyPosition position;
  for (auto _ : state) {
    // The argument runs from 1 to kTreeKeys.
    tree.SeekSequence(1 + random() % kTreeKeys, position);
    benchmark::DoNotOptimize(position);
  }
}
BENCHMARK(BM_BTreeSeekSequenceCached);

}  // namespace
