// Fuzzes the reader of the lock file's table list (ListVersion, ListLength, the names and their
// slot numbers). The input is "varsek.lck" of a directory that holds the sample table; the
// engine opens the directory, reads and writes the sample table under its table locks, creates
// a second table (which appends to the list and writes it back) and a second engine reads the
// list again. Whatever the bytes, the result is the engine's error or working locks: never a
// crash, a hang, a leak or a sanitizer report.
//
//   build/fuzz/lock_file_fuzz tests/fuzz/corpus/lock_file_fuzz
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

using namespace varsek;
using namespace varsek::fuzz;

namespace {

void UseTables(TEngineOn& engine) {
  std::vector<std::string> names;
  Try([&] { engine.Directory().TableNames(names, false); });
  auto cursor = engine.Cursor(kSampleTable);
  if (Try([&] { cursor->OpenCursor(); })) {
    std::vector<uint8_t> image(cursor->RecordSize());
    Try([&] {
      cursor->SetToBegin();
      if (cursor->GetNextRecord(image.data()) == 0) cursor->DeleteRecord(image.data());
    });
    Try([&] { cursor->CloseCursor(); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TScratch scratch;
  const TSampleFiles& sample = SampleFiles(scratch);
  const std::string dir = scratch.Fresh("db");
  WriteTable(dir, kSampleTable, sample.Data, sample.Index, sample.Blob);
  WriteFile(dir + "/varsek.lck", {data, size});
  {
    TEngineOn engine(dir);
    UseTables(engine);
    Try([&] {
      TTableStructure structure;
      structure.Fields = {Field(1, "ID", kTypeInteger)};
      engine.Cursor("second")->CreateTable(structure);
    });
  }
  TEngineOn again(dir);
  UseTables(again);
  Try([&] { again.Cursor("second")->DeleteTable(); });
  return 0;
}
