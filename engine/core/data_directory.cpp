#include "engine/core/data_directory.h"

#include <algorithm>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/storage/engine_file.h"
#include "engine/util/ascii_text.h"
#include "engine/util/cleanup_steps.h"
#include "engine/util/debug_assert.h"
#include "engine/util/engine_error.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace varsek {

namespace {

// The name without the extension of its last part.
std::string_view WithoutExtension(std::string_view name) {
  size_t part = name.find_last_of("\\/:");
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (part == std::string_view::npos || dot > part))
    name = name.substr(0, dot);
  return name;
}

}  // namespace

std::string TableKey(std::string_view table_name) {
  return CutShortText(TrimWhitespace(WithoutExtension(TrimWhitespace(table_name))));
}

std::string ReplaceExtension(std::string_view name, std::string_view extension) {
  std::string result(WithoutExtension(name));
  result += extension;
  return result;
}

namespace {

// `path` as spelt on disk: itself when it names a file, else its one variant in case. spellings:
// how many files answer to it (exact or not); several without an exact one return `path`.
std::string ResolveOnDisk(const std::string& path, size_t& spellings) {
  if (platform::FileExists(path)) {
    spellings = 1;
    return path;
  }
  std::vector<std::string> variants;
  platform::ListNameVariants(path, variants);  // an unreadable directory has no variants
  spellings = variants.size();
  if (variants.size() != 1) return path;
  const size_t name_start = path.find_last_of("\\/") + 1;  // npos + 1 == 0
  return path.substr(0, name_start) + variants.front();
}

}  // namespace

std::string TableFilePath(TDataEngine& engine, std::string_view directory,
                          std::string_view table_name, std::string_view extension, bool in_memory,
                          bool* exists) {
  const std::string stem(WithoutExtension(TrimWhitespace(table_name)));
  std::string path = std::string(directory) + stem;
  path += extension;
  if (in_memory) {
    if (exists) *exists = engine.FileExists(path, true);
    return path;
  }
  size_t spellings = 0;
  std::string resolved = ResolveOnDisk(path, spellings);
  if (exists) *exists = spellings > 0;
  if (spellings > 0 || SameName(extension, engine.TableDataExtension())) return resolved;
  // No such file yet: spell the stem as the data file does.
  const std::string& data_extension = engine.TableDataExtension();
  std::string data = ResolveOnDisk(std::string(directory) + stem + data_extension, spellings);
  if (spellings != 1) return path;
  data.resize(data.size() - data_extension.size());
  return data + std::string(extension);
}

// --- construction ------------------------------------------------------------------------------

TDataDirectory::TDataDirectory(TDataSession& session, std::string_view directory_path,
                               std::string_view database_name)
    : session_(session),
      directory_path_(CutShortText(directory_path)),
      database_name_(TrimWhitespace(database_name).substr(0, kMaxDatabaseNameLength)),
      in_memory_(SameName(TrimWhitespace(database_name), kMemoryDatabaseName)) {
  locks_ = std::make_unique<TDataDirectoryLocks>(Engine(), directory_path_, in_memory_,
                                                 DisplayName(), this);
  locking_disabled_ = locks_->LockingDisabled();
}

TDataDirectory::TDataDirectory(TDataSession& session, std::string_view database_name)
    : session_(session),
      database_name_(TrimWhitespace(database_name).substr(0, kMaxDatabaseNameLength)),
      in_memory_(SameName(TrimWhitespace(database_name), kMemoryDatabaseName)) {}

void TDataDirectory::SetLocation(std::string_view directory_path, bool in_memory) {
  directory_path_ = CutShortText(directory_path);
  in_memory_ = in_memory;
}

TDataDirectory::~TDataDirectory() {
  // Cursors and statements first: they use the tables.
  while (!cursors_.empty()) {
    TSafeObject* cursor = cursors_.back();
    cursors_.pop_back();
    delete cursor;
  }
  while (!statements_.empty()) {
    TSafeObject* statement = statements_.back();
    statements_.pop_back();
    delete statement;
  }
  // A running transaction is given up: each table drops its cached changes as it closes, and
  // the lock-file manager releases the transaction region with everything else it holds.
  while (!tables_.empty()) {
    try {
      FreeTableAt(tables_.size() - 1);
    } catch (...) {
      // A destructor must not throw; FreeTableAt takes the table out of the list first, so the loop
      // ends.
    }
  }
  cached_tables_.clear();
  InTransaction = false;
  RestrictedTransaction = false;
  TransactionTables.clear();
  locks_.reset();
  ClearPendingErrors();
}

TDataEngine& TDataDirectory::Engine() const { return session_.Engine(); }

bool TDataDirectory::IsRemote() const { return session_.IsRemote(); }

std::string TDataDirectory::DisplayName() const {
  // The in-memory database and the databases of a server's clients go by their names.
  if (directory_path_.empty() || in_memory_ || session_.ConfinedToDatabases) return database_name_;
  std::string_view path = directory_path_;
  if (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  return platform::DisplayPath(path);
}

bool TDataDirectory::OpenedAs(std::string_view /*database_name*/, std::string_view path,
                              bool in_memory) const {
  return in_memory_ == in_memory && SameName(directory_path_, path);
}

void TDataDirectory::CheckChangesAllowed(std::string_view table_name) const {
  if (locking_disabled_) RaiseInUse(table_name);
}

bool TDataDirectory::DropUse() {
  if (use_count_ > 0) --use_count_;
  return use_count_ == 0;
}

void TDataDirectory::RaiseInUse(std::string_view table_name) const {
  Engine().RaiseEngineError(VARSEK_OSEACCES,
                            {.TableName = CutShortText(TrimWhitespace(table_name))});
}

// --- finding tables ----------------------------------------------------------------------------

bool TDataDirectory::FindTable(std::string_view name, size_t& position) const {
  const std::string key = TableKey(name);
  auto it = std::lower_bound(tables_.begin(), tables_.end(), key,
                             [](const std::unique_ptr<TDataTable>& table, const std::string& k) {
                               return LessNoCase(table->key_, k);
                             });
  position = static_cast<size_t>(it - tables_.begin());
  return it != tables_.end() && SameName((*it)->key_, key);
}

TDataTable* TDataDirectory::FindTable(std::string_view name) const {
  size_t position = 0;
  return FindTable(name, position) ? tables_[position].get() : nullptr;
}

size_t TDataDirectory::PositionOf(const TDataTable& table) const {
  for (size_t i = 0; i < tables_.size(); ++i)
    if (tables_[i].get() == &table) return i;
  return tables_.size();
}

void TDataDirectory::FreeTableAt(size_t position) {
  // Out of the lists first, so that a failing close still frees the object.
  std::unique_ptr<TDataTable> table = std::move(tables_[position]);
  tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(position));
  std::erase(TransactionTables, table.get());
  table->CloseCompletely(false);
}

std::string TDataDirectory::TableFileName(std::string_view table_name,
                                          std::string_view extension) const {
  return TableFilePath(Engine(), directory_path_, table_name, extension, in_memory_);
}

std::string TDataDirectory::StoredTableName(std::string_view table_name) const {
  const std::string& extension = Engine().TableDataExtension();
  std::string path = TableFileName(table_name, extension);
  path.resize(path.size() - extension.size());
  return path.substr(directory_path_.size());
}

// --- moving a table's files in one step --------------------------------------------------------

namespace {

// The move journal beside the table's files: per move three lines (source, target, backup;
// engine file names, empty lines for none), then the end mark.
constexpr std::string_view kMoveJournalExtension = ".mov";
constexpr std::string_view kMoveJournalEnd = "end";

bool ReadMoveJournal(TEngineFile& journal, std::vector<TDataDirectory::TFileMove>& moves) {
  journal.Open();
  std::string text(size_t(journal.FileSize()), '\0');
  journal.Seek(kSeekFromBeginning, 0);
  journal.ReadBuffer(text.data(), text.size(), true);
  journal.Close();
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short by the crash
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.empty() || lines.back() != kMoveJournalEnd || (lines.size() - 1) % 3 != 0) return false;
  for (size_t i = 0; i + 1 < lines.size(); i += 3)
    moves.push_back({lines[i], lines[i + 1], lines[i + 2]});
  return true;
}

}  // namespace

void TDataDirectory::WriteMoveJournal(std::string_view table_name,
                                      const std::vector<TFileMove>& moves) {
  std::string text;
  for (const TFileMove& move : moves)
    text += move.Source + "\n" + move.Target + "\n" + move.Backup + "\n";
  text += std::string(kMoveJournalEnd) + "\n";
  TEngineFile journal(Engine(), TableFileName(table_name, kMoveJournalExtension), in_memory_);
  journal.Create();
  journal.WriteBuffer(text.data(), text.size());
  journal.FlushFile();
  journal.Close();
}

void TDataDirectory::FinishTableFileMoves(std::string_view table_name) {
  // Other sessions open the table under the directory's read lock.
  VARSEK_ASSERT(locking_disabled_ || !locks_ || locks_->DirectoryWriteLocked());
  TDataEngine& engine = Engine();
  const std::string journal_name = TableFileName(table_name, kMoveJournalExtension);
  if (!engine.FileExists(journal_name, in_memory_)) return;
  TEngineFile journal(engine, journal_name, in_memory_);
  std::vector<TFileMove> moves;
  if (ReadMoveJournal(journal, moves)) {
    // Each move is done when its source is gone; one begun has moved the old target away.
    for (const TFileMove& move : moves) {
      if (!move.Source.empty() && !engine.FileExists(move.Source, in_memory_)) continue;
      if (engine.FileExists(move.Target, in_memory_)) {
        if (move.Backup.empty()) {
          TEngineFile(engine, move.Target, in_memory_).Delete();
        } else {
          if (engine.FileExists(move.Backup, in_memory_))
            TEngineFile(engine, move.Backup, in_memory_).Delete();
          TEngineFile(engine, move.Target, in_memory_).Rename(move.Backup);
        }
      }
      if (!move.Source.empty()) TEngineFile(engine, move.Source, in_memory_).Rename(move.Target);
    }
  }
  // With ForceFlush the moves are on the device before the journal that finishes them goes.
  if (!in_memory_ && session_.ForceBufferFlush()) SyncDirectoryOf(table_name);
  journal.Delete();
}

void TDataDirectory::SyncDirectoryOf(std::string_view table_name) {
  const std::string journal_name = TableFileName(table_name, kMoveJournalExtension);
  if (int error = platform::SyncDirectoryOf(journal_name))
    Engine().RaiseEngineError(static_cast<uint16_t>(SetOSError(error)),
                              {.TableName = platform::DisplayPath(journal_name)});
}

bool TDataDirectory::MoveJournalLeft(std::string_view table_name,
                                     std::string_view data_file) const {
  // The journal is written under the stem the data file is spelt with (the name as given while
  // there is none) and the journal extension as it stands, so exact look-ups find it; a listing
  // of the directory is left for the rare open whose data file is missing.
  TDataEngine& engine = Engine();
  const std::string stem(WithoutExtension(TrimWhitespace(table_name)));
  const std::string given = directory_path_ + stem + std::string(kMoveJournalExtension);
  if (engine.FileExists(given, in_memory_)) return true;
  if (in_memory_) return false;  // the memory registry compares names without regard to case
  const std::string& data_extension = engine.TableDataExtension();
  if (data_file.size() > data_extension.size() &&
      data_file.substr(data_file.size() - data_extension.size()) == data_extension) {
    // The journal is spelt as this data file is: there is one spelling on disk while it exists.
    std::string spelt(data_file.substr(0, data_file.size() - data_extension.size()));
    spelt += kMoveJournalExtension;
    return spelt != given && engine.FileExists(spelt, false);
  }
  bool data_exists = false;
  std::string spelt =
      TableFilePath(engine, directory_path_, table_name, data_extension, false, &data_exists);
  if (!data_exists) {
    bool journal_exists = false;
    TableFilePath(engine, directory_path_, table_name, kMoveJournalExtension, false,
                  &journal_exists);
    return journal_exists;
  }
  spelt.resize(spelt.size() - data_extension.size());
  spelt += kMoveJournalExtension;
  return spelt != given && engine.FileExists(spelt, false);
}

void TDataDirectory::FinishMovesLeft(std::string_view table_name) {
  if (!MoveJournalLeft(table_name)) return;
  TDataDirectoryLocks* locks = locking_disabled_ ? nullptr : locks_.get();
  if (locks) locks->DirectoryWriteLock();
  try {
    FinishTableFileMoves(table_name);
  } catch (...) {
    if (locks) locks->DirectoryWriteUnlock();
    throw;
  }
  if (locks) locks->DirectoryWriteUnlock();
}

void TDataDirectory::MoveTableFiles(std::string_view table_name,
                                    const std::vector<TFileMove>& moves) {
  TDataDirectoryLocks* locks = locking_disabled_ ? nullptr : locks_.get();
  if (locks) locks->DirectoryWriteLock();
  try {
    WriteMoveJournal(table_name, moves);
    // With ForceFlush the move journal is in the directory on the device before any move.
    if (!in_memory_ && session_.ForceBufferFlush()) SyncDirectoryOf(table_name);
    FinishTableFileMoves(table_name);
  } catch (...) {
    if (locks) locks->DirectoryWriteUnlock();
    throw;
  }
  if (locks) locks->DirectoryWriteUnlock();
}

void TDataDirectory::TableNames(std::vector<std::string>& names, bool with_extensions) {
  Engine().GetFileNames(in_memory_, directory_path_ + "*" + Engine().TableDataExtension(), names,
                        with_extensions);
}

bool TDataDirectory::TableExists(std::string_view name) {
  if (FindTable(name)) return true;
  bool exists = false;
  TableFilePath(Engine(), directory_path_, name, Engine().TableDataExtension(), in_memory_,
                &exists);
  return exists;
}

std::string TDataDirectory::MakeTempTableName() {
  const std::string prefix = std::to_string(platform::CurrentThreadId()).substr(0, 5);
  for (uint64_t counter = 0;; ++counter) {
    std::string name = prefix + std::to_string(counter) + Engine().TableDataExtension();
    if (!TableExists(name)) return name;
  }
}

// --- opening and closing tables ----------------------------------------------------------------

TDataTable& TDataDirectory::OpenTable(std::string_view name, const TOpenTableOptions& options) {
  std::unique_ptr<TDataTable> made = TakeCreatedTable(name, options);
  size_t position = 0;
  if (FindTable(name, position)) {
    TDataTable& table = *tables_[position];
    const bool users = table.OpenCount() > 0;
    const bool held = users || table.InTransaction();
    if (users && (options.Exclusive || table.Exclusive())) RaiseInUse(name);
    // An object a transaction holds shared cannot become exclusive.
    if (held && options.Exclusive && !table.Exclusive()) RaiseInUse(name);
    const bool same_mode =
        options.Exclusive == table.Exclusive() && options.Temporary == table.Temporary();
    if (table.IsOpen() && (held || same_mode)) {
      table.Open(options.NoUser, options.CheckHeaders);
      return table;
    }
    // Held open only by KeepTablesOpen, in another mode: it is opened again as asked.
    FreeTableAt(position);
    FindTable(name, position);
  }

  if (!made) made = TakeCachedTable(name, options);
  if (made) {
    made->Open(options.NoUser, options.CheckHeaders);  // adds the user: the object is open
  } else {
    made = OpenNewTable(name, options);
  }
  if (cache_scopes_ > 0 && !options.NoUser && !options.Exclusive && !options.Temporary)
    made->cache_when_closed_ = true;
  TDataTable& table = *made;
  tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(position), std::move(made));
  if (InTransaction && !RestrictedTransaction && !options.QueryResult) {
    try {
      table.StartTransaction();
    } catch (...) {
      FreeTableAt(PositionOf(table));
      throw;
    }
  }
  return table;
}

std::unique_ptr<TDataTable> TDataDirectory::OpenNewTable(std::string_view name,
                                                         const TOpenTableOptions& options) {
  FinishMovesLeft(name);
  std::unique_ptr<TDataTable> made = MakeTable(name, options.DisplayName);
  made->SetReadOnly(locking_disabled_);
  made->SetExclusive(options.Exclusive);
  made->SetTemporary(options.Temporary);
  made->Open(options.NoUser, options.CheckHeaders);
  return made;
}

std::unique_ptr<TDataTable> TDataDirectory::TakeCreatedTable(std::string_view name,
                                                             const TOpenTableOptions& options) {
  std::unique_ptr<TDataTable> table = std::move(created_table_);
  // Only what CreateTable made it for: the same table under the same spelling, opened
  // exclusively and without another display name, as a new object would be.
  if (!table || !options.Exclusive || options.Temporary || options.NoUser ||
      table->TableName() != CutShortText(TrimWhitespace(name)) ||
      !(options.DisplayName.empty() || options.DisplayName == table->DisplayName()))
    return nullptr;
  table->SetReadOnly(locking_disabled_);
  return table;
}

std::unique_ptr<TDataTable> TDataDirectory::MakeTable(std::string_view name,
                                                      std::string_view display_name) {
  return std::make_unique<TDataTable>(*this, name, display_name);
}

void TDataDirectory::CloseTable(TDataTable& table, bool discard, bool force, bool no_user) {
  const size_t position = PositionOf(table);
  if (position == tables_.size())
    Engine().RaiseEngineError(VARSEK_OSENOENT, {.TableName = table.DisplayName()});
  if (force) {
    FreeTableAt(position);
    return;
  }
  if (!no_user && table.OpenCount() <= 1 && table.cache_when_closed_ && !keep_tables_open_ &&
      table.CanPark()) {
    CacheTable(position);
    return;
  }
  TCleanupSteps steps;
  steps.Run([&] { table.Close(discard, no_user); });
  if (!table.IsOpen()) FreeTableAt(PositionOf(table));
  steps.RaiseFirst();
}

// --- the table cache ----------------------------------------------------------------------------

void TDataDirectory::CacheTable(size_t position) {
  std::unique_ptr<TDataTable> table = std::move(tables_[position]);
  tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(position));
  table->Park();  // a failure frees the object, which closes it
  cached_tables_.push_back(std::move(table));
  if (cached_tables_.size() > kCachedTableLimit) cached_tables_.erase(cached_tables_.begin());
}

std::unique_ptr<TDataTable> TDataDirectory::TakeCachedTable(std::string_view name,
                                                            const TOpenTableOptions& options) {
  const std::string key = TableKey(name);
  auto it = std::find_if(
      cached_tables_.begin(), cached_tables_.end(),
      [&](const std::unique_ptr<TDataTable>& table) { return SameName(table->key_, key); });
  if (it == cached_tables_.end()) return nullptr;
  std::unique_ptr<TDataTable> table = std::move(*it);
  cached_tables_.erase(it);
  // Asked for in another mode or under another spelling (which messages show), or with a
  // journal of moved files left: opened anew. A failure to resume frees the object too.
  const bool same_request =
      !options.Exclusive && !options.Temporary &&
      table->TableName() == CutShortText(TrimWhitespace(name)) &&
      (options.DisplayName.empty() || options.DisplayName == table->DisplayName());
  if (!same_request || MoveJournalLeft(name, table->data_file_->FileName()) || !table->Resume())
    return nullptr;
  return table;
}

void TDataDirectory::DropCachedTable(std::string_view name) {
  const std::string key = TableKey(name);
  std::erase_if(cached_tables_, [&](const std::unique_ptr<TDataTable>& table) {
    return SameName(table->key_, key);
  });
}

void TDataDirectory::ClearTableCache() { cached_tables_.clear(); }

void TDataDirectory::DropKeptTable(std::string_view name) {
  created_table_.reset();
  DropCachedTable(name);
  size_t position = 0;
  if (!FindTable(name, position)) return;
  const TDataTable& table = *tables_[position];
  if (table.OpenCount() > 0 || table.InTransaction()) RaiseInUse(name);
  FreeTableAt(position);
}

void TDataDirectory::CheckNotOpenElsewhere(std::string_view table_name) {
  // An exclusive open fails while anyone else, in any session or process, has the file open.
  TEngineFile probe(Engine(), TableFileName(table_name, Engine().TableDataExtension()), in_memory_);
  probe.SetExclusive(true);
  probe.Open();
  probe.Close();
}

// --- creating, renaming, deleting tables -------------------------------------------------------

void TDataDirectory::CreateTable(std::string_view name, bool temporary,
                                 const TTableDefinition& definition, bool open_next) {
  CheckChangesAllowed(name);
  DropKeptTable(name);
  auto table = std::make_unique<TDataTable>(*this, name);
  table->SetExclusive(true);
  table->SetTemporary(temporary);
  table->CreateFiles(definition);
  if (open_next && !temporary) created_table_ = std::move(table);
}

void TDataDirectory::RenameTable(std::string_view name, std::string_view new_name) {
  CheckChangesAllowed(name);
  DropKeptTable(name);
  DropCachedTable(new_name);
  // Also a name the table itself has in another spelling: names differ by more than case.
  if (TableExists(new_name)) RaiseInUse(new_name);
  CheckNotOpenElsewhere(name);
  TDataTable table(*this, name);
  table.RenameFiles(new_name, false);
}

void TDataDirectory::DeleteTable(std::string_view name) {
  CheckChangesAllowed(name);
  DropKeptTable(name);
  CheckNotOpenElsewhere(name);
  TDataTable table(*this, name);
  table.DeleteFiles();
}

// --- cursors and statements --------------------------------------------------------------------

void TDataDirectory::RemoveCursor(TSafeObject* cursor) { std::erase(cursors_, cursor); }

void TDataDirectory::RemoveStatement(TSafeObject* statement) { std::erase(statements_, statement); }

}  // namespace varsek
