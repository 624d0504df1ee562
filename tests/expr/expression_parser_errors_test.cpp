/*
 * Checks that the parser rejects malformed text with an exact detail message and a line and
 * column. ErrorCases holds the text, flags, detail and position of each case, and the first test
 * adds " in filter expression" to any detail that lacks it. The other tests change the parser's
 * error code, context, table and field names and its starting position, and check what reaches the
 * message. They also show that an error leaves the parser usable, and that the nesting, depth and
 * node limits stop deep or huge input with a plain error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/expr/expression_parser.h"
#include "engine/util/error_codes.h"
#include "expr/expression_test_support.h"

namespace varsek {
namespace {

using testing::ExpressionParserTest;
using testing::kAllFlags;
using testing::kConditionFlags;
using testing::ParseFailure;

// Flags belong to each case because several rejections depend only on what the flags allow, such
// as "SUM(a)" under kConditionFlags or "a LIKE 'x'" under 0.
struct ErrorCase {
  std::string Text;
  TParseFlags Flags;
  std::string Detail;  // without " in filter expression"
  // Line and column start at 1. When the text simply ends, the column is one past its last
  // character, as with "a +" giving column 4.
  int32_t Line;
  int32_t Column;
};

const std::vector<ErrorCase>& ErrorCases() {
  // Built once on first use and shared by every later call.
  static const std::vector<ErrorCase> cases = {
      // missing operands and closing characters
      {"", kAllFlags, "Missing expression", 1, 1},
      {"a +", kAllFlags, "Missing expression", 1, 4},
      {"a + )", kAllFlags, "Expected expression but instead found )", 1, 5},
      {"NOT", kAllFlags, "Missing expression", 1, 4},
      {"a AND", kAllFlags, "Missing expression", 1, 6},
      {"(a = 1", kAllFlags, "Missing ) in filter expression", 1, 7},
      {"(a = 1 b", kAllFlags, "Expected ) but instead found b", 1, 8},
      {"(a = 1\n b", kAllFlags, "Missing ) in filter expression", 1, 7},
      {"a IN ()", kAllFlags, "Expected expression but instead found )", 1, 7},
      {"a IN 1", kAllFlags, "Expected ( but instead found 1", 1, 6},
      {"a IN (1, 2", kAllFlags, "Missing ) in filter expression", 1, 11},
      {"a | b", kAllFlags, "Expected | but instead found b", 1, 5},
      {"- -1", kAllFlags, "Expected expression but instead found -", 1, 3},
      {"a = b = c", kAllFlags, "Expected end of expression but instead found =", 1, 7},
      {"a = 'x' 'y'", kAllFlags, "Expected end of expression but instead found y", 1, 9},
      // unterminated tokens
      {"'abc", kAllFlags, "Missing ' in filter expression", 1, 5},
      {"x = 'abc\n'", kAllFlags, "Missing ' in filter expression", 1, 9},
      {"[abc", kAllFlags, "Missing ] in filter expression", 1, 5},
      {"[abc\n]", kAllFlags, "Missing ] in filter expression", 1, 5},
      {"\"abc", kAllFlags, "Missing \" in filter expression", 1, 5},
      {"a = 1 /* open", kAllFlags, "Missing / in filter expression", 1, 14},
      {"a = 1 /* open\n more", kAllFlags, "Missing / in filter expression", 2, 6},
      // constructs the flags do not allow
      {"SUM(a)", kConditionFlags, "Invalid expression SUM found", 1, 1},
      {"a + count(*)", kConditionFlags, "Invalid expression count found", 1, 5},
      {"*", kConditionFlags, "Invalid expression * found", 1, 1},
      {"t.*", kConditionFlags, "Invalid expression * found", 1, 3},
      {"a LIKE 'x'", 0, "Invalid expression LIKE found", 1, 3},
      {"a NOT IN (1)", 0, "Invalid expression NOT found", 1, 3},
      {"a IS NULL", 0, "Invalid expression IS found", 1, 3},
      {"a BETWEEN 1 AND 2", 0, "Invalid expression BETWEEN found", 1, 3},
      {"? = 1", 0, "Invalid expression ? found", 1, 1},
      {"t.a", kAllowPredicates, "Invalid expression . found", 1, 2},
      {"COUNT(* + 1)", kAllFlags, "Invalid expression * found", 1, 7},
      // keyword forms
      {"a IS 5", kAllFlags, "Expected NULL or NOT but instead found 5", 1, 6},
      {"a IS", kAllFlags, "Missing NULL or NOT", 1, 5},
      {"a IS NOT 5", kAllFlags, "Expected NULL but instead found 5", 1, 10},
      {"a BETWEEN 1 OR 2", kAllFlags, "Expected AND but instead found OR", 1, 13},
      {"a NOT BETWEEN 1", kAllFlags, "Missing AND", 1, 16},
      {"a LIKE", kAllFlags, "Missing expression", 1, 7},
      {"LEFT(a 2)", kAllFlags, "Expected FOR or , but instead found 2", 1, 8},
      {"CONCAT(a b)", kAllFlags, "Expected WITH or , but instead found b", 1, 10},
      {"SUBSTRING(a 1)", kAllFlags, "Expected FROM or , but instead found 1", 1, 13},
      {"POS(a b)", kAllFlags, "Expected IN or , but instead found b", 1, 7},
      {"REPLACE(a, b c)", kAllFlags, "Expected IN or , but instead found c", 1, 14},
      {"CAST(a b)", kAllFlags, "Expected AS or , but instead found b", 1, 8},
      {"POWER(a b)", kAllFlags, "Expected TO or , but instead found b", 1, 9},
      {"IF(a 1, 2)", kAllFlags, "Expected THEN or , but instead found 1", 1, 6},
      {"IF(a, 1 2)", kAllFlags, "Expected ELSE or , but instead found 2", 1, 9},
      {"ROUND(a b)", kAllFlags, "Expected ) but instead found b", 1, 9},
      {"NULLIF(a 1)", kAllFlags, "Expected , but instead found 1", 1, 10},
      {"MOD(a)", kAllFlags, "Expected , but instead found )", 1, 6},
      {"RAND(RANGE 1 2)", kAllFlags, "Expected ) but instead found 2", 1, 14},
      {"TRIM(a FROM b)", kAllFlags, "Expected LEADING, TRAILING, or BOTH but instead found a", 1,
       6},
      {"EXTRACT(CENTURY FROM d)", kAllFlags,
       "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND "
       "but instead found CENTURY",
       1, 9},
      {"CAST(a AS STRING)", kAllFlags, "Expected SQL data type but instead found STRING", 1, 11},
      {"CAST(a AS 'INTEGER')", kAllFlags, "Expected SQL data type but instead found INTEGER", 1,
       11},
      {"CAST(a AS VARCHAR)", kAllFlags, "Expected ( but instead found )", 1, 18},
      {"CAST(a AS DECIMAL(10))", kAllFlags, "Expected , but instead found )", 1, 21},
      {"CASE a THEN 1 END", kAllFlags, "Expected WHEN but instead found THEN", 1, 8},
      {"CASE WHEN a THEN 1", kAllFlags, "Missing END", 1, 19},
      {"CASE WHEN a 1 END", kAllFlags, "Expected THEN but instead found 1", 1, 13},
      {"CASE WHEN a THEN 1 ELSE 2 WHEN", kAllFlags, "Expected END but instead found WHEN", 1, 27},
      {"UPPER", kAllFlags, "Missing ( in filter expression", 1, 6},
      {"UPPER a", kAllFlags, "Expected ( but instead found a", 1, 7},
      {"t.", kAllFlags, "Missing identifier", 1, 3},
      {"t.(", kAllFlags, "Expected identifier but instead found (", 1, 3},
      // constants
      {"#256", kAllFlags, "Expected character constant but instead found #256", 1, 1},
      {"#99999999999999999999", kAllFlags,
       "Expected character constant but instead found #99999999999999999999", 1, 1},
      {"1e400", kAllFlags, "Expected numeric expression but instead found 1e400", 1, 1},
      {"a > 1.5e99999999999999999999", kAllFlags,
       "Expected numeric expression but instead found 1.5e99999999999999999999", 1, 5},
      // stray and zero bytes
      {std::string("a = 1\0", 6), kAllFlags, "Expected end of expression but instead found #0", 1,
       6},
      {std::string("a = \0", 5), kAllFlags, "Expected expression but instead found #0", 1, 5},
      {std::string("'a\0b'", 5), kAllFlags, "Invalid expression #0 found", 1, 3},
      {std::string("[a\0b]", 5), kAllFlags, "Invalid expression #0 found", 1, 3},
      {"a = 1 ` b", kAllFlags, "Expected end of expression but instead found `", 1, 7},
      {"a = \xFF", kAllFlags, "Expected expression but instead found \xFF", 1, 5},
      {"a = # 1", kAllFlags, "Expected expression but instead found #", 1, 5},
      {"a ; b", kAllFlags, "Expected end of expression but instead found ;", 1, 3},
      // positions on later lines
      {"a = 1 AND\n  b = )", kAllFlags, "Expected expression but instead found )", 2, 7},
      {"a = 1\r\nAND\rb = )\n", kAllFlags, "Expected expression but instead found )", 3, 5},
      {"-- comment\n/* block\n comment */ a = ", kAllFlags, "Missing expression", 3, 16},
  };
  return cases;
}

TEST_F(ExpressionParserTest, InvalidExpressionsGiveTheirMessageAndPosition) {
  for (const ErrorCase& c : ErrorCases()) {
    SCOPED_TRACE(c.Text);
    ParseFailure failure = Failure(c.Text, c.Flags);
    EXPECT_EQ(failure.Code, VARSEK_INVALIDFILTER);
    std::string expected = c.Detail;
    // Details that already contain the suffix are kept as they are. These are messages whose text
    // holds the context in the middle, as in "Missing ) in filter expression".
    if (expected.find(" in filter expression") == std::string::npos) {
      expected += " in filter expression";
    }
    EXPECT_EQ(failure.Detail, expected);
    EXPECT_EQ(failure.Line, c.Line);
    EXPECT_EQ(failure.Column, c.Column);
  }
}

TEST_F(ExpressionParserTest, ErrorsCarryTheOwnersCodeContextAndPosition) {
  try {
    ParseTree("a + )");
    FAIL();
  } catch (const EVARSEKEngineError& error) {
    // The full message combines the owner's error number, the table name, the detail with the
    // context and the position.
    EXPECT_EQ(error.Message(),
              "VARSEK Engine Error # 10051 Filter error for the table 'customer' - Expected "
              "expression but instead found ) in filter expression at line 1, column 5");
    EXPECT_EQ(error.TableName(), "customer");
  }

  // These setters stay in force for the rest of this test, which is why the later Failure call
  // reports under the same settings.
  parser.SetErrorCode(VARSEK_SQLPARSE);
  parser.SetContextName("SELECT SQL statement");
  parser.SetTableName("");
  parser.SetFieldName("Total");
  try {
    ParseTree("x +\n)", kAllFlags, 5, 10);
    FAIL();
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_SQLPARSE);
    EXPECT_EQ(error.Message(),
              "VARSEK Engine Error # 11949 SQL parsing error - Expected expression but instead "
              "found ) in SELECT SQL statement at line 6, column 1");
    EXPECT_EQ(error.FieldName(), "Total");
  }
  // The missing ) of "(x" falls at column 3 of the text, and with the start column 10 that becomes
  // 10 + 3 - 1 = 12.
  ParseFailure failure = Failure("(x", kAllFlags, 5, 10);
  EXPECT_EQ(failure.Line, 5);
  EXPECT_EQ(failure.Column, 12);

  // The owner's own messages end with the context name too.
  try {
    // The line and column are given directly, and the context name is still added to the end of
    // the message.
    parser.RaiseMessage("Duplicate Total column not allowed", 3, 4);
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.DetailMessage(), "Duplicate Total column not allowed in SELECT SQL statement");
    EXPECT_EQ(error.Line(), 3);
  }
}

TEST_F(ExpressionParserTest, AFailedParseLeavesTheParserUsable) {
  EXPECT_EQ(Failure("UPPER(a + ").Detail, "Missing expression in filter expression");
  EXPECT_EQ(Dump("UPPER(a)"), "(UPPER col:a)");
  // The nesting count is back at zero after an error deep inside parentheses.
  std::string deep(kMaxExpressionNesting - 1, '(');
  Failure(deep + "1 +");
  EXPECT_EQ(Dump(deep + "1" + std::string(kMaxExpressionNesting - 1, ')')), "int:1");
}

TEST_F(ExpressionParserTest, NestingBeyondTheLimitIsRefused) {
  // Exactly kMaxExpressionNesting parentheses is one too many. The error falls on the "1" at
  // column kMaxExpressionNesting + 1.
  std::string nested(kMaxExpressionNesting, '(');
  nested += "1";
  nested += std::string(kMaxExpressionNesting, ')');
  ParseFailure failure = Failure(nested);
  EXPECT_EQ(failure.Detail, "Invalid expression 1 found in filter expression");
  EXPECT_EQ(failure.Column, int32_t(kMaxExpressionNesting) + 1);

  // 100000 opening parentheses stop at the limit, without exhausting the stack.
  failure = Failure(std::string(100000, '('));
  EXPECT_EQ(failure.Detail, "Invalid expression ( found in filter expression");
  EXPECT_EQ(failure.Column, int32_t(kMaxExpressionNesting) + 1);

  // Nesting through function arguments counts as well.
  std::string calls;
  // Each ABS( raises the nesting like a parenthesis does, and so does each CASE WHEN below.
  for (int i = 0; i < 100000; ++i) calls += "ABS(";
  EXPECT_EQ(Failure(calls).Detail, "Invalid expression ABS found in filter expression");
  std::string cases;
  for (int i = 0; i < 100000; ++i) cases += "CASE WHEN ";
  EXPECT_EQ(Failure(cases).Detail, "Invalid expression CASE found in filter expression");
}

TEST_F(ExpressionParserTest, TreesTallerThanTheLimitAreRefused) {
  std::string chain = "1";
  // The i-th "+" is at column 2i. Failing at 2 * kMaxExpressionDepth means the tree is refused at
  // the last plus, so kMaxExpressionDepth additions are one more than allowed.
  for (uint32_t i = 0; i < kMaxExpressionDepth; ++i) chain += "+1";
  ParseFailure failure = Failure(chain);
  EXPECT_EQ(failure.Detail, "Invalid expression + found in filter expression");
  EXPECT_EQ(failure.Column, int32_t(2 * kMaxExpressionDepth));

  std::string conditions = "a = 1";
  for (int i = 0; i < 100000; ++i) conditions += " OR a = 1";
  // A long OR chain, with no parentheses at all, is refused by the same depth limit.
  EXPECT_EQ(Failure(conditions).Detail, "Invalid expression OR found in filter expression");
}

TEST_F(ExpressionParserTest, CaseCopiesCountAgainstTheNodeBudget) {
  // An operand of 2000 nodes compared in 600 WHENs would make 1.2 million nodes.
  std::string text = "CASE COALESCE(1";
  for (int i = 1; i < 2000; ++i) text += ",1";
  text += ")";
  for (int i = 0; i < 600; ++i) text += " WHEN 1 THEN 1";
  text += " END";
  // The refusal is reported on a "1" token, not on CASE or WHEN.
  EXPECT_EQ(Failure(text).Detail, "Invalid expression 1 found in filter expression");
}

}  // namespace
}  // namespace varsek
