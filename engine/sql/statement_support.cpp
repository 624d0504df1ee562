#include "engine/sql/statement_support.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/expr/expression_token.h"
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
  TExpToken node(kTokenKindColumn, 0, name, line, column);
  node.ColumnName = std::string(name);
  statement.Verifier().RaiseExpectedKind(node, true, false);
}

void RaiseStatementMessage(TQueryStatement& statement, std::string_view message, uint32_t line,
                           uint32_t column) {
  statement.Verifier().RaiseMessage(message, line, column);
}

namespace {

// A database name that is a path: it holds ":", "\\" or "/", or is "." or "..".
bool IsPathName(std::string_view name) {
  return name.find(':') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find('/') != std::string_view::npos || name == "." || name == "..";
}

}  // namespace

TTableTarget::TTableTarget(TQueryStatement& statement, std::string_view name)
    : directory_(&statement.Directory()) {
  const size_t split = name.rfind('\\');
  if (split == std::string_view::npos) {
    name_ = std::string(name);
    return;
  }
  name_ = std::string(name.substr(split + 1));
  const std::string_view database = TrimWhitespace(name.substr(0, split));
  if (database.empty() || SameName(database, directory_->DatabaseName())) return;
  TDataSession& session = directory_->Session();
  std::string path;
  if (SameName(database, kMemoryDatabaseName)) {
    path.clear();
  } else if (session.OnResolveDatabase) {
    path = session.OnResolveDatabase(database);
  } else if (IsPathName(database)) {
    path = std::string(database);
  }
  directory_ = &session.OpenDataDirectory(database, path, false);
  opened_ = true;
}

TTableTarget::~TTableTarget() {
  if (opened_) directory_->Session().CloseDataDirectory(directory_);
}

bool TTableTarget::Exists() const { return directory_->TableExists(name_); }

std::unique_ptr<TDataCursor> TTableTarget::Cursor() const {
  auto cursor = std::make_unique<TDataCursor>(*directory_);
  cursor->SetTableName(name_);
  return cursor;
}

int FieldIndexOf(std::span<const TFieldDescriptor> fields, std::string_view name) {
  const std::string_view wanted = TrimWhitespace(name);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].IsSystemField() && SameName(TrimWhitespace(fields[i].FieldName), wanted))
      return int(i);
  }
  return -1;
}

}  // namespace varsek
