// Fuzzes the readers of backup files: the backup information (signature, description, date of
// creation, the list of tables) and restore (the sections of each table's files, plain or
// compressed). The input is the backup file; its information is read, every table it names is
// restored into an empty directory and each restored table is read through. Whatever the
// bytes, the result is the engine's error or restored tables: never a crash, a hang, a leak or
// a sanitizer report.
//
//   build/fuzz/backup_fuzz tests/fuzz/corpus/backup_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace varsek;
using namespace varsek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TScratch scratch;
  const std::string dir = scratch.Fresh("db");
  const std::string backup = scratch.File("input.bkp");
  WriteFile(backup, {data, size});
  {
    TEngineOn engine(dir);
    std::string description;
    double created = 0;
    std::vector<std::string> tables;
    if (!engine.Directory().GetBackupInfo(backup, description, created, tables) || tables.empty())
      tables = {kSampleTable};
    if (tables.size() > 4) tables.resize(4);
    if (engine.Directory().Restore(backup, tables))
      for (const std::string& table : tables) ReadThroughTable(engine, table);
  }
  std::remove(backup.c_str());
  return 0;
}
