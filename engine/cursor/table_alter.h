// Alter: a new structure for the table a closed cursor names. The cursor's AlterTable forwards
// here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/table_access.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/storage/index_page.h"

namespace varsek {

class TDataCursor;
class TDataDirectory;
struct TTableDefinition;

class TTableAlter {
 public:
  explicit TTableAlter(TDataCursor& cursor);

  // False when the application stopped the pass through the data-loss callback.
  bool AlterTable(const TTableStructure& structure, bool no_backup);

 private:
  // Asks the data-loss callback; throws when the application stops the pass.
  void AskDataLoss(TMaintenanceEvents::TDataLossCause cause, const std::string& text,
                   bool& stop_asking);
  bool RebuildForAlter(const TTableStructure& wanted, bool no_backup);
  void CopyRecordsForAlter(TDataCursor& target, const TTableStructure& wanted);
  bool RebuildIndexesForAlter(const TTableStructure& wanted, const TTableDefinition& definition,
                              bool no_backup);
  void RestoreIndexFile(const std::string& index_name, const std::string& copy_name);
  void DiscardAndClose();
  std::vector<uint32_t> BuildMarkedIndexes(const std::array<bool, kIndexSlotCount>& marked);
  void WriteStructureItems(const TTableStructure& wanted, const TTableDefinition& definition);
  void WriteDescriptionsForAlter(const TTableStructure& wanted, const TTableDefinition& definition);

  TDataCursor& cursor_;
  TTableAccess access_{cursor_};
  TDataDirectory& directory_;
  const std::string& table_name_;
  TTableMaintenance maintenance_;
};

}  // namespace varsek
