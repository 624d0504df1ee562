// The remote form of a database directory: the server's database of that name, known by the
// handle the server gave out. Each operation that differs from a local directory's is one
// request to the server, which runs it on its own directory of the database. The remote
// session makes these (TRemoteDataSession::MakeDirectory).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/remote_link.h"

namespace varsek {

class TRemoteDataSession;

class TRemoteDataDirectory final : public TDataDirectory {
 public:
  // Nothing is open on the server until OpenOnServer.
  TRemoteDataDirectory(TRemoteDataSession& session, std::string_view database_name);

  // Opens the database on the server (REQUEST_OPENDATADIR) and takes its handle, directory
  // and in-memory flag from the reply.
  void OpenOnServer(bool keep_tables_open);
  // Closes it on the server (REQUEST_CLOSEDATADIR); nothing when it was never opened there.
  // The directory is freed even when the server cannot be told.
  void Release() override;

  // The database name: the server's directories are not this machine's.
  std::string DisplayName() const override;
  // The same database name (the server resolves it).
  bool OpenedAs(std::string_view database_name, std::string_view path,
                bool in_memory) const override;

  void TableNames(std::vector<std::string>& names, bool with_extensions) override;
  bool TableExists(std::string_view name) override;
  // The transaction state is the server's answer: a directory with locking disabled there
  // starts nothing.
  void StartTransaction(const std::vector<std::string>& tables = {}) override;
  void Commit(bool force_flush = false, bool end_transaction = true) override;
  // Over on this side whatever the server answers.
  void Rollback() override;
  // The server writes and reads the backup files in its own directories; no events reach
  // this side.
  bool Backup(std::string_view backup_file_name, std::string_view description,
              uint8_t compression_level, const std::vector<std::string>& tables,
              const TBackupEvents& events = {}) override;
  bool GetBackupInfo(std::string_view backup_file_name, std::string& description, double& created,
                     std::vector<std::string>& tables) override;
  bool Restore(std::string_view backup_file_name, const std::vector<std::string>& tables,
               const TBackupEvents& events = {}) override;
  // The server finishes what was left when it opens the table.
  void FinishMovesLeft(std::string_view /*table_name*/) override {}

 protected:
  // The remote form of the table: the server opens and writes the files.
  std::unique_ptr<TDataTable> MakeTable(std::string_view name,
                                        std::string_view display_name) override;

 private:
  // The session's connection; a silent abort without one (nothing can be open on a server).
  TRemoteLink& Link() const;
};

}  // namespace varsek
