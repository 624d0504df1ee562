#include "engine/sql/select_query.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
#include "engine/sql/select_result_table.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"

namespace varsek {

namespace {

constexpr std::string_view kEngineVersionText = "4.22 Build 6";

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsAggregateCode(uint8_t code) { return code >= kFnSum && code <= kFnStdDev; }

bool IsAggregateNode(const TExpToken& node) {
  return node.TokenKind == kTokenKindFunction && IsAggregateCode(node.OperatorCode);
}

// Calls f on every node of the tree, parents first; f answers whether to descend.
template <class F>
void Walk(TExpToken& node, F&& f) {
  std::vector<TExpToken*> stack{&node};
  while (!stack.empty()) {
    TExpToken* n = stack.back();
    stack.pop_back();
    if (!f(*n)) continue;
    // Children pushed in reverse so that they are visited left to right.
    for (auto it = n->Arguments.rbegin(); it != n->Arguments.rend(); ++it)
      if (*it) stack.push_back(it->get());
    if (n->Right) stack.push_back(n->Right.get());
    if (n->Left) stack.push_back(n->Left.get());
  }
}

bool ContainsAggregate(TExpToken& node) {
  bool found = false;
  Walk(node, [&](TExpToken& n) {
    if (IsAggregateNode(n)) found = true;
    return !found;
  });
  return found;
}

std::string_view AggregatePrefix(uint8_t code) {
  switch (code) {
    case kFnSum:
      return "Sum Of ";
    case kFnRunSum:
      return "Running Sum Of ";
    case kFnMin:
      return "Min Of ";
    case kFnMax:
      return "Max Of ";
    case kFnAvg:
      return "Average Of ";
    case kFnStdDev:
      return "StdDev Of ";
    default:
      return "Count Of ";
  }
}

std::string_view SetOperationName(uint8_t kind) {
  switch (kind) {
    case kSetUnion:
      return "UNION";
    case kSetUnionAll:
      return "UNION ALL";
    case kSetIntersect:
      return "INTERSECT";
    case kSetIntersectAll:
      return "INTERSECT ALL";
    case kSetExcept:
      return "EXCEPT";
    default:
      return "EXCEPT ALL";
  }
}

std::string TrimRight(std::string_view text) {
  size_t n = text.size();
  while (n > 0 &&
         (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\n'))
    --n;
  return std::string(text.substr(0, n));
}

// A record source over a cursor's table whose BLOB values are read through the cursor.
class TCursorRecordSource : public TRecordSource {
 public:
  TCursorRecordSource(TDataCursor& cursor, TDataEngine& engine)
      : TRecordSource(engine, cursor.Table()->DataFile().Fields()), cursor_(cursor) {}

 protected:
  void FetchBlob(const TFieldDescriptor& field, TExpToken& column) override {
    if (BlobRefOf(Record(), field).FirstBlock == 0) return TRecordSource::FetchBlob(field, column);
    cursor_.ReadBlobValue(field, Record(), value_);
    StoreText(column,
              std::string_view(reinterpret_cast<const char*>(value_.data()), value_.size()));
  }

 private:
  TDataCursor& cursor_;
  std::vector<uint8_t> value_;
};

}  // namespace

// --- execution structures ----------------------------------------------------------------------

struct TSelectQuery::TTableRun {
  TSpecTable* Spec = nullptr;
  size_t Index = 0;
  TDataCursor* Cursor = nullptr;
  std::vector<uint8_t> Record;
  bool NullRow = false;
  std::unique_ptr<TCursorRecordSource> Source;
  // Conditions evaluated on each candidate row of this table (compiled) and their text.
  std::vector<std::unique_ptr<TExpToken>> RowConditions;
  uint32_t Rows = 0;
  bool OuterTarget = false;                // the joined table of a LEFT OUTER join
  TDataDirectory* OwnDirectory = nullptr;  // another database opened for this table
};

struct TSelectQuery::TColumnRun {
  std::unique_ptr<TExpToken>* Slot = nullptr;  // where the column's tree lives
  size_t Spec = 0;                             // the select-list item it comes from
  bool FromStar = false;
  TExpToken* Verified = nullptr;
  std::unique_ptr<TExpToken> Compiled;
  int Aggregate = -1;  // the aggregate slot when the column is exactly one aggregate
  bool HasAggregates = false;
  std::vector<size_t> Slots;  // the aggregates in it, in tree order
};

struct TSelectQuery::TAggregate {
  uint8_t Code = 0;
  bool CountAll = false;
  TExpToken* Node = nullptr;
  std::unique_ptr<TExpToken> Argument;  // compiled; null for COUNT(*)
  std::unique_ptr<TExpToken> Scratch;   // a value of the aggregate's type
};

struct TSelectQuery::TAggState {
  int64_t Count = 0;
  int64_t IntSum = 0;
  double FloatSum = 0;
  double Squares = 0;
  std::string Extreme;
  bool Has = false;
};

struct TSelectQuery::TJoinStep {
  size_t Table = 0;
  size_t From = 0;                                     // the table it is joined to
  uint8_t Kind = 0;                                    // 0 for the driver
  std::vector<TExpToken*> ConditionSource;             // verified, for the plan
  std::vector<std::unique_ptr<TExpToken>> Conditions;  // compiled
  // An equality with an indexed column of this table serves the lookup through a range.
  int LookupSlot = -1;
  int16_t LookupField = 0;
  std::string LookupIndexName;
  std::unique_ptr<TExpToken> LookupValue;  // compiled, over earlier tables
  std::unique_ptr<TExpToken> Converted;
  std::vector<uint8_t> Search;
  uint8_t Level = kUnOptimized;
};

// --- construction ----------------------------------------------------------------------------

TSelectQuery::TSelectQuery(TDataDirectory& directory, TExpressionVerifier& verifier,
                           TDataQuery& query, bool top)
    : directory_(directory),
      engine_(directory.Engine()),
      verifier_(verifier),
      spec_(DescribeQuery(query)),
      top_(top),
      evaluator_(directory.Engine()) {
  evaluator_.SetErrorCode(VARSEK_SQLEXEC);
  evaluator_.SetSource(this);
}

TSelectQuery::~TSelectQuery() {
  result_.reset();
  CloseSourceCursors(nullptr);
}

void TSelectQuery::CloseSourceCursors(const TDataCursor* keep) {
  named_tables_.clear();
  for (auto& table : tables_) {
    if (table->Cursor && table->Cursor != keep) TDataCursor::FreeCursor(table->Cursor);
    table->Cursor = nullptr;
    if (table->OwnDirectory) directory_.Session().CloseDataDirectory(table->OwnDirectory);
    table->OwnDirectory = nullptr;
  }
}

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
  if (prepared_) return;
  OpenTables();
  // Column references of this query resolve against its own tables only; a sub-query installs
  // its own resolution while it is prepared and this one's comes back afterwards.
  auto saved_column = verifier_.OnColumn;
  auto saved_subquery = verifier_.OnSubQuery;
  verifier_.OnColumn = [this](TExpToken& column) { return ResolveColumn(column); };
  verifier_.OnSubQuery = [this](TExpToken& node) { PrepareSubQuery(node); };
  try {
    ExpandColumns();
    TypeColumns();
    NameColumns();
    PrepareAggregates();
    if (spec_.Where && *spec_.Where) {
      verifying_where_ = true;
      verifier_.VerifyExpression(*spec_.Where, true, true);
      verifying_where_ = false;
    }
    for (TSpecJoin& join : spec_.Joins) {
      if (join.Condition && *join.Condition)
        verifier_.VerifyExpression(*join.Condition, true, true);
    }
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
  if (spec_.Tables.size() > 64) RaiseExec("Internal error: too many tables in one query");
  for (size_t i = 0; i < spec_.Tables.size(); ++i) {
    TSpecTable& table = spec_.Tables[i];
    for (size_t j = 0; j < i; ++j) {
      if (SameText(spec_.Tables[j].Correlation, table.Correlation)) {
        RaiseAt("Duplicate table or table correlation name " + table.Correlation, table.Line,
                table.Column);
      }
    }
    auto run = std::make_unique<TTableRun>();
    run->Spec = &table;
    run->Index = i;
    tables_.push_back(std::move(run));
    TTableRun& r = *tables_.back();
    // "database\table": the in-memory database, the statement's own, or another directory.
    std::string name = table.Name;
    TDataDirectory* directory = &directory_;
    if (const size_t split = name.rfind('\\'); split != std::string::npos) {
      const std::string database = name.substr(0, split);
      name = name.substr(split + 1);
      if (!database.empty() && !SameText(database, directory_.DatabaseName())) {
        TDataSession& session = directory_.Session();
        std::string path;
        if (session.OnResolveDatabase && !SameText(database, kMemoryDatabaseName))
          path = session.OnResolveDatabase(database);
        else if (!SameText(database, kMemoryDatabaseName) &&
                 database.find_first_of(":\\/") != std::string::npos)
          path = database;
        directory = &session.OpenDataDirectory(database, path, false);
        r.OwnDirectory = directory;
      }
    }
    r.Cursor = TDataCursor::CreateCursor(*directory);
    r.Cursor->SetTableName(name);
    r.Cursor->OpenCursor(
        {.Exclusive = table.Exclusive, .PhysicalOrder = target_physical_ && i == 0});
    r.Record.assign(r.Cursor->RecordSize(), 0);
    r.Source = std::make_unique<TCursorRecordSource>(*r.Cursor, engine_);
    r.Source->SetTableName(table.Name);
    r.Source->SetRecord(r.Record.data());
    r.Rows = r.Cursor->RecordCount();
  }
}

bool TSelectQuery::ResolveColumn(TExpToken& column) {
  TTableRun* found = nullptr;
  for (auto& table : tables_) {
    if (!column.TableQualifier.empty() &&
        !SameText(column.TableQualifier, table->Spec->Correlation))
      continue;
    const auto fields = table->Cursor->Table()->DataFile().Fields();
    if (FieldNumberOf(fields, column.ColumnName) == 0) continue;
    if (found) RaiseAt("Ambiguous column name " + column.ColumnName, column);
    found = table.get();
  }
  // (A sub-query reports a name of its outer query like any unknown column.)
  if (!found && verifying_where_ && !spec_.IsSubQuery && !column.TableQualifier.empty() &&
      std::none_of(tables_.begin(), tables_.end(), [&](const auto& table) {
        return SameText(column.TableQualifier, table->Spec->Correlation);
      })) {
    RaiseExec("Internal error: table correlation name " + column.TableQualifier +
              " referenced in WHERE clause is not defined in the FROM clause");
  }
  if (!found) return false;
  BindFieldColumn(column, found->Cursor->Table()->DataFile().Fields());
  column.SourceTable = found->Spec->Model;
  return true;
}

void TSelectQuery::PrepareSubQuery(TExpToken& node) {
  if (node.SubQuery == nullptr) RaiseAt("Invalid expression " + node.TokenText, node);
  auto child = std::make_unique<TSelectQuery>(directory_, verifier_, *node.SubQuery, false);
  child->spec_.IsSubQuery = true;
  child->Prepare();
  if (child->result_fields_.size() != 1)
    RaiseAt("The number of columns in an IN sub-query cannot be more than 1", node);
  const TFieldDescriptor& field = child->result_fields_[0];
  node.DataType = field.FieldType;
  node.SubType = field.FieldSubType;
  node.Scale = field.FieldScale;
  node.SetValueSize(
      field.IsBlob() ? 8 : PhysicalSizeOf(field.FieldType, field.FieldSubType, field.FieldSize));
  subqueries_.push_back(std::move(child));
}

void TSelectQuery::ExpandColumns() {
  for (size_t i = 0; i < spec_.Columns.size(); ++i) {
    TSpecColumn& column = spec_.Columns[i];
    TExpToken& root = **column.Expression;
    if (!root.IsStar()) {
      TColumnRun run;
      run.Slot = column.Expression;
      run.Spec = i;
      columns_.push_back(std::move(run));
      continue;
    }
    if (!column.Alias.empty())
      RaiseAt("Invalid use of column correlation name " + column.Alias, root);
    bool matched = false;
    for (auto& table : tables_) {
      if (!root.TableQualifier.empty() && !SameText(root.TableQualifier, table->Spec->Correlation))
        continue;
      matched = true;
      for (const TFieldDescriptor& field : table->Cursor->Table()->DataFile().Fields()) {
        auto token = std::make_unique<TExpToken>(kTokenKindColumn, 0, field.FieldName,
                                                 root.SourceLine, root.SourceColumn);
        token->ColumnName = field.FieldName;
        token->TableQualifier = table->Spec->Correlation;
        expanded_.push_back(std::move(token));
        TColumnRun run;
        run.Slot = &expanded_.back();
        run.Spec = i;
        run.FromStar = true;
        columns_.push_back(std::move(run));
      }
    }
    if (!matched) verifier_.RaiseExpectedKind(root, true, false);
  }
  if (columns_.size() > kMaxResultColumns)
    RaiseAt("Maximum number of columns (1024) exceeded", 1, 1);
}

void TSelectQuery::TypeColumns() {
  result_fields_.clear();
  for (size_t i = 0; i < columns_.size(); ++i) {
    verifier_.VerifyExpression(*columns_[i].Slot, true, false);
    columns_[i].Verified = columns_[i].Slot->get();
    TExpToken& node = *columns_[i].Verified;
    TFieldDescriptor field;
    field.FieldNumber = int16_t(i + 1);
    const TFieldDescriptor* source = nullptr;
    if (node.IsColumn() && node.SourceTable) {
      for (auto& t : tables_) {
        if (t->Spec->Model == node.SourceTable)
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
      if (node.DataType == 0) RaiseAt("Invalid column expression", node);
      field.FieldType = node.DataType;
      field.FieldSubType = node.SubType;
      field.FieldScale = node.DataType == kTypeBcd ? node.Scale : 0;
      if (node.DataType == kTypeString || node.DataType == kTypeBytes ||
          node.DataType == kTypeVarBytes) {
        uint32_t size = node.ValueSize();
        if (node.DataType == kTypeString) {
          size = size > 0 ? size - 1 : 0;
          if (node.SubType == kSubtypeWideChar) size /= 2;
        }
        if (size > kMaxComputedFieldSize) {
          RaiseAt("Maximum field size (512) exceeded for column expression " + ExpressionText(node),
                  node);
        }
        field.FieldSize = uint16_t(size <= 1 ? kMaxComputedFieldSize : size);
      }
    }
    if (field.FieldSubType == kSubtypeAutoInc) field.FieldSubType = kSubtypeNone;
    if (field.FieldSubType == kSubtypeRecordHash) field.FieldSubType = kSubtypeNone;
    result_fields_.push_back(field);
  }
}

void TSelectQuery::NameColumns() {
  std::vector<std::string> names;
  for (size_t column = 0; column < columns_.size(); ++column) {
    const TSpecColumn& spec_column = spec_.Columns[columns_[column].Spec];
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
  Walk(node, [&](TExpToken& n) {
    if (!IsAggregateNode(n)) return true;
    if (inside) RaiseAt("Invalid nesting of aggregate functions", n);
    for (auto& argument : n.Arguments) {
      if (argument && ContainsAggregate(*argument))
        RaiseAt("Invalid nesting of aggregate functions", *argument);
    }
    TAggregate aggregate;
    aggregate.Code = n.OperatorCode;
    aggregate.Node = &n;
    aggregate.CountAll = n.OperatorCode == kFnCount &&
                         (n.Arguments.empty() || !n.Arguments[0] || n.Arguments[0]->IsStar());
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
    if (IsAggregateNode(*column.Verified)) column.Aggregate = int(column.Slots.front());
  }
  if (spec_.Having && *spec_.Having && spec_.GroupBy.empty())
    RaiseAt("A GROUP BY clause must exist in order to use the HAVING clause", **spec_.Having);
  grouped_ = any_aggregate || !spec_.GroupBy.empty();
  one_group_ = any_aggregate && spec_.GroupBy.empty();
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
        Walk(*column.Verified, [&](TExpToken& n) {
          if (IsAggregateNode(n)) return false;
          if (n.IsColumn()) RaiseAt("Invalid use of non-aggregated column in expression", n);
          return true;
        });
      }
    }
  }
  distinct_ = spec_.Distinct && !grouped_;
}

int TSelectQuery::ResultColumnOf(const TSpecItem& item, const char* clause) {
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
        return t->Spec->Model == node.SourceTable && SameText(t->Spec->Correlation, item.Qualifier);
      });
      if (!same_table) continue;
    }
    found = int(i);
  }
  if (found >= 0 && result_fields_[size_t(found)].IsBlob())
    RaiseAt("Invalid " + what + " BLOB column name", item.Line, item.ColumnPos);
  return found;
}

std::unique_ptr<TExpToken> TSelectQuery::ItemToken(const TSpecItem& item) const {
  auto token =
      std::make_unique<TExpToken>(kTokenKindColumn, 0, item.Name, item.Line, item.ColumnPos);
  token->ColumnName = item.Name;
  token->TableQualifier = item.Qualifier;
  return token;
}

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
  if (spec_.GroupBy.size() > kMaxResultColumns)
    RaiseAt("Maximum number of GROUP BY columns (1024) exceeded", 1, 1);
  for (const TSpecItem& item : spec_.GroupBy) {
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
    if (columns_[size_t(column)].HasAggregates)
      RaiseAt("Invalid use of aggregate function(s) in GROUP BY", item.Line, item.ColumnPos);
    group_columns_.push_back(column);
    group_sources_.push_back(nullptr);
  }
  if (!spec_.GroupBy.empty()) {
    // Every column outside the aggregates must be a group column or made of them.
    for (size_t i = 0; i < columns_.size(); ++i) {
      TColumnRun& column = columns_[i];
      if (std::find(group_columns_.begin(), group_columns_.end(), int(i)) != group_columns_.end())
        continue;
      Walk(*column.Verified, [&](TExpToken& n) {
        if (IsAggregateNode(n)) return false;
        if (n.IsColumn() && !IsGroupSource(n)) {
          RaiseAt(column.HasAggregates ? "Invalid use of non-aggregated column in expression"
                                       : "Invalid use of aggregate function(s), the necessary "
                                         "GROUP BY clause is missing",
                  n);
        }
        return true;
      });
    }
  }
  if (spec_.Having && *spec_.Having) {
    verifier_.VerifyExpression(*spec_.Having, true, true);
    CollectAggregates(**spec_.Having, having_slots_, false);
    Walk(**spec_.Having, [&](TExpToken& n) {
      if (IsAggregateNode(n)) return false;
      if (n.IsColumn() && !IsGroupSource(n))
        RaiseAt("Expression in HAVING clause not found in source columns", n);
      return true;
    });
  }
}

void TSelectQuery::PrepareOrderBy() {
  if (spec_.OrderBy.size() > kMaxResultColumns)
    RaiseAt("Maximum number of ORDER BY columns (1024) exceeded", 1, 1);
  if (distinct_) {
    for (const TFieldDescriptor& field : result_fields_) {
      if (field.IsBlob()) RaiseAt("Invalid DISTINCT BLOB column", 1, 1);
    }
  }
  for (const TSpecItem& item : spec_.OrderBy) {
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
  for (TDataQuery* part_query : spec_.Parts) {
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
          part->spec_.Tables.empty() ? 1 : part->spec_.Tables[0].Line,
          part->spec_.Tables.empty() ? 1 : part->spec_.Tables[0].Column);
    }
    const bool all = part->spec_.SetKind == kSetUnionAll ||
                     part->spec_.SetKind == kSetIntersectAll ||
                     part->spec_.SetKind == kSetExceptAll;
    const auto has_blob = [](const std::vector<TFieldDescriptor>& fields) {
      return std::any_of(fields.begin(), fields.end(),
                         [](const TFieldDescriptor& f) { return f.IsBlob(); });
    };
    if (!all && (has_blob(part->result_fields_) || has_blob(result_fields_))) {
      RaiseAt(
          "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL "
          "clause on queries containing BLOB columns",
          1, 1);
    }
    parts_.push_back(std::move(part));
  }
}

// --- value sources -----------------------------------------------------------------------------

void TSelectQuery::FetchColumn(TExpToken& column) {
  for (auto& table : tables_) {
    if (table->Spec->Model != column.SourceTable) continue;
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
  for (const auto& [node, slot] : compiled_aggregates_) {
    if (node != &aggregate) continue;
    TAggregate& a = aggregates_[slot];
    FinalAggregate(slot, group_states_[current_group_ * aggregates_.size() + slot], *a.Scratch);
    aggregate.SetValue(a.Scratch->Value(), a.Scratch->ValueSize());
    aggregate.IsNull = a.Scratch->IsNull;
    return true;
  }
  return false;
}

bool TSelectQuery::SubQueryHasRows(TExpToken& in_node, bool& has_rows) {
  if (in_node.Arguments.size() != 2) return false;
  const TExpToken& value = *in_node.Arguments[0];
  const TDataQuery* target = in_node.Arguments[1]->SubQuery;
  for (size_t i = 0; i < subqueries_.size(); ++i) {
    if (subqueries_[i]->spec_.Query != target) continue;
    has_rows = false;
    if (value.IsNull || !subqueries_[i]->result_) return true;
    TSelectQuery& sub = *subqueries_[i];
    TResultTable& table = *sub.result_;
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
      if (field.FieldSubType == kSubtypeWideChar) {
        PutField(row, field, value.Value(), value.ValueSize(), nullptr);
      } else {
        const std::string_view text = TextOf(value);
        PutField(row, field, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr);
      }
      return;
    case kTypeBlob: {
      const std::string_view bytes = TextOf(value);
      TDataCursor& cursor = result_->Cursor();
      cursor.OpenBlob(column + 1, row, TBlobOpenMode::ReadWrite, true);
      cursor.PutBlob(column + 1, row, 0, uint32_t(bytes.size()),
                     reinterpret_cast<const uint8_t*>(bytes.data()));
      return;
    }
    default:
      PutField(row, field, value.Value(), value.ValueSize(), nullptr);
  }
}

// --- aggregates ---------------------------------------------------------------------------------

namespace {

enum class TSumDomain { Integer, Currency, Float };

TSumDomain DomainOf(uint8_t type) {
  if (type == kTypeBcd) return TSumDomain::Currency;
  if (type == kTypeFloat || type == kTypeTimestamp || type == 0) return TSumDomain::Float;
  return TSumDomain::Integer;
}

}  // namespace

void TSelectQuery::FoldAggregates(size_t group) {
  const size_t count = aggregates_.size();
  for (size_t slot = 0; slot < count; ++slot) {
    TAggregate& a = aggregates_[slot];
    TAggState& state = group_states_[group * count + slot];
    if (a.CountAll) {
      ++state.Count;
      state.Has = true;
      continue;
    }
    TExpToken& argument = *a.Argument;
    evaluator_.EvaluateExpression(argument);
    if (argument.IsNull) continue;
    ++state.Count;
    switch (a.Code) {
      case kFnCount:
        break;
      case kFnMin:
      case kFnMax: {
        const bool text = IsTextType(argument.DataType);
        const std::string_view bytes =
            text ? TextOf(argument)
                 : std::string_view(reinterpret_cast<const char*>(argument.Value()),
                                    argument.ValueSize());
        bool take = !state.Has;
        if (!take) {
          TExpToken& extreme = *a.Scratch;
          extreme.DataType = argument.DataType;
          extreme.SubType = argument.SubType;
          extreme.Scale = argument.Scale;
          extreme.SetValue(state.Extreme.data(), uint32_t(state.Extreme.size()));
          extreme.IsNull = false;
          const int order = evaluator_.CompareValues(argument, extreme);
          take = a.Code == kFnMin ? order < 0 : order > 0;
        }
        if (take) {
          state.Extreme.assign(bytes.data(), bytes.size());
          if (text) state.Extreme.push_back('\0');
        }
        break;
      }
      case kFnStdDev: {
        const double x = FloatOf(argument);
        state.FloatSum += x;
        state.Squares += x * x;
        break;
      }
      default:
        switch (DomainOf(a.Node->DataType)) {
          case TSumDomain::Integer:
            state.IntSum += IntegerOf(argument);
            break;
          case TSumDomain::Currency:
            state.IntSum += BcdCurrencyOf(argument);
            break;
          case TSumDomain::Float:
            state.FloatSum += FloatOf(argument);
            break;
        }
    }
    state.Has = true;
  }
}

void TSelectQuery::FinalAggregate(size_t slot, const TAggState& state, TExpToken& out) const {
  const TAggregate& a = aggregates_[slot];
  out.DataType = a.Node->DataType;
  out.SubType = a.Node->SubType;
  out.Scale = a.Node->Scale;
  if (a.Code == kFnCount) {
    StoreInteger(out, state.Count);
    return;
  }
  if (state.Count == 0) {
    StoreNull(out);
    out.IsNull = true;
    return;
  }
  switch (a.Code) {
    case kFnMin:
    case kFnMax:
      out.SetValue(state.Extreme.data(), uint32_t(state.Extreme.size()));
      out.IsNull = false;
      return;
    case kFnStdDev: {
      double deviation = 0;
      if (state.Count > 1) {
        const double n = double(state.Count);
        const double variance = (state.Squares - state.FloatSum * state.FloatSum / n) / (n - 1);
        deviation = variance > 0 ? std::sqrt(variance) : 0;
      }
      StoreFloat(out, deviation);
      return;
    }
    case kFnAvg:
      switch (DomainOf(a.Node->DataType)) {
        case TSumDomain::Integer:
          StoreInteger(out, state.IntSum / state.Count);
          return;
        case TSumDomain::Currency:
          StoreBcd(out, state.IntSum / state.Count);
          return;
        case TSumDomain::Float:
          StoreFloat(out, state.FloatSum / double(state.Count));
          return;
      }
      return;
    default:  // SUM, RUNSUM
      switch (DomainOf(a.Node->DataType)) {
        case TSumDomain::Integer:
          StoreInteger(out, state.IntSum);
          return;
        case TSumDomain::Currency:
          StoreBcd(out, state.IntSum);
          return;
        case TSumDomain::Float:
          StoreFloat(out, state.FloatSum);
          return;
      }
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
    if (index.TextIndex || index.IndexFieldCount < order_columns_.size()) continue;
    bool match = true;
    bool has_string = false;
    for (size_t k = 0; k < order_columns_.size() && match; ++k) {
      const TExpToken& node = *columns_[size_t(order_columns_[k])].Verified;
      if (!node.IsColumn() || node.FieldNumber != index.IndexFields[k] ||
          (index.DescFields[k] != 0) != bool(order_desc_[k]))
        match = false;
      if (node.DataType == kTypeString) has_string = true;
    }
    if (match && has_string && index.NoCase != spec_.OrderByNoCase) match = false;
    if (match) return slot;
  }
  return -1;
}

bool TSelectQuery::LiveAllowed(bool live_requested) const {
  if (!top_ || !live_requested || tables_.empty() || tables_[0]->OwnDirectory) return false;
  if (spec_.HasInto || spec_.Distinct || tables_.size() != 1 || !spec_.Joins.empty() || grouped_ ||
      (spec_.Having && *spec_.Having) || spec_.Top >= 0 || !parts_.empty() || !subqueries_.empty())
    return false;
  if (!order_columns_.empty() && MatchOrderIndex() < 0) return false;
  // The live cursor shows the table's own columns: the select list must be exactly those.
  const auto fields = tables_[0]->Cursor->Table()->DataFile().Fields();
  if (columns_.size() != fields.size()) return false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TExpToken& node = *columns_[i].Verified;
    if (!node.IsColumn() || node.FieldNumber != int(i + 1) ||
        !SameText(result_fields_[i].FieldName, fields[i].FieldName))
      return false;
  }
  return true;
}

// --- execution --------------------------------------------------------------------------------

std::unique_ptr<TQueryResult> TSelectQuery::Execute(bool live_requested, TPlanText& plan) {
  Prepare();
  if (LiveAllowed(live_requested)) return ExecuteLive(plan);
  RunCanned(plan);
  CloseSourceCursors(nullptr);
  if (spec_.HasInto) result_->Keep();
  return std::make_unique<TQueryResult>(std::move(result_));
}

std::unique_ptr<TQueryResult> TSelectQuery::ExecuteLive(TPlanText& plan) {
  TTableRun& table = *tables_[0];
  TDataCursor& cursor = *table.Cursor;
  WritePlanHeader(plan);
  WriteTablesPlan(plan);
  const int slot = MatchOrderIndex();
  const TIndexFile& file = cursor.Table()->IndexFile();
  cursor.SetIndexName(slot <= 0 ? std::string_view()
                                : std::string_view(file.Descriptor(slot).IndexName));
  WriteResultPlan(plan, true, slot);
  if (spec_.Where && *spec_.Where) {
    TFilter* filter = cursor.AddExprFilter(**spec_.Where);
    cursor.ActivateFilter(filter);
    plan.AddHeading("WHERE Clause Execution");
    plan.AddLine("The expression:");
    plan.AddLine();
    plan.AddLine(ExpressionText(**spec_.Where));
    plan.AddLine();
    plan.AddLine(FilterPlanLine(table, *filter));
    plan.AddLine();
  }
  TDataCursor* live = table.Cursor;
  table.Cursor = nullptr;
  CloseSourceCursors(nullptr);
  return std::make_unique<TQueryResult>(live);
}

std::string TSelectQuery::FilterPlanLine(const TTableRun& table, const TFilter& filter) const {
  const uint32_t covered = table.Cursor->FilteredRecordCount();
  const uint64_t cost = uint64_t(covered) * table.Cursor->RecordSize();
  return "is " + std::string(OptimizeLevelName(filter.OptimizeLevel)) + ", covers " +
         std::to_string(covered) + " rows or index keys, costs " + std::to_string(cost) +
         " bytes, and will be applied to the " + table.Spec->Name + " table (" +
         table.Spec->Correlation + ") before any joins";
}

void TSelectQuery::RunCanned(TPlanText& plan) {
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
  TResultTableOptions options{.LocaleId = spec_.LocaleId, .Password = spec_.Password};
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
  if (key_length > MaxKeySegmentsLength(options.IndexPageSize)) options.IndexPageSize = 16384;
  result_ =
      spec_.HasInto && top_
          ? std::make_unique<TResultTable>(directory_, spec_.IntoName, result_fields_, options)
          : std::make_unique<TResultTable>(directory_.Session(), result_fields_, options);
  for (TColumnRun& column : columns_) {
    if (column.Aggregate >= 0) continue;
    column.Compiled = evaluator_.CompileExpression(*column.Verified);
    if (column.HasAggregates) PairAggregates(*column.Compiled, column.Slots);
  }
  for (TAggregate& a : aggregates_) {
    if (!a.CountAll) a.Argument = evaluator_.CompileExpression(*a.Node->Arguments[0]);
  }
  for (size_t g = 0; g < group_columns_.size(); ++g) {
    group_exprs_.push_back(group_columns_[g] < 0 ? evaluator_.CompileExpression(*group_sources_[g])
                                                 : nullptr);
  }
  if (spec_.Having && *spec_.Having) {
    having_ = evaluator_.CompileExpression(**spec_.Having);
    PairAggregates(*having_, having_slots_);
  }
  PlanJoins();
  WriteTablesPlan(plan);
  WriteResultPlan(plan, false, -1);
  WriteConditionsPlan(plan);
  if (!grouped_ && !distinct_ && order_columns_.empty() && parts_.empty() && spec_.Top >= 0 &&
      !has_running_sum_)
    early_limit_ = spec_.Top;
  source_row_size_ = 0;
  for (auto& table : tables_) source_row_size_ += table->Record.size() + 1;
  if (!AnswerDirectly() && !(early_limit_ == 0)) Generate(0);
  if (grouped_) FinishGroups();
  if (!parts_.empty()) MergeParts();
  ApplyOrderAndTop();
  result_->Cursor().SetToBegin();
}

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

bool TSelectQuery::LastAutoInc(const TExpToken& function, int32_t& value) {
  if (function.Arguments.empty() || !function.Arguments[0]) return false;
  const std::string name(TextOf(*function.Arguments[0]));
  for (auto& table : tables_) {
    if (table->Cursor &&
        (SameText(table->Spec->Name, name) || SameText(table->Spec->Correlation, name))) {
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

TDataCursor& TSelectQuery::SourceCursor(size_t table) const { return *tables_[table]->Cursor; }

uint8_t* TSelectQuery::SourceRecord(size_t table) const { return tables_[table]->Record.data(); }

void TSelectQuery::RunRows(TPlanText& plan, std::function<void()> row,
                           std::function<bool()> driver_row) {
  Prepare();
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
  Generate(0);
}

void TSelectQuery::PairAggregates(TExpToken& compiled, const std::vector<size_t>& slots) {
  size_t next = 0;
  Walk(compiled, [&](TExpToken& n) {
    if (!IsAggregateNode(n)) return true;
    if (next < slots.size()) compiled_aggregates_.emplace_back(&n, slots[next++]);
    return false;
  });
}

// --- WHERE decomposition and joins ---------------------------------------------------------------

void TSelectQuery::SplitWhere(TExpToken& node, std::vector<TExpToken*>& conjuncts) {
  // Only AND is split: the operands of an OR or NOT spanning tables must stay together, or rows
  // that satisfy one side only would be lost.
  if (node.TokenKind == kTokenKindBinary && node.OperatorCode == kOpAnd && node.Left &&
      node.Right) {
    SplitWhere(*node.Left, conjuncts);
    SplitWhere(*node.Right, conjuncts);
    return;
  }
  conjuncts.push_back(&node);
}

uint64_t TSelectQuery::TablesOf(const TExpToken& node) const {
  uint64_t mask = 0;
  Walk(const_cast<TExpToken&>(node), [&](TExpToken& n) {
    if (n.IsColumn()) {
      for (size_t i = 0; i < tables_.size(); ++i)
        if (tables_[i]->Spec->Model == n.SourceTable) mask |= uint64_t(1) << i;
    }
    return true;
  });
  return mask;
}

namespace {

bool HasSubQuery(TExpToken& node) {
  bool found = false;
  Walk(node, [&](TExpToken& n) {
    if (n.OperatorCode == kOpInSubQuery || n.OperatorCode == kOpNotInSubQuery) found = true;
    return !found;
  });
  return found;
}

int BitIndex(uint64_t mask) {
  int i = 0;
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++i;
  }
  return i;
}

}  // namespace

void TSelectQuery::PlanJoins() {
  const size_t n = tables_.size();
  std::vector<uint8_t> kind(n, kSelectJoinInner);
  std::vector<std::vector<TExpToken*>> on(n);
  bool right_rooted = false;
  for (TSpecJoin& join : spec_.Joins) {
    if (join.Kind == kSelectJoinRightOuter) {
      // Re-rooting would take the driver's place from the target of UPDATE and DELETE.
      if (target_drives_) {
        const TSpecTable& target = *tables_[0]->Spec;
        RaiseAt(target.Name + " table cannot be the target of a RIGHT OUTER JOIN", target.Line,
                target.Column);
      }
      // Re-rooted: the right-hand table drives and the join becomes a LEFT OUTER join.
      if (join.Right != 1 || join.Left != 0) RaiseExec("Internal error: join optimization error");
      right_rooted = true;
      kind[0] = kSelectJoinLeftOuter;
      if (join.Condition && *join.Condition) SplitWhere(**join.Condition, on[0]);
      continue;
    }
    kind[join.Right] = join.Kind;
    if (join.Condition && *join.Condition) SplitWhere(**join.Condition, on[join.Right]);
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  if (right_rooted) std::swap(order[0], order[1]);
  for (size_t i = 0; i < n; ++i) tables_[i]->OuterTarget = kind[i] == kSelectJoinLeftOuter;

  // ON conditions naming the joined table alone filter its cursor; the others join.
  std::vector<std::vector<TExpToken*>> table_conditions(n);
  std::vector<std::pair<size_t, TExpToken*>> join_conditions;
  for (size_t t = 0; t < n; ++t) {
    for (TExpToken* c : on[t]) {
      const uint64_t mask = TablesOf(*c);
      if (mask == (uint64_t(1) << t))
        table_conditions[t].push_back(c);
      else
        join_conditions.emplace_back(t, c);
    }
  }
  // An ON condition may name only its joined table and the tables before it.
  std::vector<size_t> position(n);
  for (size_t k = 0; k < n; ++k) position[order[k]] = k;
  for (auto& [t, c] : join_conditions) {
    const uint64_t mask = TablesOf(*c);
    for (size_t other = 0; other < n; ++other) {
      if ((mask >> other & 1) && position[other] > position[t])
        RaiseAt("JOIN clause expression for table " + tables_[t]->Spec->Correlation + " is invalid",
                *c);
    }
  }
  // WHERE: single-table conditions, conditions over several tables, and the rest.
  std::vector<TExpToken*> conjuncts, multi;
  if (spec_.Where && *spec_.Where) SplitWhere(**spec_.Where, conjuncts);
  std::vector<std::vector<TExpToken*>> where_conditions(n);
  for (TExpToken* c : conjuncts) {
    const uint64_t mask = TablesOf(*c);
    const int count = std::popcount(mask);
    if (count == 1) {
      const size_t t = size_t(BitIndex(mask));
      if (tables_[t]->OuterTarget)
        AddResidual(*c, t);
      else
        where_conditions[t].push_back(c);
    } else if (count >= 2) {
      multi.push_back(c);
    } else {
      AddResidual(*c, SIZE_MAX);
    }
  }
  for (size_t t = 0; t < n; ++t)
    InstallTableConditions(t, table_conditions[t], where_conditions[t]);

  // Join order: the declared one, or with inner joins only the smallest table driving and the
  // others following as their conditions connect them.
  declared_order_ = order;
  declared_kind_ = kind;
  if (!spec_.NoJoinOptimize && !target_drives_ && n > 1 &&
      std::all_of(kind.begin(), kind.end(), [](uint8_t k) { return k == kSelectJoinInner; })) {
    std::vector<TExpToken*> links = multi;
    for (auto& [t, c] : join_conditions) links.push_back(c);
    // The order a driver gives: the other tables follow as the conditions connect them.
    const auto order_for = [&](size_t driver) {
      std::vector<size_t> result{driver};
      uint64_t placed = uint64_t(1) << driver;
      while (result.size() < n) {
        size_t next = SIZE_MAX;
        for (size_t t = 0; t < n && next == SIZE_MAX; ++t) {
          if (placed >> t & 1) continue;
          for (TExpToken* c : links) {
            const uint64_t mask = TablesOf(*c);
            if ((mask >> t & 1) && (mask & placed)) next = t;
          }
        }
        for (size_t t = 0; t < n && next == SIZE_MAX; ++t)
          if (!(placed >> t & 1)) next = t;
        placed |= uint64_t(1) << next;
        result.push_back(next);
      }
      return result;
    };
    // The lowest level of the joins in an order: optimized when an index serves every lookup.
    const auto level_of = [&](const std::vector<size_t>& candidate) {
      uint8_t overall = kOptimized;
      uint64_t placed = uint64_t(1) << candidate[0];
      for (size_t k = 1; k < candidate.size(); ++k) {
        const size_t t = candidate[k];
        bool any = false, served = false, all_served = true;
        for (TExpToken* c : links) {
          const uint64_t mask = TablesOf(*c);
          if (!(mask >> t & 1) || (mask & ~(placed | (uint64_t(1) << t))) != 0) continue;
          any = true;
          const bool lookup = LookupColumn(*c, t, placed) != nullptr;
          served = served || lookup;
          all_served = all_served && lookup;
        }
        const uint8_t level = !any || !served ? kUnOptimized
                              : all_served    ? kOptimized
                                              : kPartiallyOptimized;
        overall = std::min(overall, level);
        placed |= uint64_t(1) << t;
      }
      return overall;
    };
    uint8_t level = level_of(order);
    std::vector<bool> tried(n, false);
    for (size_t round = 0; round < n; ++round) {
      size_t best = SIZE_MAX;
      for (size_t t = 0; t < n; ++t) {
        if (tried[t] || t == order[0]) continue;
        if (best == SIZE_MAX ||
            tables_[t]->Cursor->RecordCount() < tables_[best]->Cursor->RecordCount())
          best = t;
      }
      if (best == SIZE_MAX ||
          tables_[best]->Cursor->RecordCount() >= tables_[order[0]]->Cursor->RecordCount())
        break;
      tried[best] = true;
      const std::vector<size_t> candidate = order_for(best);
      const uint8_t candidate_level = level_of(candidate);
      if (candidate_level >= level) {
        order = candidate;
        level = candidate_level;
        join_reordered_ = true;
        break;
      }
    }
  }

  // The steps in join order with the conditions each can evaluate.
  steps_.clear();
  std::vector<bool> used_multi(multi.size(), false), used_join(join_conditions.size(), false);
  uint64_t placed = 0;
  for (size_t k = 0; k < n; ++k) {
    TJoinStep step;
    step.Table = order[k];
    step.Kind = k == 0 ? 0 : kind[order[k]];
    step.From = k == 0 ? order[0] : order[k - 1];
    const uint64_t before = placed;
    placed |= uint64_t(1) << order[k];
    for (size_t j = 0; j < join_conditions.size(); ++j) {
      const uint64_t mask =
          TablesOf(*join_conditions[j].second) | (uint64_t(1) << join_conditions[j].first);
      if (used_join[j] || (mask & ~placed) != 0 || !(mask >> order[k] & 1)) continue;
      step.ConditionSource.push_back(join_conditions[j].second);
      used_join[j] = true;
      if (mask & before) step.From = size_t(BitIndex(mask & before));
    }
    for (size_t j = 0; j < multi.size(); ++j) {
      const uint64_t mask = TablesOf(*multi[j]);
      if (used_multi[j] || (mask & ~placed) != 0 || !(mask >> order[k] & 1)) continue;
      bool outer = false;
      for (size_t t = 0; t < n; ++t) outer = outer || ((mask >> t & 1) && tables_[t]->OuterTarget);
      if (outer) continue;  // applied after the join, as a residual condition
      step.ConditionSource.push_back(multi[j]);
      used_multi[j] = true;
      if (mask & before) step.From = size_t(BitIndex(mask & before));
    }
    steps_.push_back(std::move(step));
  }
  for (size_t j = 0; j < multi.size(); ++j)
    if (!used_multi[j]) AddResidual(*multi[j], SIZE_MAX);
  for (size_t j = 0; j < join_conditions.size(); ++j) {
    if (!used_join[j]) {
      RaiseAt("JOIN clause expression for table " +
                  tables_[join_conditions[j].first]->Spec->Correlation + " is invalid",
              *join_conditions[j].second);
    }
  }
  uint64_t earlier = uint64_t(1) << steps_[0].Table;
  for (size_t k = 1; k < steps_.size(); ++k) {
    CompileJoinStep(steps_[k], earlier);
    earlier |= uint64_t(1) << steps_[k].Table;
  }
}

void TSelectQuery::AddResidual(TExpToken& condition, size_t outer_table) {
  if (HasSubQuery(condition)) subquery_conditions_.push_back(&condition);
  residual_source_.push_back(&condition);
  residual_.push_back(evaluator_.CompileExpression(condition));
  if (outer_table != SIZE_MAX) {
    const TSpecTable& t = *tables_[outer_table]->Spec;
    where_plan_.push_back({ExpressionText(condition),
                           "will be applied to each candidate row in the result set as the "
                           "result set is generated due to the " +
                               t.Name + " table (" + t.Correlation +
                               ") being the target of an OUTER join"});
  }
}

void TSelectQuery::InstallTableConditions(size_t t, const std::vector<TExpToken*>& on,
                                          const std::vector<TExpToken*>& where) {
  TTableRun& table = *tables_[t];
  TDataCursor& cursor = *table.Cursor;
  const std::string where_text =
      "to the " + table.Spec->Name + " table (" + table.Spec->Correlation + ") before any joins";
  std::vector<TExpToken*> all = on;
  all.insert(all.end(), where.begin(), where.end());
  std::vector<TExpToken*> postponed;
  bool installed = false;
  const auto install = [&](TExpToken& c, TFilter* filter) {
    cursor.ActivateFilter(filter);
    installed = true;
    const uint32_t covered = cursor.FilteredRecordCount();
    const uint64_t cost = uint64_t(covered) * cursor.RecordSize();
    where_plan_.push_back(
        {ExpressionText(c), "is " + std::string(OptimizeLevelName(filter->OptimizeLevel)) +
                                ", covers " + std::to_string(covered) +
                                " rows or index keys, costs " + std::to_string(cost) +
                                " bytes, and will be applied " + where_text});
  };
  // Pass 1: what the filter optimizer serves at least partially becomes a filter.
  for (TExpToken* c : all) {
    if (HasSubQuery(*c)) {
      postponed.push_back(c);
      continue;
    }
    TFilter* filter = cursor.AddExprFilter(*c);
    if (filter->OptimizeLevel > kUnOptimized) {
      install(*c, filter);
    } else {
      cursor.DropFilter(filter);
      postponed.push_back(c);
    }
  }
  // Pass 2: an un-optimized condition filters a table that has no filter yet when the query
  // joins; otherwise it is tested on each candidate row.
  for (TExpToken* c : postponed) {
    if (!installed && tables_.size() > 1 && !HasSubQuery(*c)) {
      install(*c, cursor.AddExprFilter(*c));
      continue;
    }
    if (HasSubQuery(*c)) subquery_conditions_.push_back(c);
    table.RowConditions.push_back(evaluator_.CompileExpression(*c));
    where_plan_.push_back(
        {ExpressionText(*c), "is UN-OPTIMIZED and will be applied to each candidate row in the " +
                                 table.Spec->Name + " table (" + table.Spec->Correlation +
                                 ") as the result set is generated"});
  }
}

TExpToken* TSelectQuery::LookupColumn(TExpToken& c, size_t table, uint64_t earlier,
                                      int* slot) const {
  if (c.TokenKind != kTokenKindBinary || c.OperatorCode != kOpEqual || !c.Left || !c.Right)
    return nullptr;
  const TTableRun& run = *tables_[table];
  TExpToken* column = nullptr;
  if (c.Left->IsColumn() && c.Left->SourceTable == run.Spec->Model &&
      (TablesOf(*c.Right) & ~earlier) == 0)
    column = c.Left.get();
  else if (c.Right->IsColumn() && c.Right->SourceTable == run.Spec->Model &&
           (TablesOf(*c.Left) & ~earlier) == 0)
    column = c.Right.get();
  if (!column || column->FieldNumber <= 0) return nullptr;
  const TIndexFile& file = run.Cursor->Table()->IndexFile();
  for (int s = 0; s <= file.SecondaryIndexCount(); ++s) {
    if (!file.IndexUsable(s)) continue;
    const TIndexDescriptor& index = file.Descriptor(s);
    if (index.TextIndex || index.IndexFieldCount == 0 ||
        index.IndexFields[0] != column->FieldNumber ||
        (column->DataType == kTypeString && index.NoCase))
      continue;
    if (slot) *slot = s;
    return column;
  }
  return nullptr;
}

void TSelectQuery::CompileJoinStep(TJoinStep& step, uint64_t earlier) {
  TTableRun& table = *tables_[step.Table];
  for (TExpToken* c : step.ConditionSource) {
    int slot = -1;
    TExpToken* column =
        step.LookupSlot < 0 ? LookupColumn(*c, step.Table, earlier, &slot) : nullptr;
    if (column) {
      // The other side is computed from the earlier tables' rows for each lookup, and the
      // joined table is read through the range of that value in the index.
      const TIndexDescriptor& index = table.Cursor->Table()->IndexFile().Descriptor(slot);
      TExpToken& other = column == c->Left.get() ? *c->Right : *c->Left;
      step.LookupSlot = slot;
      step.LookupField = column->FieldNumber;
      step.LookupIndexName = index.IndexName;
      step.LookupValue = evaluator_.CompileExpression(other);
      step.Converted = std::make_unique<TExpToken>();
      step.Search.assign(table.Cursor->RecordSize(), 0);
      table.Cursor->SetIndexName(index.IndexName);
      continue;
    }
    step.Conditions.push_back(evaluator_.CompileExpression(*c));
  }
  step.Level = step.ConditionSource.empty() ? kUnOptimized
               : step.LookupSlot < 0        ? kUnOptimized
               : step.Conditions.empty()    ? kOptimized
                                            : kPartiallyOptimized;
}

// --- row generation
// --------------------------------------------------------------------------------

bool TSelectQuery::PassAll(std::vector<std::unique_ptr<TExpToken>>& conditions) {
  for (auto& c : conditions)
    if (!evaluator_.EvaluateCondition(*c)) return false;
  return true;
}

bool TSelectQuery::PositionLookup(TJoinStep& step) {
  TTableRun& table = *tables_[step.Table];
  TDataCursor& cursor = *table.Cursor;
  evaluator_.EvaluateExpression(*step.LookupValue);
  const TFieldDescriptor& field = *cursor.Table()->DataFile().FieldDescriptor(step.LookupField);
  std::fill(step.Search.begin(), step.Search.end(), 0);
  if (!step.LookupValue->IsNull) {
    const TValueTarget target{.DataType = field.FieldType,
                              .SubType = field.FieldSubType,
                              .Size = field.FieldType == kTypeString ? uint32_t(field.FieldSize) + 1
                                                                     : uint32_t(field.FieldSize),
                              .Scale = field.FieldScale};
    std::string error;
    if (field.FieldType == kTypeString && TextOf(*step.LookupValue).size() > field.FieldSize)
      return false;
    if (!IsTextType(field.FieldType) && !ConvertsLosslessly(*step.LookupValue, target))
      return false;
    if (!ConvertValue(*step.LookupValue, *step.Converted, target, error)) return false;
    const TExpToken& v = *step.Converted;
    if (field.FieldType == kTypeString && field.FieldSubType != kSubtypeWideChar) {
      const std::string_view text = TextOf(v);
      PutField(step.Search.data(), field, reinterpret_cast<const uint8_t*>(text.data()),
               text.size(), cursor.Locale());
    } else {
      PutField(step.Search.data(), field, v.Value(), v.ValueSize(), cursor.Locale());
    }
  }
  cursor.SetRange(step.Search.data(), 1, step.Search.data(), 1);
  return true;
}

void TSelectQuery::Generate(size_t level) {
  if (level == steps_.size()) {
    if (!PassAll(residual_)) return;
    if (row_action_)
      row_action_();
    else
      EmitRow();
    return;
  }
  TJoinStep& step = steps_[level];
  TTableRun& table = *tables_[step.Table];
  TDataCursor& cursor = *table.Cursor;
  bool matched = false;
  if (step.LookupSlot < 0 || PositionLookup(step)) {
    cursor.SetToBegin();
    while (!stop_ && cursor.GetNextRecord(table.Record.data()) == 0) {
      if (level == 0 && driver_row_ && driver_row_()) {
        stop_ = true;
        break;
      }
      if (!PassAll(table.RowConditions) || !PassAll(step.Conditions)) continue;
      matched = true;
      Generate(level + 1);
    }
  }
  if (!matched && !stop_ && step.Kind == kSelectJoinLeftOuter) {
    table.NullRow = true;
    Generate(level + 1);
    table.NullRow = false;
  }
}

void TSelectQuery::BuildRow(uint8_t* row) {
  for (size_t i = 0; i < columns_.size(); ++i) {
    TColumnRun& column = columns_[i];
    if (column.HasAggregates) continue;
    evaluator_.EvaluateExpression(*column.Compiled);
    StoreValue(*column.Compiled, int(i), row);
  }
}

void TSelectQuery::EmitRow() {
  if (!grouped_) {
    result_->ClearRow();
    uint8_t* row = result_->Row();
    BuildRow(row);
    if (distinct_) {
      const size_t start = result_->Column(1).FieldOffset;
      key_.assign(reinterpret_cast<const char*>(row) + start, result_->RowSize() - start);
      if (!distinct_keys_.insert(key_).second) return;
    }
    result_->AppendRow();
    ++rows_emitted_;
    if (early_limit_ >= 0 && int64_t(rows_emitted_) >= early_limit_) stop_ = true;
    return;
  }
  // The group's key: the values of the group items.
  key_.clear();
  for (size_t g = 0; g < group_columns_.size(); ++g) {
    TExpToken& value =
        group_columns_[g] >= 0 ? *columns_[size_t(group_columns_[g])].Compiled : *group_exprs_[g];
    evaluator_.EvaluateExpression(value);
    key_.push_back(value.IsNull ? '\0' : '\1');
    if (value.IsNull) continue;
    if (IsTextType(value.DataType)) {
      const std::string_view text = TextOf(value);
      key_.append(text.data(), text.size());
      key_.push_back('\0');
    } else {
      key_.append(reinterpret_cast<const char*>(value.Value()), value.ValueSize());
    }
  }
  size_t group;
  const auto found = group_index_.find(key_);
  if (found != group_index_.end()) {
    group = found->second;
  } else {
    group = group_count_++;
    group_index_.emplace(key_, group);
    result_->ClearRow();
    BuildRow(result_->Row());
    group_rows_.insert(group_rows_.end(), result_->Row(), result_->Row() + result_->RowSize());
    for (auto& table : tables_) {
      group_sources_rows_.push_back(table->NullRow ? 1 : 0);
      group_sources_rows_.insert(group_sources_rows_.end(), table->Record.begin(),
                                 table->Record.end());
    }
    group_states_.resize(group_states_.size() + aggregates_.size());
  }
  FoldAggregates(group);
}

bool TSelectQuery::AnswerDirectly() {
  // One aggregate alone over one table whose WHERE clause the filters took entirely: COUNT(*)
  // is the count of the records the cursor sees, MIN and MAX of a column that leads an index
  // the first or last such record in that index.
  if (tables_.size() != 1 || columns_.size() != 1 || columns_[0].Aggregate < 0 ||
      !spec_.GroupBy.empty() || !residual_.empty() || !tables_[0]->RowConditions.empty() ||
      !parts_.empty())
    return false;
  TAggregate& a = aggregates_[size_t(columns_[0].Aggregate)];
  TTableRun& table = *tables_[0];
  TDataCursor& cursor = *table.Cursor;
  TAggState state;
  if (a.CountAll) {
    state.Count = cursor.RecordCount();
    state.Has = true;
  } else if (a.Code == kFnMin || a.Code == kFnMax) {
    const TExpToken* column = a.Node->Arguments[0].get();
    if (!column->IsColumn() || column->FieldNumber <= 0) return false;
    const TIndexFile& file = cursor.Table()->IndexFile();
    int slot = -1;
    for (int s = 0; s <= file.SecondaryIndexCount() && slot < 0; ++s) {
      const TIndexDescriptor& index = file.Descriptor(s);
      if (file.IndexUsable(s) && !index.TextIndex && index.IndexFieldCount > 0 &&
          index.IndexFields[0] == column->FieldNumber &&
          !(column->DataType == kTypeString && index.NoCase))
        slot = s;
    }
    if (slot < 0) return false;
    const TIndexDescriptor& index = file.Descriptor(slot);
    cursor.SetIndexName(slot == 0 ? std::string_view() : std::string_view(index.IndexName));
    // Read from the end that holds the wanted extreme, passing over NULLs.
    const bool from_start = (a.Code == kFnMin) != (index.DescFields[0] != 0);
    if (from_start)
      cursor.SetToBegin();
    else
      cursor.SetToEnd();
    TExpToken& argument = *a.Argument;
    while ((from_start ? cursor.GetNextRecord(table.Record.data())
                       : cursor.GetPriorRecord(table.Record.data())) == 0) {
      evaluator_.EvaluateExpression(argument);
      if (argument.IsNull) continue;
      const std::string_view bytes =
          IsTextType(argument.DataType)
              ? TextOf(argument)
              : std::string_view(reinterpret_cast<const char*>(argument.Value()),
                                 argument.ValueSize());
      state.Extreme.assign(bytes.data(), bytes.size());
      if (IsTextType(argument.DataType)) state.Extreme.push_back('\0');
      state.Count = 1;
      state.Has = true;
      break;
    }
  } else {
    return false;
  }
  group_count_ = 1;
  group_rows_.assign(result_->RowSize(), 0);
  group_sources_rows_.assign(source_row_size_, 0);
  group_sources_rows_[0] = 1;
  group_states_.assign(1, state);
  return true;
}

void TSelectQuery::FinishGroups() {
  if (one_group_ && group_count_ == 0) {
    // Aggregates over no rows still give their one row (COUNT 0, SUM NULL).
    group_count_ = 1;
    group_rows_.assign(result_->RowSize(), 0);
    for (auto& table : tables_) {
      group_sources_rows_.push_back(1);
      group_sources_rows_.insert(group_sources_rows_.end(), table->Record.size(), 0);
    }
    group_states_.assign(aggregates_.size(), {});
  }
  const size_t row_size = result_->RowSize();
  const auto restore_sources = [&](size_t group) {
    const uint8_t* saved = group_sources_rows_.data() + group * source_row_size_;
    for (auto& table : tables_) {
      table->NullRow = *saved++ != 0;
      std::memcpy(table->Record.data(), saved, table->Record.size());
      saved += table->Record.size();
    }
  };
  // Groups go in the order of their group values. A GroupBy index orders them when every group
  // item is a result column; otherwise they are sorted here and appended in that order.
  std::vector<size_t> order(group_count_);
  for (size_t group = 0; group < group_count_; ++group) order[group] = group;
  if (std::find(group_columns_.begin(), group_columns_.end(), -1) != group_columns_.end()) {
    const size_t items = group_columns_.size();
    std::vector<std::unique_ptr<TExpToken>> values;
    for (size_t group = 0; group < group_count_; ++group) {
      restore_sources(group);
      for (size_t g = 0; g < items; ++g) {
        TExpToken& value = group_columns_[g] >= 0 ? *columns_[size_t(group_columns_[g])].Compiled
                                                  : *group_exprs_[g];
        evaluator_.EvaluateExpression(value);
        values.push_back(value.Clone());
      }
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      for (size_t g = 0; g < items; ++g) {
        const TExpToken& x = *values[a * items + g];
        const TExpToken& y = *values[b * items + g];
        if (x.IsNull != y.IsNull) return x.IsNull;  // NULLs first, as in an ascending key
        if (x.IsNull) continue;
        const int c = evaluator_.CompareValues(x, y);
        if (c != 0) return c < 0;
      }
      return false;
    });
  }
  for (size_t group : order) {
    current_group_ = group;
    restore_sources(group);
    uint8_t* row = result_->Row();
    std::memcpy(row, group_rows_.data() + group * row_size, row_size);
    for (size_t i = 0; i < columns_.size(); ++i) {
      TColumnRun& column = columns_[i];
      if (!column.HasAggregates) continue;
      if (column.Aggregate >= 0) {
        TAggregate& a = aggregates_[size_t(column.Aggregate)];
        FinalAggregate(size_t(column.Aggregate),
                       group_states_[group * aggregates_.size() + size_t(column.Aggregate)],
                       *a.Scratch);
        StoreValue(*a.Scratch, int(i), row);
      } else {
        evaluator_.EvaluateExpression(*column.Compiled);
        StoreValue(*column.Compiled, int(i), row);
      }
    }
    if (having_ && !evaluator_.EvaluateCondition(*having_)) continue;
    result_->AppendRow();
  }
  for (auto& table : tables_) table->NullRow = false;
}

void TSelectQuery::ApplyOrderAndTop() {
  if (!order_columns_.empty()) {
    if (order_columns_.size() > kMaxOrderIndexFields)
      RaiseExec("Maximum number of ORDER BY columns (127) exceeded for the temporary index");
    std::vector<int16_t> fields;
    for (int c : order_columns_) fields.push_back(int16_t(c + 1));
    result_->AddIndex("OrderBy", fields, order_desc_, spec_.OrderByNoCase);
  } else if (!spec_.GroupBy.empty() &&
             std::find(group_columns_.begin(), group_columns_.end(), -1) == group_columns_.end() &&
             group_columns_.size() <= kMaxOrderIndexFields) {
    std::vector<int16_t> fields;
    for (int c : group_columns_) fields.push_back(int16_t(c + 1));
    result_->AddIndex("GroupBy", fields, {}, false);
  }
  if (has_running_sum_) ApplyRunningSums();
  if (spec_.Top >= 0) result_->KeepFirst(uint32_t(spec_.Top));
}

void TSelectQuery::ApplyRunningSums() {
  TDataCursor& cursor = result_->Cursor();
  std::vector<int> columns;
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].Aggregate >= 0 && aggregates_[size_t(columns_[i].Aggregate)].Code == kFnRunSum)
      columns.push_back(int(i));
  std::vector<double> totals(columns.size(), 0);
  std::vector<int64_t> integer_totals(columns.size(), 0);
  uint8_t* row = result_->Row();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(row) == 0) {
    for (size_t k = 0; k < columns.size(); ++k) {
      const TFieldDescriptor& field = result_->Column(columns[k] + 1);
      if (!FieldValue(row, field).Present) continue;
      if (field.FieldType == kTypeFloat) {
        totals[k] += GetDouble(row, field);
        PutDouble(row, field, totals[k]);
      } else if (field.FieldType != kTypeBcd) {
        integer_totals[k] += GetInt(row, field);
        PutInt(row, field, integer_totals[k]);
      }
    }
    cursor.ModifyRecord(row);
  }
}

// --- set operations
// -------------------------------------------------------------------------------

void TSelectQuery::MergeParts() {
  // Each part's rows are appended to the first query's result as the operation accepts them;
  // the rows an operation removes are only marked and deleted once every part was merged. The
  // marks follow the rows in the order they were appended, which is the result table's primary
  // (RecordID) order.
  TDataCursor& cursor = result_->Cursor();
  const size_t start = result_->Column(1).FieldOffset;
  const size_t row_size = result_->RowSize();
  uint8_t* row = result_->Row();
  std::vector<std::string> keys;
  std::vector<bool> alive;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(row) == 0) {
    keys.emplace_back(reinterpret_cast<const char*>(row) + start, row_size - start);
    alive.push_back(true);
  }
  const auto dedupe = [&] {
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < keys.size(); ++i)
      if (alive[i] && !seen.insert(keys[i]).second) alive[i] = false;
  };
  for (auto& part : parts_) {
    TResultTable& source = *part->result_;
    TDataCursor& part_cursor = source.Cursor();
    TCursorRecordSource reader(part_cursor, engine_);
    TExpToken value;
    const uint8_t kind = part->spec_.SetKind;
    std::unordered_set<std::string> seen;
    if (kind == kSetUnion) {
      dedupe();
      for (size_t i = 0; i < keys.size(); ++i)
        if (alive[i]) seen.insert(keys[i]);
    }
    std::unordered_map<std::string, size_t> counts;
    part_cursor.SetToBegin();
    while (part_cursor.GetNextRecord(source.Row()) == 0) {
      // The part's row in the first query's column types.
      reader.SetRecord(source.Row());
      result_->ClearRow();
      for (size_t c = 0; c < result_fields_.size(); ++c) {
        const TFieldDescriptor& field = source.Column(int(c + 1));
        value.ColumnName = field.FieldName;
        value.FieldNumber = int16_t(c + 1);
        value.DataType = field.FieldType;
        value.SubType = field.FieldSubType;
        value.Scale = field.FieldScale;
        reader.FetchColumn(value);
        if (!StoreConverted(value, int(c), row))
          RaiseExec(
              "Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT "
              "operation");
      }
      std::string key(reinterpret_cast<const char*>(row) + start, row_size - start);
      if (kind == kSetUnionAll || (kind == kSetUnion && seen.insert(key).second)) {
        result_->AppendRow();
        keys.push_back(std::move(key));
        alive.push_back(true);
      } else if (kind != kSetUnion) {
        cursor.FreeAllBlobs(false);
        ++counts[key];
      }
    }
    part->result_.reset();
    part->CloseSourceCursors(nullptr);
    if (kind == kSetUnion || kind == kSetUnionAll) continue;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!alive[i]) continue;
      auto it = counts.find(keys[i]);
      const bool present = it != counts.end() && it->second > 0;
      if (kind == kSetIntersect || kind == kSetIntersectAll) {
        alive[i] = present;
        if (present && kind == kSetIntersectAll) --it->second;
      } else {
        if (present) alive[i] = false;
        if (present && kind == kSetExceptAll) --it->second;
      }
    }
    if (kind == kSetIntersect || kind == kSetExcept) dedupe();
  }
  // The marked rows go.
  std::vector<std::vector<uint8_t>> bookmarks;
  std::vector<uint8_t> bookmark(cursor.BookmarkSize());
  cursor.SetToBegin();
  for (size_t i = 0; cursor.GetNextRecord(row) == 0 && i < alive.size(); ++i) {
    if (alive[i]) continue;
    bookmark.resize(cursor.BookmarkSize());
    bookmark.resize(cursor.GetBookmark(bookmark.data()));
    bookmarks.push_back(bookmark);
  }
  for (const auto& mark : bookmarks) {
    if (!cursor.SetToBookmark(mark)) continue;
    if (cursor.GetCurRecord(row) == 0) cursor.DeleteRecord(row, false);
  }
}

// --- the plan ------------------------------------------------------------------------------------

void TSelectQuery::WritePlanHeader(TPlanText& plan) const {
  if (!plan.Enabled()) return;
  if (top_) {
    plan.AddRule('=');
    plan.AddLine("SQL statement (Executed with " + std::string(kEngineVersionText) + ")");
    plan.AddRule('=');
  } else {
    plan.AddRule('-');
    plan.AddLine(spec_.IsSubQuery ? std::string("Sub-query")
                                  : std::string(SetOperationName(spec_.SetKind)) + " query");
    plan.AddRule('-');
  }
  plan.AddLine();
  plan.AddLine(TrimRight(spec_.Text));
  plan.AddLine();
}

void TSelectQuery::WriteTablesPlan(TPlanText& plan) const {
  if (!plan.Enabled()) return;
  plan.AddHeading("Tables Involved");
  for (const auto& table : tables_) {
    plan.AddLine(table->Spec->Name + " (" + table->Spec->Correlation + ") table opened " +
                 (table->Spec->Exclusive ? "exclusive" : "shared") + ", has " +
                 std::to_string(table->Rows) + " rows");
  }
  plan.AddLine();
}

void TSelectQuery::WriteResultPlan(TPlanText& plan, bool live, int index) const {
  if (!plan.Enabled()) return;
  plan.AddHeading("Result Set Generation");
  if (live) {
    const TSpecTable& table = *tables_[0]->Spec;
    plan.AddLine("Result set will be live");
    plan.AddLine();
    plan.AddLine("Result set will consist of one or more rows");
    plan.AddLine();
    if (index < 0 || index == 255) {
      plan.AddLine("Result set will be in physical record order for the table " +
                   table.Correlation);
    } else if (index == 0) {
      plan.AddLine("Result set will be ordered by the primary index for the table " +
                   table.Correlation);
    } else {
      plan.AddLine("Result set will be ordered by the secondary index " +
                   tables_[0]->Cursor->Table()->IndexFile().Descriptor(index).IndexName +
                   " for the table " + table.Correlation);
    }
    plan.AddLine();
    return;
  }
  plan.AddLine("Result set will be canned");
  plan.AddLine();
  if (one_group_) {
    plan.AddLine("Result set will consist of one grouped row");
    plan.AddLine();
  } else if (grouped_) {
    plan.AddLine("Result set will consist of one or more grouped rows");
    plan.AddLine();
    plan.AddLine("Result set will be grouped by the following column(s) using a temporary index:");
    plan.AddLine();
    for (size_t g = 0; g < group_columns_.size(); ++g) {
      plan.AddLine(group_columns_[g] >= 0 ? result_fields_[size_t(group_columns_[g])].FieldName
                                          : group_sources_[g]->ColumnName);
    }
    plan.AddLine();
  } else if (distinct_) {
    plan.AddLine("Result set will consist of one or more distinct rows");
    plan.AddLine();
    plan.AddLine(
        "Duplicate result set rows will be removed using a temporary index on all of "
        "the result set columns");
    plan.AddLine();
  } else {
    plan.AddLine("Result set will consist of one or more rows");
    plan.AddLine();
  }
  if (spec_.Having && *spec_.Having) {
    plan.AddLine("The expression:");
    plan.AddLine();
    plan.AddLine(ExpressionText(**spec_.Having));
    plan.AddLine();
    plan.AddLine(
        "will be applied to each grouped row in the result set after the result set is "
        "generated");
    plan.AddLine();
  }
  if (!order_columns_.empty()) {
    plan.AddLine(std::string("Result set will be ordered by the following column(s) using a ") +
                 (spec_.OrderByNoCase ? "case-insensitive" : "case-sensitive") +
                 " temporary index:");
    plan.AddLine();
    for (size_t k = 0; k < order_columns_.size(); ++k) {
      plan.AddLine(result_fields_[size_t(order_columns_[k])].FieldName +
                   (order_desc_[k] ? " DESC" : " ASC"));
    }
    plan.AddLine();
  } else if (!spec_.GroupBy.empty()) {
    plan.AddLine("Result set will be ordered by the temporary index created for the grouping");
    plan.AddLine();
  }
  if (!parts_.empty()) {
    plan.AddLine(
        "Result set will be merged with another result set by the UNION, INTERSECT, or "
        "EXCEPT operations, and any distinct merging will use a temporary index");
    plan.AddLine();
  }
}

std::string TSelectQuery::JoinDescription(const std::vector<size_t>& order, bool declared) const {
  const auto name = [&](size_t t) {
    return tables_[t]->Spec->Name + " table (" + tables_[t]->Spec->Correlation + ")";
  };
  std::string text = "The driver table is the " + name(order[0]);
  for (size_t k = 1; k < order.size(); ++k) {
    // The step of this table (its conditions), found by table.
    const TJoinStep* step = nullptr;
    for (const TJoinStep& s : steps_)
      if (s.Table == order[k]) step = &s;
    const uint8_t kind = declared ? declared_kind_[order[k]] : (step ? step->Kind : 1);
    const bool cartesian = !step || step->ConditionSource.empty();
    const std::string kind_text = cartesian                      ? "CARTESIAN JOIN"
                                  : kind == kSelectJoinLeftOuter ? "LEFT OUTER JOIN"
                                                                 : "INNER JOIN";
    // Joined to the first earlier table its conditions name, else to the table before it.
    size_t from = order[k - 1];
    if (step) {
      uint64_t mask = 0;
      for (const TExpToken* c : step->ConditionSource) mask |= TablesOf(*c);
      for (size_t e = 0; e < k; ++e) {
        if (mask >> order[e] & 1) {
          from = order[e];
          break;
        }
      }
    }
    text += "\r\n\r\nThe " + name(order[k]) + " is joined to the " + name(from);
    if (cartesian) {
      text += " with a " + kind_text;
      continue;
    }
    text += " with the " + kind_text + " expression:\r\n\r\n";
    for (size_t c = 0; c < step->ConditionSource.size(); ++c) {
      if (c > 0) text += " AND ";
      text += ExpressionText(*step->ConditionSource[c]);
    }
  }
  return text;
}

void TSelectQuery::WriteConditionsPlan(TPlanText& plan) const {
  if (!plan.Enabled()) return;
  if (!where_plan_.empty()) {
    plan.AddHeading("WHERE Clause Execution");
    for (const auto& [text, line] : where_plan_) {
      plan.AddLine("The expression:");
      plan.AddLine();
      plan.AddLine(text);
      plan.AddLine();
      plan.AddLine(line);
      plan.AddLine();
    }
  }
  // Conditions with IN sub-queries: each test searches the sub-query's ordered result.
  if (!subquery_conditions_.empty()) {
    plan.AddHeading("Sub-Query Execution");
    for (const TExpToken* c : subquery_conditions_) {
      plan.AddLine("The expression:");
      plan.AddLine();
      plan.AddLine(ExpressionText(*c));
      plan.AddLine();
      size_t cost = 0;
      for (const auto& sub : subqueries_) cost += sub->result_ ? sub->result_->RowSize() : 0;
      plan.AddLine("is OPTIMIZED and is estimated to cost " + std::to_string(cost) +
                   " bytes per candidate row");
      plan.AddLine();
    }
  }
  if (steps_.size() > 1) {
    plan.AddHeading("Join Ordering");
    AddLines(plan, JoinDescription(declared_order_, true));
    plan.AddLine();
    if (spec_.NoJoinOptimize) {
      plan.AddLine(
          "The joins have not been attempted to be optimized due to the inclusion of the "
          "NOJOINOPTIMIZE clause");
      plan.AddLine();
    } else {
      plan.AddLine("Optimizer will attempt to re-order the joins to a more optimal order");
      plan.AddLine(
          "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the "
          "optimizer to leave the joins in their declared order");
      plan.AddLine();
      if (join_reordered_) {
        plan.AddHeading("Optimized Join Ordering");
        std::vector<size_t> order;
        for (const TJoinStep& s : steps_) order.push_back(s.Table);
        AddLines(plan, JoinDescription(order, false));
        plan.AddLine();
      } else {
        plan.AddLine("The joins are already in optimal order and cannot be optimized any further");
        plan.AddLine();
      }
    }
    for (size_t k = 1; k < steps_.size(); ++k) {
      const TJoinStep& step = steps_[k];
      for (const TExpToken* c : step.ConditionSource) {
        plan.AddLine("The expression:");
        plan.AddLine();
        plan.AddLine(ExpressionText(*c));
        plan.AddLine();
        std::string line = "is " + std::string(OptimizeLevelName(step.Level));
        if (spec_.JoinOptimizeCosts) {
          line += " and is estimated to cost " +
                  std::to_string(tables_[step.Table]->Cursor->RecordSize()) +
                  " bytes per candidate row";
        }
        plan.AddLine(line);
        plan.AddLine();
      }
    }
  }
  if (!residual_source_.empty()) {
    plan.AddHeading("Scan Expression Execution");
    plan.AddLine("The expression:");
    plan.AddLine();
    std::string text;
    for (size_t i = 0; i < residual_source_.size(); ++i) {
      if (i > 0) text += " AND ";
      text += ExpressionText(*residual_source_[i]);
    }
    plan.AddLine(text);
    plan.AddLine();
    plan.AddLine(
        "is UN-OPTIMIZED and will be applied to each candidate row in the result set as "
        "the result set is generated");
    plan.AddLine();
  }
  if (steps_.size() > 1) {
    plan.AddHeading("Join Execution");
    if (spec_.JoinOptimizeCosts) {
      plan.AddLine("Costs ARE being taken into account when executing this join");
      plan.AddLine(
          "Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force "
          "the optimizer to stop considering costs when optimizing this join");
    } else {
      plan.AddLine("Costs ARE NOT being taken into account when executing this join");
      plan.AddLine(
          "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the "
          "optimizer to consider costs when optimizing this join");
    }
    plan.AddLine();
  }
}

void TSelectQuery::AddLines(TPlanText& plan, const std::string& text) {
  size_t begin = 0;
  while (true) {
    const size_t end = text.find("\r\n", begin);
    plan.AddLine(std::string_view(text).substr(
        begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 2;
  }
}

}  // namespace varsek
