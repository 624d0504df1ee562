/*
 * Builds, parses, prepares and resets local statements. ParseStatement clears all earlier state
 * and parses the text into top_query_. It also takes the parameter nodes, kind and target table
 * from the parse. PrepareStatement then resolves the tree and resets on failure, so a failed
 * prepare never leaves the statement prepared. CreateStatement registers a statement with its
 * directory and the destructor unregisters it. CopyParameterValues spreads each bound marker's
 * value to its copies.
 */
#include "engine/sql/query_statement.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/sql/insert_plan.h"
#include "engine/sql/select_query.h"
#include "engine/sql/sql_parser.h"
#include "engine/util/debug_assert.h"
#include "engine/util/error_codes.h"

namespace varsek {

namespace {

constexpr std::string_view kStatementContext = "SQL statement";

// The shape conditions of a live result that the parse alone can tell (the planner decides the
// rest, such as whether an index serves the ORDER BY).
bool ShapeAllowsLiveResult(const TDataQuery& query) {
  // Each test rejects one shape, and the first that matches ends the check with false.
  if (query.Kind != TStatementKind::Select || query.SelectsLastIdentity) return false;
  if (query.IntoTable || query.Distinct || query.SourceTables.size() != 1) return false;
  if (!query.Joins.empty() || !query.GroupBy.empty() || query.Having || query.Top) return false;
  if (!query.SetParts.empty() || !query.SubQueries.empty()) return false;
  // An aggregate in any result column rules out a live result even when every other test passed.
  for (const TResultField& field : query.ResultFields) {
    if (field.HasAggregates) return false;
  }
  return true;
}

}  // namespace

// Delegates to the shared constructor first, then refuses a remote directory with VARSEK_SQLEXEC.
TQueryStatement::TQueryStatement(TDataDirectory& directory) : TQueryStatement(directory, false) {
  // A remote session's directory takes the remote form (MakeQueryStatement): the local form
  // would run the statement against files the client does not have.
  if (directory.IsRemote())
    directory.Engine().RaiseEngineError(
        VARSEK_SQLEXEC,
        TErrorSlots{.DetailMessage =
                        "A statement of a remote database is made in its remote form"});
}

TQueryStatement::TQueryStatement(TDataDirectory& directory, bool /*remote*/)
    : directory_(directory),
      parser_(directory.Engine()),
      verifier_(directory.Engine()),
      top_query_(std::make_unique<TDataQuery>()) {
  parser_.SetErrorCode(VARSEK_SQLPARSE);
  parser_.SetContextName(kStatementContext);
  verifier_.SetErrorCode(VARSEK_SQLPARSE);
  verifier_.SetContextName(kStatementContext);
}

// Unregistering keeps the directory from freeing this statement a second time when it is freed
// itself.
TQueryStatement::~TQueryStatement() { directory_.RemoveStatement(this); }

bool TQueryStatement::IsRemote() const { return directory_.IsRemote(); }

TQueryStatement* TQueryStatement::CreateStatement(TDataDirectory& directory) {
  auto* statement = new TQueryStatement(directory);
  // Registered so the directory frees the statement with itself when FreeStatement is never
  // called.
  directory.AddStatement(statement);
  return statement;
}

void TQueryStatement::FreeStatement(TQueryStatement* statement) { delete statement; }

void TQueryStatement::Reset() {
  select_plan_.reset();  // it refers into the trees of top_query_
  insert_plan_.reset();
  plan_parameters_.clear();
  parameters_.clear();
  parameter_copies_.clear();
  // A fresh empty query keeps TopQuery() dereferenceable, with Kind None.
  top_query_ = std::make_unique<TDataQuery>();
  kind_ = TStatementKind::None;
  prepared_ = false;
  result_live_ = false;
  can_modify_ = false;
  selects_last_identity_ = false;
  target_table_name_.clear();
  rows_affected_ = 0;
  execution_time_ = 0;
  plan_text_.clear();
}

void TQueryStatement::SetParsed(TStatementKind kind, bool can_modify, bool selects_last_identity,
                                std::string target_table_name) {
  // Sets only the parse facts and leaves top_query_'s tree and the parameter nodes as Reset left
  // them.
  kind_ = kind;
  can_modify_ = can_modify;
  selects_last_identity_ = selects_last_identity;
  target_table_name_ = std::move(target_table_name);
  prepared_ = true;
}

void TQueryStatement::CheckPrepared() const {
  if (!prepared_)
    directory_.Engine().RaiseEngineError(
        VARSEK_SQLEXEC, TErrorSlots{.DetailMessage = "Statement has not been prepared"});
}

void TQueryStatement::PrepareStatement(std::string_view text, uint32_t line, uint32_t column) {
  ParseStatement(text, line, column);
  // The semantic errors (unknown tables and columns, correlation names, aggregates, GROUP BY
  // and ORDER BY items, set operations, joins) belong to the prepare.
  TDataDirectory::TCacheScope cache_scope(directory_);
  // Resetting on failure drops the parsed tree, so Prepared() is false after a semantic error as
  // well as after a parse error.
  try {
    CheckStatement(*this);
  } catch (...) {
    Reset();
    throw;
  }
}

void TQueryStatement::ParseStatement(std::string_view text, uint32_t line, uint32_t column) {
  // Reset comes first, so a parse that throws leaves an empty, unprepared statement.
  Reset();
  parser_.SetErrorCode(VARSEK_SQLPARSE);
  parser_.SetContextName(kStatementContext);
  TStatementParameters parameters;
  std::unique_ptr<TDataQuery> query =
      ParseSqlStatement(parser_, directory_.Engine(), text, line, column, parameters);
  // The parse may change the parser's context name, so the verifier takes it afterwards to report
  // with the same context.
  verifier_.SetContextName(parser_.ContextName());
  top_query_ = std::move(query);
  parameters_ = std::move(parameters.Nodes);
  parameter_copies_ = std::move(parameters.Copies);
  kind_ = top_query_->Kind;
  selects_last_identity_ = top_query_->SelectsLastIdentity;
  target_table_name_ = top_query_->Table.Name;
  // Fixed at parse time from request_live_, so SetRequestLive counts only before the parse. For
  // example, a one-table SELECT parsed with request_live_ false gets false.
  can_modify_ = request_live_ && ShapeAllowsLiveResult(*top_query_);
  prepared_ = true;
}

void TQueryStatement::CopyParameterValues() {
  // parameter_copies_ runs parallel to parameters_, as the parse fills both. For example, a marker
  // with two CASE copies has its value, type, subtype, scale and NULL flag written to both copies.
  for (size_t i = 0; i < parameters_.size(); ++i) {
    const TExpToken& bound = *parameters_[i];
    for (TExpToken* copy : parameter_copies_[i]) {
      copy->SetValue(bound.Value(), bound.ValueSize());
      copy->DataType = bound.DataType;
      copy->SubType = bound.SubType;
      copy->Scale = bound.Scale;
      copy->IsNull = bound.IsNull;
    }
  }
}

}  // namespace varsek
