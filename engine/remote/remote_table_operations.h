// The remote form of the whole-table operations: each is one request to the server, which runs
// the operation in its local form. The operations by name carry the server's handle of the
// directory and the table name; the others go through the server cursor. Their events come back
// as callbacks. A remote session installs this form when it is made (InstallRemoteTableOperations),
// and every remote cursor takes it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/cursor/table_operations.h"

namespace varsek {

class TRemoteTableOperations final : public TTableOperations {
 public:
  // Each raises VARSEK_TABLEOPEN on an open cursor.
  void CreateTable(TDataCursor& cursor, const TTableStructure& structure, bool overwrite,
                   bool open_next) override;
  bool AlterTable(TDataCursor& cursor, const TTableStructure& structure, bool no_backup) override;
  bool RepairTable(TDataCursor& cursor, bool verify_only, bool force_index_rebuild) override;
  void UpgradeTable(TDataCursor& cursor) override;
  void DeleteTable(TDataCursor& cursor) override;
  void RenameTable(TDataCursor& cursor, std::string_view new_name) override;
  void CopyTable(TDataCursor& cursor, std::string_view new_name,
                 std::string_view database_name) override;
  void OptimizeTable(TDataCursor& cursor, std::string_view index_name, bool no_backup) override;

  void EmptyTable(TDataCursor& cursor) override;
  // An index change reopens the cursor, so that its copy of the table description has the new
  // indexes.
  void AddIndex(TDataCursor& cursor, const TIndexDescriptor& index, bool primary,
                bool drop_duplicates) override;
  void DeleteIndex(TDataCursor& cursor, std::string_view name, bool all) override;
  uint64_t TableSize(const TDataCursor& cursor) override;
  void GetTextIndexParams(TDataCursor& cursor, TTextIndexParams& params) override;
  void ExportTable(TDataCursor& cursor, std::string_view file_name, const TTextFormat& format,
                   const TTransferProgress& progress) override;
  uint32_t ImportTable(TDataCursor& cursor, std::string_view file_name, const TTextFormat& format,
                       const TTransferProgress& progress) override;
  void SaveToStream(TDataCursor& cursor, uint8_t mode, std::vector<uint8_t>& stream,
                    const TTransferProgress& progress) override;
  void LoadFromStream(TDataCursor& cursor, std::span<const uint8_t> stream, uint8_t mode,
                      const TTransferProgress& progress) override;
  void ReadBlobValue(TDataCursor& cursor, const TFieldDescriptor& field, const uint8_t* record,
                     std::vector<uint8_t>& value) override;
};

// Makes the remote form the one remote cursors take (SetRemoteTableOperations).
void InstallRemoteTableOperations();

}  // namespace varsek
