// Fuzzes the reader of binary record streams (signature digest, version, field descriptions,
// records with their headers and BLOB values) in each load mode: append, append keeping
// RecordID and RecordHash, and apply by the record headers (insert, modify, delete).
//
// The first input byte chooses the mode (its value modulo 3), the rest is the stream, loaded
// into a copy of the sample table; what was loaded is then saved to a stream again. Whatever
// the bytes, the result is the engine's error or loaded records: never a crash, a hang, a leak
// or a sanitizer report.
//
//   build/fuzz/record_stream_fuzz tests/fuzz/corpus/record_stream_fuzz
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"

using namespace varsek;
using namespace varsek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TScratch scratch;
  const TSampleFiles& sample = SampleFiles(scratch);
  if (size == 0) return 0;
  const std::string dir = scratch.Fresh("db");
  WriteTable(dir, kSampleTable, sample.Data, sample.Index, sample.Blob);
  TEngineOn engine(dir);
  auto cursor = engine.Cursor(kSampleTable);
  cursor->OpenCursor();
  const uint8_t mode = uint8_t(data[0] % 3);
  Try([&] { cursor->LoadFromStream(std::span<const uint8_t>(data + 1, size - 1), mode); });
  Try([&] {
    std::vector<uint8_t> saved;
    cursor->SaveToStream(TDataCursor::kStreamPlain, saved);
  });
  Try([&] { cursor->CloseCursor(); });
  return 0;
}
