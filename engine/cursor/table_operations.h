// The whole-table operations in their two forms. A cursor of a local session runs them here,
// through the classes of table_maintenance.h, table_alter.h, table_verify.h,
// index_maintenance.h, import_export.h and record_stream.h; a cursor of a remote session sends
// each as one request to the server (TRemoteTableOperations, engine/remote), which runs it in
// the local form on its own cursor. The cursor takes its form once, when it is made, and its
// entry points (CreateTable, AlterTable, ...) hand every call to it.
//
// The operations by name (create, alter, verify and repair, upgrade, delete, rename, copy and
// optimize) work on the table the closed cursor names; the others on the open cursor's table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/cursor/data_cursor.h"

namespace varsek {

class TTableOperations {
 public:
  using TTextFormat = TDataCursor::TTextFormat;
  using TTransferProgress = TDataCursor::TTransferProgress;

  virtual ~TTableOperations() = default;

  // --- by name ---
  // open_next: the exclusive open that follows at once reuses the object that wrote the files
  // (a private result table; a remote form has none to keep).
  virtual void CreateTable(TDataCursor& cursor, const TTableStructure& structure, bool overwrite,
                           bool open_next) = 0;
  virtual bool AlterTable(TDataCursor& cursor, const TTableStructure& structure,
                          bool no_backup) = 0;
  virtual bool RepairTable(TDataCursor& cursor, bool verify_only, bool force_index_rebuild) = 0;
  virtual void UpgradeTable(TDataCursor& cursor) = 0;
  virtual void DeleteTable(TDataCursor& cursor) = 0;
  virtual void RenameTable(TDataCursor& cursor, std::string_view new_name) = 0;
  // A remote cursor's directory_path is the name of another of the server's databases.
  virtual void CopyTable(TDataCursor& cursor, std::string_view new_name,
                         std::string_view directory_path) = 0;
  virtual void OptimizeTable(TDataCursor& cursor, std::string_view index_name, bool no_backup) = 0;

  // --- on the open table ---
  virtual void EmptyTable(TDataCursor& cursor) = 0;
  virtual void AddIndex(TDataCursor& cursor, const TIndexDescriptor& index, bool primary,
                        bool drop_duplicates) = 0;
  // all: every index (name is then ignored).
  virtual void DeleteIndex(TDataCursor& cursor, std::string_view name, bool all) = 0;
  virtual uint64_t TableSize(const TDataCursor& cursor) = 0;
  virtual void GetTextIndexParams(TDataCursor& cursor, TTextIndexParams& params) = 0;
  // A file of the database directory the table is in (the server's, for a remote cursor).
  virtual void ExportTable(TDataCursor& cursor, std::string_view file_name,
                           const TTextFormat& format, const TTransferProgress& progress) = 0;
  virtual uint32_t ImportTable(TDataCursor& cursor, std::string_view file_name,
                               const TTextFormat& format, const TTransferProgress& progress) = 0;
  virtual void SaveToStream(TDataCursor& cursor, uint8_t mode, std::vector<uint8_t>& stream,
                            const TTransferProgress& progress) = 0;
  virtual void LoadFromStream(TDataCursor& cursor, std::span<const uint8_t> stream, uint8_t mode,
                              const TTransferProgress& progress) = 0;
  // The BLOB value of a record image (a reference of its field, not yet empty): read from the
  // BLOB file, or through a buffer of the server cursor.
  virtual void ReadBlobValue(TDataCursor& cursor, const TFieldDescriptor& field,
                             const uint8_t* record, std::vector<uint8_t>& value) = 0;
};

// The local form: stateless, one for every local cursor. Each operation is defined beside the
// class that does its work.
class TLocalTableOperations final : public TTableOperations {
 public:
  static TLocalTableOperations& Instance();

  void CreateTable(TDataCursor& cursor, const TTableStructure& structure, bool overwrite,
                   bool open_next) override;
  bool AlterTable(TDataCursor& cursor, const TTableStructure& structure, bool no_backup) override;
  bool RepairTable(TDataCursor& cursor, bool verify_only, bool force_index_rebuild) override;
  void UpgradeTable(TDataCursor& cursor) override;
  void DeleteTable(TDataCursor& cursor) override;
  void RenameTable(TDataCursor& cursor, std::string_view new_name) override;
  void CopyTable(TDataCursor& cursor, std::string_view new_name,
                 std::string_view directory_path) override;
  void OptimizeTable(TDataCursor& cursor, std::string_view index_name, bool no_backup) override;
  void EmptyTable(TDataCursor& cursor) override;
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

// The remote form, which the remote layer provides: set before the first remote cursor is made
// (a remote session sets it when it is made), and the same for every remote cursor.
void SetRemoteTableOperations(TTableOperations& operations);
TTableOperations& RemoteTableOperations();

}  // namespace varsek
