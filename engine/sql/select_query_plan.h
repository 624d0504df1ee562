// The plan of one SELECT query: how each table is read, the join order with its lookups, where
// every condition is applied and how the result is made. The planning step of TSelectQuery
// fills it from the bound query and the tables it opened; the executor runs from it and the
// plan text (select_query_plan.cpp) is written from it. The expressions it names are the bound
// query's own trees (the "?" values among them), never compiled copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/expr/expression_token.h"

namespace varsek {

struct TSelectPlan {
  // How one source table is read.
  struct TTableAccess {
    // The joined table of a LEFT OUTER join: its WHERE conditions wait for the join.
    bool OuterTarget = false;
    // The index whose range the table is read through (0 primary), -1 for none; the range's
    // ends are evaluated from RangeConditions, those of them it holds exactly are answered.
    int RangeSlot = -1;
    std::vector<const TExpToken*> RangeConditions;
    // The conditions installed as filters of the table's cursor, and those tested on each of
    // its candidate rows.
    std::vector<const TExpToken*> Filters;
    std::vector<const TExpToken*> RowTests;
  };

  // One table of the join order.
  struct TStep {
    size_t Table = 0;
    size_t From = 0;   // the table it is joined to
    uint8_t Kind = 0;  // 0 for the driver
    std::vector<const TExpToken*> Conditions;
    // An equality with an indexed column of this table serves the lookup through a range of
    // that index: its slot and name, the column, the equality and its other side (the key,
    // computed from the earlier tables' rows).
    int LookupSlot = -1;
    int16_t LookupField = 0;
    std::string LookupIndexName;
    const TExpToken* LookupCondition = nullptr;
    const TExpToken* LookupValue = nullptr;
    uint8_t Level = kUnOptimized;
    // A LEFT OUTER join's group of steps (this one up to GroupEnd, exclusive; 0: none) and its
    // conditions tested once all its tables are joined.
    size_t GroupEnd = 0;
    std::vector<const TExpToken*> EndConditions;
  };

  std::vector<TTableAccess> Tables;
  std::vector<TStep> Steps;  // in join order; Steps[0] is the driver
  // Per level: the outer groups ending there (their first steps, innermost first).
  std::vector<std::vector<size_t>> GroupEnds;
  // The joins as declared, with the conditions each join has in that order.
  std::vector<size_t> DeclaredOrder;
  std::vector<std::vector<const TExpToken*>> DeclaredConditions;
  bool Reordered = false;
  // Conditions tested on each complete combination of rows.
  std::vector<const TExpToken*> Residual;
  std::vector<const TExpToken*> SubQueryConditions;
  // The WHERE section of the plan text: each condition's text and how it is applied, and the
  // notes an installed filter calls for.
  std::vector<std::pair<std::string, std::string>> WhereLines;
  bool TextSearchNote = false;
  bool NotNote = false;
  // The result: live (one table read in OrderSlot: an index slot, or kPhysicalOrder) or canned.
  static constexpr int kPhysicalOrder = 255;
  bool Live = false;
  int OrderSlot = kPhysicalOrder;
  // A canned result stops making rows at RowLimit (TOP without grouping, DISTINCT, ordering or
  // running sums; -1 for none), and sorts its ordered rows in memory when SortInMemory, instead
  // of building an index over the result table.
  int64_t RowLimit = -1;
  bool SortInMemory = false;

  void Clear() { *this = TSelectPlan(); }
};

}  // namespace varsek
