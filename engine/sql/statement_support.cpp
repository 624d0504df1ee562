/*
 * Implements the helpers that the executors of non-SELECT statements share: raising errors through
 * the engine or the statement's verifier, turning a table name that may carry a database prefix
 * into a directory and a trimmed table name, confining the file names of IMPORT and EXPORT, and
 * comparing and looking up columns. TTableTarget wraps OpenTableDatabase and records whether it
 * opened another database's directory, so that its destructor closes that directory. TableNameIn
 * and TransferFileName raise VARSEK_OSEACCES instead of returning a failure, so a caller only ever
 * receives a name that passed their checks.
 */
#include "engine/sql/statement_support.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/expr/expression_token.h"
#include "engine/sql/table_names.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"

namespace varsek {

void RaiseExecutionError(TQueryStatement& statement, std::string_view message) {
  statement.Directory().Engine().RaiseEngineError(VARSEK_SQLEXEC,
                                                  TErrorSlots{.DetailMessage = message});
}

void RaiseUnknownColumn(TQueryStatement& statement, std::string_view name, uint32_t line,
                        uint32_t column) {
  // The token only carries the name and its position into the verifier's expected-kind message;
  // ColumnName is filled as well as the token text.
  TExpToken node(kTokenKindColumn, 0, name, line, column);
  node.ColumnName = std::string(name);
  statement.Verifier().RaiseExpectedKind(node, true, false);
}

void RaiseStatementMessage(TQueryStatement& statement, std::string_view message, uint32_t line,
                           uint32_t column) {
  statement.Verifier().RaiseMessage(message, line, column);
}

TDataDirectory* OpenTableDatabase(TDataDirectory& own, std::string_view name,
                                  std::string& table_name) {
  TDataEngine& engine = own.Engine();
  // The parser refuses such names already; a name from elsewhere is held to the same rule.
  if (!IsStatementTableName(name))
    engine.RaiseEngineError(VARSEK_OSEACCES, TErrorSlots{.TableName = CutShortText(name)});
  // The split follows IsStatementTableName: the first backslash separates the database from the
  // table, and each part is trimmed.
  const size_t split = name.find('\\');
  if (split == std::string_view::npos) {
    table_name = std::string(TrimWhitespace(name));
    // A name without a database part belongs to `own`; nullptr tells the caller that nothing was
    // opened and nothing needs closing.
    return nullptr;
  }
  table_name = std::string(TrimWhitespace(name.substr(split + 1)));
  const std::string_view database = TrimWhitespace(name.substr(0, split));
  // A prefix naming `own` itself, such as "Sales\Orders" while in Sales, opens nothing and also
  // answers nullptr.
  if (SameName(database, own.DatabaseName())) return nullptr;
  TDataSession& session = own.Session();
  // "Memory" is the session's own in-memory database (OpenDataDirectory knows where it is);
  // another name is resolved by the session's server, or else is a directory named like it
  // in the current directory, as a database name that names no database is.
  std::string path;
  // The resolver is never asked about Memory; for Memory, or when no resolver is set, path stays
  // empty and OpenDataDirectory chooses the location.
  if (!SameName(database, kMemoryDatabaseName) && session.OnResolveDatabase)
    path = session.OnResolveDatabase(database);
  return &session.OpenDataDirectory(database, path, false);
}

std::string TransferFileName(const TDataDirectory& directory, std::string_view file_name) {
  // A local session gets the name back as given: untrimmed and unchecked.
  if (!directory.Session().ConfinedToDatabases) return std::string(file_name);
  // A server's client reaches no file outside the table's database directory; the in-memory
  // database has none.
  const std::string_view name = TrimWhitespace(file_name);
  if (directory.InMemory() || directory.DirectoryPath().empty() || !IsPlainName(name))
    directory.Engine().RaiseEngineError(VARSEK_OSEACCES,
                                        TErrorSlots{.TableName = CutShortText(file_name)});
  // The result is DirectoryPath followed directly by the trimmed name, with nothing inserted
  // between them.
  return directory.DirectoryPath() + std::string(name);
}

TTableTarget::TTableTarget(TQueryStatement& statement, std::string_view name)
    : directory_(&statement.Directory()) {
  // For another database, directory_ switches to the opened directory and opened_ records that the
  // destructor owes a CloseDataDirectory.
  if (TDataDirectory* other = OpenTableDatabase(*directory_, name, name_)) {
    directory_ = other;
    opened_ = true;
  }
}

TTableTarget::~TTableTarget() {
  // A target left on the statement's own directory closes nothing.
  if (opened_) directory_->Session().CloseDataDirectory(directory_);
}

bool TTableTarget::Exists() const { return directory_->TableExists(name_); }

std::unique_ptr<TDataCursor> TTableTarget::Cursor() const {
  // The cursor is bound to the target's directory, so when that directory was opened here the
  // cursor must be destroyed before the target.
  auto cursor = std::make_unique<TDataCursor>(*directory_);
  cursor->SetTableName(name_);
  return cursor;
}

std::string TableNameIn(const TDataDirectory& directory, std::string_view name) {
  std::string_view plain = TrimWhitespace(name);
  // Only a prefix naming this directory's own database is stripped; any other prefix stays in
  // `plain` and is then judged by IsPlainName.
  if (const size_t split = plain.find('\\');
      split != std::string_view::npos &&
      SameName(TrimWhitespace(plain.substr(0, split)), directory.DatabaseName()))
    plain = TrimWhitespace(plain.substr(split + 1));
  if (!IsPlainName(plain))
    directory.Engine().RaiseEngineError(VARSEK_OSEACCES,
                                        TErrorSlots{.TableName = CutShortText(name)});
  return std::string(plain);
}

bool SameColumns(std::span<const TFieldDescriptor> now, const std::vector<TFieldDescriptor>& then) {
  // The comparison is positional: the same fields in a different order count as changed.
  if (now.size() != then.size()) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    const TFieldDescriptor& a = now[i];
    const TFieldDescriptor& b = then[i];
    // FieldOffset is compared too, so a column that moved within the record counts as a change
    // even when its name and type are unchanged; names are compared exactly, without the trimming
    // FieldIndexOf applies.
    if (a.FieldNumber != b.FieldNumber || a.FieldType != b.FieldType ||
        a.FieldSubType != b.FieldSubType || a.FieldSize != b.FieldSize ||
        a.FieldScale != b.FieldScale || a.FieldOffset != b.FieldOffset ||
        a.FieldName != b.FieldName)
      return false;
  }
  return true;
}

int FieldIndexOf(std::span<const TFieldDescriptor> fields, std::string_view name) {
  const std::string_view wanted = TrimWhitespace(name);
  for (size_t i = 0; i < fields.size(); ++i) {
    // System fields never match, but the index returned is still the position in `fields`, which
    // counts them.
    if (!fields[i].IsSystemField() && SameName(TrimWhitespace(fields[i].FieldName), wanted))
      return int(i);
  }
  return -1;
}

}  // namespace varsek
