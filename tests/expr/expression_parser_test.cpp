/*
 * Tests the expression parser against expected tree shapes, constant encodings, source positions,
 * flag limits and callbacks. Most cases go through fixture helpers that parse a text and either
 * render the tree as a parenthesized prefix string or return the failure message. The remaining
 * tests drive the fixture's parser object directly. They call SetSource, then NextToken to load
 * the first token, then ParseExpression or ParseDataType, and then inspect which token the lexer
 * stopped on. Custom functions and the OnParameter and OnSubQuery callbacks are installed on that
 * same parser object before parsing.
 */
#include "engine/expr/expression_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/field_types.h"
#include "expr/expression_test_support.h"

namespace varsek {
namespace {

using testing::ExpressionParserTest;
using testing::kAllFlags;
using testing::kConditionFlags;

// Each entry pairs an input text with the rendering of its parsed tree. An operator node prints as
// its name followed by its operands in parentheses, and a leaf prints its kind and value, such as
// col:, int:, str: or bool:. Several spellings share one node: IS NULL becomes = against null, ||
// becomes +, and >< becomes <>. Aliases such as UCASE, CEIL, TRUNC, POS and LTRIM render as UPPER,
// CEILING, TRUNCATE, POSITION and TRIM LEADING with a space.
struct ShapeCase {
  // Input as a user would write it; it may contain comments, which the lexer skips even between
  // the two characters of an operator.
  const char* Text;
  // Expected rendering. For CASE with an operand, each WHEN value appears as an = comparison
  // against that operand, and a missing ELSE appends null to the THEN list.
  const char* Shape;
};

// Grammar shapes with every flag set.
const ShapeCase kShapes[] = {
    // precedence and associativity
    {"Name = 'Smith'", "(= col:Name str:'Smith')"},
    {"a + b * c", "(+ col:a (* col:b col:c))"},
    {"a * b + c", "(+ (* col:a col:b) col:c)"},
    {"a - b - c", "(- (- col:a col:b) col:c)"},
    {"a / b * c", "(* (/ col:a col:b) col:c)"},
    {"a MOD 3 * 2 = 0", "(= (* (MOD col:a int:3) int:2) int:0)"},
    {"a || b + c", "(+ (+ col:a col:b) col:c)"},
    {"(a + b) * c", "(* (+ col:a col:b) col:c)"},
    {"a OR b AND c", "(OR col:a (AND col:b col:c))"},
    {"a AND b OR c AND d", "(OR (AND col:a col:b) (AND col:c col:d))"},
    {"a OR b OR c", "(OR (OR col:a col:b) col:c)"},
    {"a AND b AND c", "(AND (AND col:a col:b) col:c)"},
    {"NOT a = 1 AND b", "(AND (NOT (= col:a int:1)) col:b)"},
    {"a = 1 OR NOT b > 2", "(OR (= col:a int:1) (NOT (> col:b int:2)))"},
    {"NOT (a OR b)", "(NOT (OR col:a col:b))"},
    {"a + 1 > b * 2", "(> (+ col:a int:1) (* col:b int:2))"},
    {"-a * b", "(* (NEG col:a) col:b)"},
    {"- (a + b)", "(NEG (+ col:a col:b))"},
    {"+5", "(POS int:5)"},
    {"a - -1", "(- col:a (NEG int:1))"},
    // comparison operators, assembled from single characters
    {"a = b", "(= col:a col:b)"},
    {"a <> b", "(<> col:a col:b)"},
    {"a >< b", "(<> col:a col:b)"},
    {"a > b", "(> col:a col:b)"},
    {"a < b", "(< col:a col:b)"},
    {"a >= b", "(>= col:a col:b)"},
    {"a <= b", "(<= col:a col:b)"},
    {"a < = b", "(<= col:a col:b)"},
    {"a </* between */= b", "(<= col:a col:b)"},
    {"a < -- to the end of the line\n> b", "(<> col:a col:b)"},
    {"a | | b", "(+ col:a col:b)"},
    // predicates
    {"a IS NULL", "(= col:a null)"},
    {"a is not null", "(<> col:a null)"},
    {"a LIKE 'x%'", "(LIKE col:a str:'x%')"},
    {"a LIKE 'x!%' ESCAPE '!'", "(LIKE col:a str:'x!%' str:'!')"},
    {"a NOT LIKE 'x!%' ESCAPE '!'", "(NOT LIKE col:a str:'x!%' str:'!')"},
    {"a LIKE b || '%'", "(LIKE col:a (+ col:b str:'%'))"},
    {"a BETWEEN 1 AND 5", "(BETWEEN col:a int:1 int:5)"},
    {"a NOT BETWEEN 1 AND 5 AND b", "(AND (NOT BETWEEN col:a int:1 int:5) col:b)"},
    {"a BETWEEN b - 1 AND b + 1", "(BETWEEN col:a (- col:b int:1) (+ col:b int:1))"},
    {"a IN (1, 2, 3)", "(IN col:a int:1 int:2 int:3)"},
    {"a NOT IN ('x')", "(NOT IN col:a str:'x')"},
    {"a + 1 IN (b)", "(IN (+ col:a int:1) col:b)"},
    {"NOT a IN (1)", "(NOT (IN col:a int:1))"},
    // columns
    {"t.a = s.b", "(= col:t.a col:s.b)"},
    {"[My Col] = \"Other \"\"x\"\"\"", "(= col:My Col col:Other \"x\")"},
    {"[  padded  ]", "col:padded"},
    {"[t 1].[c 2]", "col:t 1.c 2"},
    {"_x1!$@ = \xE4h", "(= col:_x1!$@ col:\xE4h)"},
    {"*", "col:*"},
    {"t.*", "col:t.*"},
    // aggregates
    {"COUNT(*)", "(COUNT col:*)"},
    {"count(t.*)", "(COUNT col:t.*)"},
    {"SUM(a + 1) / COUNT(a)", "(/ (SUM (+ col:a int:1)) (COUNT col:a))"},
    {"RUNSUM(a)", "(RUNSUM col:a)"},
    {"MIN(a) < MAX(a)", "(< (MIN col:a) (MAX col:a))"},
    {"AVG(a) + STDDEV(a)", "(+ (AVG col:a) (STDDEV col:a))"},
    // string functions
    {"UPPER(a) = UCASE('x')", "(= (UPPER col:a) (UPPER str:'x'))"},
    {"lower(a) || LCASE(b)", "(+ (LOWER col:a) (LOWER col:b))"},
    {"SUBSTRING(a FROM 2 FOR 3)", "(SUBSTRING col:a int:2 int:3)"},
    {"SUBSTRING(a, 2, 3)", "(SUBSTRING col:a int:2 int:3)"},
    {"SUBSTRING(a FROM 2)", "(SUBSTRING col:a int:2)"},
    {"REPLACE('a' WITH 'b' IN c)", "(REPLACE str:'a' str:'b' col:c)"},
    {"REPLACE('a', 'b', c)", "(REPLACE str:'a' str:'b' col:c)"},
    {"POS('a' IN b)", "(POSITION str:'a' col:b)"},
    {"POSITION('a', b)", "(POSITION str:'a' col:b)"},
    {"OCCURS('a' IN b)", "(OCCURS str:'a' col:b)"},
    {"TRIM(LEADING '0' FROM a)", "(TRIM LEADING str:'0' col:a)"},
    {"TRIM(TRAILING '0', a)", "(TRIM TRAILING str:'0' col:a)"},
    {"TRIM(BOTH ' ' FROM a)", "(TRIM BOTH str:' ' col:a)"},
    {"LTRIM(a)", "(TRIM LEADING str:' ' col:a)"},
    {"RTRIM(a)", "(TRIM TRAILING str:' ' col:a)"},
    {"ALLTRIM(a)", "(TRIM BOTH str:' ' col:a)"},
    {"LENGTH(a)", "(LENGTH col:a)"},
    {"LEFT(a FOR 2)", "(LEFT col:a int:2)"},
    {"RIGHT(a, 2)", "(RIGHT col:a int:2)"},
    {"REPEAT('x' FOR 3)", "(REPEAT str:'x' int:3)"},
    {"CONCAT(a WITH b)", "(CONCAT col:a col:b)"},
    {"CONCAT(a, b)", "(CONCAT col:a col:b)"},
    // CAST and its types
    {"CAST(a AS VARCHAR(20))", "(CAST:VARCHAR col:a int:20)"},
    {"CAST(a, CHAR(2))", "(CAST:CHAR col:a int:2)"},
    {"CAST(a AS CHARACTER(2))", "(CAST:CHAR col:a int:2)"},
    {"CAST(a AS WIDECHAR(5))", "(CAST:WIDECHAR col:a int:5)"},
    {"CAST(a AS GUID)", "(CAST:GUID col:a)"},
    {"CAST(a AS SMALLINT)", "(CAST:SMALLINT col:a)"},
    {"CAST(a AS WORD)", "(CAST:WORD col:a)"},
    {"CAST(a AS INTEGER)", "(CAST:INTEGER col:a)"},
    {"CAST(a AS INT IDENTITY)", "(CAST:AUTOINC col:a)"},
    {"CAST(a AS AUTOINC)", "(CAST:AUTOINC col:a)"},
    {"CAST(a AS LARGEINT)", "(CAST:LARGEINT col:a)"},
    {"CAST(a AS DECIMAL(10, 2))", "(CAST:DECIMAL col:a int:10 int:2)"},
    {"CAST(a AS NUMERIC)", "(CAST:DECIMAL col:a)"},
    {"CAST(a AS FLOAT(8,2))", "(CAST:FLOAT col:a int:8 int:2)"},
    {"CAST(a AS MONEY)", "(CAST:MONEY col:a)"},
    {"CAST(a AS BYTES(4))", "(CAST:BYTES col:a int:4)"},
    {"CAST(a AS BINARY(4))", "(CAST:BYTES col:a int:4)"},
    {"CAST(a AS VARBYTES(4))", "(CAST:VARBYTES col:a int:4)"},
    {"CAST(a AS VARBINARY(4))", "(CAST:VARBYTES col:a int:4)"},
    {"CAST(a AS DATE)", "(CAST:DATE col:a)"},
    {"CAST(a AS TIME)", "(CAST:TIME col:a)"},
    {"CAST(a AS TIMESTAMP)", "(CAST:TIMESTAMP col:a)"},
    {"CAST(a AS BOOLEAN)", "(CAST:BOOLEAN col:a)"},
    {"CAST(a AS BOOL)", "(CAST:BOOLEAN col:a)"},
    {"CAST(a AS BIT)", "(CAST:BOOLEAN col:a)"},
    {"CAST(a AS BLOB)", "(CAST:BLOB col:a)"},
    {"CAST(a AS LONGVARBINARY)", "(CAST:BLOB col:a)"},
    {"CAST(a AS MEMO)", "(CAST:MEMO col:a)"},
    {"CAST(a AS LONGVARCHAR)", "(CAST:MEMO col:a)"},
    {"CAST(a AS GRAPHIC)", "(CAST:GRAPHIC col:a)"},
    {"CAST(a > 1 OR b AS BOOLEAN)", "(CAST:BOOLEAN (OR (> col:a int:1) col:b))"},
    // date and time functions
    {"EXTRACT(YEAR FROM d)", "(EXTRACT YEAR col:d)"},
    {"EXTRACT(month, d)", "(EXTRACT MONTH col:d)"},
    {"EXTRACT(WEEK FROM d)", "(EXTRACT WEEK col:d)"},
    {"EXTRACT(DAY FROM d)", "(EXTRACT DAY col:d)"},
    {"EXTRACT(DAYOFWEEK FROM d)", "(EXTRACT DAYOFWEEK col:d)"},
    {"EXTRACT(DAYOFYEAR FROM d)", "(EXTRACT DAYOFYEAR col:d)"},
    {"EXTRACT(HOUR FROM d)", "(EXTRACT HOUR col:d)"},
    {"EXTRACT(MINUTE FROM d)", "(EXTRACT MINUTE col:d)"},
    {"EXTRACT(SECOND FROM d)", "(EXTRACT SECOND col:d)"},
    {"EXTRACT(MSECOND FROM d)", "(EXTRACT MSECOND col:d)"},
    {"YEARSFROMMSECS(a)", "(YEARSFROMMSECS col:a)"},
    {"DAYSFROMMSECS(a)", "(DAYSFROMMSECS col:a)"},
    {"HOURSFROMMSECS(a)", "(HOURSFROMMSECS col:a)"},
    {"MINSFROMMSECS(a)", "(MINSFROMMSECS col:a)"},
    {"SECSFROMMSECS(a)", "(SECSFROMMSECS col:a)"},
    {"MSECSFROMMSECS(a)", "(MSECSFROMMSECS col:a)"},
    {"CURRENT_DATE", "(CURRENT_DATE)"},
    {"CURRENT_TIME()", "(CURRENT_TIME)"},
    {"current_timestamp", "(CURRENT_TIMESTAMP)"},
    {"CURRENT_GUID()", "(CURRENT_GUID)"},
    {"d = '2024-01-31'", "(= col:d str:'2024-01-31')"},
    {"t >= '10:30 PM'", "(>= col:t str:'10:30 PM')"},
    {"ts < '2024-01-31 10:30:00.125'", "(< col:ts str:'2024-01-31 10:30:00.125')"},
    // conditional functions
    {"IF(a > 1 THEN 'x' ELSE 'y')", "(IF (> col:a int:1) str:'x' str:'y')"},
    {"IF(a LIKE 'x', b IS NULL, 2)", "(IF (LIKE col:a str:'x') (= col:b null) int:2)"},
    {"IFNULL(a THEN 1 ELSE 2)", "(IFNULL col:a int:1 int:2)"},
    {"IFNULL(a, 1, 2)", "(IFNULL col:a int:1 int:2)"},
    {"NULLIF(a, 0)", "(NULLIF col:a int:0)"},
    {"COALESCE(a)", "(COALESCE col:a)"},
    {"COALESCE(a, b = 1, 0)", "(COALESCE col:a (= col:b int:1) int:0)"},
    {"CASE a WHEN 1 THEN 'x' WHEN 2 THEN 'y' END",
     "(CASE (WHEN (= col:a int:1) (= col:a int:2)) (THEN str:'x' str:'y' null))"},
    {"CASE a + 1 WHEN 2 THEN 3 ELSE 4 END",
     "(CASE (WHEN (= (+ col:a int:1) int:2)) (THEN int:3 int:4))"},
    {"CASE WHEN a > 1 THEN 1 WHEN a IS NULL THEN 2 ELSE 0 END",
     "(CASE (WHEN (> col:a int:1) (= col:a null)) (THEN int:1 int:2 int:0))"},
    // numeric functions
    {"ABS(a)", "(ABS col:a)"},
    {"ROUND(a)", "(ROUND col:a)"},
    {"ROUND(a TO 2)", "(ROUND col:a int:2)"},
    {"TRUNC(a, 1)", "(TRUNCATE col:a int:1)"},
    {"TRUNCATE(a)", "(TRUNCATE col:a)"},
    {"MOD(a, 2)", "(MOD col:a int:2)"},
    {"ACOS(a)", "(ACOS col:a)"},
    {"ASIN(a)", "(ASIN col:a)"},
    {"ATAN(a)", "(ATAN col:a)"},
    {"ATAN2(a, b)", "(ATAN2 col:a col:b)"},
    {"CEILING(a) + CEIL(b)", "(+ (CEILING col:a) (CEILING col:b))"},
    {"COS(a)", "(COS col:a)"},
    {"COT(a)", "(COT col:a)"},
    {"DEGREES(a)", "(DEGREES col:a)"},
    {"EXP(a)", "(EXP col:a)"},
    {"FLOOR(a)", "(FLOOR col:a)"},
    {"LOG(a)", "(LOG col:a)"},
    {"LOG10(a)", "(LOG10 col:a)"},
    {"PI", "(PI)"},
    {"PI() * 2", "(* (PI) int:2)"},
    {"POWER(a TO 2)", "(POWER col:a int:2)"},
    {"POWER(a, 2)", "(POWER col:a int:2)"},
    {"RADIANS(a)", "(RADIANS col:a)"},
    {"RAND", "(RAND)"},
    {"RAND()", "(RAND)"},
    {"RAND(RANGE 10)", "(RAND int:10)"},
    {"RAND(10)", "(RAND int:10)"},
    {"SIGN(a)", "(SIGN col:a)"},
    {"SIN(a)", "(SIN col:a)"},
    {"SQRT(a)", "(SQRT col:a)"},
    {"TAN(a)", "(TAN col:a)"},
    // full-text and identity functions
    {"TEXTSEARCH('red car' IN Notes)", "(TEXTSEARCH str:'red car' col:Notes)"},
    {"TEXTOCCURS('red', Notes)", "(TEXTOCCURS str:'red' col:Notes)"},
    {"LASTAUTOINC('orders')", "(LASTAUTOINC str:'orders')"},
    {"IDENT_CURRENT(orders)", "(IDENT_CURRENT col:orders)"},
    // constants
    {"TRUE", "bool:TRUE"},
    {"false", "bool:FALSE"},
    {"NULL", "null"},
    {"? = a", "(= param col:a)"},
};

// Parses every table entry with all flags set. SCOPED_TRACE attaches the input text to any
// mismatch, and EXPECT_EQ keeps the loop going, so every bad entry is reported in one run.
TEST_F(ExpressionParserTest, BuildsTheTreeOfEveryForm) {
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Dump(c.Text), c.Shape);
  }
}

TEST_F(ExpressionParserTest, KeywordsAndFunctionNamesIgnoreCase) {
  // Mixed-case keywords build the same tree as upper case, and the rendering shows the canonical
  // names.
  EXPECT_EQ(Dump("a bEtWeEn 1 AnD 2 oR NoT b LiKe 'x'"),
            "(OR (BETWEEN col:a int:1 int:2) (NOT (LIKE col:b str:'x')))");
  EXPECT_EQ(Dump("SubString(a From 1 fOr 2)"), "(SUBSTRING col:a int:1 int:2)");
  // A CASE without ELSE still gets a trailing null in its THEN list, so there is one more result
  // than there are conditions.
  EXPECT_EQ(Dump("case When a tHen 1 eNd"), "(CASE (WHEN col:a) (THEN int:1 null))");
  // A keyword in a quoted or bracketed name is a column.
  EXPECT_EQ(Dump("[AND] = \"NULL\""), "(= col:AND col:NULL)");
}

// One constant case. DataType 0 with ValueSize 0 marks an input that parses to a null constant,
// which the loop checks through IsNull.
struct ConstantCase {
  const char* Text;
  const char* Shape;
  uint8_t DataType;
  uint32_t ValueSize;
};

TEST_F(ExpressionParserTest, ConstantsTakeTheirTypeAndValueEncoding) {
  // Integer literals stay 4-byte integers up to 2147483647, become 8-byte large integers up to
  // 9223372036854775807, and turn into 8-byte floats beyond that. Leading zeros are dropped, so
  // 007 gives 7. String sizes count one terminator byte: 'it''s' collapses the doubled quote to
  // four characters and takes 5 bytes. A #n literal is a one-character string of size 2, and an
  // empty string literal parses as null.
  const ConstantCase cases[] = {
      {"0", "int:0", kTypeInteger, 4},
      {"007", "int:7", kTypeInteger, 4},
      {"2147483647", "int:2147483647", kTypeInteger, 4},
      {"2147483648", "large:2147483648", kTypeLargeInt, 8},
      {"9223372036854775807", "large:9223372036854775807", kTypeLargeInt, 8},
      {"9223372036854775808", "float:9.2233720368547758e+18", kTypeFloat, 8},
      {"123456789012345678901234567890", "float:1.2345678901234568e+29", kTypeFloat, 8},
      {"1.5", "float:1.5", kTypeFloat, 8},
      {".25", "float:0.25", kTypeFloat, 8},
      {"3.", "float:3", kTypeFloat, 8},
      {"1e3", "float:1000", kTypeFloat, 8},
      {"1E+3", "float:1000", kTypeFloat, 8},
      {"2.5e-3", "float:0.0025000000000000001", kTypeFloat, 8},
      {"1e-400", "float:0", kTypeFloat, 8},
      {"'abc'", "str:'abc'", kTypeString, 4},
      {"'it''s'", "str:'it''s'", kTypeString, 5},
      {"'say \"hi\"'", "str:'say \"hi\"'", kTypeString, 9},
      {"'-- not a comment /* nor this */'", "str:'-- not a comment /* nor this */'", kTypeString,
       32},
      {"''", "null", 0, 0},
      {"#65", "str:'A'", kTypeString, 2},
      {"#0", "str:'{#0}'", kTypeString, 2},
      {"#255", "str:'\xFF'", kTypeString, 2},
      {"#13", "str:'{#13}'", kTypeString, 2},
      {"TRUE", "bool:TRUE", kTypeBoolean, 2},
      {"FALSE", "bool:FALSE", kTypeBoolean, 2},
      {"NULL", "null", 0, 0},
  };
  // Every constant, whatever its type, is a constant node with operator code 0 and no subtype;
  // only the null cases have DataType 0.
  for (const ConstantCase& c : cases) {
    SCOPED_TRACE(c.Text);
    std::unique_ptr<TExpToken> node = ParseTree(c.Text);
    EXPECT_EQ(DumpExpressionTree(*node), c.Shape);
    EXPECT_EQ(node->TokenKind, kTokenKindConstant);
    EXPECT_EQ(node->OperatorCode, 0);
    EXPECT_EQ(node->DataType, c.DataType);
    EXPECT_EQ(node->SubType, kSubtypeNone);
    EXPECT_EQ(node->ValueSize(), c.ValueSize);
    EXPECT_EQ(node->IsNull, c.DataType == 0);
  }
  // The value bytes are the record-field encodings, little-endian.
  std::unique_ptr<TExpToken> integer = ParseTree("258");
  // 258 is 0x0102, so its four little-endian bytes are 2, 1, 0, 0.
  EXPECT_EQ(std::vector<uint8_t>(integer->Value(), integer->Value() + 4),
            (std::vector<uint8_t>{2, 1, 0, 0}));
  std::unique_ptr<TExpToken> boolean = ParseTree("TRUE");
  // A boolean occupies two bytes, with TRUE stored as 1 in the low byte.
  EXPECT_EQ(std::vector<uint8_t>(boolean->Value(), boolean->Value() + 2),
            (std::vector<uint8_t>{1, 0}));
  std::unique_ptr<TExpToken> text = ParseTree("'ab'");
  // Strings are stored with a trailing zero byte, which is why 'ab' spans three bytes.
  EXPECT_EQ(std::vector<uint8_t>(text->Value(), text->Value() + 3),
            (std::vector<uint8_t>{'a', 'b', 0}));
  // #0 yields a character of value zero followed by the terminator. Both bytes are therefore zero,
  // yet ValueSize is 2 and the node is not null.
  std::unique_ptr<TExpToken> zero = ParseTree("#0");
  EXPECT_EQ(std::vector<uint8_t>(zero->Value(), zero->Value() + 2), (std::vector<uint8_t>{0, 0}));
}

TEST_F(ExpressionParserTest, NodesKeepTheirTextAsWrittenAndTheirPosition) {
  std::unique_ptr<TExpToken> root =
      ParseTree("a and\n  b IS  not\tNULL or c NOT like 'x' or d <  > -5 or NOT e");
  // ((a and b IS not NULL) or c NOT like 'x') or d <> -5) or NOT e
  ASSERT_EQ(root->OperatorCode, kOpOr);
  // The node keeps its operator text as written, lowercase here, while its code is the OR
  // operator.
  EXPECT_EQ(root->TokenText, "or");
  EXPECT_EQ(root->Right->TokenKind, kTokenKindUnary);
  // The text of a unary NOT spans its keyword and its operand.
  EXPECT_EQ(root->Right->TokenText, "NOT e");
  const TExpToken& not_equal = *root->Left->Right;
  // Two comparison characters separated by spaces join into one token whose text drops the spaces.
  EXPECT_EQ(not_equal.TokenText, "<>");
  EXPECT_EQ(not_equal.SourceLine, 2u);
  // Columns are 1-based and a tab counts as one column. On the second line the < is the 41st
  // character, and the joined node takes the position of its first character.
  EXPECT_EQ(not_equal.SourceColumn, 41u);
  EXPECT_EQ(not_equal.Right->TokenText, "-5");
  // -5 stays a negate node over the literal rather than being folded into a negative constant.
  EXPECT_EQ(not_equal.Right->OperatorCode, kOpNegate);
  const TExpToken& not_like = *root->Left->Left->Right;
  EXPECT_EQ(not_like.TokenKind, kTokenKindExtended);
  EXPECT_EQ(not_like.OperatorCode, kOpNotLike);
  // NOT LIKE is one extended node whose text joins the two keywords with a single space.
  EXPECT_EQ(not_like.TokenText, "NOT like");
  const TExpToken& conjunction = *root->Left->Left->Left;
  EXPECT_EQ(conjunction.TokenText, "and");
  EXPECT_EQ(conjunction.SourceLine, 1u);
  EXPECT_EQ(conjunction.SourceColumn, 3u);
  const TExpToken& is_not_null = *conjunction.Right;
  EXPECT_EQ(is_not_null.TokenKind, kTokenKindBinary);
  EXPECT_EQ(is_not_null.OperatorCode, kOpNotEqual);
  // IS NOT NULL becomes a not-equal binary node against a null constant. Its text collapses the
  // double space and the tab between the words to single spaces, and it is positioned at IS,
  // column 5.
  EXPECT_EQ(is_not_null.TokenText, "IS not NULL");
  EXPECT_EQ(is_not_null.SourceLine, 2u);
  EXPECT_EQ(is_not_null.SourceColumn, 5u);
  EXPECT_TRUE(is_not_null.Right->IsNullConstant());
  EXPECT_EQ(is_not_null.Left->TokenText, "b");
  EXPECT_EQ(is_not_null.Left->SourceColumn, 3u);

  // A text that starts inside a container counts its first line from the given column.
  std::unique_ptr<TExpToken> placed = ParseTree("x +\n  y", kAllFlags, 7, 20);
  EXPECT_EQ(placed->SourceLine, 7u);
  EXPECT_EQ(placed->SourceColumn, 22u);
  EXPECT_EQ(placed->Right->SourceLine, 8u);
  EXPECT_EQ(placed->Right->SourceColumn, 3u);
}

TEST_F(ExpressionParserTest, ColumnReferencesKeepNameAndQualifier) {
  std::unique_ptr<TExpToken> column = ParseTree("[ Order Date ]");
  EXPECT_EQ(column->TokenKind, kTokenKindColumn);
  // TokenText keeps the spaces inside the brackets, while ColumnName is trimmed.
  EXPECT_EQ(column->TokenText, " Order Date ");
  EXPECT_EQ(column->ColumnName, "Order Date");
  EXPECT_TRUE(column->TableQualifier.empty());

  std::unique_ptr<TExpToken> qualified = ParseTree("\"my table\".[Qty]");
  // The qualified node's text joins the unquoted table and column names with a dot.
  EXPECT_EQ(qualified->TokenText, "my table.Qty");
  EXPECT_EQ(qualified->ColumnName, "Qty");
  EXPECT_EQ(qualified->TableQualifier, "my table");

  std::unique_ptr<TExpToken> star = ParseTree("o.*");
  EXPECT_TRUE(star->IsStar());
  EXPECT_EQ(star->TableQualifier, "o");

  // Names are short strings: cut to 255 characters.
  std::string long_name(300, 'n');
  std::unique_ptr<TExpToken> cut = ParseTree(long_name);
  // ColumnName is cut at 255 characters, but TokenText keeps all 300.
  EXPECT_EQ(cut->ColumnName, std::string(255, 'n'));
  EXPECT_EQ(cut->TokenText, long_name);
}

TEST_F(ExpressionParserTest, StarReachesOnlyTheFirstOperandAndCountsArgument) {
  EXPECT_EQ(Dump("*", kAllowStar), "col:*");
  EXPECT_EQ(Dump("COUNT(*) > 1", kAllowAggregates), "(> (COUNT col:*) int:1)");
  // Star is accepted only as the entire expression or as a COUNT argument. Anywhere else,
  // including a qualified star in a comparison, parsing fails with a message naming the star as
  // written.
  for (const char* text : {"* + 1", "1 + *", "(*)", "-*", "a = *", "* = a", "* OR a", "UPPER(*)",
                           "a IN (*)", "t.* = 1"}) {
    SCOPED_TRACE(text);
    testing::ParseFailure failure = Failure(text, kAllFlags);
    // The expected message quotes t.* only for the one input that begins with it.
    EXPECT_EQ(failure.Detail,
              "Invalid expression " +
                  std::string(std::string_view(text).find("t.*") == 0 ? "t.*" : "*") +
                  " found in filter expression");
  }
}

TEST_F(ExpressionParserTest, ChainedComparisonStopsAfterTheFirst) {
  // Parsed directly so the test can see where the lexer stopped; NextToken loads the first token
  // before ParseExpression.
  parser.SetSource("a = b = c");
  parser.NextToken();
  std::unique_ptr<TExpToken> root = parser.ParseExpression(kAllFlags);
  // Comparisons do not chain. The parser returns after a = b instead of failing, leaving the
  // second = current at column 7 for the caller to handle.
  EXPECT_EQ(DumpExpressionTree(*root), "(= col:a col:b)");
  EXPECT_TRUE(parser.IsChar('='));
  EXPECT_EQ(parser.TokenColumn(), 7u);
}

TEST_F(ExpressionParserTest, NotWithoutPredicateIsLeftToTheOwner) {
  parser.SetSource("a NOT b");
  parser.NextToken();
  std::unique_ptr<TExpToken> root = parser.ParseExpression(kAllFlags);
  // A NOT followed by a plain name forms no predicate. The parser returns the column alone and
  // leaves NOT as the current token.
  EXPECT_EQ(DumpExpressionTree(*root), "col:a");
  EXPECT_TRUE(parser.IsKeyword("not"));
  parser.NextToken();
  EXPECT_EQ(parser.TokenText(), "b");
}

TEST_F(ExpressionParserTest, IfArgumentsAcceptPredicatesWithoutTheFlag) {
  // With flags 0, the condition of IF still accepts LIKE, but the arguments of IFNULL follow the
  // flags and reject it.
  EXPECT_EQ(Dump("IF(a LIKE 'x%' THEN 1 ELSE 0)", 0), "(IF (LIKE col:a str:'x%') int:1 int:0)");
  EXPECT_EQ(Failure("IFNULL(a LIKE 'x%', 1, 0)", 0).Detail,
            "Invalid expression LIKE found in filter expression");
}

TEST_F(ExpressionParserTest, CaseComparesACopyOfItsOperandForEachWhen) {
  std::unique_ptr<TExpToken> root = ParseTree("CASE UPPER(a) WHEN 'X' THEN 1 WHEN 'Y' THEN 2 END");
  ASSERT_EQ(root->Arguments.size(), 2u);
  const TExpToken& conditions = *root->Arguments[0];
  const TExpToken& results = *root->Arguments[1];
  EXPECT_EQ(conditions.OperatorCode, kCaseWhenList);
  EXPECT_EQ(results.OperatorCode, kCaseThenList);
  ASSERT_EQ(conditions.Arguments.size(), 2u);
  ASSERT_EQ(results.Arguments.size(), 3u);
  // The operand UPPER(a) is duplicated rather than shared: each WHEN comparison owns a separate
  // but structurally equal left subtree.
  EXPECT_NE(conditions.Arguments[0]->Left.get(), conditions.Arguments[1]->Left.get());
  EXPECT_TRUE(SameTree(conditions.Arguments[0]->Left.get(), conditions.Arguments[1]->Left.get()));
  // The synthesized comparison takes the position of the WHEN value 'Y' at column 36, not that of
  // the WHEN keyword.
  EXPECT_EQ(conditions.Arguments[1]->SourceColumn, 36u);
  // There is no ELSE, so the third result is a null constant.
  EXPECT_TRUE(results.Arguments[2]->IsNullConstant());
}

TEST_F(ExpressionParserTest, CastRecordsTheTargetTypeOnTheNode) {
  std::unique_ptr<TExpToken> cast = ParseTree("CAST(a AS INTEGER IDENTITY)");
  EXPECT_EQ(cast->TokenKind, kTokenKindFunction);
  EXPECT_EQ(cast->OperatorCode, kFnCast);
  // The target type sits on the CAST node itself: INTEGER IDENTITY is the integer type with the
  // autoinc subtype.
  EXPECT_EQ(cast->DataType, kTypeInteger);
  EXPECT_EQ(cast->SubType, kSubtypeAutoInc);

  // The type grammar on its own, as CREATE TABLE uses it.
  parser.SetSource("DECIMAL ( 12 , 4 ) NOT NULL");
  parser.NextToken();
  TSqlDataType type;
  // ParseDataType stops after the closing parenthesis and leaves NOT current. Length and scale are
  // kept as parsed nodes, hence the check that both exist before IntegerValue is read.
  parser.ParseDataType(type);
  EXPECT_EQ(type.DataType, kTypeBcd);
  ASSERT_TRUE(type.Length && type.Scale);
  EXPECT_EQ(type.Length->IntegerValue(), 12);
  EXPECT_EQ(type.Scale->IntegerValue(), 4);
  EXPECT_EQ(type.SourceColumn, 1u);
  EXPECT_TRUE(parser.IsKeyword("NOT"));
}

TEST_F(ExpressionParserTest, AdditiveNodeStartsWithItsLeftOperandsType) {
  std::unique_ptr<TExpToken> sum = ParseTree("'a' + #13");
  // The sum is typed from its left operand, a string. Likewise 1.5 - a is a float although a is a
  // column.
  EXPECT_EQ(sum->DataType, kTypeString);
  std::unique_ptr<TExpToken> difference = ParseTree("1.5 - a");
  EXPECT_EQ(difference->DataType, kTypeFloat);
}

TEST_F(ExpressionParserTest, CustomFunctionsShadowColumnsAndTakeTheirDeclaredArguments) {
  // Distance takes two float parameters; Now2 declares none and returns a timestamp.
  std::vector<TCustomFunctionDescriptor> functions(2);
  functions[0].Name = "Distance";
  functions[0].ResultType = kTypeFloat;
  functions[0].Params = {{kTypeFloat, 0}, {kTypeFloat, 0}};
  functions[1].Name = "Now2";
  functions[1].ResultType = kTypeTimestamp;
  parser.SetCustomFunctions(&functions);

  // Custom arguments may be full conditions such as an OR. The name is matched regardless of case,
  // and the rendering keeps the text as written.
  std::unique_ptr<TExpToken> call = ParseTree("DISTANCE(a + 1, b > 2 OR c) < 5");
  EXPECT_EQ(DumpExpressionTree(*call),
            "(< (CUSTOM:DISTANCE (+ col:a int:1) (OR (> col:b int:2) col:c)) int:5)");
  EXPECT_EQ(call->Left->OperatorCode, kFnCustom);
  EXPECT_EQ(call->Left->DataType, kTypeFloat);
  EXPECT_EQ(Dump("now2()"), "(CUSTOM:now2)");
  // Only whole names match, so Distance2 stays a column.
  EXPECT_EQ(Dump("Distance2"), "col:Distance2");

  // The declared parameter count is enforced through the punctuation. One argument leaves the
  // parser expecting a comma, three leave it expecting the closing parenthesis, and a bare name
  // makes it expect an opening one.
  EXPECT_EQ(Failure("Distance(1)").Detail, "Expected , but instead found ) in filter expression");
  EXPECT_EQ(Failure("Distance(1, 2, 3)").Detail,
            "Expected ) but instead found , in filter expression");
  EXPECT_EQ(Failure("Distance = 1").Detail, "Expected ( but instead found = in filter expression");
  // Built-in names come first.
  functions[0].Name = "UPPER";
  // With a custom function renamed UPPER, the built-in UPPER still wins.
  EXPECT_EQ(Dump("UPPER(a)"), "(UPPER col:a)");
  parser.SetCustomFunctions(nullptr);
  // Once the list is cleared, Now2 is an ordinary column.
  EXPECT_EQ(Dump("Now2"), "col:Now2");
}

TEST_F(ExpressionParserTest, ParametersAreReportedInOrder) {
  std::vector<TExpToken*> parameters;
  // The callback receives each parameter node. The pointers kept here are compared against the
  // finished tree, proving that the reported nodes are the ones that stay in it, in left-to-right
  // order.
  parser.OnParameter = [&parameters](TExpToken& parameter) { parameters.push_back(&parameter); };
  std::unique_ptr<TExpToken> root = ParseTree("a = ? AND b BETWEEN ? AND ?", kConditionFlags);
  ASSERT_EQ(parameters.size(), 3u);
  EXPECT_EQ(parameters[0], root->Left->Right.get());
  // BETWEEN keeps its tested value at argument 0 and its bounds at 1 and 2.
  EXPECT_EQ(parameters[1], root->Right->Arguments[1].get());
  EXPECT_EQ(parameters[2], root->Right->Arguments[2].get());
  for (TExpToken* parameter : parameters) {
    EXPECT_EQ(parameter->TokenKind, kTokenKindConstant);
    // A parameter is an untyped constant, with DataType 0, whose text is kept as ?.
    EXPECT_EQ(parameter->DataType, 0);
    EXPECT_EQ(parameter->TokenText, "?");
  }
}

TEST_F(ExpressionParserTest, SubQueryIsParsedByTheOwnerThroughTheSharedLexer) {
  // This address is only compared with the node's SubQuery field and is never dereferenced.
  auto* query = reinterpret_cast<TDataQuery*>(uintptr_t(0x1000));
  int calls = 0;
  // The callback is entered with SELECT as the current token and consumes the query's tokens on
  // the same lexer. It stops at the closing parenthesis so that the IN list can finish.
  parser.OnSubQuery = [&](TExpressionParser& shared) -> TDataQuery* {
    ++calls;
    EXPECT_TRUE(shared.IsKeyword("SELECT"));
    // A stand-in for the statement parser: reads up to the closing parenthesis.
    while (!shared.AtEnd() && !shared.IsChar(')')) shared.NextToken();
    return query;
  };
  std::unique_ptr<TExpToken> root =
      ParseTree("a NOT IN (SELECT b FROM t WHERE c > 1) AND d", kConditionFlags);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(DumpExpressionTree(*root),
            "(AND (NOT IN SELECT col:a query:SELECT b FROM t WHERE c > 1) col:d)");
  const TExpToken& sub_query = *root->Left->Arguments[1];
  EXPECT_EQ(sub_query.TokenKind, kTokenKindColumn);
  EXPECT_EQ(sub_query.SubQuery, query);
  EXPECT_EQ(root->Left->OperatorCode, kOpNotInSubQuery);

  // Sub-queries need more than kAllowPredicates. With no callback installed, even the condition
  // flags reject them with the same message.
  EXPECT_EQ(Failure("a IN (SELECT b FROM t)", kAllowPredicates).Detail,
            "Invalid expression SELECT found in filter expression");
  parser.OnSubQuery = nullptr;
  EXPECT_EQ(Failure("a IN (SELECT b FROM t)", kConditionFlags).Detail,
            "Invalid expression SELECT found in filter expression");
}

TEST_F(ExpressionParserTest, OwnerDrivesTheLexerDirectly) {
  parser.SetSource("SELECT [a b], 'x''y' FROM t -- done\n;");
  parser.NextToken();
  EXPECT_TRUE(parser.IsKeyword("select"));
  EXPECT_TRUE(parser.IsName());
  const size_t start = parser.TokenStart();
  parser.NextToken();
  // A bracketed name is its own token type with the brackets stripped, and IsKeyword is false for
  // it.
  EXPECT_EQ(parser.TokenType(), kTokenBracketName);
  EXPECT_EQ(parser.TokenText(), "a b");
  EXPECT_FALSE(parser.IsKeyword("a b"));
  parser.NextToken();
  // RequireChar checks the current token and advances past it. The string literal is therefore
  // current next, with its doubled quote collapsed.
  parser.RequireChar(',');
  EXPECT_EQ(parser.TokenType(), kTokenString);
  EXPECT_EQ(parser.TokenText(), "x'y");
  parser.NextToken();
  parser.RequireKeyword("FROM");
  // SourceText returns the raw input between two offsets, quotes and brackets included.
  // PreviousTokenEnd is the end of FROM, which RequireKeyword has just consumed.
  EXPECT_EQ(parser.SourceText(start, parser.PreviousTokenEnd()), "SELECT [a b], 'x''y' FROM");
  // A saved state rewinds the lexer: after peeking at the semicolon, restoring it makes t current
  // again.
  TLexerState saved = parser.SaveLexerState();
  parser.NextToken();
  EXPECT_TRUE(parser.IsChar(';'));
  EXPECT_EQ(parser.TokenLine(), 2u);
  parser.RestoreLexerState(saved);
  EXPECT_EQ(parser.TokenText(), "t");
  parser.NextToken();
  parser.NextToken();
  // Past t and the semicolon, the lexer reports the end.
  EXPECT_TRUE(parser.AtEnd());
}

TEST_F(ExpressionParserTest, ALongButValidExpressionParsesWithinTheLimits) {
  // A chain just within the height limit, nesting just within the nesting limit, long literals.
  std::string chain = "1";
  // kMaxExpressionDepth operands joined by additions build a left-leaning chain that the limit
  // still allows.
  for (uint32_t i = 1; i < kMaxExpressionDepth; ++i) chain += "+1";
  std::unique_ptr<TExpToken> root = ParseTree(chain);
  EXPECT_EQ(root->OperatorCode, kOpAdd);

  // Parentheses add no node, so the deeply nested 1 renders as a bare integer.
  std::string nested(kMaxExpressionNesting - 1, '(');
  nested += "1";
  nested += std::string(kMaxExpressionNesting - 1, ')');
  EXPECT_EQ(Dump(nested), "int:1");

  std::string text(1 << 20, 'x');
  std::unique_ptr<TExpToken> literal = ParseTree("'" + text + "'");
  // A literal of 1 << 20 characters keeps every byte plus the terminator.
  EXPECT_EQ(literal->ValueSize(), (1u << 20) + 1);
  EXPECT_EQ(literal->StringValue(), text);

  std::string list = "a IN (0";
  for (int i = 1; i < 20000; ++i) list += "," + std::to_string(i);
  list += ")";
  // The IN node holds the tested column plus 20000 list values.
  EXPECT_EQ(ParseTree(list)->Arguments.size(), 20001u);
}

}  // namespace
}  // namespace varsek
