// TQueryStatement::ExecuteStatement: SELECT runs through the SELECT planner (select_query.h),
// every other kind through ExecuteOtherStatement. Rows affected, execution time and the closing
// lines of the plan are set here for every kind.
#include <chrono>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/select_plan.h"
#include "engine/sql/select_query.h"
#include "engine/sql/select_result_table.h"
#include "engine/sql/statement_execute.h"
#include "engine/sql/statement_support.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"

namespace varsek {

TDataQuery::TDataQuery() = default;
TDataQuery::~TDataQuery() = default;

namespace {

void SetSelectContext(TExpressionVerifier& verifier) {
  verifier.SetErrorCode(VARSEK_SQLPARSE);
  verifier.SetContextName("SELECT SQL statement");
}

// SELECT @@IDENTITY: one row with one Integer column, the last AutoInc value the session's
// inserts generated.
std::unique_ptr<TQueryResult> LastIdentityResult(TQueryStatement& statement) {
  TFieldDescriptor field;
  field.FieldNumber = 1;
  field.FieldName = "IDENTITY";
  field.FieldType = kTypeInteger;
  TDataSession& session = statement.Directory().Session();
  auto table = std::make_unique<TResultTable>(session, std::vector<TFieldDescriptor>{field});
  table->ClearRow();
  PutInt(table->Row(), table->Column(1), session.LastIdentity());
  table->AppendRow();
  table->Cursor().SetToBegin();
  return std::make_unique<TQueryResult>(std::move(table));
}

}  // namespace

void CheckSelectStatement(TQueryStatement& statement) {
  if (statement.IsRemote()) return;  // the server checks it when it runs
  if (!statement.Prepared() || statement.Kind() != uint8_t(TStatementKind::Select) ||
      statement.TopQuery().SelectsLastIdentity)
    return;
  SetSelectContext(statement.Verifier());
  TSelectQuery query(statement.Directory(), statement.Verifier(), statement.TopQuery(), true);
  query.Prepare();
}

void CheckStatement(TQueryStatement& statement) {
  if (statement.IsRemote() || !statement.Prepared()) return;
  const auto kind = TStatementKind(statement.Kind());
  if (kind == TStatementKind::Select)
    CheckSelectStatement(statement);
  else if (kind == TStatementKind::Update || kind == TStatementKind::Delete ||
           (kind == TStatementKind::Insert && statement.TopQuery().InsertQuery))
    CheckDataStatement(statement);
  else
    CheckOtherStatement(statement);
}

std::unique_ptr<TQueryResult> TQueryStatement::ExecuteStatement(bool want_plan) {
  TDataEngine& engine = Directory().Engine();
  if (!Prepared()) {
    engine.RaiseEngineError(VARSEK_SQLEXEC,
                            TErrorSlots{.DetailMessage = "Statement has not been prepared"});
  }
  if (IsRemote()) return ExecuteRemote(want_plan);
  // The copies a CASE made of a "?" take the value bound to it.
  CopyParameterValues();
  TPlanText plan(want_plan);
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<TQueryResult> result;
  uint32_t rows = 0;
  if (Kind() == uint8_t(TStatementKind::Select)) {
    TExpressionVerifier& verifier = Verifier();
    SetSelectContext(verifier);
    if (TopQuery().SelectsLastIdentity) {
      result = LastIdentityResult(*this);
    } else {
      TSelectQuery query(Directory(), verifier, TopQuery(), true);
      if (MaxRowCount() > 0) query.LimitRows(MaxRowCount());
      // A stop keeps the rows made so far.
      TStatementProgress progress(*this, 0);
      bool stopped = false;
      query.SetDriverProgress([&](uint32_t done, uint32_t total) {
        progress.SetTotal(total);
        stopped = stopped || progress.Advance(done);
        return stopped;
      });
      query.Prepare();
      result = query.Execute(RequestLive(), plan);
      if (!stopped) progress.Finish();
    }
    rows = result->RowCount();
    SetResultIsLive(result->IsLive());
  } else if (Kind() == uint8_t(TStatementKind::Update) ||
             Kind() == uint8_t(TStatementKind::Delete) ||
             (Kind() == uint8_t(TStatementKind::Insert) && TopQuery().InsertQuery)) {
    ExecuteDataStatement(*this, plan);
    rows = RowsAffected();
  } else {
    ExecuteOtherStatement(*this, want_plan);
    rows = RowsAffected();
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double seconds =
      double(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) / 1000.0;
  SetRowsAffected(rows);
  SetExecutionTime(seconds);
  if (want_plan) {
    plan.AddRule('=');
    plan.AddLine(">>>>> " + std::to_string(rows) + " rows affected in " + ShortDecimal(seconds) +
                 " seconds");
    plan.AddRule('=');
    SetPlanText(plan.Text());
  }
  return result;
}

}  // namespace varsek
