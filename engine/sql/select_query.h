// Planning and execution of one SELECT query (the top query, a set-operation part or an IN
// sub-query): source tables opened through cursors, columns resolved and typed, the WHERE
// clause split into per-table filters, join conditions and a residual expression, nested-loop
// joins, and result generation into a live cursor or a canned result table with grouping,
// aggregates, DISTINCT, ordering, TOP and set operations.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/expr/expression_evaluator.h"
#include "engine/sql/select_spec.h"
#include "engine/storage/table_header.h"

namespace varsek {

class TDataCursor;
class TDataDirectory;
class TExpressionVerifier;
class TFilter;
class TPlanText;
class TQueryResult;
class TResultTable;

// Limits of a query's result.
inline constexpr size_t kMaxResultColumns = 1024;
inline constexpr size_t kMaxComputedFieldSize = 512;
inline constexpr size_t kMaxResultNameLength = 60;
inline constexpr size_t kMaxOrderIndexFields = 127;

class TSelectQuery : public TExpressionSource {
 public:
  // top: the statement's own query (a live result may be asked for it).
  TSelectQuery(TDataDirectory& directory, TExpressionVerifier& verifier, TDataQuery& query,
               bool top);
  ~TSelectQuery() override;
  TSelectQuery(const TSelectQuery&) = delete;
  TSelectQuery& operator=(const TSelectQuery&) = delete;

  // Opens the source tables and resolves, types and checks every expression of the query
  // (its set-operation parts and sub-queries too). Raises the semantic errors.
  void Prepare();
  // Runs the prepared query: children first, then this one. live_requested asks for a live
  // result (honoured only when the query allows one).
  std::unique_ptr<TQueryResult> Execute(bool live_requested, TPlanText& plan);

  // After Prepare: the result columns (types, sizes and names).
  const std::vector<TFieldDescriptor>& ResultColumns() const { return result_fields_; }
  const TQuerySpec& Spec() const { return spec_; }

  // TExpressionSource.
  void FetchColumn(TExpToken& column) override;
  bool FetchAggregate(TExpToken& aggregate) override;
  bool SubQueryHasRows(TExpToken& in_node, bool& has_rows) override;

 private:
  struct TTableRun;
  struct TAggregate;
  struct TAggState;
  struct TColumnRun;
  struct TJoinStep;

  // --- preparing ---
  void OpenTables();
  void ExpandColumns();
  bool ResolveColumn(TExpToken& column);
  void PrepareSubQuery(TExpToken& query_node);
  void TypeColumns();
  void NameColumns();
  void PrepareAggregates();
  void CollectAggregates(TExpToken& node, std::vector<size_t>& slots, bool inside);
  void PrepareGroupBy();
  void PrepareOrderBy();
  void CheckSetParts();
  int ResultColumnOf(const TSpecItem& item, const char* clause);
  bool LiveAllowed(bool live_requested) const;
  int MatchOrderIndex() const;

  // --- executing ---
  std::unique_ptr<TQueryResult> ExecuteLive(TPlanText& plan);
  std::unique_ptr<TResultTable> ExecuteCanned(TPlanText& plan);
  void SplitWhere(TExpToken& node, std::vector<TExpToken*>& conjuncts);
  uint64_t TablesOf(const TExpToken& node) const;
  void PlanJoins(TPlanText& plan);
  void InstallConditions(TPlanText& plan);
  void Generate(size_t level);
  bool ReadJoined(TJoinStep& step, bool first);
  void EmitRow();
  void BuildRow(uint8_t* row, bool aggregates_only_pending);
  void StoreValue(const TExpToken& value, int column, uint8_t* row);
  void FoldAggregates(size_t group);
  void FinishGroups();
  void FinalAggregate(size_t slot, const TAggState& state, TExpToken& out) const;
  void ApplyOrderAndTop(TPlanText& plan);
  void ApplyRunningSums();
  void MergeParts(std::vector<std::unique_ptr<TSelectQuery>>& parts, TPlanText& plan);
  bool AnswerDirectly();
  void WritePlanHeader(TPlanText& plan) const;
  void WriteResultPlan(TPlanText& plan, bool live, int index) const;
  std::string JoinDescription() const;
  void CloseSourceCursors(const TDataCursor* keep);
  [[noreturn]] void RaiseAt(std::string_view message, const TExpToken& node) const;
  [[noreturn]] void RaiseAt(std::string_view message, uint32_t line, uint32_t column) const;
  [[noreturn]] void RaiseExec(std::string_view message) const;
  std::string CompileText(const TExpToken& node) const;

  TDataDirectory& directory_;
  TDataEngine& engine_;
  TExpressionVerifier& verifier_;
  TQuerySpec spec_;
  bool top_;
  bool prepared_ = false;

  std::vector<std::unique_ptr<TTableRun>> tables_;
  // Expanded select list: verified expression trees (owned by the query, or by expanded_ for
  // the columns a star made).
  std::deque<std::unique_ptr<TExpToken>> expanded_;
  std::vector<TColumnRun> columns_;
  std::vector<TFieldDescriptor> result_fields_;
  std::vector<TAggregate> aggregates_;
  bool grouped_ = false;        // GROUP BY or aggregates: rows are merged into groups
  bool one_group_ = false;      // aggregates without GROUP BY
  bool has_running_sum_ = false;
  bool distinct_ = false;
  std::vector<int> group_columns_;  // result columns of the GROUP BY items (-1: source column)
  std::vector<std::unique_ptr<TExpToken>> group_exprs_;  // compiled group items
  std::vector<int> order_columns_;
  std::vector<bool> order_desc_;
  std::unique_ptr<TExpToken> having_;  // compiled
  std::vector<std::pair<const TExpToken*, size_t>> compiled_aggregates_;
  std::vector<std::unique_ptr<TSelectQuery>> subqueries_;
  std::vector<std::unique_ptr<TSelectQuery>> parts_;

  // Execution state.
  TExpressionEvaluator evaluator_;
  std::vector<TJoinStep> steps_;  // in join order; steps_[0] is the driver
  std::vector<std::unique_ptr<TExpToken>> residual_;  // compiled
  std::vector<const TExpToken*> residual_source_;
  std::unique_ptr<TResultTable> result_;
  uint64_t rows_emitted_ = 0;
  bool stop_ = false;
  int64_t early_limit_ = -1;
  std::string key_;
  std::unordered_set<std::string> distinct_keys_;
  std::unordered_map<std::string, size_t> group_index_;
  std::vector<uint8_t> group_rows_;     // result row images of the groups
  std::vector<uint8_t> group_sources_;  // the first source row of each group (all tables)
  std::vector<TAggState> group_states_;
  size_t current_group_ = 0;
  size_t source_row_size_ = 0;
  std::unique_ptr<TSelectQuery>* sub_owner_ = nullptr;
  std::vector<uint8_t> probe_;
};

}  // namespace varsek
