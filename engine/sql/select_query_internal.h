// The parts of the SELECT executor that its source files share (select_query.cpp, select_joins.cpp,
// select_groups.cpp, select_query_plan.cpp): the execution structures of TSelectQuery and small
// helpers over expression trees. Not for use outside engine/sql.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_token.h"
#include "engine/expr/expression_value.h"
#include "engine/sql/select_query.h"
#include "engine/storage/data_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/ascii_text.h"

namespace varsek {
namespace select_internal {

inline constexpr std::string_view kEngineVersionText = "4.22 Build 6";

inline bool SameText(std::string_view a, std::string_view b) { return SameName(a, b); }

// The bytes that tell a value from the others of its type: a text up to its end (a wide text
// in its UTF-16 units up to the terminating zero unit), any other value as stored.
inline std::string_view ValueBytesOf(const TExpToken& value) {
  if (value.DataType == kTypeString && value.SubType == kSubtypeWideChar) {
    const uint8_t* data = value.Value();
    uint32_t size = 0;
    while (size + 1 < value.ValueSize() && (data[size] | data[size + 1]) != 0) size += 2;
    return {reinterpret_cast<const char*>(data), size};
  }
  if (IsTextType(value.DataType)) return TextOf(value);
  return {reinterpret_cast<const char*>(value.Value()), value.ValueSize()};
}

// Keeps a MIN or MAX value in the form the value node takes back (texts with their
// terminating zero).
inline void KeepExtreme(const TExpToken& value, std::string& extreme) {
  const std::string_view bytes = ValueBytesOf(value);
  extreme.assign(bytes.data(), bytes.size());
  if (value.DataType == kTypeString && value.SubType == kSubtypeWideChar)
    extreme.append(2, '\0');
  else if (IsTextType(value.DataType))
    extreme.push_back('\0');
}

inline bool IsAggregateCode(uint8_t code) { return code >= kFnSum && code <= kFnStdDev; }

inline bool IsAggregateNode(const TExpToken& node) {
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

// Whether a condition holds a comparison that is read the other way round: a column of `table`
// on the right of a value from elsewhere (5 < x is served as x > 5).
inline bool RewrittenComparison(const TExpToken& condition, const TSourceTable* table) {
  bool rewritten = false;
  Walk(const_cast<TExpToken&>(condition), [&](TExpToken& n) {
    const bool comparison = (n.TokenKind == kTokenKindBinary || n.TokenKind == kTokenKindCompare) &&
                            n.OperatorCode >= kOpEqual && n.OperatorCode <= kOpLessEqual &&
                            n.Left && n.Right;
    if (comparison && n.Right->IsColumn() && n.Right->SourceTable == table &&
        !(n.Left->IsColumn() && n.Left->SourceTable == table))
      rewritten = true;
    return !rewritten;
  });
  return rewritten;
}

inline bool ContainsAggregate(TExpToken& node) {
  bool found = false;
  Walk(node, [&](TExpToken& n) {
    if (IsAggregateNode(n)) found = true;
    return !found;
  });
  return found;
}

inline std::string_view AggregatePrefix(uint8_t code) {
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

inline std::string_view SetOperationName(uint8_t kind) {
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

inline std::string TrimRight(std::string_view text) {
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

inline bool HasSubQuery(TExpToken& node) {
  bool found = false;
  Walk(node, [&](TExpToken& n) {
    if (n.OperatorCode == kOpInSubQuery || n.OperatorCode == kOpNotInSubQuery) found = true;
    return !found;
  });
  return found;
}

// The lowest table of a non-empty mask.
inline int BitIndex(uint64_t mask) { return std::countr_zero(mask); }

enum class TSumDomain { Integer, Currency, Float };

inline TSumDomain DomainOf(uint8_t type) {
  if (type == kTypeBcd) return TSumDomain::Currency;
  if (type == kTypeFloat || type == kTypeTimestamp || type == 0) return TSumDomain::Float;
  return TSumDomain::Integer;
}

}  // namespace select_internal

// --- execution structures ----------------------------------------------------------------------

struct TSelectQuery::TTableRun {
  TOutlineTable* Outline = nullptr;
  size_t Index = 0;
  TDataCursor* Cursor = nullptr;
  std::vector<uint8_t> Record;
  bool NullRow = false;
  std::unique_ptr<select_internal::TCursorRecordSource> Source;
  // The plan's row tests of this table, compiled.
  std::vector<std::unique_ptr<TExpToken>> RowConditions;
  uint32_t Rows = 0;
  TDataDirectory* OwnDirectory = nullptr;  // another database opened for this table
  std::vector<TFieldDescriptor> Fields;    // the columns the query was resolved against
};

struct TSelectQuery::TColumnRun {
  std::unique_ptr<TExpToken>* Slot = nullptr;  // where the column's tree lives
  size_t Outline = 0;                          // the select-list item it comes from
  bool FromStar = false;
  TExpToken* Verified = nullptr;
  std::unique_ptr<TExpToken> Compiled;
  int Aggregate = -1;  // the aggregate slot when the column is exactly one aggregate
  bool HasAggregates = false;
  std::vector<size_t> Slots;  // the aggregates in it, in tree order
  // Hidden companion columns of the result table (field numbers, 0 for none): the count of an
  // AVG or STDDEV column, the sum of a STDDEV column.
  int16_t CountField = 0;
  int16_t SumField = 0;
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

// The run of one plan step (TSelectPlan::TStep): its conditions compiled and its lookups.
struct TSelectQuery::TJoinStep {
  std::vector<std::unique_ptr<TExpToken>> Conditions;  // compiled, the lookup's left out
  std::unique_ptr<TExpToken> LookupValue;              // compiled, over earlier tables
  std::unique_ptr<TExpToken> Converted;
  std::vector<uint8_t> Search;
  // Whether a combination of the outer group starting here matched.
  bool GroupMatched = false;
  std::vector<std::unique_ptr<TExpToken>> EndConditions;  // compiled
};

struct TSelectQuery::TJoinLayout {
  struct TGroup {
    size_t Start = 0;  // positions in Order
    size_t End = 0;    // exclusive
    std::vector<TExpToken*> EndConditions;
  };
  std::vector<uint8_t> Kind;   // per table: how it is joined (inner for drivers and comma sources)
  std::vector<size_t> Order;   // the declared order, RIGHT OUTER joins re-rooted
  std::vector<TGroup> Groups;  // LEFT OUTER groups; at most one starts at a position
  std::vector<bool> OuterTarget;
  // Per table: the first table of the join tree it belongs to, the FROM source's chain of
  // joins together with the comma sources a WHERE comparison joins to it.
  std::vector<size_t> Tree;
  bool HasRightOuter = false;
  // ON conditions naming the joined table alone (filters of its cursor), and those joining it
  // to tables before it (table, condition).
  std::vector<std::vector<TExpToken*>> TableConditions;
  std::vector<std::pair<size_t, TExpToken*>> JoinConditions;
};

}  // namespace varsek
