// TSelectQuery: preparing a query (tables, columns, aggregates, GROUP BY, ORDER BY, set parts),
// the values its expressions read, and running it live or canned.
#include "engine/sql/select_query.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_text.h"
#include "engine/expr/expression_value.h"
#include "engine/expr/expression_verifier.h"
#include "engine/expr/filter.h"
#include "engine/sql/query_result.h"
#include "engine/sql/select_plan.h"
#include "engine/sql/select_query_internal.h"
#include "engine/sql/select_result_table.h"
#include "engine/sql/statement_support.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"

namespace varsek {

using namespace select_internal;

// --- construction ----------------------------------------------------------------------------

TSelectQuery::TSelectQuery(TDataDirectory& directory, TExpressionVerifier& verifier,
                           TDataQuery& query, bool top)
    : directory_(directory),
      engine_(directory.Engine()),
      verifier_(verifier),
      outline_(DescribeQuery(query)),
      top_(top),
      evaluator_(directory.Engine()) {
  // Evaluation errors carry the SQL execution code, and the evaluator takes this query as the
  // value source whose methods below supply columns, aggregates and sub-query answers.
  evaluator_.SetErrorCode(VARSEK_SQLEXEC);
  evaluator_.SetSource(this);
}

// The result table goes first, then every source cursor and every database a table opened; passing
// nullptr keeps no cursor open.
TSelectQuery::~TSelectQuery() {
  result_.reset();
  CloseSourceCursors(nullptr);
}

// A `keep` cursor is not freed, but its pointer is cleared like every other, so this query no
// longer owns it. Cursors opened by LastAutoInc go too. Because each pointer is nulled, calling
// this twice is harmless.
void TSelectQuery::CloseSourceCursors(const TDataCursor* keep) {
  named_tables_.clear();
  for (auto& table : tables_) {
    if (table->Cursor && table->Cursor != keep) TDataCursor::FreeCursor(table->Cursor);
    table->Cursor = nullptr;
    if (table->OwnDirectory) directory_.Session().CloseDataDirectory(table->OwnDirectory);
    table->OwnDirectory = nullptr;
  }
}

// Errors point at the expression's leftmost token, so for "a + b" the reported line and column are
// those of "a".
void TSelectQuery::RaiseAt(std::string_view message, const TExpToken& node) const {
  const TExpToken& first = LeftmostToken(node);
  RaiseAt(message, first.SourceLine, first.SourceColumn);
}

void TSelectQuery::RaiseAt(std::string_view message, uint32_t line, uint32_t column) const {
  verifier_.RaiseMessage(message, line, column);
}

void TSelectQuery::RaiseExec(std::string_view message) const {
  engine_.RaiseEngineError(VARSEK_SQLEXEC, {.DetailMessage = message});
}

// --- preparing ---------------------------------------------------------------------------------

void TSelectQuery::Prepare() {
  // The outline's expressions are verified in place, so a second Prepare returns at once rather
  // than verifying them again.
  if (prepared_) return;
  OpenTables();
  // Column references of this query resolve against its own tables only; a sub-query installs
  // its own resolution while it is prepared and this one's comes back afterwards.
  auto saved_column = verifier_.OnColumn;
  auto saved_subquery = verifier_.OnSubQuery;
  // Both lambdas capture this; the old callbacks come back on the normal path and on the catch
  // path, so the verifier never keeps them past Prepare.
  verifier_.OnColumn = [this](TExpToken& column) { return ResolveColumn(column); };
  verifier_.OnSubQuery = [this](TExpToken& node) { PrepareSubQuery(node); };
  try {
    ExpandColumns();
    TypeColumns();
    NameColumns();
    PrepareAggregates();
    // While the WHERE clause is verified, ResolveColumn treats an unknown table qualifier as an
    // internal error rather than an unknown column.
    if (outline_.Where && *outline_.Where) {
      verifying_where_ = true;
      verifier_.VerifyExpression(*outline_.Where, true, true);
      verifying_where_ = false;
    }
    // Join conditions get their own flag so that a bad correlation name in a JOIN is reported at
    // the column.
    verifying_join_ = true;
    for (TOutlineJoin& join : outline_.Joins) {
      if (join.Condition && *join.Condition)
        verifier_.VerifyExpression(*join.Condition, true, true);
    }
    verifying_join_ = false;
    // The order matters: the join layout needs every condition verified, GROUP BY and ORDER BY
    // need the result names from NameColumns, ORDER BY needs distinct_ from PrepareAggregates, and
    // CheckSetParts compares result_fields_ counts.
    BuildJoinLayout();
    PrepareGroupBy();
    PrepareOrderBy();
    CheckSetParts();
  } catch (...) {
    verifier_.OnColumn = saved_column;
    verifier_.OnSubQuery = saved_subquery;
    throw;
  }
  verifier_.OnColumn = saved_column;
  verifier_.OnSubQuery = saved_subquery;
  prepared_ = true;
}

void TSelectQuery::OpenTables() {
  // Tables are told apart by bits of a 64-bit mask while the WHERE clause is split.
  if (outline_.Tables.size() > 64) RaiseExec("Internal error: too many tables in one query");
  // Each correlation name is compared with all earlier ones, and a duplicate is reported at the
  // position of the later table.
  for (size_t i = 0; i < outline_.Tables.size(); ++i) {
    TOutlineTable& table = outline_.Tables[i];
    for (size_t j = 0; j < i; ++j) {
      if (SameText(outline_.Tables[j].Correlation, table.Correlation)) {
        RaiseAt("Duplicate table or table correlation name " + table.Correlation, table.Line,
                table.Column);
      }
    }
    auto run = std::make_unique<TTableRun>();
    run->Outline = &table;
    run->Index = i;
    tables_.push_back(std::move(run));
    // Fields keeps a copy of the table's columns as they were when prepared; Reopen compares the
    // reopened table with it.
    OpenTable(*tables_.back());
    const auto fields = tables_.back()->Cursor->Table()->DataFile().Fields();
    tables_.back()->Fields.assign(fields.begin(), fields.end());
  }
}

// Also used by Reopen on an existing run, so each call replaces the cursor, record buffer and
// source of the run.
void TSelectQuery::OpenTable(TTableRun& r) {
  const TOutlineTable& table = *r.Outline;
  // "database\table": the in-memory database, the statement's own, or another database.
  std::string name;
  // OpenTableDatabase yields the bare table name in `name`; a non-null directory it returns
  // belongs to this run and is closed by CloseSourceCursors.
  r.OwnDirectory = OpenTableDatabase(directory_, table.Name, name);
  TDataDirectory* directory = r.OwnDirectory ? r.OwnDirectory : &directory_;
  r.Cursor = TDataCursor::CreateCursor(*directory);
  r.Cursor->SetTableName(name);
  r.Cursor->OpenCursor(
      {.Exclusive = table.Exclusive, .PhysicalOrder = target_physical_ && r.Index == 0});
  // The zero-filled buffer is the record the value source reads fields from, so it must match the
  // cursor's record size.
  r.Record.assign(r.Cursor->RecordSize(), 0);
  r.Source = std::make_unique<TCursorRecordSource>(*r.Cursor, engine_);
  r.Source->SetTableName(table.Name);
  r.Source->SetRecord(r.Record.data());
  r.Rows = r.Cursor->RecordCount();
}

bool TSelectQuery::Reusable() const {
  // Only a prepared top-level query without INTO, IN sub-queries or set-operation parts can be
  // kept and run again.
  return prepared_ && top_ && !outline_.HasInto && subqueries_.empty() && parts_.empty();
}

// Returns false when any table's columns differ from those seen at Prepare, since the column
// bindings would no longer fit; every cursor is then closed. An exception also closes all cursors
// before it passes on.
bool TSelectQuery::Reopen() {
  ResetExecution();
  try {
    for (auto& table : tables_) {
      OpenTable(*table);
      if (!SameColumns(table->Cursor->Table()->DataFile().Fields(), table->Fields)) {
        CloseSourceCursors(nullptr);
        return false;
      }
    }
  } catch (...) {
    CloseSourceCursors(nullptr);
    throw;
  }
  return true;
}

void TSelectQuery::ResetExecution() {
  result_.reset();
  CloseSourceCursors(nullptr);
  for (auto& table : tables_) {
    table->RowConditions.clear();
    table->NullRow = false;
  }
  // The compiled select list, aggregates, grouping and HAVING stay: a query kept to run again
  // has no "?" there. So does the plan, which the next run may reuse (ReusePlan).
  steps_.clear();
  null_group_start_ = SIZE_MAX;
  null_group_end_ = SIZE_MAX;
  residual_.clear();
  intersect_mark_field_ = 0;
  row_start_ = 0;
  row_end_ = 0;
  rows_emitted_ = 0;
  stop_ = false;
  key_.clear();
  distinct_keys_.clear();
  group_index_.clear();
  group_count_ = 0;
  group_rows_.clear();
  group_sources_rows_.clear();
  group_states_.clear();
  current_group_ = 0;
  source_row_size_ = 0;
  ordered_rows_.clear();
  plan_wanted_ = false;
  row_action_ = nullptr;
  driver_row_ = nullptr;
}

// All tables are searched, not just the first match, so a name found in two tables raises: with
// tables a and b both holding ID, "ID" is ambiguous while "a.ID" resolves to a. A qualifier skips
// tables with another correlation name; FieldNumberOf yields 0 for a missing field.
bool TSelectQuery::ResolveColumn(TExpToken& column) {
  TTableRun* found = nullptr;
  for (auto& table : tables_) {
    if (!column.TableQualifier.empty() &&
        !SameText(column.TableQualifier, table->Outline->Correlation))
      continue;
    const auto fields = table->Cursor->Table()->DataFile().Fields();
    if (FieldNumberOf(fields, column.ColumnName) == 0) continue;
    if (found) RaiseAt("Ambiguous column name " + column.ColumnName, column);
    found = table.get();
  }
  // (A sub-query reports a name of its outer query like any unknown column.)
  if (!found && verifying_where_ && !outline_.IsSubQuery && !column.TableQualifier.empty() &&
      std::none_of(tables_.begin(), tables_.end(), [&](const auto& table) {
        return SameText(column.TableQualifier, table->Outline->Correlation);
      })) {
    RaiseExec("Internal error: table correlation name " + column.TableQualifier +
              " referenced in WHERE clause is not defined in the FROM clause");
  }
  // In a JOIN condition a qualifier naming no table is reported at the column, for sub-queries as
  // well.
  if (!found && verifying_join_ && !column.TableQualifier.empty() &&
      std::none_of(tables_.begin(), tables_.end(), [&](const auto& table) {
        return SameText(column.TableQualifier, table->Outline->Correlation);
      })) {
    RaiseAt(
        "Table correlation name " + column.TableQualifier + " in JOIN clause expression is invalid",
        column);
  }
  // Returning false leaves the verifier to treat the name as not a column of this query.
  if (!found) return false;
  BindFieldColumn(column, found->Cursor->Table()->DataFile().Fields());
  // The table's model is what FetchColumn and TypeColumns later match to find this column's table
  // run.
  column.SourceTable = found->Outline->Model;
  return true;
}

// The child shares this verifier; its own Prepare installs its callbacks and restores these
// afterwards.
void TSelectQuery::PrepareSubQuery(TExpToken& node) {
  if (node.SubQuery == nullptr) RaiseAt("Invalid expression " + node.TokenText, node);
  auto child = std::make_unique<TSelectQuery>(directory_, verifier_, *node.SubQuery, false);
  child->outline_.IsSubQuery = true;
  child->Prepare();
  // The sub-query must give exactly one result column, whose type, scale and size the IN node
  // takes on; a BLOB counts as 8 bytes.
  if (child->result_fields_.size() != 1)
    RaiseAt("The number of columns in an IN sub-query cannot be more than 1", node);
  const TFieldDescriptor& field = child->result_fields_[0];
  node.DataType = field.FieldType;
  node.SubType = field.FieldSubType;
  node.Scale = field.FieldScale;
  node.SetValueSize(
      field.IsBlob() ? 8 : PhysicalSizeOf(field.FieldType, field.FieldSubType, field.FieldSize));
  // Keeping a child here makes the query neither reusable nor live.
  subqueries_.push_back(std::move(child));
}

// A plain column keeps its own slot in the outline; "*" or "t.*" becomes one new column token per
// field of each matching table, owned by expanded_. For "SELECT *, a.* FROM a, b" with three
// fields in a and two in b, eight column runs result. Every run remembers its outline column
// index.
void TSelectQuery::ExpandColumns() {
  for (size_t i = 0; i < outline_.Columns.size(); ++i) {
    TOutlineColumn& column = outline_.Columns[i];
    TExpToken& root = **column.Expression;
    if (!root.IsStar()) {
      TColumnRun run;
      run.Slot = column.Expression;
      run.Outline = i;
      columns_.push_back(std::move(run));
      continue;
    }
    // An alias cannot name a star, which stands for several columns.
    if (!column.Alias.empty())
      RaiseAt("Invalid use of column correlation name " + column.Alias, root);
    bool matched = false;
    for (auto& table : tables_) {
      if (!root.TableQualifier.empty() &&
          !SameText(root.TableQualifier, table->Outline->Correlation))
        continue;
      matched = true;
      for (const TFieldDescriptor& field : table->Cursor->Table()->DataFile().Fields()) {
        auto token = std::make_unique<TExpToken>(kTokenKindColumn, 0, field.FieldName,
                                                 root.SourceLine, root.SourceColumn);
        token->ColumnName = field.FieldName;
        token->TableQualifier = table->Outline->Correlation;
        expanded_.push_back(std::move(token));
        TColumnRun run;
        run.Slot = &expanded_.back();
        run.Outline = i;
        run.FromStar = true;
        columns_.push_back(std::move(run));
      }
    }
    // A qualifier that matches no table is raised by the verifier as a wrong kind of expression.
    if (!matched) verifier_.RaiseExpectedKind(root, true, false);
  }
  // Raised at the first column beyond the limit.
  if (columns_.size() > kMaxResultColumns)
    RaiseAt("Maximum number of columns (1024) exceeded", **columns_[kMaxResultColumns].Slot);
}

void TSelectQuery::TypeColumns() {
  result_fields_.clear();
  for (size_t i = 0; i < columns_.size(); ++i) {
    // The slot is read again after verifying, since the verified tree may differ from the parsed
    // one.
    verifier_.VerifyExpression(*columns_[i].Slot, true, false);
    columns_[i].Verified = columns_[i].Slot->get();
    TExpToken& node = *columns_[i].Verified;
    TFieldDescriptor field;
    // Result field numbers are 1-based in select-list order.
    field.FieldNumber = int16_t(i + 1);
    const TFieldDescriptor* source = nullptr;
    // A plain column takes its source field's shape from the table whose model matches; a system
    // field keeps its type but no subtype and, for sized types, its physical size.
    if (node.IsColumn() && node.SourceTable) {
      for (auto& t : tables_) {
        if (t->Outline->Model == node.SourceTable)
          source = FieldByNumber(t->Cursor->Table()->DataFile().Fields(), node.FieldNumber);
      }
    }
    if (source && !source->IsSystemField()) {
      field.FieldType = source->FieldType;
      field.FieldSubType = source->FieldSubType;
      field.FieldSize = source->FieldSize;
      field.FieldScale = source->FieldScale;
    } else if (source) {
      // RecordID reads as an Integer, RecordHash as 16 bytes.
      field.FieldType = source->FieldType;
      field.FieldSubType = kSubtypeNone;
      field.FieldSize = IsSizedType(source->FieldType) ? source->PhysicalSize : 0;
    } else {
      // A computed column must have a type after verification.
      if (node.DataType == 0) RaiseAt("Invalid column expression", node);
      field.FieldType = node.DataType;
      field.FieldSubType = node.SubType;
      field.FieldScale = node.DataType == kTypeBcd ? node.Scale : 0;
      if (node.DataType == kTypeString || node.DataType == kTypeBytes ||
          node.DataType == kTypeVarBytes) {
        // For strings ValueSize counts a terminator, which is dropped, and wide characters take
        // two bytes each: a wide value of 21 bytes gives 20 bytes, so a field of 10 characters. A
        // size of 0 gets kMaxComputedFieldSize.
        uint32_t size = node.ValueSize();
        if (node.DataType == kTypeString) {
          size = size > 0 ? size - 1 : 0;
          if (node.SubType == kSubtypeWideChar) size /= 2;
        }
        if (size > kMaxComputedFieldSize) {
          RaiseAt("Maximum field size (512) exceeded for column expression " + ExpressionText(node),
                  node);
        }
        field.FieldSize = uint16_t(size == 0 ? kMaxComputedFieldSize : size);
      }
    }
    // The result column keeps the value's type but neither the auto-increment nor the record-hash
    // subtype.
    if (field.FieldSubType == kSubtypeAutoInc) field.FieldSubType = kSubtypeNone;
    if (field.FieldSubType == kSubtypeRecordHash) field.FieldSubType = kSubtypeNone;
    result_fields_.push_back(field);
  }
}

// Names come from the alias (not for star columns), the column name, the aggregate prefix plus its
// argument ("All" for *, "Expr" otherwise), or "Expression". A name is taken when it is RecordID,
// RecordHash or any earlier name; then "_1", "_2" and so on are tried, cutting the base so the
// whole fits kMaxResultNameLength. "SELECT Name, Name" gives Name and Name_1.
void TSelectQuery::NameColumns() {
  std::vector<std::string> names;
  for (size_t column = 0; column < columns_.size(); ++column) {
    const TOutlineColumn& spec_column = outline_.Columns[columns_[column].Outline];
    const TExpToken& node = *columns_[column].Verified;
    std::string name;
    if (!columns_[column].FromStar && !spec_column.Alias.empty()) {
      name = spec_column.Alias;
    } else if (node.IsColumn()) {
      name = node.ColumnName;
    } else if (IsAggregateNode(node)) {
      const TExpToken* argument = node.Arguments.empty() ? nullptr : node.Arguments[0].get();
      const std::string base = argument && argument->IsColumn() && !argument->IsStar()
                                   ? argument->ColumnName
                               : argument && argument->IsStar() ? std::string("All")
                                                                : std::string("Expr");
      name = std::string(AggregatePrefix(node.OperatorCode)) + base;
    } else {
      name = "Expression";
    }
    if (name.size() > kMaxResultNameLength) name.resize(kMaxResultNameLength);
    const auto taken = [&](std::string_view candidate) {
      if (SameText(candidate, "RecordID") || SameText(candidate, "RecordHash")) return true;
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& n) { return SameText(n, candidate); });
    };
    if (taken(name)) {
      for (int n = 1;; ++n) {
        const std::string suffix = "_" + std::to_string(n);
        std::string base = name;
        if (base.size() + suffix.size() > kMaxResultNameLength)
          base.resize(kMaxResultNameLength - suffix.size());
        if (!taken(base + suffix)) {
          name = base + suffix;
          break;
        }
      }
    }
    names.push_back(name);
    result_fields_[column].FieldName = name;
  }
}

void TSelectQuery::CollectAggregates(TExpToken& node, std::vector<size_t>& slots, bool inside) {
  // Returning false stops the walk below an aggregate, so each aggregate is met once and its
  // arguments are checked here for nesting instead.
  Walk(node, [&](TExpToken& n) {
    if (!IsAggregateNode(n)) return true;
    if (inside) RaiseAt("Invalid nesting of aggregate functions", n);
    for (auto& argument : n.Arguments) {
      if (argument && ContainsAggregate(*argument))
        RaiseAt("Invalid nesting of aggregate functions", *argument);
    }
    // Slots are handed out in walk order; PairAggregates later relies on walking the compiled tree
    // in the same order.
    TAggregate aggregate;
    aggregate.Code = n.OperatorCode;
    aggregate.Node = &n;
    // COUNT with no argument or with * counts rows, and its argument is never compiled.
    aggregate.CountAll = n.OperatorCode == kFnCount &&
                         (n.Arguments.empty() || !n.Arguments[0] || n.Arguments[0]->IsStar());
    // Scratch takes the aggregate's type and receives its final value for each group.
    aggregate.Scratch = std::make_unique<TExpToken>();
    aggregate.Scratch->DataType = n.DataType;
    aggregate.Scratch->SubType = n.SubType;
    aggregate.Scratch->Scale = n.Scale;
    if (n.OperatorCode == kFnRunSum) has_running_sum_ = true;
    slots.push_back(aggregates_.size());
    aggregates_.push_back(std::move(aggregate));
    return false;
  });
}

void TSelectQuery::PrepareAggregates() {
  bool any_aggregate = false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    TColumnRun& column = columns_[i];
    CollectAggregates(*column.Verified, column.Slots, false);
    column.HasAggregates = !column.Slots.empty();
    if (column.HasAggregates) any_aggregate = true;
    // A column whose root is an aggregate reads that aggregate directly and is not compiled as an
    // expression.
    if (IsAggregateNode(*column.Verified)) column.Aggregate = int(column.Slots.front());
  }
  if (outline_.Having && *outline_.Having && outline_.GroupBy.empty())
    RaiseAt("A GROUP BY clause must exist in order to use the HAVING clause", **outline_.Having);
  // With aggregates but no GROUP BY the whole query is one group: "SELECT COUNT(*), 1" is
  // accepted, "SELECT COUNT(*), Name" is not.
  grouped_ = any_aggregate || !outline_.GroupBy.empty();
  one_group_ = any_aggregate && outline_.GroupBy.empty();
  if (one_group_) {
    for (TColumnRun& column : columns_) {
      if (!column.HasAggregates) {
        // A constant may stand beside aggregates; a column may not.
        bool refers = false;
        Walk(*column.Verified, [&](TExpToken& n) {
          if (n.IsColumn()) refers = true;
          return true;
        });
        if (refers)
          RaiseAt("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing",
                  *column.Verified);
      } else if (column.Aggregate < 0) {
        // In a column mixing aggregates with other terms, as in "SUM(x) + y", any column outside
        // the aggregates raises.
        Walk(*column.Verified, [&](TExpToken& n) {
          if (IsAggregateNode(n)) return false;
          if (n.IsColumn()) RaiseAt("Invalid use of non-aggregated column in expression", n);
          return true;
        });
      }
    }
  }
  // Grouping already yields one row per group, so DISTINCT is dropped for grouped queries.
  distinct_ = outline_.Distinct && !grouped_;
}

// Returns a 0-based result column or -1. A number is 1-based, so ORDER BY 2 gives index 1. An
// unqualified name is matched first against result names (aliases included), then against column
// references in the select list, where a qualifier must name the referenced table's correlation.
// BLOB columns raise either way.
int TSelectQuery::ResultColumnOf(const TOutlineItem& item, const char* clause) {
  const std::string what = clause;
  if (item.Name.empty()) {
    if (item.Number < 1 || size_t(item.Number) > columns_.size()) {
      RaiseAt("Invalid " + what + " column number " + std::to_string(item.Number), item.Line,
              item.ColumnPos);
    }
    if (result_fields_[size_t(item.Number - 1)].IsBlob())
      RaiseAt("Invalid " + what + " BLOB column number", item.Line, item.ColumnPos);
    return item.Number - 1;
  }
  // A result column name (alias or column name) first, then a source column of the list.
  int found = -1;
  if (item.Qualifier.empty()) {
    for (size_t i = 0; i < result_fields_.size() && found < 0; ++i)
      if (SameText(result_fields_[i].FieldName, item.Name)) found = int(i);
  }
  for (size_t i = 0; i < columns_.size() && found < 0; ++i) {
    const TExpToken& node = *columns_[i].Verified;
    if (!node.IsColumn() || !SameText(node.ColumnName, item.Name)) continue;
    if (!item.Qualifier.empty()) {
      const bool same_table = std::any_of(tables_.begin(), tables_.end(), [&](const auto& t) {
        return t->Outline->Model == node.SourceTable &&
               SameText(t->Outline->Correlation, item.Qualifier);
      });
      if (!same_table) continue;
    }
    found = int(i);
  }
  if (found >= 0 && result_fields_[size_t(found)].IsBlob())
    RaiseAt("Invalid " + what + " BLOB column name", item.Line, item.ColumnPos);
  return found;
}

// The token is unbound; verifying it resolves the name against this query's tables.
std::unique_ptr<TExpToken> TSelectQuery::ItemToken(const TOutlineItem& item) const {
  auto token =
      std::make_unique<TExpToken>(kTokenKindColumn, 0, item.Name, item.Line, item.ColumnPos);
  token->ColumnName = item.Name;
  token->TableQualifier = item.Qualifier;
  return token;
}

// A column reference counts as grouped when it names the same table and field as a group column,
// whether that group column is in the select list or only in GROUP BY.
bool TSelectQuery::IsGroupSource(const TExpToken& column) const {
  for (size_t g = 0; g < group_columns_.size(); ++g) {
    const int gc = group_columns_[g];
    const TExpToken* target = gc >= 0 ? columns_[size_t(gc)].Verified : group_sources_[g];
    if (target && target->IsColumn() && target->SourceTable == column.SourceTable &&
        target->FieldNumber == column.FieldNumber)
      return true;
  }
  return false;
}

void TSelectQuery::PrepareGroupBy() {
  if (outline_.GroupBy.size() > kMaxResultColumns)
    RaiseAt("Maximum number of GROUP BY columns (1024) exceeded",
            outline_.GroupBy[kMaxResultColumns].Line,
            outline_.GroupBy[kMaxResultColumns].ColumnPos);
  // group_columns_ and group_sources_ run in parallel: a result column index with nullptr, or -1
  // with the verified source token of a column not in the list.
  for (const TOutlineItem& item : outline_.GroupBy) {
    const int column = ResultColumnOf(item, "GROUP BY");
    if (column < 0) {
      // A source column that is not in the select list: grouped by its value.
      expanded_.push_back(ItemToken(item));
      verifier_.VerifyExpression(expanded_.back(), true, false);
      if (expanded_.back()->DataType == kTypeBlob)
        RaiseAt("Invalid GROUP BY BLOB column name", item.Line, item.ColumnPos);
      group_columns_.push_back(-1);
      group_sources_.push_back(expanded_.back().get());
      continue;
    }
    // A select-list column holding aggregates cannot be a grouping key.
    if (columns_[size_t(column)].HasAggregates)
      RaiseAt("Invalid use of aggregate function(s) in GROUP BY", item.Line, item.ColumnPos);
    group_columns_.push_back(column);
    group_sources_.push_back(nullptr);
  }
  if (!outline_.GroupBy.empty()) {
    // Every column outside the aggregates must be a group column or made of them.
    for (size_t i = 0; i < columns_.size(); ++i) {
      TColumnRun& column = columns_[i];
      if (std::find(group_columns_.begin(), group_columns_.end(), int(i)) != group_columns_.end())
        continue;
      // The walk stops at aggregates, so only columns outside them must be group sources.
      Walk(*column.Verified, [&](TExpToken& n) {
        if (IsAggregateNode(n)) return false;
        if (n.IsColumn() && !IsGroupSource(n)) {
          RaiseAt(column.HasAggregates
                      ? "Invalid use of non-aggregated column in expression"
                      : "Invalid use of column " + n.ColumnName +
                            ", which is neither a GROUP BY column nor inside an aggregate function",
                  n);
        }
        return true;
      });
    }
  }
  if (outline_.Having && *outline_.Having) {
    // HAVING's aggregates get their own slots after the select list's, and its other columns must
    // be group sources.
    verifier_.VerifyExpression(*outline_.Having, true, true);
    CollectAggregates(**outline_.Having, having_slots_, false);
    Walk(**outline_.Having, [&](TExpToken& n) {
      if (IsAggregateNode(n)) return false;
      if (n.IsColumn() && !IsGroupSource(n))
        RaiseAt("Expression in HAVING clause not found in source columns", n);
      return true;
    });
  }
}

void TSelectQuery::PrepareOrderBy() {
  if (outline_.OrderBy.size() > kMaxResultColumns)
    RaiseAt("Maximum number of ORDER BY columns (1024) exceeded",
            outline_.OrderBy[kMaxResultColumns].Line,
            outline_.OrderBy[kMaxResultColumns].ColumnPos);
  // DISTINCT builds a key over every result column, so no result column may be a BLOB.
  if (distinct_) {
    for (size_t i = 0; i < result_fields_.size(); ++i) {
      if (result_fields_[i].IsBlob())
        RaiseAt("Invalid DISTINCT BLOB column", *columns_[i].Verified);
    }
  }
  // ORDER BY can only name result columns; an unmatched item is raised as an unknown column at its
  // position.
  for (const TOutlineItem& item : outline_.OrderBy) {
    const int column = ResultColumnOf(item, "ORDER BY");
    if (column < 0) {
      const auto token = ItemToken(item);
      verifier_.RaiseExpectedKind(*token, true, false);
    }
    order_columns_.push_back(column);
    order_desc_.push_back(item.Descending);
  }
}

void TSelectQuery::CheckSetParts() {
  for (TDataQuery* part_query : outline_.Parts) {
    // Each part is prepared as its own non-top query sharing this verifier; the callbacks are
    // saved around it as well.
    auto part = std::make_unique<TSelectQuery>(directory_, verifier_, *part_query, false);
    auto saved_column = verifier_.OnColumn;
    auto saved_subquery = verifier_.OnSubQuery;
    part->Prepare();
    verifier_.OnColumn = saved_column;
    verifier_.OnSubQuery = saved_subquery;
    if (part->result_fields_.size() != result_fields_.size()) {
      RaiseAt(
          "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT "
          "operation must match",
          part->outline_.Tables.empty() ? 1 : part->outline_.Tables[0].Line,
          part->outline_.Tables.empty() ? 1 : part->outline_.Tables[0].Column);
    }
    // UNION, INTERSECT and EXCEPT without ALL compare whole rows, so neither side may hold a BLOB
    // column.
    const bool all = part->outline_.SetKind == kSetUnionAll ||
                     part->outline_.SetKind == kSetIntersectAll ||
                     part->outline_.SetKind == kSetExceptAll;
    const auto has_blob = [](const std::vector<TFieldDescriptor>& fields) {
      return std::any_of(fields.begin(), fields.end(),
                         [](const TFieldDescriptor& f) { return f.IsBlob(); });
    };
    if (!all && (has_blob(part->result_fields_) || has_blob(result_fields_))) {
      RaiseAt(
          "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL "
          "clause on queries containing BLOB columns",
          part->outline_.Tables.empty() ? 1 : part->outline_.Tables[0].Line,
          part->outline_.Tables.empty() ? 1 : part->outline_.Tables[0].Column);
    }
    parts_.push_back(std::move(part));
  }
}

// --- value sources -----------------------------------------------------------------------------

void TSelectQuery::FetchColumn(TExpToken& column) {
  // The table run is found through the model recorded by ResolveColumn; a table flagged NullRow
  // gives a null value for every column.
  for (auto& table : tables_) {
    if (table->Outline->Model != column.SourceTable) continue;
    if (table->NullRow) {
      StoreNull(column);
      column.IsNull = true;
    } else {
      table->Source->FetchColumn(column);
    }
    return;
  }
  RaiseExec("Internal error: Column " + column.ColumnName + " specified illegally");
}

bool TSelectQuery::FetchAggregate(TExpToken& aggregate) {
  // compiled_aggregates_ pairs compiled nodes with slots, searched linearly; a node not paired
  // returns false.
  for (const auto& [node, slot] : compiled_aggregates_) {
    if (node != &aggregate) continue;
    TAggregate& a = aggregates_[slot];
    // group_states_ holds one state per aggregate for each group, group after group: with 3
    // aggregates, slot 1 of group 2 is state 7.
    FinalAggregate(slot, group_states_[current_group_ * aggregates_.size() + slot], *a.Scratch);
    aggregate.SetValue(a.Scratch->Value(), a.Scratch->ValueSize());
    aggregate.IsNull = a.Scratch->IsNull;
    return true;
  }
  return false;
}

bool TSelectQuery::SubQueryHasRows(TExpToken& in_node, bool& has_rows) {
  // Answers an IN whose second argument is one of this query's sub-queries; returns false for any
  // other node, true once answered, with the answer in has_rows.
  if (in_node.Arguments.size() != 2) return false;
  const TExpToken& value = *in_node.Arguments[0];
  const TDataQuery* target = in_node.Arguments[1]->SubQuery;
  for (size_t i = 0; i < subqueries_.size(); ++i) {
    if (subqueries_[i]->outline_.Query != target) continue;
    has_rows = false;
    // A null value, or a sub-query without a result, matches nothing.
    if (value.IsNull || !subqueries_[i]->result_) return true;
    TSelectQuery& sub = *subqueries_[i];
    TResultTable& table = *sub.result_;
    // The value is compared as "=" compares it: one that the column's type would cut (a
    // fraction, a longer text) equals none of its values.
    const TFieldDescriptor& field = table.Column(1);
    // With a 10-character column, an 11-character text would be cut to match a stored value, so it
    // is taken as matching none.
    if (IsTextType(field.FieldType) && field.FieldSubType != kSubtypeWideChar &&
        IsTextType(value.DataType) && TextOf(value).size() > field.FieldSize)
      return true;
    const TValueTarget column_type{.DataType = field.FieldType,
                                   .SubType = field.FieldSubType,
                                   .Size = field.FieldType == kTypeString
                                               ? uint32_t(field.FieldSize) + 1
                                               : uint32_t(field.FieldSize),
                                   .Scale = field.FieldScale};
    if (!IsTextType(field.FieldType) && !ConvertsLosslessly(value, column_type)) return true;
    // The value is converted into row 0 of the sub-query's result and looked up through that
    // table's cursor; a failed conversion means no match.
    table.ClearRow();
    if (!sub.StoreConverted(value, 0, table.Row())) return true;
    has_rows = table.Cursor().Find(table.Row(), false, 1, false, 0, nullptr);
    return true;
  }
  return false;
}

// --- storing values into result rows ------------------------------------------------------------

bool TSelectQuery::StoreConverted(const TExpToken& value, int column, uint8_t* row) {
  const TFieldDescriptor& field = result_->Column(column + 1);
  if (value.IsNull) {
    PutFieldNull(row, field);
    return true;
  }
  if (value.DataType != field.FieldType ||
      (field.FieldType == kTypeString &&
       (value.SubType == kSubtypeWideChar) != (field.FieldSubType == kSubtypeWideChar))) {
    std::string error;
    const TValueTarget target{.DataType = field.FieldType,
                              .SubType = field.FieldSubType,
                              .Size = field.FieldType == kTypeString ? uint32_t(field.FieldSize) + 1
                                                                     : uint32_t(field.FieldSize),
                              .Scale = field.FieldScale};
    if (!ConvertValue(value, converted_, target, error)) return false;
    StoreValue(converted_, column, row);
    return true;
  }
  StoreValue(value, column, row);
  return true;
}

void TSelectQuery::StoreValue(const TExpToken& value, int column, uint8_t* row) {
  const TFieldDescriptor& field = result_->Column(column + 1);
  if (value.IsNull) {
    PutFieldNull(row, field);
    return;
  }
  switch (field.FieldType) {
    case kTypeString:
      // Wide strings are stored as their raw bytes; other strings as their text.
      if (field.FieldSubType == kSubtypeWideChar) {
        PutField(row, field, value.Value(), value.ValueSize(), nullptr);
      } else {
        const std::string_view text = TextOf(value);
        PutField(row, field, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr);
      }
      return;
    case kTypeBlob: {
      // The whole value: a memo or binary BLOB may hold zero bytes.
      const std::string_view bytes = TextBytesOf(value);
      TDataCursor& cursor = result_->Cursor();
      // A BLOB is written through the result cursor at offset 0 with its full length.
      cursor.OpenBlob(column + 1, row, TBlobOpenMode::ReadWrite, true);
      cursor.PutBlob(column + 1, row, 0, uint32_t(bytes.size()),
                     reinterpret_cast<const uint8_t*>(bytes.data()));
      return;
    }
    default:
      PutField(row, field, value.Value(), value.ValueSize(), nullptr);
  }
}

// --- deciding live or canned
// ----------------------------------------------------------------------

int TSelectQuery::MatchOrderIndex() const {
  if (tables_.size() != 1) return -1;
  const TIndexFile& file = tables_[0]->Cursor->Table()->IndexFile();
  if (order_columns_.empty()) return 0;
  for (int slot = 0; slot <= file.SecondaryIndexCount(); ++slot) {
    if (!file.IndexUsable(slot)) continue;
    const TIndexDescriptor& index = file.Descriptor(slot);
    // The index must be usable, not a text index, and have at least as many fields as ORDER BY
    // items.
    if (index.TextIndex || index.IndexFieldCount < order_columns_.size()) continue;
    bool match = true;
    bool has_string = false;
    // Each ORDER BY item must be a plain column matching the index field at the same position and
    // its direction.
    for (size_t k = 0; k < order_columns_.size() && match; ++k) {
      const TExpToken& node = *columns_[size_t(order_columns_[k])].Verified;
      if (!node.IsColumn() || node.FieldNumber != index.IndexFields[k] ||
          (index.DescFields[k] != 0) != bool(order_desc_[k]))
        match = false;
      if (node.DataType == kTypeString) has_string = true;
    }
    // The index's case handling matters only when some ordering column is a string.
    if (match && has_string && index.NoCase != outline_.OrderByNoCase) match = false;
    if (match) return slot;
  }
  return -1;
}

bool TSelectQuery::LiveAllowed(bool live_requested) const {
  // A live result is one cursor on one table of this database, so anything needing rows built
  // ahead (INTO, DISTINCT, joins, grouping, HAVING, TOP, set parts, sub-queries) or an ORDER BY no
  // index matches rules it out.
  if (!top_ || !live_requested || tables_.empty() || tables_[0]->OwnDirectory) return false;
  if (outline_.HasInto || outline_.Distinct || tables_.size() != 1 || !outline_.Joins.empty() ||
      grouped_ || (outline_.Having && *outline_.Having) || outline_.Top >= 0 || !parts_.empty() ||
      !subqueries_.empty())
    return false;
  if (!order_columns_.empty() && MatchOrderIndex() < 0) return false;
  // The live cursor shows columns of its table, in any order and under any names, and columns
  // computed from them (a projection when they are not the table's own).
  for (size_t i = 0; i < columns_.size(); ++i)
    if (!LiveColumn(*columns_[i].Verified, result_fields_[i])) return false;
  return true;
}

bool TSelectQuery::LiveColumn(const TExpToken& node, const TFieldDescriptor& field) {
  // A plain column qualifies when its field number is at least 1.
  if (node.IsColumn()) return node.FieldNumber >= 1;
  // A computed column is evaluated on each record read: not a BLOB, not from a BLOB, and of
  // its result column's own type, so that its value is stored as it comes.
  if (field.FieldType == kTypeBlob || node.DataType != field.FieldType ||
      (field.FieldType == kTypeString &&
       (node.SubType == kSubtypeWideChar) != (field.FieldSubType == kSubtypeWideChar)))
    return false;
  // The walk stops at the first column that is a BLOB or has a field number below 1.
  bool plain = true;
  Walk(const_cast<TExpToken&>(node), [&](TExpToken& n) {
    if (n.IsColumn() && (n.DataType == kTypeBlob || n.FieldNumber < 1)) plain = false;
    return plain;
  });
  return plain;
}

// True when the result shows every field of the table, in its order and under its own names, so no
// view is needed.
bool TSelectQuery::ShowsWholeTable() const {
  const auto fields = tables_[0]->Cursor->Table()->DataFile().Fields();
  if (columns_.size() != fields.size()) return false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].Verified->IsColumn() || columns_[i].Verified->FieldNumber != int(i + 1) ||
        !SameText(result_fields_[i].FieldName, fields[i].FieldName))
      return false;
  }
  return true;
}

// --- execution --------------------------------------------------------------------------------

std::unique_ptr<TQueryResult> TSelectQuery::Execute(bool live_requested, TPlanText& plan) {
  // A canned result closes the source cursors once the rows are in; with INTO its table is kept.
  Prepare();
  if (LiveAllowed(live_requested)) return ExecuteLive(plan);
  RunCanned(plan);
  CloseSourceCursors(nullptr);
  if (outline_.HasInto) result_->Keep();
  return std::make_unique<TQueryResult>(std::move(result_));
}

std::unique_ptr<TQueryResult> TSelectQuery::ExecuteLive(TPlanText& plan) {
  TTableRun& table = *tables_[0];
  TDataCursor& cursor = *table.Cursor;
  WritePlanHeader(plan);
  WriteTablesPlan(plan);
  // Without ORDER BY the rows come in physical record order, else through the matched index.
  plan_.Clear();
  plan_reusable_ = false;
  plan_.Tables.resize(1);
  plan_.Live = true;
  plan_.OrderSlot = order_columns_.empty() ? TSelectPlan::kPhysicalOrder : MatchOrderIndex();
  const int slot = plan_.OrderSlot;
  const TIndexFile& file = cursor.Table()->IndexFile();
  // Slot 0 is chosen by an empty index name; a secondary slot by its name.
  if (slot == TSelectPlan::kPhysicalOrder)
    cursor.SetPhysicalOrder();
  else
    cursor.SetIndexName(slot == 0 ? std::string_view()
                                  : std::string_view(file.Descriptor(slot).IndexName));
  WriteResultPlan(plan);
  // The WHERE clause becomes an expression filter on the cursor, and its plan line is recorded.
  if (outline_.Where && *outline_.Where) {
    TFilter* filter = cursor.AddExprFilter(**outline_.Where);
    cursor.ActivateFilter(filter);
    plan_.Tables[0].Filters.push_back(outline_.Where->get());
    plan_.WhereLines.emplace_back(ExpressionText(**outline_.Where),
                                  FilterPlanLine(table, *filter, **outline_.Where));
  }
  WriteConditionsPlan(plan);
  if (!ShowsWholeTable()) {
    // The WHERE filter above names the table's columns; from here on callers name the result's.
    std::vector<TDataCursor::TViewColumn> view(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      const TExpToken& node = *columns_[i].Verified;
      view[i].Name = result_fields_[i].FieldName;
      if (node.IsColumn()) {
        view[i].TableField = node.FieldNumber;
      } else {
        view[i].Expression = &node;
        view[i].Shape = result_fields_[i];
      }
    }
    cursor.SetView(view);
  }
  // The cursor is taken off the run before closing the rest, so it is not freed and the result
  // owns it.
  TDataCursor* live = table.Cursor;
  table.Cursor = nullptr;
  CloseSourceCursors(nullptr);
  return std::make_unique<TQueryResult>(live);
}

std::string TSelectQuery::FilterPlanLine(const TTableRun& table, const TFilter& filter,
                                         const TExpToken& condition) {
  // The plan notes text searches and negations whose operands were optimized.
  if (filter.Expression) {
    Walk(*filter.Expression, [&](TExpToken& n) {
      if (n.TokenKind == kTokenKindFunction && n.OperatorCode == kFnTextSearch &&
          n.OptimizeLevel > kUnOptimized)
        plan_.TextSearchNote = true;
      if (n.TokenKind == kTokenKindUnary && n.OperatorCode == kOpNot && n.Left &&
          n.Left->OptimizeLevel > kUnOptimized)
        plan_.NotNote = true;
      return true;
    });
  }
  const uint32_t covered = table.Cursor->FilteredRecordCount();
  // The cost is rows times record size: 120 rows of 200-byte records cost 24000 bytes.
  const uint64_t cost = uint64_t(covered) * table.Cursor->RecordSize();
  return std::string(RewrittenComparison(condition, table.Outline->Model)
                         ? "has been rewritten and is "
                         : "is ") +
         std::string(OptimizeLevelName(filter.OptimizeLevel)) + ", covers " +
         std::to_string(covered) + " rows or index keys, costs " + std::to_string(cost) +
         " bytes, and will be applied to the " + table.Outline->Name + " table (" +
         table.Outline->Correlation + ") before any joins";
}

void TSelectQuery::RunCanned(TPlanText& plan) {
  // Sub-queries are run first because IN is answered from their results.
  plan_wanted_ = plan.Enabled();
  WritePlanHeader(plan);
  // Children first: IN sub-queries, each executed once into an ordered result, then the
  // set-operation parts, merged once this query's own rows are in.
  for (auto& sub : subqueries_) {
    sub->RunCanned(plan);
    plan.AddRule('-');
  }
  for (auto& part : parts_) {
    part->RunCanned(plan);
    plan.AddRule('-');
  }
  // Key widths add up over the ordering columns, or over the grouping columns when there is no
  // ORDER BY, plus one byte per field; source-only group columns do not count.
  TResultTableOptions options{.LocaleId = outline_.LocaleId, .Password = outline_.Password};
  // The ordering and grouping keys must fit an index page (a third of it); the largest pages
  // take keys of long string columns.
  uint32_t key_length = 0;
  for (int c : order_columns_.empty() ? group_columns_ : order_columns_) {
    if (c < 0) continue;
    const TFieldDescriptor& field = result_fields_[size_t(c)];
    key_length += KeyWidthOf(field.FieldType,
                             PhysicalSizeOf(field.FieldType, field.FieldSubType, field.FieldSize)) +
                  1;
  }
  // The "Distinct" index takes every result column.
  uint32_t distinct_length = 0;
  if (distinct_) {
    for (const TFieldDescriptor& field : result_fields_)
      distinct_length +=
          KeyWidthOf(field.FieldType,
                     PhysicalSizeOf(field.FieldType, field.FieldSubType, field.FieldSize)) +
          1;
  }
  // When either key is too long for the default page, the result table uses 16384-byte index
  // pages.
  if (std::max(key_length, distinct_length) > MaxKeySegmentsLength(options.IndexPageSize))
    options.IndexPageSize = 16384;
  std::vector<TFieldDescriptor> table_columns = ResultTableColumns();
  // Only a top-level query with INTO makes a named table in the directory; anything else gets a
  // session table.
  result_ =
      outline_.HasInto && top_
          ? std::make_unique<TResultTable>(directory_, outline_.IntoName, std::move(table_columns),
                                           options)
          : std::make_unique<TResultTable>(directory_.Session(), std::move(table_columns), options);
  // row_start_ and row_end_ span the result fields in a record: fields at offset 0 (size 4) and
  // offset 5 (size 10) give 0 and 16.
  row_start_ = SIZE_MAX;
  row_end_ = 0;
  for (size_t c = 1; c <= result_fields_.size(); ++c) {
    const TFieldDescriptor& field = result_->Column(int(c));
    row_start_ = std::min(row_start_, size_t(field.FieldOffset));
    row_end_ = std::max(row_end_, size_t(field.FieldOffset) + 1 + field.PhysicalSize);
  }
  // Compilation happens once; a query run again keeps its compiled expressions and reuses the join
  // plan when ReusePlan allows.
  if (!results_compiled_) CompileResultExpressions();
  if (!ReusePlan()) PlanJoins();
  WriteTablesPlan(plan);
  WriteResultPlan(plan);
  WriteConditionsPlan(plan);
  // A row limit from TOP applies during generation only when nothing afterwards reorders, merges
  // or drops rows; a limit of 0 skips generation.
  plan_.RowLimit = !grouped_ && !distinct_ && order_columns_.empty() && parts_.empty() &&
                           outline_.Top >= 0 && !has_running_sum_
                       ? outline_.Top
                       : -1;
  source_row_size_ = 0;
  for (auto& table : tables_) source_row_size_ += table->Record.size() + 1;
  // Sub-query results are searched through their index and set operations read the result
  // table back, so those keep the index; so do results kept as a table and those with BLOBs.
  plan_.SortInMemory = !order_columns_.empty() && order_columns_.size() <= kMaxOrderIndexFields &&
                       top_ && !outline_.IsSubQuery && !outline_.HasInto && parts_.empty() &&
                       std::none_of(result_fields_.begin(), result_fields_.end(),
                                    [](const TFieldDescriptor& field) { return field.IsBlob(); });
  uint32_t driver_done = 0;
  // The callback counts rows of the first step's table against its record count; it captures the
  // local driver_done by reference, so it is cleared right after generation.
  if (driver_progress_ && !driver_row_ && !plan_.Steps.empty()) {
    const uint32_t total = tables_[plan_.Steps[0].Table]->Cursor->RecordCount();
    driver_row_ = [this, &driver_done, total] { return driver_progress_(driver_done++, total); };
  }
  if (!AnswerDirectly() && !(plan_.RowLimit == 0)) GenerateAll();
  driver_row_ = nullptr;
  // Groups are finished before set parts merge, and ordering and TOP come last, before the cursor
  // goes to the first row.
  if (grouped_) FinishGroups();
  if (!parts_.empty()) MergeParts();
  ApplyOrderAndTop();
  result_->FinishRows();
  result_->Cursor().SetToBegin();
}

void TSelectQuery::CompileResultExpressions() {
  compiled_aggregates_.clear();
  group_exprs_.clear();
  for (TColumnRun& column : columns_) {
    // A column that is itself an aggregate is read from the aggregate state and not compiled.
    if (column.Aggregate >= 0) continue;
    column.Compiled = evaluator_.CompileExpression(*column.Verified);
    if (column.HasAggregates) PairAggregates(*column.Compiled, column.Slots);
  }
  for (TAggregate& a : aggregates_) {
    if (!a.CountAll) a.Argument = evaluator_.CompileExpression(*a.Node->Arguments[0]);
  }
  for (size_t g = 0; g < group_columns_.size(); ++g) {
    // Only GROUP BY columns absent from the select list are compiled; a listed group column reads
    // its result column.
    group_exprs_.push_back(group_columns_[g] < 0 ? evaluator_.CompileExpression(*group_sources_[g])
                                                 : nullptr);
  }
  if (outline_.Having && *outline_.Having) {
    having_ = evaluator_.CompileExpression(**outline_.Having);
    PairAggregates(*having_, having_slots_);
  }
  results_compiled_ = true;
}

// Verifies an expression against this query's tables outside Prepare, saving and restoring the
// callbacks the same way.
void TSelectQuery::VerifyExpression(std::unique_ptr<TExpToken>& expression) {
  auto saved_column = verifier_.OnColumn;
  auto saved_subquery = verifier_.OnSubQuery;
  verifier_.OnColumn = [this](TExpToken& column) { return ResolveColumn(column); };
  verifier_.OnSubQuery = [this](TExpToken& node) { PrepareSubQuery(node); };
  try {
    verifier_.VerifyExpression(expression, true, false);
  } catch (...) {
    verifier_.OnColumn = saved_column;
    verifier_.OnSubQuery = saved_subquery;
    throw;
  }
  verifier_.OnColumn = saved_column;
  verifier_.OnSubQuery = saved_subquery;
}

// The argument's text names a table: first a table of this query by name or correlation, then a
// cursor already opened here, else a new cursor on this directory, kept until CloseSourceCursors.
// Returns false only without an argument.
bool TSelectQuery::LastAutoInc(const TExpToken& function, int32_t& value) {
  if (function.Arguments.empty() || !function.Arguments[0]) return false;
  const std::string name(TextOf(*function.Arguments[0]));
  for (auto& table : tables_) {
    if (table->Cursor &&
        (SameText(table->Outline->Name, name) || SameText(table->Outline->Correlation, name))) {
      value = table->Cursor->Table()->DataFile().LastAutoInc();
      return true;
    }
  }
  for (auto& cursor : named_tables_) {
    if (SameText(cursor->TableName(), name)) {
      value = cursor->Table()->DataFile().LastAutoInc();
      return true;
    }
  }
  auto cursor = std::make_unique<TDataCursor>(directory_);
  cursor->SetTableName(name);
  cursor->OpenCursor();
  value = cursor->Table()->DataFile().LastAutoInc();
  named_tables_.push_back(std::move(cursor));
  return true;
}

// `table` indexes tables_; the cursor exists only while the tables are open.
TDataCursor& TSelectQuery::SourceCursor(size_t table) const { return *tables_[table]->Cursor; }

uint8_t* TSelectQuery::SourceRecord(size_t table) const { return tables_[table]->Record.data(); }

// Runs the joins with the caller's row and driver actions but creates no result table and runs no
// set parts; the actions reach generation through row_action_ and driver_row_.
void TSelectQuery::RunRows(TPlanText& plan, std::function<void()> row,
                           std::function<bool()> driver_row) {
  Prepare();
  plan_wanted_ = plan.Enabled();
  WritePlanHeader(plan);
  for (auto& sub : subqueries_) {
    sub->RunCanned(plan);
    plan.AddRule('-');
  }
  row_action_ = std::move(row);
  driver_row_ = std::move(driver_row);
  PlanJoins();
  WriteTablesPlan(plan);
  WriteConditionsPlan(plan);
  GenerateAll();
  // The caller's actions end with its run.
  row_action_ = nullptr;
  driver_row_ = nullptr;
}

void TSelectQuery::PairAggregates(TExpToken& compiled, const std::vector<size_t>& slots) {
  // Walks in the same order as CollectAggregates and stops at each aggregate, so the n-th
  // aggregate node gets the n-th slot; nodes beyond the slots stay unpaired.
  size_t next = 0;
  Walk(compiled, [&](TExpToken& n) {
    if (!IsAggregateNode(n)) return true;
    if (next < slots.size()) compiled_aggregates_.emplace_back(&n, slots[next++]);
    return false;
  });
}

}  // namespace varsek
