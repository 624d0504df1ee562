// Planning and execution of one SELECT query (the top query, a set-operation part or an IN
// sub-query): source tables opened through cursors, columns resolved and typed, the WHERE
// clause split into per-table filters, join conditions and a residual expression, nested-loop
// joins, and result generation into a live cursor or a canned result table with grouping,
// aggregates, DISTINCT, ordering, TOP and set operations.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/expr/expression_evaluator.h"
#include "engine/sql/select_outline.h"
#include "engine/sql/select_query_plan.h"
#include "engine/storage/table_header.h"

namespace varsek {

class TDataCursor;
class TDataDirectory;
class TDataTable;
class TExpressionVerifier;
class TFilter;
class TPlanText;
class TQueryResult;
class TQueryStatement;
class TResultTable;

// Resolves and checks a prepared SELECT statement against its tables without running it: the
// semantic errors (unknown or ambiguous columns, misuse of aggregates, limits, a sub-query
// naming its outer query's tables) are raised as VARSEK_SQLPARSE. Other kinds pass.
void CheckSelectStatement(TQueryStatement& statement);
// The checks every prepared statement gets before it is reported prepared: a SELECT's above,
// the selection and SET values of INSERT ... SELECT, UPDATE and DELETE, the columns and values
// of INSERT ... VALUES and the names of the definition statements.
void CheckStatement(TQueryStatement& statement);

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

  // --- the row loop of UPDATE and DELETE (the first source table is their target) ---
  // Before Prepare: the target drives every join; UPDATE reads it in physical order, so that a
  // row whose key changes is not met again.
  void SetTargetDrives(bool physical_order) {
    target_drives_ = true;
    target_physical_ = physical_order;
  }
  // After Prepare, for a target opened in physical order: reads it in its primary index.
  void ReadTargetInPrimaryOrder();
  bool ReadsTargetInPhysicalOrder() const { return target_physical_; }
  // Before Prepare: the fields UPDATE assigns. The target is not walked through an index whose
  // key they change.
  void SetAssignedFields(std::vector<int16_t> fields) { assigned_fields_ = std::move(fields); }
  // Before Prepare: at most `rows` rows in the result (-1: no limit), cut as TOP cuts them (the
  // smaller of the two counts); a result so limited is canned.
  void LimitRows(int64_t rows) {
    if (rows >= 0) outline_.Top = outline_.Top < 0 ? rows : std::min(outline_.Top, rows);
  }
  // Before Execute: a canned result tells `progress` (rows done, the driver's rows) before each
  // row of its driver table is joined; true stops making rows there (the result holds the rows
  // made so far).
  void SetDriverProgress(std::function<bool(uint32_t done, uint32_t total)> progress) {
    driver_progress_ = std::move(progress);
  }
  // A prepared top query without sub-queries, set operations or INTO that a statement may keep
  // and run again (a SELECT, or the selection of UPDATE and DELETE): its tables are closed after
  // each run and opened again by Reopen.
  bool Reusable() const;
  // Before running a kept query again: forgets the previous run and opens the tables again.
  // False (tables closed) when a table's columns are no longer those the query was resolved
  // against: the statement must be prepared afresh.
  bool Reopen();
  // Closes the tables a prepared query holds open, to keep it without holding them.
  void CloseTables() { CloseSourceCursors(nullptr); }

  // After Prepare: verifies a further expression (a SET value) against the query's tables.
  void VerifyExpression(std::unique_ptr<TExpToken>& expression);
  TExpressionEvaluator& Evaluator() { return evaluator_; }
  TDataCursor& SourceCursor(size_t table) const;
  uint8_t* SourceRecord(size_t table) const;
  // Plans the selection like a canned SELECT (plan sections included) and runs the nested
  // loops without a result: `row` gets each combination that passes every condition, and
  // `driver_row` is called before each row of the driver is joined; it returns true to stop.
  void RunRows(TPlanText& plan, std::function<void()> row, std::function<bool()> driver_row);

  // After Prepare: the result columns (types, sizes and names).
  const std::vector<TFieldDescriptor>& ResultColumns() const { return result_fields_; }
  const TQueryOutline& Outline() const { return outline_; }

  // TExpressionSource.
  void FetchColumn(TExpToken& column) override;
  bool FetchAggregate(TExpToken& aggregate) override;
  bool SubQueryHasRows(TExpToken& in_node, bool& has_rows) override;
  // LASTAUTOINC and IDENT_CURRENT: the named table's last AutoInc value (a table the query does
  // not read is opened for it once).
  bool LastAutoInc(const TExpToken& function, int32_t& value) override;

 private:
  struct TTableRun;
  struct TAggregate;
  struct TAggState;
  struct TColumnRun;
  struct TJoinStep;
  struct TJoinLayout;

  // --- preparing ---
  void OpenTables();
  void OpenTable(TTableRun& table);
  // Forgets everything a run made (results, filters, compiled expressions, groups).
  void ResetExecution();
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
  int ResultColumnOf(const TOutlineItem& item, const char* clause);
  std::unique_ptr<TExpToken> ItemToken(const TOutlineItem& item) const;
  // Whether a source column is one of the GROUP BY columns.
  bool IsGroupSource(const TExpToken& column) const;
  bool LiveAllowed(bool live_requested) const;
  // Whether the select list is the table's own columns, in order and under their names (a live
  // result then needs no projection).
  bool ShowsWholeTable() const;
  // Whether a select-list column can be shown by a live cursor (a plain column, or one computed
  // from plain columns).
  static bool LiveColumn(const TExpToken& node, const TFieldDescriptor& field);
  // The index of the single source table that serves the ORDER BY (0 primary), -1 for none.
  int MatchOrderIndex() const;

  // --- executing ---
  std::unique_ptr<TQueryResult> ExecuteLive(TPlanText& plan);
  // Builds the canned result into result_ (children first).
  void RunCanned(TPlanText& plan);
  void PairAggregates(TExpToken& compiled, const std::vector<size_t>& slots);
  void SplitWhere(TExpToken& node, std::vector<TExpToken*>& conjuncts);
  uint64_t TablesOf(const TExpToken& node) const;
  // The joins as declared: RIGHT OUTER joins re-rooted, the outer groups, the ON conditions
  // sorted into table filters, join conditions and group conditions. Raises the join errors;
  // part of Prepare.
  void BuildJoinLayout();
  // The planning step: fills plan_ from the bound query and the opened tables (the tables'
  // ranges and filters installed on their cursors on the way), then CompilePlan makes the
  // executor's compiled conditions and lookups from it.
  void PlanJoins();
  void CompilePlan();
  // A kept query's next run: takes the previous run's plan when it still holds with the values
  // now bound (false: PlanJoins must plan the run).
  bool ReusePlan();
  // The compiled select list, aggregate arguments, grouping items and HAVING.
  void CompileResultExpressions();
  void AddResidual(TExpToken& condition, size_t outer_table);
  void InstallTableConditions(size_t table, const std::vector<TExpToken*>& on,
                              const std::vector<TExpToken*>& where);
  // Reads the table through an index range when conditions compare the first field of one of
  // its indexes with constants (select_query_plan_range.cpp). The conditions on that field
  // leave `conditions`: those the range holds exactly are answered, the others go to
  // `row_tests`, to be tested on each row of the range.
  void InstallIndexRange(size_t table, std::vector<TExpToken*>& conditions,
                         std::vector<TExpToken*>& row_tests);
  bool InstallOrderedRange(size_t table, const TExpToken& column, const TFieldDescriptor& field,
                           TExpToken& candidate, std::vector<TExpToken*>& conditions,
                           std::vector<TExpToken*>& row_tests);
  // Whether the index in `slot` may serve a range on the field that leads it.
  bool RangeIndex(const TDataCursor& cursor, int slot, int16_t field_number) const;
  // The lookup and optimization level of a plan step joined after the `earlier` tables.
  void PlanLookup(TSelectPlan::TStep& step, uint64_t earlier) const;
  void CompileJoinStep(const TSelectPlan::TStep& plan, TJoinStep& step);
  // The column of `table` in an equality whose other side reads only the `earlier` tables,
  // when an index leads with it (its slot in *slot); null otherwise.
  TExpToken* LookupColumn(TExpToken& condition, size_t table, uint64_t earlier,
                          int* slot = nullptr) const;
  bool PassAll(std::vector<std::unique_ptr<TExpToken>>& conditions);
  bool PositionLookup(const TSelectPlan::TStep& plan, TJoinStep& step);
  // A join's lookups run under read lock holds (HoldReadLock) of all the join's tables instead
  // of a lock pair per lookup, renewed every hold_interval_ lookups to let writers in. They are
  // taken together in slot order, the order in which a committing writer takes its write
  // regions: a reader holding one table's read byte while it waits for another's could
  // otherwise deadlock with a writer holding the second's region while it waits for the first.
  // A statement that writes while it joins takes no holds: its write would wait while holding.
  void HoldForLookup(const TSelectPlan::TStep& looked_up);
  // Gives up the join's holds (after a join, also on failure).
  void ReleaseLookupHolds() noexcept;
  // Runs the join, releasing the lookups' holds however it ends.
  void GenerateAll();
  void Generate(size_t level);
  void EmitRow();
  // Appends the result row buffer: to the result table, or to the rows sorted in memory.
  void AppendResultRow();
  void BuildRow(uint8_t* row);
  void StoreValue(const TExpToken& value, int column, uint8_t* row);
  // Stores a value converted into the column's type; false when it cannot be converted.
  bool StoreConverted(const TExpToken& value, int column, uint8_t* row);
  void FoldAggregates(size_t group);
  void FinishGroups();
  void FinalAggregate(size_t slot, const TAggState& state, TExpToken& out) const;
  // The result table's columns: the result columns, then the hidden companion columns (their
  // numbers noted in columns_ and intersect_mark_field_).
  std::vector<TFieldDescriptor> ResultTableColumns();
  // Writes the final aggregate values of a group, and their companions, into `row`.
  void StoreAggregates(size_t group, uint8_t* row);
  // The "GroupBy" and "Distinct" indexes of a result whose rows are in.
  void AddResultIndexes();
  void ApplyOrderAndTop();
  void ApplyRunningSums();
  void MergeParts();
  bool AnswerDirectly();
  void CloseSourceCursors(const TDataCursor* keep);

  // --- the plan ---
  void WritePlanHeader(TPlanText& plan) const;
  void WriteTablesPlan(TPlanText& plan) const;
  void WriteResultPlan(TPlanText& plan) const;
  void WriteConditionsPlan(TPlanText& plan) const;
  // Also takes the notes the filter calls for.
  std::string FilterPlanLine(const TTableRun& table, const TFilter& filter,
                             const TExpToken& condition);
  // declared: the joins as written (their declared order and conditions), else as run.
  std::string JoinDescription(bool declared) const;
  static void AddLines(TPlanText& plan, const std::string& text);

  [[noreturn]] void RaiseAt(std::string_view message, const TExpToken& node) const;
  [[noreturn]] void RaiseAt(std::string_view message, uint32_t line, uint32_t column) const;
  [[noreturn]] void RaiseExec(std::string_view message) const;

  TDataDirectory& directory_;
  TDataEngine& engine_;
  TExpressionVerifier& verifier_;
  TQueryOutline outline_;
  bool top_;
  bool prepared_ = false;
  bool verifying_where_ = false;  // column references of the WHERE clause are being resolved
  bool verifying_join_ = false;   // those of the ON conditions

  std::vector<std::unique_ptr<TTableRun>> tables_;
  // Trees made here (star columns, GROUP BY source columns); a deque keeps their slots put.
  std::deque<std::unique_ptr<TExpToken>> expanded_;
  std::vector<TColumnRun> columns_;
  std::vector<TFieldDescriptor> result_fields_;
  std::vector<TAggregate> aggregates_;
  bool grouped_ = false;    // GROUP BY or aggregates: rows are merged into groups
  bool one_group_ = false;  // aggregates without GROUP BY
  bool has_running_sum_ = false;
  bool distinct_ = false;
  std::vector<int> group_columns_;  // result column of each GROUP BY item (-1: a source column)
  std::vector<const TExpToken*> group_sources_;          // verified source columns of the -1 items
  std::vector<std::unique_ptr<TExpToken>> group_exprs_;  // compiled source-column items
  std::vector<size_t> having_slots_;
  std::vector<int> order_columns_;
  std::vector<bool> order_desc_;
  std::unique_ptr<TExpToken> having_;  // compiled
  std::vector<std::pair<const TExpToken*, size_t>> compiled_aggregates_;
  std::vector<std::unique_ptr<TSelectQuery>> subqueries_;
  std::vector<std::unique_ptr<TSelectQuery>> parts_;
  std::unique_ptr<TJoinLayout> layout_;

  TSelectPlan plan_;            // the plan of the current run
  bool plan_reusable_ = false;  // plan_ may serve the next run (ReusePlan)
  bool results_compiled_ = false;

  // Execution state.
  TExpressionEvaluator evaluator_;
  std::vector<TJoinStep> steps_;          // the run of each of plan_.Steps
  std::vector<TDataTable*> held_tables_;  // HoldForLookup, in slot order
  uint32_t held_lookups_ = 0;
  uint32_t hold_interval_ = 0;
  // While an outer group's row of NULLs is generated: its start and end level.
  size_t null_group_start_ = SIZE_MAX;
  size_t null_group_end_ = SIZE_MAX;
  std::vector<std::unique_ptr<TExpToken>> residual_;  // compiled plan_.Residual
  std::unique_ptr<TResultTable> result_;
  int16_t intersect_mark_field_ = 0;
  // The bytes of a result row that hold the result columns (from the first one's null byte to
  // the end of the last), leaving the hidden companions out: what makes two rows equal.
  size_t row_start_ = 0;
  size_t row_end_ = 0;
  uint64_t rows_emitted_ = 0;
  bool stop_ = false;
  std::string key_;
  std::unordered_set<std::string> distinct_keys_;
  std::unordered_map<std::string, size_t> group_index_;
  size_t group_count_ = 0;
  std::vector<uint8_t> group_rows_;          // result row images of the groups
  std::vector<uint8_t> group_sources_rows_;  // each group's first source row (all tables)
  std::vector<TAggState> group_states_;
  size_t current_group_ = 0;
  size_t source_row_size_ = 0;
  std::vector<uint8_t> ordered_rows_;  // the rows sorted in memory (plan_.SortInMemory)
  TExpToken converted_;
  bool target_drives_ = false;
  bool plan_wanted_ = false;  // the plan text is built: conditions keep their filters
  bool target_physical_ = false;
  std::vector<int16_t> assigned_fields_;                     // SetAssignedFields
  std::vector<std::unique_ptr<TDataCursor>> named_tables_;   // opened by LASTAUTOINC
  std::function<void()> row_action_;                         // RunRows: instead of EmitRow
  std::function<bool(uint32_t, uint32_t)> driver_progress_;  // SetDriverProgress
  std::function<bool()> driver_row_;                         // RunRows: each driver row
};

}  // namespace varsek
