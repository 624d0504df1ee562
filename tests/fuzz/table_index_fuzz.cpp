// Fuzzes the decoders of a table's index file: the index descriptors and the index
// pages of every key compression (none, duplicate bytes, trailing bytes, full), the free page
// chain and the full-text index.
// The input is the index file "sample.idx"; the data and BLOB files beside it are those of the
// sample table. The table is opened, read through every index and both ways, verified,
// repaired and read again. Whatever the bytes, the result is the engine's error or a table:
// never a crash, a hang, a leak or a sanitizer report.
//
//   build/fuzz/table_index_fuzz -dict=tests/fuzz/table_files.dict
//   tests/fuzz/corpus/table_index_fuzz
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

using namespace varsek;
using namespace varsek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TScratch scratch;
  const TSampleFiles& sample = SampleFiles(scratch);
  const std::string dir = scratch.Fresh("db");
  WriteTable(dir, kSampleTable, sample.Data, {data, size}, sample.Blob);
  TEngineOn engine(dir);
  ReadThroughTable(engine, kSampleTable);
  VerifyAndRepair(engine, kSampleTable);
  return 0;
}
