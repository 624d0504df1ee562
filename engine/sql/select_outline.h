// What the SELECT executor reads of a parsed query, gathered in one place: the result columns,
// source tables, joins and clauses, each pointing into the statement's own query tree (so that
// expressions are verified in place). Only select_outline.cpp knows the query tree's layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/expr/expression_token.h"

namespace varsek {

class TDataQuery;
class TSourceTable;

struct TOutlineColumn {
  std::unique_ptr<TExpToken>* Expression = nullptr;
  std::string Alias;
  std::string Text;  // the column's source text
};

struct TOutlineTable {
  TSourceTable* Model = nullptr;
  std::string Name;
  std::string Correlation;
  bool Exclusive = false;
  uint32_t Line = 0;
  uint32_t Column = 0;
};

// Join kinds as the query tree numbers them.
inline constexpr uint8_t kSelectJoinInner = 1;
inline constexpr uint8_t kSelectJoinLeftOuter = 2;
inline constexpr uint8_t kSelectJoinRightOuter = 3;

struct TOutlineJoin {
  size_t Left = 0;   // the table standing before the join (index into Tables)
  size_t Right = 0;  // the table the join brings in
  uint8_t Kind = kSelectJoinInner;
  std::unique_ptr<TExpToken>* Condition = nullptr;
};

// A GROUP BY or ORDER BY item: a column name (Name set) or a 1-based column number.
struct TOutlineItem {
  std::string Qualifier;
  std::string Name;
  int32_t Number = 0;
  bool Descending = false;
  uint32_t Line = 0;
  uint32_t ColumnPos = 0;
};

// Set-operation kinds of a query part.
inline constexpr uint8_t kSetUnion = 1;
inline constexpr uint8_t kSetUnionAll = 2;
inline constexpr uint8_t kSetIntersect = 3;
inline constexpr uint8_t kSetIntersectAll = 4;
inline constexpr uint8_t kSetExcept = 5;
inline constexpr uint8_t kSetExceptAll = 6;

struct TQueryOutline {
  TDataQuery* Query = nullptr;
  std::string Text;
  bool SelectAll = false;
  std::vector<TOutlineColumn> Columns;
  std::vector<TOutlineTable> Tables;
  std::vector<TOutlineJoin> Joins;
  std::unique_ptr<TExpToken>* Where = nullptr;
  std::unique_ptr<TExpToken>* Having = nullptr;
  std::vector<TOutlineItem> GroupBy;
  std::vector<TOutlineItem> OrderBy;
  bool OrderByNoCase = false;
  bool Distinct = false;
  int64_t Top = -1;  // -1: no TOP
  bool NoJoinOptimize = false;
  bool JoinOptimizeCosts = false;
  uint32_t LocaleId = 0;
  std::string Password;  // ENCRYPTED WITH (empty: not encrypted)
  bool HasInto = false;
  std::string IntoName;
  uint8_t SetKind = 0;             // of a set-operation part
  std::vector<TDataQuery*> Parts;  // the set-operation parts after this query, in order
  bool IsSubQuery = false;
  bool SelectsIdentity = false;
};

// Reads the executor's view of a parsed query.
TQueryOutline DescribeQuery(TDataQuery& query);

}  // namespace varsek
