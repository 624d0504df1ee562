/*
 * Tests the expression verifier, which types a parsed tree against the fixture's table columns,
 * converts constants to the type of the opposite operand, sets parent links, and refuses trees
 * that are ill-typed or malformed. Each type error names the set of acceptable types and the line
 * and column of the offending token, and carries the owner's error code and context name. The
 * fixture supplies the parser and the verifier, plus helpers such as Verified, VerifyFailure and
 * FailureOf. Further tests cover the type-set text, result types, and the owner-facing checks
 * CheckAssignable, CheckCastable and CheckTypes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/expression_eval_test_support.h"

namespace varsek {
namespace {

using testing::EvalFailure;
using testing::ExpressionEvalTest;

using VerifierTest = ExpressionEvalTest;

// Type-set texts shared by several expected messages. As TypeSetText shows, NULL comes first and
// the last name is joined with "or".
constexpr std::string_view kNumbersDatesTimes =
    "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, Time, or "
    "Timestamp";
constexpr std::string_view kStringsAndMemo = "NULL, FixedChar, GUID, String, or Memo";
constexpr std::string_view kNumbers =
    "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD";

// Column is the 1-based column of the token the error names. In "Qty + 'a'" it is 7, where the
// quote of 'a' stands. Condition is passed to VerifyFailure and stays false in each case here.
struct TypeErrorCase {
  std::string Text;
  std::string Detail;  // without " in filter expression"
  int32_t Column = 0;
  bool Condition = false;
};

TEST_F(VerifierTest, TypeErrorsNameTheAcceptableTypes) {
  const std::string numbers_dates_times(kNumbersDatesTimes);
  const std::string strings(kStringsAndMemo);
  const std::string numbers(kNumbers);
  // Worked example: in "Born BETWEEN '2000-01-01' AND 7" the 7 is the 31st character. The IN
  // message splices "Boolean, " after the first six characters of the numeric set, "NULL, ",
  // giving "NULL, Boolean, SmallInt, ...".
  const std::vector<TypeErrorCase> cases = {
      {"Qty + 'a'", "Expected " + numbers_dates_times + " expression but instead found a", 7},
      {"Born = 5", "Expected NULL, Date, or Timestamp expression but instead found 5", 8},
      {"Born = 'abc'", "Expected NULL, Date, Time, or Timestamp expression but instead found abc",
       8},
      {"'x' < Stamp", "Expected NULL, Date, Time, or Timestamp expression but instead found x", 1},
      {"At = Born", "Expected NULL, Time expression but instead found Born", 6},
      {"Data = 'x'", "Expected NULL expression but instead found x", 8},
      {"Pic <> Pic", "Expected NULL expression but instead found Pic", 8},
      {"Name = Data", "Expected " + strings + " expression but instead found Data", 8},
      // A String right operand must be a String; anything else may also be a Memo.
      {"Name = 5", "Expected " + strings + " expression but instead found 5", 8},
      {"Notes < 5", "Expected " + strings + " expression but instead found 5", 9},
      {"Active > FALSE",
       "Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, Integer, "
       "LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression but "
       "instead found Active",
       1},
      {"Qty > TRUE", "Expected " + numbers + " expression but instead found TRUE", 7},
      {"Active = 'yes'",
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression but "
       "instead found yes",
       10},
      {"NOT Qty", "Expected NULL, Boolean expression but instead found Qty", 5},
      {"Qty AND Active", "Expected NULL, Boolean expression but instead found Qty", 1},
      {"-Name", "Expected " + numbers + " expression but instead found Name", 2},
      {"Name - 1",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, "
       "Time, or Timestamp expression but instead found Name",
       1},
      {"Born - Stamp",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, or Date expression but "
       "instead found Stamp",
       8},
      {"Born + Born",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but "
       "instead found Born",
       8},
      {"Price MOD 2",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found "
       "Price",
       1},
      {"Qty * Name", "Expected " + numbers + " expression but instead found Name", 7},
      {"Name LIKE 5", "Expected " + strings + " expression but instead found 5", 11},
      {"Qty IN (1, 'a')",
       "Expected " + numbers.substr(0, 6) + "Boolean, " + numbers.substr(6) +
           " expression but instead found a",
       12},
      {"Born BETWEEN '2000-01-01' AND 7",
       "Expected NULL, Date, or Timestamp expression but instead found 7", 31},
      {"UPPER(Qty)", "Expected " + strings + " expression but instead found Qty", 7},
      {"SUBSTRING(Name FROM 'a')",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found "
       "a",
       21},
      {"EXTRACT(YEAR FROM Qty)",
       "Expected NULL, Date, Time, or Timestamp expression but instead found Qty", 19},
      {"EXTRACT(YEAR FROM 'soon')",
       "Expected NULL, Date, Time, or Timestamp expression but instead found soon", 19},
      {"SQRT(Name)", "Expected " + numbers + " expression but instead found Name", 6},
      {"CAST(Born AS INTEGER)",
       "Expected NULL, FixedChar, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, "
       "Integer, LargeInt, Currency, Float, or BCD expression but instead found Born",
       6},
      {"CAST(Qty AS DATE)",
       "Expected NULL, FixedChar, String, Bytes, VarBytes, Date, or Timestamp expression but "
       "instead found Qty",
       6},
      {"IF(Active, 'a', 5)",
       "Expected NULL, FixedChar, GUID, String, or Memo expression but "
       "instead found 5",
       17},
      {"IF(Name, 1, 2)",
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression but "
       "instead found Name",
       4},
      {"COALESCE(Born, Qty)", "Expected NULL, Date, or Timestamp expression but instead found Qty",
       16},
      {"Missing = 1", "Expected column name but instead found Missing", 1},
      {"TEXTSEARCH('x' IN 'abc')", "Expected column name but instead found abc", 19},
      {"TEXTSEARCH('x' IN Qty)", "Expected " + strings + " expression but instead found Qty", 19},
      {"LASTAUTOINC(Name)", "Expected constant value but instead found Name", 13},
      {"CAST(Qty AS VARCHAR(0))",
       "Length argument must be greater than 0 and less than or equal to 512", 21},
      {"CAST(Qty AS CHAR(513))",
       "Length argument must be greater than 0 and less than or equal to 512", 18},
      {"CAST(Qty AS BYTES(Qty))",
       "Length argument must be greater than 0 and less than or equal to 512", 19},
      {"CAST(Qty AS DECIMAL(10, 5))",
       "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0",
       25},
      {"CAST(Qty AS NUMERIC(10, 1.5))",
       "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0",
       25},
      {"IF(Qty > 1, NULL, NULL)",
       "At least one of the IF expression arguments must be a non-NULL value", 13},
      {"IFNULL(Qty, NULL, NULL)",
       "At least one of the IFNULL expression arguments must be a non-NULL value", 13},
      {"NULLIF(NULL, NULL)",
       "At least one of the NULLIF expression arguments must be a non-NULL value", 8},
      {"COALESCE(NULL, NULL)",
       "At least one of the COALESCE expression arguments must be a non-NULL value", 10},
      {"CASE WHEN Active THEN NULL END",
       "At least one of the CASE..THEN expression arguments must be a non-NULL value", 23},
  };
  for (const TypeErrorCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EvalFailure failure = VerifyFailure(c.Text, c.Condition);
    EXPECT_EQ(failure.Code, VARSEK_INVALIDFILTER);
    EXPECT_EQ(failure.Detail, c.Detail + " in filter expression");
    EXPECT_EQ(failure.Line, 1);
    EXPECT_EQ(failure.Column, c.Column);
  }
}

TEST_F(VerifierTest, ErrorsCarryTheOwnersCodeAndTemplate) {
  EvalFailure failure = VerifyFailure("Qty > 1 AND\n  Born = 5");
  EXPECT_EQ(failure.Message,
            "VARSEK Engine Error # 10051 Filter error for the table 'customer' - Expected NULL, "
            "Date, or Timestamp expression but instead found 5 in filter expression at line 2, "
            "column 10");
  // Changing the verifier's code and context name changes the message template and the context
  // text together.
  verifier.SetErrorCode(VARSEK_SQLPARSE);
  verifier.SetContextName("SELECT SQL statement");
  EXPECT_EQ(VerifyFailure("Born = 5").Message,
            "VARSEK Engine Error # 11949 SQL parsing error - Expected NULL, Date, or Timestamp "
            "expression but instead found 5 in SELECT SQL statement at line 1, column 8");
}

TEST_F(VerifierTest, TypeSetTextsJoinTheLastNameWithOr) {
  // Each set is a type mask with one bit per type number, plus a subtype. Two names are joined by
  // a comma alone, and an empty mask leaves just "NULL".
  EXPECT_EQ(TypeSetText({uint32_t(1) << kTypeDate, kSubPlain}), "NULL, Date");
  EXPECT_EQ(TypeSetText(DateTimeTypes()), "NULL, Date, Time, or Timestamp");
  EXPECT_EQ(TypeSetText({0, 0}), "NULL");
  EXPECT_EQ(TypeSetText(BlobTypes()), "NULL, Memo, Graphic, or BLOB");
  EXPECT_EQ(TypeSetText(StringOrMemoTypes()), std::string(kStringsAndMemo));
}

TEST_F(VerifierTest, NullOperandsPassOnlyWhenAllowed) {
  // Parses with predicates only, then verifies with allow_null as the second argument.
  const auto verify = [this](std::string_view text, bool allow_null) {
    parser.SetSource(text);
    parser.NextToken();
    std::unique_ptr<TExpToken> root = parser.ParseExpression(kAllowPredicates);
    verifier.VerifyExpression(root, allow_null, false);
    return root;
  };
  // With NULL allowed, a NULL operand takes the other side's type. When both sides are NULL the
  // result stays untyped (0), as it does for UPPER(NULL).
  EXPECT_EQ(verify("Qty + NULL", true)->DataType, kTypeInteger);
  EXPECT_EQ(verify("NULL + NULL", true)->DataType, 0);
  EXPECT_EQ(verify("Born - NULL", true)->DataType, kTypeDate);
  EXPECT_EQ(verify("UPPER(NULL)", true)->DataType, 0);
  // Without allow_null the same text fails on the NULL as if it were any operand of the wrong
  // type.
  EvalFailure failure = FailureOf([&] { verify("Qty + NULL", false); });
  EXPECT_EQ(failure.Detail, "Expected " + std::string(kNumbersDatesTimes) +
                                " expression but instead found NULL in filter expression");
}

TEST_F(VerifierTest, DateAndTimeConstantsAreConvertedOppositeTheirOperand) {
  // The date text is converted against Born and the time text against At, and each constant keeps
  // its source text in TokenText.
  std::unique_ptr<TExpToken> tree = Verified("Born > '2000-02-29' AND At < '9:30 PM'");
  const TExpToken& date = *tree->Left->Right;
  EXPECT_EQ(date.DataType, kTypeDate);
  EXPECT_EQ(date.IntegerValue(), testing::DateValue(2000, 2, 29));
  EXPECT_EQ(date.TokenText, "2000-02-29");
  const TExpToken& time = *tree->Right->Right;
  EXPECT_EQ(time.DataType, kTypeTime);
  // 9:30 PM is stored as milliseconds since midnight: 21 * 3,600,000 + 30 * 60,000 = 77,400,000.
  EXPECT_EQ(time.IntegerValue(), 21 * 3600000 + 30 * 60000);
  EXPECT_EQ(Verified("Stamp = '2020-01-01'")->Right->DataType, kTypeTimestamp);
  // With no opposite operand, EXTRACT picks the type from the form of the text: a time, a date, or
  // a date followed by a time.
  EXPECT_EQ(Verified("EXTRACT(HOUR FROM '10:30')")->Arguments[0]->DataType, kTypeTime);
  EXPECT_EQ(Verified("EXTRACT(HOUR FROM '2020-01-01')")->Arguments[0]->DataType, kTypeDate);
  EXPECT_EQ(Verified("EXTRACT(HOUR FROM '2020-01-01 10:00')")->Arguments[0]->DataType,
            kTypeTimestamp);
  // A text in one IF branch takes the type of the other branch.
  EXPECT_EQ(Verified("IF(Active, Born, '2020-01-01')")->Arguments[2]->DataType, kTypeDate);
}

TEST_F(VerifierTest, ResultTypesOfOperatorsAndFunctions) {
  struct Case {
    std::string Text;
    std::string Type;  // FieldTypeName of the result
  };
  // Rules the table pins down: mixed integer widths widen (Small + Big gives LargeInt), integer
  // division gives Float, date minus date gives Integer while date minus a number stays Date,
  // String plus Memo gives Memo in either order, and negating Currency gives Float.
  const std::vector<Case> cases = {
      {"Qty = 1", "Boolean"},
      {"Small + Counter", "Integer"},
      {"Small + Big", "LargeInt"},
      {"Qty + Price", "Float"},
      {"Qty + Amount", "BCD"},
      {"Amount + Price", "Float"},
      {"Big * 2", "LargeInt"},
      {"Qty / Qty", "Float"},
      {"Qty / Amount", "BCD"},
      {"Amount / Price", "Float"},
      {"Small MOD Counter", "Integer"},
      {"Qty MOD Big", "LargeInt"},
      {"Money * 2", "Currency"},
      {"Money + Price", "Currency"},
      {"-Money", "Float"},
      {"-Id", "Integer"},
      {"Id + 1", "Integer"},
      {"Born - Born", "Integer"},
      {"Born - 1", "Date"},
      {"At - At", "Integer"},
      {"At + 1", "Time"},
      {"Stamp - Born", "Float"},
      {"Stamp - At", "Float"},
      {"Stamp + Big", "Timestamp"},
      {"Name + Code", "String"},
      {"Name + Notes", "Memo"},
      {"Notes + Name", "Memo"},
      {"COUNT(*)", "Integer"},
      {"SUM(Small)", "Integer"},
      {"SUM(Qty)", "LargeInt"},
      {"SUM(Price)", "Float"},
      {"SUM(Money)", "Currency"},
      {"AVG(Born)", "Date"},
      {"SUM(NULL)", "Float"},
      {"MIN(Id)", "Integer"},
      {"MAX(Name)", "String"},
      {"STDDEV(Qty)", "Float"},
      {"UPPER(Notes)", "Memo"},
      {"LENGTH(Notes)", "Integer"},
      {"CEILING(Price)", "LargeInt"},
      {"SIGN(Amount)", "Integer"},
      {"ROUND(Amount)", "BCD"},
      {"ABS(Money)", "Currency"},
      {"MOD(Qty, Big)", "LargeInt"},
      {"PI", "Float"},
      {"CAST(Qty AS AUTOINC)", "AutoInc"},
      {"CAST(Qty AS MONEY)", "Currency"},
      {"CAST(Qty AS MEMO)", "Memo"},
      {"TEXTOCCURS('a' IN Name)", "Integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    parser.SetSource(c.Text);
    parser.NextToken();
    // Parsed with aggregates and * allowed and verified with NULL allowed, so SUM(NULL) still gets
    // a type.
    std::unique_ptr<TExpToken> root = parser.ParseExpression(kAllowAggregates | kAllowStar);
    verifier.VerifyExpression(root, true, false);
    EXPECT_EQ(FieldTypeName(root->DataType, root->SubType), c.Type);
  }
  // Boolean is not in the set MIN accepts, so MIN(Active) is refused.
  parser.SetSource("MIN(Active)");
  parser.NextToken();
  std::unique_ptr<TExpToken> min = parser.ParseExpression(kAllowAggregates);
  EXPECT_EQ(FailureOf([&] { verifier.VerifyExpression(min, true, false); }).Detail,
            "Expected NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, "
            "Currency, Float, BCD, Date, Time, or Timestamp expression but instead found Active in "
            "filter expression");
}

TEST_F(VerifierTest, CompatibilityChecksForOwners) {
  TExpToken date_text(kTokenKindConstant, 0, "2020-01-02");
  date_text.SetStringValue("2020-01-02");
  // The date text is converted in place to the Timestamp target type.
  verifier.CheckAssignable(date_text, kTypeTimestamp, 0, true);
  EXPECT_EQ(date_text.DataType, kTypeTimestamp);

  TExpToken number(kTokenKindConstant, 0, "5");
  number.SetIntegerValue(5);
  // An integer constant is assignable to Float and to Boolean, but not to String or Time.
  verifier.CheckAssignable(number, kTypeFloat, 0, false);
  verifier.CheckAssignable(number, kTypeBoolean, 0, false);
  EvalFailure failure = FailureOf([&] { verifier.CheckAssignable(number, kTypeString, 0, true); });
  EXPECT_EQ(failure.Detail, "Expected " + std::string(kStringsAndMemo) +
                                " expression but instead found 5 in filter expression");
  EXPECT_EQ(FailureOf([&] { verifier.CheckAssignable(number, kTypeTime, 0, true); }).Detail,
            "Expected NULL, Time expression but instead found 5 in filter expression");
  // Casting the integer to String passes, while casting it to Time fails with the filter code.
  verifier.CheckCastable(number, kTypeString, false);
  EXPECT_EQ(FailureOf([&] { verifier.CheckCastable(number, kTypeTime, false); }).Code,
            VARSEK_INVALIDFILTER);
  verifier.CheckTypes(number, NumericTypes(), false);
  verifier.CheckTypes(number, SortableTypes(), false);
  EXPECT_EQ(FailureOf([&] { verifier.CheckTypes(number, DateTimeTypes(), false); }).Detail,
            "Expected NULL, Date, Time, or Timestamp expression but instead found 5 in filter "
            "expression");

  TExpToken null_constant(kTokenKindConstant, 0, "NULL");
  null_constant.SetNullValue();
  // A NULL constant passes a type check only when the last argument allows NULL.
  verifier.CheckTypes(null_constant, DateTimeTypes(), true);
  EXPECT_EQ(FailureOf([&] { verifier.CheckTypes(null_constant, DateTimeTypes(), false); }).Code,
            VARSEK_INVALIDFILTER);
  // RaiseExpectedKind throws, and with both flags set its message names both a column name and a
  // constant value.
  EXPECT_EQ(FailureOf([&] { verifier.RaiseExpectedKind(number, true, true); }).Detail,
            "Expected column name or constant value but instead found 5 in filter expression");
}

TEST_F(VerifierTest, MalformedTreesAreRefusedNotFollowed) {
  // Trees arrive from the wire too: a node missing an operand or argument is an error.
  auto binary = std::make_unique<TExpToken>(kTokenKindBinary, kOpAdd, "+", 1, 3);
  binary->Left = std::make_unique<TExpToken>(kTokenKindConstant, 0, "1", 1, 1);
  binary->Left->SetIntegerValue(1);
  EXPECT_EQ(FailureOf([&] { verifier.VerifyExpression(binary, true, false); }).Detail,
            "Invalid expression + found in filter expression");

  // A CAST with no arguments, function code 200 and kind 9 are each refused with the filter code.
  auto cast = std::make_unique<TExpToken>(kTokenKindFunction, kFnCast, "CAST", 1, 1);
  EXPECT_EQ(FailureOf([&] { verifier.VerifyExpression(cast, true, false); }).Detail,
            "Invalid expression CAST found in filter expression");

  auto unknown = std::make_unique<TExpToken>(kTokenKindFunction, 200, "WHAT", 1, 1);
  EXPECT_EQ(FailureOf([&] { verifier.VerifyExpression(unknown, true, false); }).Code,
            VARSEK_INVALIDFILTER);

  auto bad_kind = std::make_unique<TExpToken>(uint8_t(9), 0, "?", 1, 1);
  EXPECT_EQ(FailureOf([&] { verifier.VerifyExpression(bad_kind, true, false); }).Code,
            VARSEK_INVALIDFILTER);

  // A verified SUBSTRING cut down to one argument, and a LIKE whose pattern argument is reset to
  // null, must fail when verified again.
  std::unique_ptr<TExpToken> substring = Verified("SUBSTRING(Name FROM 2)");
  substring->Arguments.resize(1);
  EXPECT_EQ(FailureOf([&] { verifier.VerifyExpression(substring, true, false); }).Code,
            VARSEK_INVALIDFILTER);

  std::unique_ptr<TExpToken> like = Verified("Name LIKE 'a%'");
  like->Arguments[1].reset();
  EXPECT_EQ(FailureOf([&] { verifier.VerifyExpression(like, true, false); }).Code,
            VARSEK_INVALIDFILTER);

  // An IN (SELECT ...) needs an owner that types the nested query.
  parser.SetSource("Qty IN (SELECT x FROM t)");
  // The parser's hook skips the nested query's tokens up to the closing parenthesis and returns no
  // query object.
  parser.OnSubQuery = [](TExpressionParser& nested) {
    while (!nested.IsChar(')')) nested.NextToken();
    return static_cast<TDataQuery*>(nullptr);
  };
  parser.NextToken();
  std::unique_ptr<TExpToken> in_query = parser.ParseExpression(kAllowPredicates | kAllowSubqueries);
  // With no verifier OnSubQuery hook, the IN (SELECT ...) cannot be typed and is refused.
  EXPECT_EQ(FailureOf([&] { verifier.VerifyExpression(in_query, true, false); }).Code,
            VARSEK_INVALIDFILTER);
  // The hook types the query node as an Integer with a 4-byte value, after which the IN test
  // verifies to Boolean.
  verifier.OnSubQuery = [](TExpToken& query) {
    query.DataType = kTypeInteger;
    query.SetValueSize(4);
  };
  verifier.VerifyExpression(in_query, true, false);
  EXPECT_EQ(in_query->DataType, kTypeBoolean);
}

TEST_F(VerifierTest, VerificationSetsParentsAndIsRepeatable) {
  std::unique_ptr<TExpToken> tree = Verified("IF(Active, UPPER(Name), 'x') = 'A' OR Qty", true);
  // Walks the tree with an explicit stack and checks that each operand and argument points back to
  // its parent.
  std::vector<const TExpToken*> pending{tree.get()};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    for (const TExpToken* child : {node->Left.get(), node->Right.get()}) {
      if (child == nullptr) continue;
      EXPECT_EQ(child->Parent, node);
      pending.push_back(child);
    }
    for (const auto& argument : node->Arguments) {
      EXPECT_EQ(argument->Parent, node);
      pending.push_back(argument.get());
    }
  }
  const std::string first = DumpExpressionTree(*tree);
  // Verifying the already verified tree again, this time with the last flag set, must leave its
  // dump unchanged.
  verifier.VerifyExpression(tree, true, true);
  EXPECT_EQ(DumpExpressionTree(*tree), first);
}

}  // namespace
}  // namespace varsek
