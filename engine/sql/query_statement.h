// One SQL statement of a database directory: its text, its parameters, the expression parser
// and verifier its expressions go through, and the tree of parsed queries (sql_query.h).
// PrepareStatement parses; ExecuteStatement plans and runs (query_execute.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_token.h"
#include "engine/expr/expression_verifier.h"
#include "engine/sql/sql_query.h"
#include "engine/util/safe_object.h"

namespace varsek {

class TDataDirectory;
class TPlanText;
class TQueryResult;  // engine/sql/query_result.h
class TSelectQuery;  // engine/sql/select_query.h
struct TInsertPlan;  // engine/sql/insert_plan.h
struct TParameterBlock;

// The local form of a statement: parsed, planned and run in this process. A remote session's
// statements are the remote form (engine/remote/remote_statement.h), which the server parses
// and runs; it overrides the virtual operations. MakeQueryStatement and CreateQueryStatement
// there make the form of the directory.
class TQueryStatement : public TSafeObject {
 public:
  // On a local directory.
  explicit TQueryStatement(TDataDirectory& directory);
  ~TQueryStatement() override;

  // A local statement the directory frees with itself unless FreeStatement frees it first.
  static TQueryStatement* CreateStatement(TDataDirectory& directory);
  static void FreeStatement(TQueryStatement* statement);

  TDataDirectory& Directory() const { return directory_; }
  // Whether the statement is of the remote form (its directory is a remote session's).
  bool IsRemote() const;

  // Parses one statement (text from its first token; line and column of that text in the
  // whole script). Raises VARSEK_SQLPARSE "SQL parsing error - ... at line L, column C"; a
  // failed prepare leaves the statement unprepared.
  // Then resolves it against its tables (CheckStatement): unknown tables and columns and the
  // other semantic errors are raised here, with their line and column.
  virtual void PrepareStatement(std::string_view text, uint32_t line = 1, uint32_t column = 1);
  // The parse alone: the statement counts as prepared and is resolved when it is executed.
  virtual void ParseStatement(std::string_view text, uint32_t line = 1, uint32_t column = 1);
  bool Prepared() const { return prepared_; }
  uint8_t Kind() const { return uint8_t(kind_); }  // 1..20 (TStatementKind)

  void SetRequestLive(bool live) { request_live_ = live; }  // before Execute
  bool RequestLive() const { return request_live_; }
  // The component's option: its maximum row count, the most rows a SELECT returns (0 or
  // negative as a signed number: no limit). Sent to the server when a remote statement is
  // prepared.
  void SetMaxRowCount(int32_t rows) { option_ = uint32_t(rows); }
  void SetOption(uint32_t option) { option_ = option; }
  uint32_t Option() const { return option_; }
  int32_t MaxRowCount() const { return int32_t(option_); }

  bool ResultIsLive() const { return result_live_; }  // after execution of a SELECT
  // After preparing: a SELECT asked for live whose shape allows a live result (one source
  // table, no joins, grouping, aggregates, DISTINCT, INTO, TOP, set operations or sub-queries).
  // Execution may still find the result canned (an ORDER BY no index serves).
  bool CanModify() const { return can_modify_; }
  bool SelectsLastIdentity() const { return selects_last_identity_; }
  const std::vector<TExpToken*>& Parameters() const { return parameters_; }  // "?" in order
  // The number of "?" markers (a remote statement has no marker nodes of its own).
  virtual size_t ParameterCount() const { return parameters_.size(); }
  // Binds the values of a parameter block to the markers in order (BindParameters).
  virtual void BindParameterBlock(const TParameterBlock& block);
  // The further nodes of parameter i (copies made by CASE with an operand); a binder gives them
  // the value of Parameters()[i], or calls CopyParameterValues after binding Parameters().
  const std::vector<TExpToken*>& ParameterCopies(size_t index) const {
    return parameter_copies_[index];
  }
  void CopyParameterValues();
  const std::string& TargetTableName() const { return target_table_name_; }

  // The top query: throws nothing, but is empty (Kind None) before a successful prepare.
  TDataQuery& TopQuery() { return *top_query_; }
  TExpressionParser& Parser() { return parser_; }
  TExpressionVerifier& Verifier() { return verifier_; }

  // Executes the prepared statement. For SELECT returns the result (a live or canned cursor);
  // for the other kinds nullptr. Sets RowsAffected and ExecutionTime; with want_plan the plan.
  virtual std::unique_ptr<TQueryResult> ExecuteStatement(bool want_plan = false);
  uint32_t RowsAffected() const { return rows_affected_; }
  // Whether the query an execution resolved (a SELECT, or the selection of UPDATE and DELETE)
  // is kept for the next one.
  bool KeepsResolvedSelect() const { return select_plan_ != nullptr; }
  // Whether the resolution of an INSERT ... VALUES is kept for the next execution.
  bool KeepsResolvedInsert() const { return insert_plan_ != nullptr; }
  double ExecutionTime() const { return execution_time_; }    // seconds
  const std::string& PlanText() const { return plan_text_; }  // lines joined with CR LF

  // --- hooks of the long-running statements (the query component wires them) ---
  // The percentage done; returning true asks the statement to stop where it can.
  std::function<bool(uint8_t percent)> OnProgress;
  // VERIFY, REPAIR and UPGRADE TABLE: the step being run and its percentage.
  std::function<void(std::string_view step, uint8_t percent)> OnStepProgress;
  // One log line of VERIFY, REPAIR or UPGRADE TABLE.
  std::function<void(const std::string& line)> OnLog;
  // ALTER TABLE cannot keep a value or record: the cause (0 unknown, 1 key violation, 2
  // validity check, 3 field deletion, 4 field conversion) and the index or field name. Returns
  // whether to go on; stop_asking keeps the answer for the rest of the pass.
  std::function<bool(uint8_t cause, const std::string& text, bool& stop_asking)> OnDataLost;

  // --- for the executors ---
  void SetResultIsLive(bool live) { result_live_ = live; }
  void SetCanModify(bool can_modify) { can_modify_ = can_modify; }
  void SetRowsAffected(uint32_t rows) { rows_affected_ = rows; }
  void SetExecutionTime(double seconds) { execution_time_ = seconds; }
  void SetPlanText(std::string text) { plan_text_ = std::move(text); }

  // The resolved query kept between executions (a SELECT, or the selection of UPDATE and
  // DELETE). A resolution notes the types of the bound values before it and the types it left
  // them with after it; TakeSelectPlan hands back the kept query, its tables opened again, when
  // it can run with the values now bound, else null (and forgets it); KeepSelectPlan keeps a
  // query whose run has ended (resolved_now: it was resolved by this execution and is kept only
  // when no "?" shapes it).
  void NoteBoundParameters();
  void NoteResolvedParameters();
  std::unique_ptr<TSelectQuery> TakeSelectPlan();
  void KeepSelectPlan(std::unique_ptr<TSelectQuery> query, bool resolved_now = true);
  // The same for INSERT ... VALUES: TakeInsertPlan hands back the kept resolution when the
  // values now bound keep the types it was made with, else null; the caller checks the
  // target's columns (SameColumns).
  std::unique_ptr<TInsertPlan> TakeInsertPlan();
  void KeepInsertPlan(std::unique_ptr<TInsertPlan> plan, bool resolved_now = true);

 protected:
  // The remote form.
  TQueryStatement(TDataDirectory& directory, bool remote);
  // Forgets the previous statement (tree, parameters and everything derived from it).
  void Reset();
  // What a parse found out, taken from elsewhere (the server): the statement is prepared.
  void SetParsed(TStatementKind kind, bool can_modify, bool selects_last_identity,
                 std::string target_table_name);
  // VARSEK_SQLEXEC "Statement has not been prepared" unless it is.
  void CheckPrepared() const;

 private:
  // A SELECT resolved once is run again as long as its tables keep their columns and its
  // parameters their types (select_plan_ keeps it between executions).
  std::unique_ptr<TQueryResult> ExecuteSelect(TPlanText& plan);
  // Resolves the SELECT against its tables afresh (noting the types of the bound values).
  std::unique_ptr<TSelectQuery> ResolveSelect();
  friend void CheckSelectStatement(TQueryStatement& statement);
  // Whether every "?" stands alone beside a comparison of the WHERE clause or of a join, or
  // alone as a SET value, where neither its value nor its type shapes the resolved query
  // beyond the conversion noted in plan_parameters_.
  bool ParametersStandAlone() const;
  // Whether the values now bound can run the kept resolution (plan_parameters_): the same
  // NULL-ness and types, or the type the resolution converted them from, converted the same way.
  bool ParametersFitPlan();

  TDataDirectory& directory_;
  TExpressionParser parser_;
  TExpressionVerifier verifier_;
  std::unique_ptr<TDataQuery> top_query_;
  std::vector<TExpToken*> parameters_;  // nodes inside the trees of top_query_
  std::vector<std::vector<TExpToken*>> parameter_copies_;
  TStatementKind kind_ = TStatementKind::None;
  bool prepared_ = false;
  bool request_live_ = false;
  uint32_t option_ = 0;
  bool result_live_ = false;
  bool can_modify_ = false;
  bool selects_last_identity_ = false;
  std::string target_table_name_;
  uint32_t rows_affected_ = 0;
  double execution_time_ = 0;
  std::string plan_text_;

  // The type a "?" node had as bound when the kept SELECT was resolved, and the type the
  // resolution left it with (a text compared with a date column becomes a date).
  struct TPlanParameter {
    TExpToken* Node = nullptr;
    bool BoundNull = false;
    uint8_t BoundType = 0;
    uint8_t BoundSubType = 0;
    uint8_t BoundScale = 0;
    uint8_t Type = 0;
    uint8_t SubType = 0;
    uint8_t Scale = 0;
  };
  // Declared after top_query_: the kept query refers into its trees and goes first.
  std::unique_ptr<TSelectQuery> select_plan_;
  std::unique_ptr<TInsertPlan> insert_plan_;
  std::vector<TPlanParameter> plan_parameters_;
  int32_t plan_max_rows_ = 0;  // the MaxRowCount the kept query was limited by
};

}  // namespace varsek
