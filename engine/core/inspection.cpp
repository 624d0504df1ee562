/*
 * Gathers what a table or backup file describes of itself, for display. ReadTableOverview opens
 * the named table and copies its header, fields and index descriptors while holding the table's
 * read lock. A local closer closes the table again on every exit path. ReadBackupInfo turns the
 * directory's bare failure into a raised engine error.
 */
#include "engine/core/inspection.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "platform/paths.h"

namespace varsek {

TTableOverview ReadTableOverview(TDataDirectory& directory, std::string_view table_name) {
  TDataTable& table = directory.OpenTable(table_name);
  // The closer's destructor runs on return and on exceptions alike, so a failing lock or copy
  // still closes the table.
  struct TCloser {
    TDataDirectory& Directory;
    TDataTable& Table;
    ~TCloser() {
      try {
        Directory.CloseTable(Table, false);
      } catch (...) {
        // A destructor: the caller either has its answer or an error already on its way.
      }
    }
  } closer{directory, table};

  TTableOverview info;
  info.DisplayName = table.DisplayName();
  table.ReadLockTable();
  info.Header = table.DataFile().Header();
  info.Fields.assign(table.Fields().begin(), table.Fields().end());
  // Inclusive bound: slot 0 is the primary index, so two secondary indexes give slots 0, 1, 2 and
  // three descriptors.
  for (int slot = 0; slot <= table.SecondaryIndexCount(); ++slot)
    info.Indexes.push_back(table.IndexDescriptor(slot));
  info.TextIndex = table.IndexDescriptor(kTextIndexSlot);
  table.ReadUnlockTable();
  info.DataFileName = table.DataFileName();
  info.IndexFileName = table.IndexFileName();
  info.BlobFileName = table.BlobFileName();
  return info;
}

std::span<const TFieldDescriptor> TableFields(const TDataTable& table) { return table.Fields(); }

const std::string& TableDisplayName(const TDataTable& table) { return table.DisplayName(); }

void ReadBackupInfo(TDataDirectory& directory, const std::string& engine_file,
                    std::string& description, double& created, std::vector<std::string>& tables) {
  if (directory.GetBackupInfo(engine_file, description, created, tables)) return;
  // Opening the file names a missing or locked file; anything else is not a readable backup.
  TDataEngine& engine = directory.Engine();
  {
    // Open raises the file's own error for a missing or locked file; the block ends the file
    // object's life before the signature error is raised.
    TEngineFile file(engine, engine_file);
    file.SetReadOnly(true);
    file.Open();
  }
  // Reached only when the file opens but GetBackupInfo still failed.
  engine.RaiseEngineError(VARSEK_BADSIGNATURE, {.TableName = platform::DisplayPath(engine_file)});
}

}  // namespace varsek
