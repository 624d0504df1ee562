/*
 * Checks ExpressionText, which renders a parsed tree back as text. Constants lose their quotes,
 * function forms become comma-separated argument lists, and CASE a WHEN is written in the searched
 * form. Parentheses keep the tree's grouping, so reading the text again gives the same tree.
 */
#include "engine/expr/expression_text.h"

#include <gtest/gtest.h>

#include "expr/expression_test_support.h"

namespace varsek {
namespace {

using testing::ExpressionParserTest;

struct TextCase {
  const char* Source;
  const char* Text;
};

TEST_F(ExpressionParserTest, RendersTreesAsText) {
  // The expected texts show the renderer's rules: "Rtrim(a)" becomes TRIM with TRAILING and an
  // empty trim text, NUMERIC and INT become DECIMAL and INTEGER, PI gains "()", and "CASE a WHEN
  // 1" turns into "a = 1" with ELSE NULL added.
  const TextCase cases[] = {
      {"Name   =   'Smith'", "Name = Smith"},
      {"a<>b and not c>=1", "a <> b and NOT c >= 1"},
      {"-a * +b", "- a * + b"},
      {"a IS  NOT NULL OR b is null", "a IS NOT NULL OR b is null"},
      {"a NOT LIKE 'x%' ESCAPE '!'", "a NOT LIKE x% ESCAPE !"},
      {"a LIKE 'x%'", "a LIKE x%"},
      {"a BETWEEN 1 AND 2", "a BETWEEN 1 AND 2"},
      {"a IN (1,2, 3)", "a IN (1 , 2 , 3)"},
      {"SUBSTRING(a FROM 2 FOR 3)", "SUBSTRING(a,2,3)"},
      {"TRIM(LEADING '0' FROM a)", "TRIM(LEADING 0,a)"},
      {"Rtrim(a)", "Rtrim(TRAILING  ,a)"},
      {"CAST(a AS VARCHAR(20))", "CAST(a,VARCHAR(20))"},
      {"CAST(a AS NUMERIC(10, 2))", "CAST(a,DECIMAL(10,2))"},
      {"CAST(a AS INT)", "CAST(a,INTEGER)"},
      {"CAST(a AS CHARACTER(1))", "CAST(a,CHAR(1))"},
      {"EXTRACT(YEAR FROM d)", "EXTRACT(YEAR,d)"},
      {"CASE a WHEN 1 THEN 'x' END", "CASE WHEN a = 1 THEN x ELSE NULL END"},
      {"CASE WHEN a THEN 1 ELSE 2 END", "CASE WHEN a THEN 1 ELSE 2 END"},
      {"COUNT(*)", "COUNT(*)"},
      {"t.a + 1", "t.a + 1"},
      {"t.*", "t.*"},
      {"PI", "PI()"},
      {"COALESCE(a, b, 0)", "COALESCE(a,b,0)"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.Source);
    EXPECT_EQ(ExpressionText(*ParseTree(c.Source)), c.Text);
  }
}

TEST_F(ExpressionParserTest, TextKeepsTheGroupingOfTheTree) {
  // "(a - b) - c" loses its parentheses because subtraction groups from the left, while "a - (b -
  // c)" keeps them. Parentheses written around a function argument are kept.
  const TextCase cases[] = {
      {"a + b * (c - 1)", "a + b * (c - 1)"},
      {"(a + b) * c", "(a + b) * c"},
      {"a - (b - c)", "a - (b - c)"},
      {"(a - b) - c", "a - b - c"},
      {"a / (b * c)", "a / (b * c)"},
      {"a OR (b OR c)", "a OR (b OR c)"},
      {"(a OR b) AND c", "(a OR b) AND c"},
      {"NOT (a AND b)", "NOT (a AND b)"},
      {"- (a + 1)", "- (a + 1)"},
      {"(a = b) = c", "(a = b) = c"},
      {"UPPER((a = b))", "UPPER((a = b))"},
      {"ROUND(a, (b + 1))", "ROUND(a,(b + 1))"},
      {"(a OR b) IN (c)", "(a OR b) IN (c)"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.Source);
    std::unique_ptr<TExpToken> tree = ParseTree(c.Source);
    std::string text = ExpressionText(*tree);
    EXPECT_EQ(text, c.Text);
    // Read again, the text gives the same tree.
    EXPECT_EQ(Dump(text), DumpExpressionTree(*tree));
  }
}

}  // namespace
}  // namespace varsek
