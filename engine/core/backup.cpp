// Backup and restore of a database directory (the file layout is in backup.h).
//
// A backup holds the whole transaction region of the lock file, so that no table of the
// directory changes while it is copied; readers go on reading. A restore holds the transaction
// region and the all-tables write region, which keep every writer and reader out. Both report
// failures through the log and a false result instead of raising.
#include "engine/core/backup.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/database_rights.h"
#include "engine/core/lock_file.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/blowfish.h"
#include "engine/storage/index_file.h"
#include "engine/storage/md5.h"
#include "engine/storage/named_engine_file.h"
#include "engine/storage/table_journal.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"
#include "platform/date_time.h"
#include "platform/paths.h"

namespace varsek {

namespace {

constexpr size_t kDigestSize = 16;
// Restored files are written under this suffix first and replace the table's files only once
// the whole section was read.
constexpr std::string_view kRestoreSuffix = "~";
// A backup is written under its name with this suffix until it is complete.
constexpr std::string_view kPartialSuffix = "~";

enum class TFileKind { Data, Index, Blob };

std::string_view StepSuffix(TFileKind kind) {
  switch (kind) {
    case TFileKind::Data:
      return " (data)";
    case TFileKind::Index:
      return " (indexes)";
    case TFileKind::Blob:
      break;
  }
  return " (BLOBs)";
}

std::string NowText() { return TimestampToText(platform::NowLocal(), true); }

// The name of a file without its path.
std::string WithoutPath(std::string_view file_name) {
  const size_t part = file_name.find_last_of("\\/:");
  return std::string(part == std::string_view::npos ? file_name : file_name.substr(part + 1));
}

void WriteShortText(TEngineFile& file, std::string_view text) {
  uint8_t buffer[256];
  le::PutShortString(buffer, text);
  file.WriteBuffer(buffer, 1 + size_t(buffer[0]));
}

std::string ReadShortText(TEngineFile& file) {
  uint8_t buffer[256];
  file.ReadBuffer(buffer, 1);
  file.ReadBuffer(buffer + 1, buffer[0]);
  return le::GetShortString(buffer);
}

void WriteInt64(TEngineFile& file, int64_t value) {
  uint8_t buffer[8];
  le::PutI64(buffer, value);
  file.WriteBuffer(buffer, sizeof buffer);
}

int64_t ReadInt64(TEngineFile& file) {
  uint8_t buffer[8];
  file.ReadBuffer(buffer, sizeof buffer);
  return le::GetI64(buffer);
}

int32_t ReadInt32(TEngineFile& file) {
  uint8_t buffer[4];
  file.ReadBuffer(buffer, sizeof buffer);
  return le::GetI32(buffer);
}

// Raises 12036 naming the backup file.
[[noreturn]] void RaiseInvalidBackup(TEngineFile& backup) {
  backup.Engine().RaiseEngineError(VARSEK_BADSIGNATURE,
                                   {.TableName = platform::DisplayPath(backup.FileName())});
}

// The signature must be the engine's digest or the default signature's.
void CheckBackupSignature(TEngineFile& backup) {
  uint8_t signature[kDigestSize];
  if (backup.ReadBuffer(signature, kDigestSize, true) != kDigestSize) RaiseInvalidBackup(backup);
  const Md5Digest& own = backup.Engine().EngineSignatureDigest();
  const Md5Digest fallback = Md5Of(kDefaultEngineSignature);
  if (!std::equal(own.begin(), own.end(), signature) &&
      !std::equal(fallback.begin(), fallback.end(), signature))
    RaiseInvalidBackup(backup);
}

struct TBackupHeader {
  int64_t FormatNumber = 0;
  double Created = 0;
  std::string Description;
  std::vector<std::string> Tables;
};

// Reads the header after the signature.
TBackupHeader ReadBackupHeader(TEngineFile& backup) {
  TBackupHeader header;
  header.FormatNumber = ReadInt64(backup);
  uint8_t created[8];
  backup.ReadBuffer(created, sizeof created);
  header.Created = le::GetF64(created);
  header.Description = ReadShortText(backup);
  const int32_t count = ReadInt32(backup);
  if (count < 0) RaiseInvalidBackup(backup);
  // Each name takes at least its length byte: a count beyond the file is a damaged header.
  const int64_t rest = backup.FileSize() - backup.Seek(kSeekFromCurrent, 0);
  if (count > rest)
    backup.Engine().RaiseEngineError(VARSEK_READERR,
                                     {.TableName = platform::DisplayPath(backup.FileName())});
  header.Tables.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) header.Tables.push_back(ReadShortText(backup));
  return header;
}

// A stored file name must name a file of the directory itself, never one elsewhere.
void CheckStoredFileName(TEngineFile& backup, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\/:") != std::string::npos)
    RaiseInvalidBackup(backup);
}

TCopyProgress ProgressFor(const TBackupEvents& events, const std::string& table_name,
                          TFileKind kind) {
  if (!events.OnProgress) return {};
  std::string step = table_name;
  step += StepSuffix(kind);
  return [&events, step](const std::string&, int32_t percent) { events.OnProgress(step, percent); };
}

void Log(const TBackupEvents& events, const std::string& line) {
  if (events.OnLog) events.OnLog(line);
}

}  // namespace

namespace {

// Walks every section the header announces, without writing anything: a backup file that is
// shorter or longer than they promise, or whose sections name other tables, is refused (9217)
// before the first table is replaced.
void CheckBackupSections(TEngineFile& backup, const TBackupHeader& header) {
  const auto refuse = [&] {
    backup.Engine().RaiseEngineError(VARSEK_READERR,
                                     {.TableName = platform::DisplayPath(backup.FileName())});
  };
  const auto skip_file = [&] {
    const std::string name = ReadShortText(backup);
    CheckStoredFileName(backup, name);
    backup.SkipBackupSection(backup, ReadInt64(backup));
    return name;
  };
  for (const std::string& table : header.Tables) {
    const std::string data_name = ReadShortText(backup);
    CheckStoredFileName(backup, data_name);
    if (!SameName(TableKey(data_name), TableKey(table))) refuse();
    const int32_t blob_fields = ReadInt32(backup);
    backup.SkipBackupSection(backup, ReadInt64(backup));
    skip_file();
    if (blob_fields > 0) skip_file();
  }
  if (backup.Seek(kSeekFromCurrent, 0) != backup.FileSize()) refuse();
}

}  // namespace

std::string TDataDirectory::BackupLogName() const {
  return database_name_.empty() ? DisplayName() : database_name_;
}

// --- backup --------------------------------------------------------------------------------------

bool TDataDirectory::Backup(std::string_view backup_file_name, std::string_view description,
                            uint8_t compression_level, const std::vector<std::string>& tables,
                            const TBackupEvents& events) {
  session_.CheckRights(*this, kRightBackup);
  const std::string name = BackupLogName();
  // Written under a name of its own beside the target, which it replaces only once complete:
  // a backup cut short never stands where the user looks for one.
  const std::string target(CutShortText(backup_file_name));
  TNamedEngineFile backup(Engine(), target + std::string(kPartialSuffix),
                          session_.ConfinedToDatabases);
  bool created = false;
  bool region_taken = false;
  try {
    CommitIfActive();
    Log(events, "Backup of database " + name + " started at " + NowText());
    if (compression_level > 9) Engine().RaiseEngineError(VARSEK_COMPRESS);
    if (locks_ && !locks_->TransLockedAll()) {
      locks_->TransLockAll();
      region_taken = true;
    }
    backup.Create();
    created = true;
    Log(events, "Backup file " + platform::DisplayPath(target) + " created");

    uint8_t fixed[backup_header::kDescriptionOffset];
    const Md5Digest& signature = Engine().EngineSignatureDigest();
    std::copy(signature.begin(), signature.end(), fixed + backup_header::kSignatureOffset);
    le::PutI64(fixed + backup_header::kFormatOffset, kBackupFormatNumber);
    le::PutF64(fixed + backup_header::kCreatedOffset, platform::NowLocal());
    backup.WriteBuffer(fixed, sizeof fixed);
    WriteShortText(backup, description);
    uint8_t count[4];
    le::PutI32(count, static_cast<int32_t>(tables.size()));
    backup.WriteBuffer(count, sizeof count);
    for (const std::string& table : tables) WriteShortText(backup, TableKey(table));

    for (const std::string& table : tables)
      BackupTable(backup, TableKey(table), compression_level, events);

    if (session_.ForceBufferFlush()) backup.FlushFile();
    backup.Close();
    if (int error = platform::ReplaceFile(backup.FileName(), target))
      Engine().RaiseEngineError(static_cast<uint16_t>(SetOSError(error)),
                                {.TableName = platform::DisplayPath(target)});
    created = false;
    // With ForceFlush the backup is on the device under its name before it counts as made.
    if (session_.ForceBufferFlush()) {
      if (int error = platform::SyncDirectoryOf(target))
        Engine().RaiseEngineError(static_cast<uint16_t>(SetOSError(error)),
                                  {.TableName = platform::DisplayPath(target)});
    }
    if (region_taken) {
      region_taken = false;
      locks_->TransUnlockAll();
    }
    Log(events, "Backup of database " + name + " completed at " + NowText());
    return true;
  } catch (const std::exception& error) {
    if (backup.IsOpen()) backup.Close();
    if (created) {
      try {
        backup.Delete();
      } catch (...) {
        // The backup's failure is logged and returned below; a failing clean-up must not replace
        // it.
      }
    }
    if (region_taken) {
      try {
        locks_->TransUnlockAll();
      } catch (...) {
        // The backup's failure is logged and returned below; a failing clean-up must not replace
        // it.
      }
    }
    ClearPendingErrors();
    Log(events, "Error during backup of database " + name + " - " + error.what());
    return false;
  }
}

void TDataDirectory::BackupTable(TEngineFile& backup, std::string_view name,
                                 uint8_t compression_level, const TBackupEvents& events) {
  const std::string table_name(name);
  Log(events, "Starting backup of table " + table_name);
  TDataTable& table = OpenTable(table_name, {.CheckHeaders = true});
  try {
    // Writes one file's name (and after the data file's, the BLOB field count), its length and
    // its image. The length is the number of bytes the copy took, patched in should the file
    // have changed size since it was measured.
    const auto copy_file = [&](TEngineFile& file, TFileKind kind, std::string_view log_kind) {
      WriteShortText(backup, WithoutPath(file.FileName()));
      if (kind == TFileKind::Data) {
        uint8_t blob_fields[4];
        le::PutU32(blob_fields, table.BlobFieldCount());
        backup.WriteBuffer(blob_fields, sizeof blob_fields);
      }
      const int64_t length_position = backup.Seek(kSeekFromCurrent, 0);
      const int64_t length = file.FileSize();
      WriteInt64(backup, length);
      Log(events, "Backing up table " + table_name + std::string(log_kind) +
                      std::to_string(length) + " bytes");
      const int64_t copied = file.CopyToBackup(backup, compression_level, session_.ProgressStep(),
                                               ProgressFor(events, table_name, kind));
      if (copied != length) {
        const int64_t end = backup.Seek(kSeekFromCurrent, 0);
        backup.Seek(kSeekFromBeginning, length_position);
        WriteInt64(backup, copied);
        backup.Seek(kSeekFromBeginning, end);
      }
    };
    copy_file(table.DataFile(), TFileKind::Data, " (data) ");
    copy_file(table.IndexFile(), TFileKind::Index, " (index) ");
    if (table.BlobFieldCount() > 0) copy_file(table.BlobFile(), TFileKind::Blob, " (BLOBs) ");
  } catch (...) {
    try {
      CloseTable(table, false);
    } catch (...) {
      // The copy's own failure is on its way; a failing clean-up must not replace it.
    }
    throw;
  }
  CloseTable(table, false);
  Log(events, "Backup of table " + table_name + " completed");
}

// --- backup info ---------------------------------------------------------------------------------

bool TDataDirectory::GetBackupInfo(std::string_view backup_file_name, std::string& description,
                                   double& created, std::vector<std::string>& tables) {
  session_.CheckRights(*this, kRightRestore);
  try {
    TNamedEngineFile backup(Engine(), backup_file_name, session_.ConfinedToDatabases);
    backup.SetExclusive(true);
    backup.SetReadOnly(true);
    backup.Open();
    CheckBackupSignature(backup);
    TBackupHeader header = ReadBackupHeader(backup);
    description = std::move(header.Description);
    created = header.Created;
    tables = std::move(header.Tables);
    return true;
  } catch (const std::exception&) {
    ClearPendingErrors();
    return false;
  }
}

// --- restore -------------------------------------------------------------------------------------

bool TDataDirectory::Restore(std::string_view backup_file_name,
                             const std::vector<std::string>& tables, const TBackupEvents& events) {
  session_.CheckRights(*this, kRightRestore);
  const std::string name = BackupLogName();
  TNamedEngineFile backup(Engine(), backup_file_name, session_.ConfinedToDatabases);
  bool trans_taken = false;
  bool write_taken = false;
  try {
    CommitIfActive();
    Log(events, "Restore of database " + name + " started at " + NowText());
    if (locks_ && !locks_->TransLockedAll()) {
      locks_->TransLockAll();
      trans_taken = true;
    }
    backup.SetExclusive(true);
    backup.SetReadOnly(true);
    backup.Open();
    Log(events, "Backup file " + platform::DisplayPath(backup.FileName()) + " read");
    if (locks_ && !locks_->WriteLockedAll()) {
      // Read bytes this session still holds would block the region.
      for (const auto& table : tables_)
        if (TDataTableLocks* slot = table->Slot(); slot && slot->ReadLocked()) slot->ReadUnlock();
      locks_->WriteLockAll();
      write_taken = true;
    }

    backup.Seek(kSeekFromBeginning, 0);
    CheckBackupSignature(backup);
    const TBackupHeader header = ReadBackupHeader(backup);
    const int64_t sections = backup.Seek(kSeekFromCurrent, 0);
    CheckBackupSections(backup, header);
    backup.Seek(kSeekFromBeginning, sections);
    for (size_t i = 0; i < header.Tables.size(); ++i) RestoreSection(backup, tables, events);

    if (write_taken) {
      write_taken = false;
      locks_->WriteUnlockAll();
    }
    backup.Close();
    if (trans_taken) {
      trans_taken = false;
      locks_->TransUnlockAll();
    }
    Log(events, "Restore of database " + name + " completed at " + NowText());
    return true;
  } catch (const std::exception& error) {
    if (write_taken) {
      try {
        locks_->WriteUnlockAll();
      } catch (...) {
        // The restore's failure is logged and returned below; a failing clean-up must not replace
        // it.
      }
    }
    if (backup.IsOpen()) backup.Close();
    if (trans_taken) {
      try {
        locks_->TransUnlockAll();
      } catch (...) {
        // The restore's failure is logged and returned below; a failing clean-up must not replace
        // it.
      }
    }
    ClearPendingErrors();
    Log(events, "Error during restore of database " + name + " - " + error.what());
    return false;
  }
}

void TDataDirectory::RestoreSection(TEngineFile& backup, const std::vector<std::string>& tables,
                                    const TBackupEvents& events) {
  struct TStoredFile {
    std::string Name;
    int64_t Length = 0;
  };
  const auto read_file_header = [&](TStoredFile& file) {
    file.Name = ReadShortText(backup);
    CheckStoredFileName(backup, file.Name);
  };

  TStoredFile data;
  read_file_header(data);
  const int32_t blob_fields = ReadInt32(backup);
  data.Length = ReadInt64(backup);
  const std::string table_name = TableKey(data.Name);
  const bool requested = std::any_of(tables.begin(), tables.end(), [&](const std::string& wanted) {
    return SameName(TableKey(wanted), table_name);
  });

  if (!requested) {
    backup.SkipBackupSection(backup, data.Length);
    TStoredFile other;
    read_file_header(other);
    backup.SkipBackupSection(backup, ReadInt64(backup));
    if (blob_fields > 0) {
      read_file_header(other);
      backup.SkipBackupSection(backup, ReadInt64(backup));
    }
    return;
  }

  Log(events, "Starting restore of table " + table_name);
  // A table object only kept open for reuse gives way; one in use keeps its files (11013).
  DropKeptTable(table_name);

  // Each file is read into a file of its own first, so that a damaged or short backup leaves
  // the table's files as they were.
  std::vector<std::string> finals;
  std::vector<std::string> restored;
  try {
    const auto restore_file = [&](const TStoredFile& file, TFileKind kind,
                                  std::string_view log_kind) {
      // A table already on disk in another spelling of case is replaced, not joined by a twin.
      const size_t dot = file.Name.rfind('.');
      const std::string final_name = TableFilePath(
          Engine(), directory_path_, file.Name,
          dot == std::string::npos ? std::string_view() : std::string_view(file.Name).substr(dot),
          in_memory_);
      const std::string temporary_name = final_name + std::string(kRestoreSuffix);
      TEngineFile target(Engine(), temporary_name, in_memory_);
      target.Create();
      restored.push_back(temporary_name);
      finals.push_back(final_name);
      Log(events, "Restoring table " + table_name + std::string(log_kind) +
                      std::to_string(file.Length) + " bytes");
      target.CopyFromBackup(backup, file.Length, session_.ProgressStep(),
                            ProgressFor(events, table_name, kind));
      target.Close();
    };
    restore_file(data, TFileKind::Data, " (data) ");
    TStoredFile index;
    read_file_header(index);
    index.Length = ReadInt64(backup);
    restore_file(index, TFileKind::Index, " (indexes) ");
    if (blob_fields > 0) {
      TStoredFile blob;
      read_file_header(blob);
      blob.Length = ReadInt64(backup);
      restore_file(blob, TFileKind::Blob, " (BLOBs) ");
    }

    // Nobody may have one of the table's files open (an exclusive open tells), before the
    // first of them is replaced.
    for (const std::string& final_name : finals) {
      TEngineFile probe(Engine(), final_name, in_memory_);
      if (!probe.Exists()) continue;
      probe.SetExclusive(true);
      probe.Open();
      probe.Close();
    }
    RetireTableJournal(table_name);
    // Through the move journal, so that a crash leaves the old table or the restored one;
    // the data file last. From here on the restored files are the journal's to finish.
    std::vector<TFileMove> moves;
    for (size_t i = finals.size(); i-- > 0;) moves.push_back({restored[i], finals[i], {}});
    restored.clear();
    MoveTableFiles(table_name, moves);
  } catch (...) {
    for (const std::string& temporary_name : restored) {
      if (temporary_name.empty()) continue;
      try {
        TEngineFile leftover(Engine(), temporary_name, in_memory_);
        if (leftover.Exists()) leftover.Delete();
      } catch (...) {
        // The restore's own failure is on its way; a temporary file left behind is only untidy.
      }
    }
    ClearPendingErrors();
    throw;
  }
  Log(events, "Restore of table " + table_name + " completed");
}

}  // namespace varsek

namespace varsek {

void TDataDirectory::RetireTableJournal(const std::string& table_name) {
  if (in_memory_) return;
  const std::string journal =
      TableFilePath(Engine(), directory_path_, table_name, kTableJournalExtension, false);
  if (!Engine().FileExists(journal, false)) return;
  // A commit its journal holds is rolled back onto the old files first (opening the table
  // does that), so that they stay whole should the restore stop before replacing them.
  try {
    TDataTable& table = OpenTable(table_name, {.CheckHeaders = false});
    CloseTable(table, false);
  } catch (...) {
    // Old files that do not open are replaced all the same.
  }
  ClearPendingErrors();
  TEngineFile(Engine(), journal, false).Delete();
}

}  // namespace varsek
