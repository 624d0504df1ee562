// TQueryStatement::ExecuteStatement: SELECT runs through the SELECT planner (select_query.h),
// every other kind through ExecuteOtherStatement. Rows affected, execution time and the closing
// lines of the plan are set here for every kind.
#include <algorithm>
#include <chrono>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/expr/expression_value.h"
#include "engine/sql/insert_plan.h"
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

// Errors raised while verifying are reported as VARSEK_SQLPARSE under the SELECT context name.
// Every path that resolves or answers a SELECT sets this first.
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
  // Fills one row buffer with the last identity and appends it, giving a one-row result.
  table->ClearRow();
  PutInt(table->Row(), table->Column(1), session.LastIdentity());
  table->AppendRow();
  // The cursor is placed at the start so the caller reads the single row first.
  table->Cursor().SetToBegin();
  return std::make_unique<TQueryResult>(std::move(table));
}

}  // namespace

// Nothing to resolve for unprepared statements, for non-SELECT statements, or for SELECT
// @@IDENTITY, which never uses a plan.
void CheckSelectStatement(TQueryStatement& statement) {
  if (!statement.Prepared() || statement.Kind() != uint8_t(TStatementKind::Select) ||
      statement.TopQuery().SelectsLastIdentity)
    return;
  SetSelectContext(statement.Verifier());
  // The resolved query serves the first execution when its values keep the types they have now.
  std::unique_ptr<TSelectQuery> query = statement.ResolveSelect();
  // The tables are closed while the plan waits; TakeSelectPlan reopens them before reuse.
  query->CloseTables();
  statement.KeepSelectPlan(std::move(query));
}

// The branches match ExecuteStatement's: an INSERT counts as a data statement only when its top
// query carries an InsertQuery.
void CheckStatement(TQueryStatement& statement) {
  if (!statement.Prepared()) return;
  const auto kind = TStatementKind(statement.Kind());
  if (kind == TStatementKind::Select)
    CheckSelectStatement(statement);
  else if (kind == TStatementKind::Update || kind == TStatementKind::Delete ||
           (kind == TStatementKind::Insert && statement.TopQuery().InsertQuery))
    CheckDataStatement(statement);
  else
    CheckOtherStatement(statement);
}

namespace {

// The direct operands of these nodes count as compared in ParametersStandAlone. The test assumes
// the codes from kOpEqual to kOpLessEqual are contiguous.
bool IsComparison(const TExpToken& node) {
  if (node.TokenKind != kTokenKindBinary && node.TokenKind != kTokenKindCompare &&
      node.TokenKind != kTokenKindExtended)
    return false;
  const uint8_t op = node.OperatorCode;
  return (op >= kOpEqual && op <= kOpLessEqual) || op == kOpLike || op == kOpNotLike ||
         op == kOpIn || op == kOpNotIn || op == kOpBetween || op == kOpNotBetween;
}

}  // namespace

std::unique_ptr<TQueryResult> TQueryStatement::ExecuteSelect(TPlanText& plan) {
  SetSelectContext(Verifier());
  std::unique_ptr<TSelectQuery> query = TakeSelectPlan();
  // A plan resolved in this call must pass KeepSelectPlan's reuse checks; a plan that was taken is
  // kept again as is.
  const bool fresh = query == nullptr;
  if (fresh) query = ResolveSelect();
  // A stop keeps the rows made so far.
  TStatementProgress progress(*this, 0);
  bool stopped = false;
  // Returning true asks the driver to stop. Once set, stopped stays true, so later calls keep
  // asking to stop.
  query->SetDriverProgress([&](uint32_t done, uint32_t total) {
    progress.SetTotal(total);
    stopped = stopped || progress.Advance(done);
    return stopped;
  });
  std::unique_ptr<TQueryResult> result = query->Execute(RequestLive(), plan);
  // The callback captures progress and stopped by reference, so it is cleared before they go out
  // of scope.
  query->SetDriverProgress(nullptr);
  // Finish is only reported for a run that was not stopped.
  if (!stopped) progress.Finish();
  KeepSelectPlan(std::move(query), fresh);
  return result;
}

// Records each marker and each of its copies, with the null flag, type, subtype and scale as
// bound, before resolving can change them. parameter_copies_ is indexed like parameters_.
void TQueryStatement::NoteBoundParameters() {
  plan_parameters_.clear();
  const auto note = [this](TExpToken* node) {
    plan_parameters_.push_back({.Node = node,
                                .BoundNull = node->IsNull,
                                .BoundType = node->DataType,
                                .BoundSubType = node->SubType,
                                .BoundScale = node->Scale});
  };
  for (size_t i = 0; i < parameters_.size(); ++i) {
    note(parameters_[i]);
    for (TExpToken* copy : parameter_copies_[i]) note(copy);
  }
}

// After Prepare, records the type resolving gave each node; ParametersFitPlan compares later
// values against both records.
void TQueryStatement::NoteResolvedParameters() {
  for (TPlanParameter& parameter : plan_parameters_) {
    parameter.Type = parameter.Node->DataType;
    parameter.SubType = parameter.Node->SubType;
    parameter.Scale = parameter.Node->Scale;
  }
}

// The order matters: bound types are noted before Prepare and resolved types after it.
std::unique_ptr<TSelectQuery> TQueryStatement::ResolveSelect() {
  NoteBoundParameters();
  auto query = std::make_unique<TSelectQuery>(Directory(), Verifier(), TopQuery(), true);
  // The row limit shapes the plan, so KeepSelectPlan stores it and TakeSelectPlan refuses a plan
  // made under a different limit.
  if (MaxRowCount() > 0) query->LimitRows(MaxRowCount());
  query->Prepare();
  NoteResolvedParameters();
  return query;
}

std::unique_ptr<TSelectQuery> TQueryStatement::TakeSelectPlan() {
  // The plan is moved out first, so a refused plan is destroyed and select_plan_ is empty after
  // every call.
  std::unique_ptr<TSelectQuery> query = std::move(select_plan_);
  if (!query || plan_max_rows_ != MaxRowCount() || !ParametersFitPlan()) return nullptr;
  // If the tables cannot be reopened, the caller resolves afresh.
  if (!query->Reopen()) return nullptr;
  return query;
}

std::unique_ptr<TInsertPlan> TQueryStatement::TakeInsertPlan() {
  // Unlike a SELECT plan, an insert plan has no row limit to check, only its parameters.
  std::unique_ptr<TInsertPlan> plan = std::move(insert_plan_);
  if (!plan || !ParametersFitPlan()) return nullptr;
  return plan;
}

void TQueryStatement::KeepInsertPlan(std::unique_ptr<TInsertPlan> plan, bool resolved_now) {
  // A plan resolved in this call is kept only if its parameters stand alone; a taken plan that is
  // put back is always kept.
  if (resolved_now && !ParametersStandAlone()) return;
  insert_plan_ = std::move(plan);
}

// A null flag change always refuses the plan. A value with the resolved type fits as is. A value
// with the bound type is converted to the resolved type; for example, text compared with a date
// column becomes a date. Any other type refuses the plan.
bool TQueryStatement::ParametersFitPlan() {
  for (TPlanParameter& parameter : plan_parameters_) {
    TExpToken& node = *parameter.Node;
    if (node.IsNull != parameter.BoundNull) return false;
    if (node.DataType == parameter.Type && node.SubType == parameter.SubType &&
        node.Scale == parameter.Scale)
      continue;
    if (node.DataType != parameter.BoundType || node.SubType != parameter.BoundSubType ||
        node.Scale != parameter.BoundScale)
      return false;
    // Resolving turned the bound value into the type of the column it is compared with (a
    // date written as text): each new value takes the same way.
    TExpToken converted;
    std::string error;
    if (!ConvertValue(node, converted, TValueTarget{.DataType = parameter.Type}, error))
      return false;  // resolved afresh, which reports the value
    // The node is rewritten in place, so the kept plan sees the value in the type it was resolved
    // with.
    node.DataType = parameter.Type;
    node.SubType = parameter.SubType;
    node.Scale = parameter.Scale;
    node.SetValue(converted.Value(), converted.ValueSize());
  }
  return true;
}

// True only when every noted node is a direct operand of a comparison in WHERE or a join
// condition, or is a whole SET value. A "?" inside any other expression makes this false, and a
// fresh plan is then not kept.
bool TQueryStatement::ParametersStandAlone() const {
  if (plan_parameters_.empty()) return true;
  std::vector<bool> compared(plan_parameters_.size(), false);
  // Nodes are matched by pointer identity, so a marker and each of its copies are marked
  // separately.
  const auto mark = [&](const TExpToken* child) {
    for (size_t i = 0; i < plan_parameters_.size(); ++i)
      if (plan_parameters_[i].Node == child) compared[i] = true;
  };
  const auto visit = [&](TExpToken& root) {
    // The walk uses an explicit stack rather than recursion, so deep expression trees cost heap
    // memory rather than call stack.
    std::vector<TExpToken*> stack{&root};
    while (!stack.empty()) {
      TExpToken* node = stack.back();
      stack.pop_back();
      const bool comparison = IsComparison(*node);
      // Only the immediate children of a comparison are marked; a "?" nested deeper counts only if
      // its own parent is a comparison.
      for (TExpToken* child : {node->Left.get(), node->Right.get()}) {
        if (!child) continue;
        if (comparison) mark(child);
        stack.push_back(child);
      }
      for (const auto& argument : node->Arguments) {
        if (!argument) continue;
        if (comparison) mark(argument.get());
        stack.push_back(argument.get());
      }
    }
  };
  const TDataQuery& top = *top_query_;
  if (top.Where) visit(*top.Where);
  for (const TJoinExpression& join : top.Joins)
    if (join.Condition) visit(*join.Condition);
  // A SET value that is a "?" alone is converted to its column on each row.
  for (const TUpdateValue& value : top.UpdateValues)
    if (value.Expression) mark(value.Expression.get());
  return std::find(compared.begin(), compared.end(), false) == compared.end();
}

void TQueryStatement::KeepSelectPlan(std::unique_ptr<TSelectQuery> query, bool resolved_now) {
  // A fresh plan that cannot be reused, or whose parameters do not stand alone, is dropped here.
  if (resolved_now && (!query->Reusable() || !ParametersStandAlone())) return;
  plan_max_rows_ = MaxRowCount();
  select_plan_ = std::move(query);
}

std::unique_ptr<TQueryResult> TQueryStatement::ExecuteStatement(bool want_plan) {
  CheckPrepared();
  // The statement's tables wait in the directory's table cache for the next statement.
  TDataDirectory::TCacheScope cache_scope(Directory());
  // The copies a CASE made of a "?" take the value bound to it.
  CopyParameterValues();
  TPlanText plan(want_plan);
  // The timing covers every kind of statement, including the @@IDENTITY shortcut.
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<TQueryResult> result;
  uint32_t rows = 0;
  if (Kind() == uint8_t(TStatementKind::Select)) {
    // SELECT @@IDENTITY bypasses the planner and is never kept as a plan.
    if (TopQuery().SelectsLastIdentity) {
      SetSelectContext(Verifier());
      result = LastIdentityResult(*this);
    } else {
      result = ExecuteSelect(plan);
    }
    // For a SELECT, the rows affected are the rows in the result.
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
  // Milliseconds become seconds: 1234 ms gives 1.234.
  const double seconds =
      double(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) / 1000.0;
  // Stored for every kind. For data and other statements, this writes back the value RowsAffected
  // already returned.
  SetRowsAffected(rows);
  SetExecutionTime(seconds);
  if (want_plan) {
    // The closing lines are added only when a plan was requested: a rule, then the row count and
    // time, then a rule.
    plan.AddRule('=');
    plan.AddLine(">>>>> " + std::to_string(rows) + " rows affected in " + ShortDecimal(seconds) +
                 " seconds");
    plan.AddRule('=');
    SetPlanText(plan.Text());
  }
  return result;
}

}  // namespace varsek
