// What a program reads of a table or a backup file without reaching into the files behind them:
// a table's header values, fields, indexes and file names (what `varsek info` shows), the fields
// and message name of a table a cursor has open, and a backup file's header.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/table_header.h"

namespace varsek {

class TDataDirectory;
class TDataTable;

struct TTableOverview {
  std::string DisplayName;  // the name messages use
  TDataHeader Header;
  std::vector<TFieldDescriptor> Fields;
  // Slot 0 the primary index, then the secondary indexes in slot order.
  std::vector<TIndexDescriptor> Indexes;
  TIndexDescriptor TextIndex;  // no fields: the table has no full-text index
  // Engine path texts of the three files.
  std::string DataFileName;
  std::string IndexFileName;
  std::string BlobFileName;
};

// The named table of the directory, opened for the call and read under the table's read lock.
TTableOverview ReadTableOverview(TDataDirectory& directory, std::string_view table_name);

// The fields of a table a cursor has open (TDataCursor::Table), in field number order.
std::span<const TFieldDescriptor> TableFields(const TDataTable& table);
// The name messages use for a table a cursor has open.
const std::string& TableDisplayName(const TDataTable& table);

// The header of a backup file. Where the directory's GetBackupInfo only answers that it failed,
// this raises the engine's error: the file's own for a missing or locked file, else
// VARSEK_BADSIGNATURE for a file that is not a readable backup.
void ReadBackupInfo(TDataDirectory& directory, const std::string& engine_file,
                    std::string& description, double& created, std::vector<std::string>& tables);

}  // namespace varsek
