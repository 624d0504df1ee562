// Writes the seed corpora of the fuzz targets from files the engine itself makes:
//
//   build/fuzz/fuzz_corpus tests/fuzz/corpus
//
// Every target's seeds go to a folder named after it: the sample table's data, index and BLOB
// files, lock files, record streams of each mode, backups (plain and compressed) and exported
// text in several formats, and wire messages of every kind the message fuzz target reads.
// Existing seeds of the same names are replaced.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/remote/wire_message.h"
#include "engine/util/request_codes.h"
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

// A wire message with the fuzz target's flags byte in front: the payload written by `fill`,
// framed at `level`, enciphered when flag bit 0 is set.
template <typename Fill>
std::vector<uint8_t> WireSeed(uint8_t flags, uint16_t code, uint8_t level, Fill fill) {
  static TWireCipher cipher("quilmarsode");
  TWireWriter message(kWireHeaderSize);
  fill(message);
  TWireFraming framing;
  if (flags & 1) framing.Cipher = &cipher;
  std::vector<uint8_t> scratch;
  FinishMessage(message, code, level, kEngineVersion, framing, scratch);
  return WithPrefix(flags, std::vector<uint8_t>(message.Data(), message.Data() + message.Size()));
}

void WriteWireSeeds(const std::function<void(const char*, const std::vector<uint8_t>&)>& seed) {
  static TWireCipher cipher("quilmarsode");
  constexpr uint8_t kFields = 0, kConnect = 1 << 2, kError = 2 << 2, kLogin = 3 << 2;
  const TWireConnectRequest connect{kEngineVersion, 7, true, "host4242", 99};
  seed("connect", WireSeed(kConnect, REQUEST_CONNECTPARAMS, 0,
                           [&](TWireWriter& w) { WriteConnectRequest(w, connect, false); }));
  seed("reconnect", WireSeed(kConnect, REQUEST_RECONNECT, 0,
                             [&](TWireWriter& w) { WriteConnectRequest(w, connect, true); }));
  seed("login-encrypted", WireSeed(kLogin | 1, REQUEST_LOGIN, 0, [&](TWireWriter& w) {
         const std::vector<uint8_t> block = BuildLoginBlock("Admin", "secret", cipher);
         w.WriteField(block.data(), uint32_t(block.size()));
       }));
  TWireError error;
  error.TableName = "vorgang";
  error.DetailMessage = "Expected ) but instead found end";
  error.Line = 1;
  seed("error", WireSeed(kError, 0, 0,
                         [&](TWireWriter& w) { WriteErrorResponse(w, error, kEngineVersion); }));
  auto fields = [](TWireWriter& w) {
    w.WriteU8(1);
    w.WriteU16(2);
    w.WriteU32(3);
    w.WriteU64(4);
    w.WriteShortString("vorgang");
    w.WriteField(std::string(40, 'r').data(), 40);
    w.WriteString(std::string(3000, 'm'));
  };
  seed("fields-plain", WireSeed(kFields, REQUEST_APPENDRECORD, 0, fields));
  seed("fields-level9", WireSeed(kFields, REQUEST_APPENDRECORD, 9, fields));
  seed("fields-level1-encrypted", WireSeed(kFields | 1, REQUEST_APPENDRECORD, 1, fields));
  seed("fields-level6-small-limit",
       WireSeed(kFields | 2, REQUEST_APPENDRECORD, 6, [](TWireWriter& w) {
         w.WriteString(std::string(8000, 'z'));  // inflates beyond the small limit
       }));
  seed("empty", WireSeed(kFields, REQUEST_PING, 0, [](TWireWriter&) {}));
}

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

  WriteWireSeeds([&](const char* name, const std::vector<uint8_t>& bytes) {
    seed("wire_message_fuzz", name, bytes);
  });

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
      std::fprintf(stderr, "fuzz_corpus: a sample table's %s does not fit another's\n", extension);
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
      for (const TTextSeed& text :
           {TTextSeed{"comma.txt", 0, ','}, TTextSeed{"header-semicolon.txt", 4 | 1, ';'},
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
