// A parser on a fresh engine, with helpers that parse a whole text the way a filter does
// (expression, then the end of the text) and report the tree's canonical dump or the error.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_text.h"
#include "engine/util/engine_error.h"

namespace varsek::testing {

inline constexpr TParseFlags kAllFlags = kAllowAggregates | kAllowStar | kAllowPredicates |
                                         kAllowParameters | kAllowSubqueries | kAllowQualifiedNames;
// What a WHERE clause allows.
inline constexpr TParseFlags kConditionFlags =
    kAllowPredicates | kAllowParameters | kAllowSubqueries | kAllowQualifiedNames;

struct ParseFailure {
  uint16_t Code = 0;
  std::string Detail;
  int32_t Line = 0;
  int32_t Column = 0;
};

class ExpressionParserTest : public ::testing::Test {
 protected:
  ExpressionParserTest() : parser(engine) {
    parser.SetErrorCode(VARSEK_INVALIDFILTER);
    parser.SetContextName("filter expression");
    parser.SetTableName("customer");
  }

  // Parses the whole text; the tree of a text followed by more than one expression fails
  // with "Expected end of expression but instead found ...".
  std::unique_ptr<TExpToken> ParseTree(std::string_view text, TParseFlags flags = kAllFlags,
                                       uint32_t line = 1, uint32_t column = 1) {
    parser.SetSource(text, line, column);
    parser.NextToken();
    std::unique_ptr<TExpToken> root = parser.ParseExpression(flags);
    if (!parser.AtEnd()) parser.RaiseExpected("end of expression");
    return root;
  }

  std::string Dump(std::string_view text, TParseFlags flags = kAllFlags) {
    return DumpExpressionTree(*ParseTree(text, flags));
  }

  ParseFailure Failure(std::string_view text, TParseFlags flags = kAllFlags, uint32_t line = 1,
                       uint32_t column = 1) {
    try {
      ParseTree(text, flags, line, column);
    } catch (const EVARSEKEngineError& error) {
      return {error.ErrorCode(), error.DetailMessage(), error.Line(), error.Column()};
    }
    ADD_FAILURE() << "no error for: " << text;
    return {};
  }

  TDataEngine engine;
  TExpressionParser parser;
};

}  // namespace varsek::testing
