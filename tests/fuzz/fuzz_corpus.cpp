// Writes the seed corpora of the fuzz targets from files the engine itself makes:
//
//   build/fuzz/fuzz_corpus tests/fuzz/corpus
//
// Every target's seeds go to a folder named after it: the sample table's data, index and BLOB
// files, lock files, record streams of each mode, backups (plain and compressed) and exported
// text in several formats. Existing seeds of the same names are replaced.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace varsek;
using namespace varsek::fuzz;

namespace {

std::vector<uint8_t> WithPrefix(uint8_t first, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> bytes{first};
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_corpus CORPUS_DIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  auto seed = [&](const char* target, const char* name, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(out / target);
    WriteFile((out / target / name).string(), bytes);
  };

  TScratch scratch;
  const TSampleFiles& sample = SampleFiles(scratch);
  seed("table_data_fuzz", "sample.dat", sample.Data);
  seed("table_index_fuzz", "sample.idx", sample.Index);
  seed("table_blob_fuzz", "sample.blb", sample.Blob);

  // The targets pair one seed file with the other two files of a sample table they build
  // themselves: each file of a table built apart must fit the others, or the seeds would not
  // open.
  const std::string check = scratch.Fresh("check");
  {
    TEngineOn engine(check);
    BuildSampleTable(engine);
  }
  for (const char* extension : {".dat", ".idx", ".blb"}) {
    const std::string dir = scratch.Fresh("mixed");
    WriteTable(dir, kSampleTable, sample.Data, sample.Index, sample.Blob);
    std::filesystem::copy_file(check + "/sample" + extension, dir + "/sample" + extension,
                               std::filesystem::copy_options::overwrite_existing);
    TEngineOn engine(dir);
    if (!engine.Cursor(kSampleTable)->RepairTable(true)) {
      std::fprintf(stderr, "fuzz_corpus: a sample table's %s does not fit another's\n",
                   extension);
      return 1;
    }
  }

  const std::string dir = scratch.Fresh("db");
  WriteTable(dir, kSampleTable, sample.Data, sample.Index, sample.Blob);
  {
    TEngineOn engine(dir);
    // Lock files: the sample table alone, then with more tables in the list.
    {
      auto cursor = engine.Cursor(kSampleTable);
      cursor->OpenCursor();
      cursor->CloseCursor();
    }
    seed("lock_file_fuzz", "one-table.lck", ReadFile(dir + "/varsek.lck"));

    // Record streams of each mode, with the mode byte the target reads first.
    {
      auto cursor = engine.Cursor(kSampleTable);
      cursor->OpenCursor();
      for (uint8_t mode : {TDataCursor::kStreamPlain, TDataCursor::kStreamVisibleChanges,
                           TDataCursor::kStreamPhysicalChanges}) {
        std::vector<uint8_t> stream;
        cursor->SaveToStream(mode, stream);
        const std::string name = "mode" + std::to_string(mode) + ".stream";
        seed("record_stream_fuzz", name.c_str(), WithPrefix(mode, stream));
      }

      // Exported text with the format byte the import target reads first.
      struct TTextSeed {
        const char* Name;
        uint8_t Options;
        char Delimiter;
      };
      for (const TTextSeed& text : {TTextSeed{"comma.txt", 0, ','},
                                    TTextSeed{"header-semicolon.txt", 4 | 1, ';'},
                                    TTextSeed{"header-tab.txt", 4 | 2, '\t'}}) {
        TDataCursor::TTextFormat format;
        format.Delimiter = text.Delimiter;
        format.FieldNamesFirst = (text.Options & 4) != 0;
        const auto fields = cursor->Table()->DataFile().Fields();
        format.Fields.assign(fields.begin(), fields.end());
        std::string exported;
        cursor->ExportTable([&](std::string_view piece) { exported += piece; }, format);
        seed("import_text_fuzz", text.Name, WithPrefix(text.Options, Bytes(exported)));
      }
      // Quoting, doubled quotes, a value spanning lines, bytes in hex, decimal comma.
      seed("import_text_fuzz", "quoted.txt",
           WithPrefix(8, Bytes("900;\"a \"\"quoted\"\"\r\nname\";3;1,5;2,25;2024-02-29;"
                               "2024-02-29 13:45:07.250;True;-12;01FF\r\n901;'x';;;;;;False\n")));
    }
    {
      TTableStructure structure;
      structure.Fields = {Field(1, "ID", kTypeInteger)};
      for (const char* name : {"Second", "third table"}) {
        auto cursor = engine.Cursor(name);
        cursor->CreateTable(structure);
        cursor->OpenCursor();  // a table gets its slot in the list when it is first opened
        cursor->CloseCursor();
      }
    }
    seed("lock_file_fuzz", "three-tables.lck", ReadFile(dir + "/varsek.lck"));
    seed("lock_file_fuzz", "empty.lck", {});

    // Backups of the sample table and a second table, plain and compressed.
    for (uint8_t level : {uint8_t(0), uint8_t(6)}) {
      const std::string backup = scratch.File("backup.bkp");
      if (!engine.Directory().Backup(backup, "fuzz seed", level, {kSampleTable, "Second"}))
        return 1;
      const std::string name = "level" + std::to_string(level) + ".bkp";
      seed("backup_fuzz", name.c_str(), ReadFile(backup));
      std::remove(backup.c_str());
    }
  }
  return 0;
}
