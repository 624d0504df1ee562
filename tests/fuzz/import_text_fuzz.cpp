// Fuzzes the reader of delimited import text: quoting, doubled quotes, values spanning lines,
// line ends, the column names of a first line, and the text of every field type (strings,
// numbers, currency, dates and times, booleans, bytes).
//
// The first input byte chooses the format: bits 0-1 the delimiter (, ; tab |), bit 2 a first
// line of column names, bit 3 the decimal comma, bit 4 other date and time formats. The rest is
// the text, imported into a copy of the sample table. Whatever the bytes, the result is the
// engine's error or appended records: never a crash, a hang, a leak or a sanitizer report.
//
//   build/fuzz/import_text_fuzz -dict=tests/fuzz/import_text.dict
//   tests/fuzz/corpus/import_text_fuzz
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

using namespace varsek;
using namespace varsek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TScratch scratch;
  const TSampleFiles& sample = SampleFiles(scratch);
  if (size == 0) return 0;
  const std::string dir = scratch.Fresh("db");
  WriteTable(dir, kSampleTable, sample.Data, sample.Index, sample.Blob);
  const std::string text = scratch.File("input.txt");
  WriteFile(text, {data + 1, size - 1});
  {
    TEngineOn engine(dir);
    auto cursor = engine.Cursor(kSampleTable);
    cursor->OpenCursor();
    const uint8_t options = data[0];
    TDataCursor::TTextFormat format;
    static const char kDelimiters[] = {',', ';', '\t', '|'};
    format.Delimiter = kDelimiters[options & 3];
    format.FieldNamesFirst = (options & 4) != 0;
    if (options & 8) format.DecimalSeparator = ',';
    if (options & 16) {
      format.DateFormat = "dd.mm.yyyy";
      format.TimeFormat = "hh:mm:ss";
    }
    const auto fields = cursor->Table()->DataFile().Fields();
    format.Fields.assign(fields.begin(), fields.end());
    Try([&] { cursor->ImportTable(text, format); });
    Try([&] { cursor->CloseCursor(); });
  }
  std::remove(text.c_str());
  return 0;
}
