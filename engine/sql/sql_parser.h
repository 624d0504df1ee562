// The statement parser: turns the text of one SQL statement into its tree of TDataQuery objects
// (sql_query.h), driving the expression parser for every expression and for the tokens between
// them. Every syntax error is raised through the expression parser (its error code, its
// context name, the position of the offending token); the partial tree is freed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/expr/expression_parser.h"
#include "engine/sql/sql_query.h"

namespace varsek {

class TDataEngine;

// The "?" nodes of a parsed statement: one node per "?" as written, in order, and for each the
// further nodes that stand for the same parameter (CASE with an operand compares a copy of the
// operand with each WHEN value, so a "?" in the operand is in the tree once per WHEN). A binder
// gives every node of a parameter its value.
struct TStatementParameters {
  std::vector<TExpToken*> Nodes;
  std::vector<std::vector<TExpToken*>> Copies;  // Copies[i]: the other nodes of Nodes[i]
};

// Parses one statement: the text from its first token, at the given line and column of the
// whole script. The engine answers which locales LOCALE may name. Sets the parser's context
// name as it goes. On failure nothing is returned and the partial tree is freed.
std::unique_ptr<TDataQuery> ParseSqlStatement(TExpressionParser& parser, const TDataEngine& engine,
                                              std::string_view text, uint32_t line, uint32_t column,
                                              TStatementParameters& parameters);

}  // namespace varsek
