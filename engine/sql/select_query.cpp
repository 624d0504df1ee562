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

bool IsComparison(uint8_t code) { return code >= kOpEqual && code <= kOpLessEqual; }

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
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' ||
                   text[n - 1] == '\n'))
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
    StoreText(column, std::string_view(reinterpret_cast<const char*>(value_.data()), value_.size()));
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
  bool OuterTarget = false;  // the joined table of a LEFT OUTER join
};

struct TSelectQuery::TColumnRun {
  std::unique_ptr<TExpToken>* Slot = nullptr;  // where the column's tree lives
  size_t Spec = 0;                              // the select-list item it comes from
  bool FromStar = false;
  TExpToken* Verified = nullptr;
  std::unique_ptr<TExpToken> Compiled;
  int Aggregate = -1;  // the aggregate slot when the column is exactly one aggregate
  bool HasAggregates = false;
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
  size_t From = 0;  // the table it is joined to
  uint8_t Kind = 0;  // 0 for the driver
  std::vector<TExpToken*> ConditionSource;  // verified, for the plan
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
  for (auto& table : tables_) {
    if (table->Cursor && table->Cursor != keep) TDataCursor::FreeCursor(table->Cursor);
    table->Cursor = nullptr;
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
    if (spec_.Where && *spec_.Where) verifier_.VerifyExpression(*spec_.Where, true, true);
    for (TSpecJoin& join : spec_.Joins) {
      if (join.Condition && *join.Condition) verifier_.VerifyExpression(*join.Condition, true, true);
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
    run->Cursor = TDataCursor::CreateCursor(directory_);
    tables_.push_back(std::move(run));
    TTableRun& r = *tables_.back();
    r.Cursor->SetTableName(table.Name);
    r.Cursor->OpenCursor({.Exclusive = table.Exclusive});
    r.Record.assign(r.Cursor->RecordSize(), 0);
    r.Source = std::make_unique<TCursorRecordSource>(*r.Cursor, engine_);
    r.Source->SetTableName(table.Name);
    r.Source->SetRecord(r.Record.data());
    r.Rows = r.Cursor->RecordCount();
  }
  if (tables_.size() > 64) RaiseExec("Internal error: too many tables in one query");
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
  if (!found) return false;
  BindFieldColumn(column, found->Cursor->Table()->DataFile().Fields());
  column.SourceTable = found->Spec->Model;
  if (column.SubType == kSubtypeAutoInc) column.SubType = kSubtypeAutoInc;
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
  node.SetValueSize(field.IsBlob() ? 8 : PhysicalSizeOf(field.FieldType, field.FieldSubType,
                                                         field.FieldSize));
  subqueries_.push_back(std::move(child));
}

void TSelectQuery::ExpandColumns() {
  for (size_t i = 0; i < spec_.Columns.size(); ++i) {
    TSpecColumn& column = spec_.Columns[i];
    TExpToken& root = **column.Expression;
    if (!root.IsStar()) {
      columns_.push_back({.Slot = column.Expression, .Spec = i});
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
        columns_.push_back({.Slot = &expanded_.back(), .Spec = i, .FromStar = true});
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
          RaiseAt("Maximum field size (512) exceeded for column expression " +
                      ExpressionText(node),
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
      const std::string base =
          argument && argument->IsColumn() && !argument->IsStar() ? argument->ColumnName
          : argument && argument->IsStar()                        ? std::string("All")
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
  std::vector<int> plain;  // columns without aggregates
  for (size_t i = 0; i < columns_.size(); ++i) {
    TColumnRun& column = columns_[i];
    std::vector<size_t> slots;
    CollectAggregates(*column.Verified, slots, false);
    column.HasAggregates = !slots.empty();
    if (column.HasAggregates) any_aggregate = true;
    if (IsAggregateNode(*column.Verified)) column.Aggregate = int(slots.front());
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
  if (!item.Column) {
    if (item.Number < 1 || size_t(item.Number) > columns_.size()) {
      RaiseAt("Invalid " + what + " column number " + std::to_string(item.Number), item.Line,
              item.ColumnPos);
    }
    if (result_fields_[size_t(item.Number - 1)].IsBlob())
      RaiseAt("Invalid " + what + " BLOB column number", item.Line, item.ColumnPos);
    return item.Number - 1;
  }
  const TExpToken& ref = *item.Column;
  // A result column name (alias or column name) first, then a source column in the list.
  for (size_t i = 0; i < result_fields_.size(); ++i) {
    if (ref.TableQualifier.empty() && SameText(result_fields_[i].FieldName, ref.ColumnName)) {
      if (result_fields_[i].IsBlob())
        RaiseAt("Invalid " + what + " BLOB column name", ref);
      return int(i);
    }
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TExpToken& node = *columns_[i].Verified;
    if (node.IsColumn() && SameText(node.ColumnName, ref.ColumnName) &&
        (ref.TableQualifier.empty() ||
         SameText(ref.TableQualifier, node.TableQualifier.empty()
                                          ? std::string_view()
                                          : std::string_view(node.TableQualifier)) ||
         std::any_of(tables_.begin(), tables_.end(), [&](const auto& t) {
           return t->Spec->Model == node.SourceTable &&
                  SameText(t->Spec->Correlation, ref.TableQualifier);
         }))) {
      if (result_fields_[i].IsBlob()) RaiseAt("Invalid " + what + " BLOB column name", ref);
      return int(i);
    }
  }
  return -1;
}

void TSelectQuery::PrepareGroupBy() {
  if (spec_.GroupBy.size() > kMaxResultColumns)
    RaiseAt("Maximum number of GROUP BY columns (1024) exceeded", 1, 1);
  for (const TSpecItem& item : spec_.GroupBy) {
    int column = ResultColumnOf(item, "GROUP BY");
    if (column < 0) {
      // A source column that is not in the select list: grouped by its value.
      auto token = item.Column->Clone();
      std::unique_ptr<TExpToken> slot = std::move(token);
      verifier_.VerifyExpression(slot, true, false);
      if (slot->DataType == kTypeBlob) RaiseAt("Invalid GROUP BY BLOB column name", *item.Column);
      group_exprs_.push_back(evaluator_.CompileExpression(*slot));
      expanded_.push_back(std::move(slot));
      group_columns_.push_back(-1);
      continue;
    }
    if (columns_[size_t(column)].HasAggregates)
      RaiseAt("Invalid use of aggregate function(s) in GROUP BY", item.Line, item.ColumnPos);
    group_columns_.push_back(column);
    group_exprs_.push_back(nullptr);
  }
  if (!spec_.GroupBy.empty()) {
    // Every column outside the aggregates must be a group column.
    for (size_t i = 0; i < columns_.size(); ++i) {
      TColumnRun& column = columns_[i];
      const bool grouped =
          std::find(group_columns_.begin(), group_columns_.end(), int(i)) != group_columns_.end();
      if (grouped) continue;
      Walk(*column.Verified, [&](TExpToken& n) {
        if (IsAggregateNode(n)) return false;
        if (n.IsColumn()) {
          // A source column named in GROUP BY is fine.
          for (size_t g = 0; g < group_columns_.size(); ++g) {
            const TExpToken* ref = spec_.GroupBy[g].Column;
            int gc = group_columns_[g];
            const TExpToken* target = gc >= 0 ? columns_[size_t(gc)].Verified : nullptr;
            if (target && target->IsColumn() && target->SourceTable == n.SourceTable &&
                target->FieldNumber == n.FieldNumber)
              return true;
            if (!target && ref && SameText(ref->ColumnName, n.ColumnName)) return true;
          }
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
    std::vector<size_t> slots;
    CollectAggregates(**spec_.Having, slots, false);
    Walk(**spec_.Having, [&](TExpToken& n) {
      if (IsAggregateNode(n)) return false;
      if (n.IsColumn()) {
        bool known = false;
        for (int gc : group_columns_) {
          const TExpToken* target = gc >= 0 ? columns_[size_t(gc)].Verified : nullptr;
          if (target && target->IsColumn() && target->SourceTable == n.SourceTable &&
              target->FieldNumber == n.FieldNumber)
            known = true;
        }
        for (const TSpecItem& item : spec_.GroupBy)
          if (item.Column && SameText(item.Column->ColumnName, n.ColumnName)) known = true;
        if (!known) RaiseAt("Expression in HAVING clause not found in source columns", n);
      }
      return true;
    });
  }
}

void TSelectQuery::PrepareOrderBy() {
  if (spec_.OrderBy.size() > kMaxResultColumns)
    RaiseAt("Maximum number of ORDER BY columns (1024) exceeded", 1, 1);
  if (distinct_ && columns_.size() > kMaxResultColumns)
    RaiseAt("Maximum number of DISTINCT columns (1024) exceeded", 1, 1);
  if (distinct_) {
    for (const TFieldDescriptor& field : result_fields_) {
      if (field.IsBlob()) RaiseAt("Invalid DISTINCT BLOB column", 1, 1);
    }
  }
  for (const TSpecItem& item : spec_.OrderBy) {
    const int column = ResultColumnOf(item, "ORDER BY");
    if (column < 0) {
      RaiseAt("Expected column name but instead found " + item.Column->ColumnName, *item.Column);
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
      RaiseAt("The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT "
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
      RaiseAt("You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL "
              "clause on queries containing BLOB columns",
              1, 1);
    }
    parts_.push_back(std::move(part));
  }
}
