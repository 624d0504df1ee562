// The whole-table operations that work on a table by name: create, structure, empty, delete,
// rename, copy, optimize and upgrade (alter, verify and repair, index changes, import and export
// and record streams have files of their own), the structure of a table as create and alter take
// it, and the callbacks these operations report through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/table_access.h"
#include "engine/storage/index_page.h"
#include "engine/storage/table_header.h"

namespace varsek {

class TDataCursor;
class TDataDirectory;
struct TTableDefinition;

inline constexpr uint32_t kDefaultIndexPageSize = 4096;
inline constexpr uint32_t kDefaultBlobBlockSize = 512;

struct TTableStructure {
  // In definition order; their offsets are computed at create.
  std::vector<TFieldDescriptor> Fields;
  // None: the default primary index on RecordID.
  std::optional<TIndexDescriptor> PrimaryIndex;
  std::vector<TIndexDescriptor> SecondaryIndexes;
  // The String and memo fields of the full-text index ("Sys Text"); none: no full-text index.
  std::vector<int16_t> TextIndexFields;
  // None: the engine's default stop words, space and include characters.
  std::optional<TTextIndexParams> TextIndexParams;
  uint32_t LocaleId = 0;
  // Encrypted with Password (trimmed, 1 .. 128 characters).
  bool Encrypted = false;
  std::string Password;
  // Rounded up to a multiple of 8; 1024 .. 16384 and 64 .. 65536.
  uint32_t IndexPageSize = kDefaultIndexPageSize;
  uint32_t BlobBlockSize = kDefaultBlobBlockSize;
  std::string Description;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  // The last AutoInc value the table starts with; alter: -1 keeps the table's.
  int32_t LastAutoInc = 0;
};

// The callbacks of the whole-table operations: a progress step's caption and percentage, one log
// line, and the data-loss question (cause, index or field name, continue, stop asking). The
// cursor carries them, so that an application sets them where it calls the operations.
struct TMaintenanceEvents {
  // Why the data-loss callback is asked.
  enum TDataLossCause : uint8_t {
    dlUnknown = 0,
    dlKeyViolation = 1,
    dlValidityCheckFail = 2,
    dlFieldDeletion = 3,
    dlFieldConversion = 4
  };
  std::function<void(std::string_view step, int percent)> OnProgress;
  std::function<void(const std::string& line)> OnLog;
  std::function<void(TDataLossCause cause, const std::string& text, bool& go_on, bool& stop_asking)>
      OnDataLost;
};

// The operations on the table a cursor names. The cursor gives the directory, the table name,
// the callbacks and, for the operations that read records in an order, itself: it is opened and
// closed again by them. Empty works on the open cursor's shared table.
class TTableMaintenance {
 public:
  explicit TTableMaintenance(TDataCursor& cursor);

  // The definition the structure makes, raising at the first limit it breaks.
  TTableDefinition CheckTableStructure(const TTableStructure& structure);
  void CreateTable(const TTableStructure& structure, bool overwrite, bool open_next = false);
  void GetTableStructure(TTableStructure& structure);
  void EmptyTable();
  void DeleteTable();
  void RenameTable(std::string_view new_name);
  void CopyTable(std::string_view new_name, std::string_view directory_path);
  void OptimizeTable(std::string_view index_name, bool no_backup);
  void UpgradeTable();

  // A table of the structure under a temporary name, and the table's files replaced by it (the
  // old ones kept under the backup extensions unless no_backup).
  std::string CreateScratchTable(const TTableStructure& structure);
  void ReplaceWithScratchTable(const std::string& scratch, bool no_backup);

 private:
  // The records of the cursor's order appended to the table `target_name` with their IDs and
  // hashes, BLOB chains and full-text words.
  void CopyRecordsInOrder(const std::string& target_name);

  TDataCursor& cursor_;
  TTableAccess access_{cursor_};
  TDataDirectory& directory_;
  const std::string& table_name_;
};

}  // namespace varsek
