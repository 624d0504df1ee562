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

// Parses one statement: the text from its first token, at the given line and column of the
// whole script. Each "?" node is appended to parameters in order of appearance (the nodes
// belong to the returned tree; on failure parameters is left as it was). The engine answers
// which locales LOCALE may name. Sets the parser's context name as it goes.
std::unique_ptr<TDataQuery> ParseSqlStatement(TExpressionParser& parser, const TDataEngine& engine,
                                              std::string_view text, uint32_t line,
                                              uint32_t column,
                                              std::vector<TExpToken*>& parameters);

}  // namespace varsek
