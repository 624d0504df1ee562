/*
 * Tests that an expression evaluator gives the right type and value for columns, operators, NULL
 * handling and built-in functions over one fixture record. Most tests pass a table of expression
 * texts to Expect, which evaluates each one twice: once through the compiled tree and once
 * uncompiled. Both runs must give the same "Type:value" string, so any difference between the two
 * paths shows up as a failure. Other tests work on the trees directly to check value sizes, buffer
 * reuse, error codes and the values an owning source supplies. Columns whose names start with No
 * read as NULL.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "expr/expression_eval_test_support.h"

namespace varsek {
namespace {

using testing::EvalFailure;
using testing::ExpressionEvalTest;

// One row of a result table: the expression text and the result it must give.
struct EvalCase {
  std::string Text;
  std::string Expected;  // "Type:value" of the compiled tree's result
  // Passed to the evaluation method as its second argument. When true, the text is verified in
  // condition position, so a bare value is rewritten to "= TRUE" (see
  // BareValuesInConditionPositionAreComparedWithTrue).
  bool Condition = false;
};

// Runs a table of cases compiled and, since compilation must not change a result, uncompiled.
void ExpectResults(ExpressionEvalTest& test, const std::vector<EvalCase>& cases,
                   std::string (ExpressionEvalTest::*eval)(std::string_view, bool)) {
  // Each case runs in its own try block. An engine error thrown by one expression is recorded as a
  // failure with its message, and the loop goes on with the remaining cases instead of ending the
  // test.
  for (const EvalCase& c : cases) {
    // Names the failing expression in the gtest output, since every case reports from the same
    // EXPECT_EQ line.
    SCOPED_TRACE(c.Text);
    try {
      EXPECT_EQ((test.*eval)(c.Text, c.Condition), c.Expected);
    } catch (const EVARSEKEngineError& error) {
      ADD_FAILURE() << error.Message();
    }
  }
}

// Fixture for the evaluator tests. It adds only the helper that checks a result table against both
// evaluation paths.
class EvaluatorTest : public ExpressionEvalTest {
 protected:
  // Runs the compiled path first, then the uncompiled one. A table is correct only if both paths
  // give every expected string.
  void Expect(const std::vector<EvalCase>& cases) {
    ExpectResults(*this, cases, &ExpressionEvalTest::Eval);
    ExpectResults(*this, cases, &ExpressionEvalTest::EvalUncompiled);
  }
};

TEST_F(EvaluatorTest, ColumnsOfEveryTypeReadTheirRecordValues) {
  Expect({
      {"Name", "String:Smith"},    {"Code", "FixedChar:AB"},
      {"Born", "Date:1990-05-17"}, {"Notes", "Memo:The quick brown fox"},
      {"Active", "Boolean:TRUE"},  {"Small", "SmallInt:-7"},
      {"Qty", "Integer:12"},       {"Price", "Float:2.5"},
      {"Money", "Currency:19.5"},  {"Amount", "BCD:123.45"},
      {"At", "Time:13:45:30.250"}, {"Stamp", "Timestamp:2021-03-04 05:06:07.089"},
      {"Counter", "Word:65535"},   {"Big", "LargeInt:9000000000"},
      {"Id", "AutoInc:5"},         {"Guid", "GUID:{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {"Data", "BLOB:NULL"},       {"NoName", "String:NULL"},
      {"NoQty", "Integer:NULL"},   {"NoDate", "Date:NULL"},
      {"NoNotes", "Memo:NULL"},    {"RecordID", "Integer:0"},
  });
  // Bin is checked through its raw bytes instead of through the table, by compiling and evaluating
  // it by hand.
  std::unique_ptr<TExpToken> bin = Compiled("Bin");
  evaluator.EvaluateExpression(*bin);
  ASSERT_EQ(bin->DataType, kTypeBytes);
  // The length is given explicitly so the comparison covers exactly four raw bytes and does not
  // stop at a NUL.
  EXPECT_EQ(BytesOf(*bin), std::string_view("\x01\x02\x03\x04", 4));
}

TEST_F(EvaluatorTest, ArithmeticFollowsTheResultTypesOfItsOperands) {
  // Results follow their operands' types. An integer plus a Word widens, so 65535 + 1 gives
  // Integer 65536. Integer division gives a Float (12 / 5 = 2.4). MOD keeps the dividend's sign
  // (-7 MOD 3 = -1). BCD results keep two decimal places and round, so 123.45 / 7 = 17.6357 shows
  // as 17.64. Date minus date gives whole days: 31+28+31+30 days to May 1, plus 16, is 136. Time
  // arithmetic wraps modulo 86400000 ms: 13:45:30.250 is 49530250 ms, minus 50000000 is -469750,
  // plus one day is 85930250 ms, which is 23:52:10.250.
  Expect({
      {"Qty + 1", "Integer:13"},
      {"Small + Qty", "Integer:5"},
      {"Counter + 1", "Integer:65536"},
      {"Id * 2", "Integer:10"},
      {"Big + 1", "LargeInt:9000000001"},
      {"Big MOD 7", "LargeInt:5"},
      {"Qty MOD 5", "Integer:2"},
      {"-7 MOD 3", "Integer:-1"},
      {"Qty / 5", "Float:2.4"},
      {"Qty * Price", "Float:30"},
      {"Price - 3", "Float:-0.5"},
      {"Money + 1", "Currency:20.5"},
      {"Qty * Money", "Currency:234"},
      {"-Money", "Float:-19.5"},
      {"-Qty", "Integer:-12"},
      {"+Small", "SmallInt:-7"},
      {"-Amount", "BCD:-123.45"},
      {"Amount + 1", "BCD:124.45"},
      {"Amount - Amount", "BCD:0"},
      {"Amount * 2", "BCD:246.9"},
      {"Amount / 3", "BCD:41.15"},
      {"Amount / 7", "BCD:17.64"},
      {"Amount * Price", "Float:308.625"},
      {"Qty / Amount", "BCD:0.1"},
      {"Name + ' Jr'", "String:Smith Jr"},
      {"Name || '!' || Code", "String:Smith!AB"},
      {"'Mr ' + NoName", "String:Mr "},
      {"NoName + NoName", "String:NULL"},
      {"Name + Notes", "Memo:SmithThe quick brown fox"},
      {"Born + 1", "Date:1990-05-18"},
      {"1 + Born", "Date:1990-05-18"},
      {"Born - 17", "Date:1990-04-30"},
      {"Born - '1990-01-01'", "Integer:136"},
      {"At + 1000", "Time:13:45:31.250"},
      {"At + 86400000", "Time:13:45:30.250"},
      {"At - 50000000", "Time:23:52:10.250"},
      {"At - '13:00'", "Integer:2730250"},
      {"Stamp + 1000", "Timestamp:2021-03-04 05:06:08.089"},
      {"Stamp - Born", "Float:971931967089"},
      {"Stamp - Stamp", "Float:0"},
  });
}

TEST_F(EvaluatorTest, ArithmeticOnNullNumbersIsNullWhileConcatenationReadsNullAsEmpty) {
  // A NULL operand makes the result NULL in the type of the non-NULL side. The last three cases
  // show that string and Memo concatenation instead treat a NULL operand as empty text.
  Expect({
      {"1 + NULL", "Integer:NULL"},
      {"Qty + NoQty", "Integer:NULL"},
      {"NoPrice * 2", "Float:NULL"},
      {"NoAmount + Amount", "BCD:NULL"},
      {"NoDate + 1", "Date:NULL"},
      {"Born - NoDate", "Integer:NULL"},
      {"NoAt + 5", "Time:NULL"},
      {"-NoQty", "Integer:NULL"},
      {"'abc' + NoName", "String:abc"},
      {"NoName + 'abc'", "String:abc"},
      {"NoNotes + Name", "Memo:Smith"},
  });
}

TEST_F(EvaluatorTest, ComparisonsFollowTheNullRules) {
  // Numbers compare across types (Qty = 12.0 is true). Date and time columns compare with strings
  // in their text forms, including '1:45 PM'. String comparison is case sensitive, so 'smith' does
  // not equal Smith. A NULL compared with a non-NULL value is false for =, <, > and <=, and true
  // for <>.
  Expect({
      {"Qty = 12", "Boolean:TRUE"},
      {"Qty <> 12", "Boolean:FALSE"},
      {"Qty >< 11", "Boolean:TRUE"},
      {"Qty > 11.5", "Boolean:TRUE"},
      {"Qty = 12.0", "Boolean:TRUE"},
      {"Qty = 12.5", "Boolean:FALSE"},
      {"Qty <= Small", "Boolean:FALSE"},
      {"Big > 2147483647", "Boolean:TRUE"},
      {"Counter = 65535", "Boolean:TRUE"},
      {"Amount = 123.45", "Boolean:TRUE"},
      {"Amount < 123.46", "Boolean:TRUE"},
      {"Amount >= Qty", "Boolean:TRUE"},
      {"Money = 19.5", "Boolean:TRUE"},
      {"Active = 1", "Boolean:TRUE"},
      {"Qty = TRUE", "Boolean:FALSE"},
      {"Born = '1990-05-17'", "Boolean:TRUE"},
      {"'1990-05-17' = Born", "Boolean:TRUE"},
      {"Stamp > Born", "Boolean:TRUE"},
      {"Born = Stamp", "Boolean:FALSE"},
      {"Stamp = '2021-03-04 05:06:07.089'", "Boolean:TRUE"},
      {"At < '14:00'", "Boolean:TRUE"},
      {"At > '1:45 PM'", "Boolean:TRUE"},
      {"Bin = Bin", "Boolean:TRUE"},
      {"Bin = VBin", "Boolean:FALSE"},
      {"Bin < VBin", "Boolean:TRUE"},
      {"Guid = Guid", "Boolean:TRUE"},
      {"Name = 'Smith'", "Boolean:TRUE"},
      {"Name = 'smith'", "Boolean:FALSE"},
      {"Name > 'Smi'", "Boolean:TRUE"},
      {"Notes = 'The quick brown fox'", "Boolean:TRUE"},
      {"Name <> Notes", "Boolean:TRUE"},
      // NULL = NULL is true and NULL <> NULL false: "= NULL" behaves like IS NULL.
      {"NULL = NULL", "Boolean:TRUE"},
      {"NULL <> NULL", "Boolean:FALSE"},
      {"NoQty = NULL", "Boolean:TRUE"},
      {"NoQty IS NULL", "Boolean:TRUE"},
      {"Qty IS NULL", "Boolean:FALSE"},
      {"NoQty IS NOT NULL", "Boolean:FALSE"},
      {"NoQty = 5", "Boolean:FALSE"},
      {"NoQty <> 5", "Boolean:TRUE"},
      {"NoQty > 5", "Boolean:FALSE"},
      {"NoQty < 5", "Boolean:FALSE"},
      {"NoQty <= NoQty", "Boolean:FALSE"},
      {"NoDate < Born", "Boolean:FALSE"},
      {"NoName IS NULL", "Boolean:TRUE"},
      {"NoNotes IS NULL", "Boolean:TRUE"},
      // Ordering comparisons read a NULL string as empty.
      {"NoName < 'a'", "Boolean:TRUE"},
      {"NoName >= NULL", "Boolean:TRUE"},
      {"Name > NoName", "Boolean:TRUE"},
      {"NoName = ''", "Boolean:TRUE"},
  });
}

// AND, OR and NOT take NULL as FALSE and always give a Boolean result. In the last case, NoQty = 1
// is false and NoQty <> NULL is false, so both NOTs are true.
TEST_F(EvaluatorTest, LogicReadsNullAsFalseAndNeverYieldsNull) {
  Expect({
      {"NoFlag AND TRUE", "Boolean:FALSE"},
      {"TRUE AND NoFlag", "Boolean:FALSE"},
      {"NoFlag OR TRUE", "Boolean:TRUE"},
      {"NoFlag OR NoFlag", "Boolean:FALSE"},
      {"NOT NoFlag", "Boolean:TRUE"},
      {"NOT Active", "Boolean:FALSE"},
      {"Active AND Qty > 10", "Boolean:TRUE"},
      {"NoQty > 1 OR Qty > 1", "Boolean:TRUE"},
      {"NOT (NoQty > 1)", "Boolean:TRUE"},
      {"NOT (NoQty = 1) AND NOT (NoQty <> NULL)", "Boolean:TRUE"},
  });
}

// Verified with true puts the text in condition position. There a bare value becomes an equality
// with TRUE, and the same happens to operands of NOT, AND and OR.
TEST_F(EvaluatorTest, BareValuesInConditionPositionAreComparedWithTrue) {
  std::unique_ptr<TExpToken> tree = Verified("Active", true);
  EXPECT_EQ(DumpExpressionTree(*tree), "(= col:Active bool:TRUE)");
  EXPECT_EQ(tree->DataType, kTypeBoolean);
  // The rewrite must also relink the moved operand's Parent to the new equality node.
  EXPECT_EQ(tree->Left->Parent, tree.get());
  EXPECT_EQ(DumpExpressionTree(*Verified("NOT Qty AND (Active OR NoFlag)", true)),
            "(AND (NOT (= col:Qty bool:TRUE)) (OR (= col:Active bool:TRUE) (= col:NoFlag "
            "bool:TRUE)))");
  // Not in condition position, and not below NOT, AND or OR: left alone.
  EXPECT_EQ(DumpExpressionTree(*Verified("Active", false)), "col:Active");
  // A condition that is already a comparison is left as it is.
  EXPECT_EQ(DumpExpressionTree(*Verified("Qty + 1 = 2", true)), "(= (+ col:Qty int:1) int:2)");
  // Qty compares 12 with TRUE (1), so it is false. An IF or CASE used as a condition yields a
  // Boolean even though its branches are integers. IF's first argument is read the same way when
  // not in condition position, so IF(Qty, ...) picks 'no'.
  Expect({
      {"Active", "Boolean:TRUE", true},
      {"NoFlag", "Boolean:FALSE", true},
      {"NOT NoFlag", "Boolean:TRUE", true},
      {"Qty", "Boolean:FALSE", true},  // 12 is not TRUE (1)
      {"Id - 4", "Integer:1", true},   // arithmetic is not rewritten
      {"IF(Qty > 1, 1, 0)", "Boolean:TRUE", true},
      {"CASE WHEN Active THEN 1 ELSE 0 END", "Boolean:TRUE", true},
      {"IF(Qty, 'yes', 'no')", "String:no"},
  });
}

TEST_F(EvaluatorTest, InAndBetweenCompareWithTheEqualityRules) {
  // Membership uses the equality rules, so NULL IN (NULL, 1) is true because NULL = NULL is true.
  // BETWEEN includes both bounds (12 BETWEEN 12 AND 12). With the rule that a NULL string orders
  // as empty, NoName BETWEEN NULL AND 'a' is true.
  Expect({
      {"Qty IN (1, 12, 3)", "Boolean:TRUE"},
      {"Qty IN (1, 2)", "Boolean:FALSE"},
      {"Qty NOT IN (1, 2)", "Boolean:TRUE"},
      {"Name IN ('Jones', 'Smith')", "Boolean:TRUE"},
      {"Born IN ('1990-05-17', '2000-01-01')", "Boolean:TRUE"},
      {"NoQty IN (NULL, 1)", "Boolean:TRUE"},
      {"NoQty IN (1, 2)", "Boolean:FALSE"},
      {"NoQty NOT IN (1)", "Boolean:TRUE"},
      {"Price BETWEEN 2 AND 3", "Boolean:TRUE"},
      {"Qty BETWEEN 12 AND 12", "Boolean:TRUE"},
      {"Qty NOT BETWEEN 1 AND 5", "Boolean:TRUE"},
      {"Born BETWEEN '1990-01-01' AND '1990-12-31'", "Boolean:TRUE"},
      {"NoQty BETWEEN 1 AND 2", "Boolean:FALSE"},
      {"NoQty NOT BETWEEN 1 AND 2", "Boolean:TRUE"},
      {"Name BETWEEN 'S' AND 'T'", "Boolean:TRUE"},
      {"NoName BETWEEN NULL AND 'a'", "Boolean:TRUE"},
  });
}

TEST_F(EvaluatorTest, StringFunctionsAndTheirBounds) {
  // A result that would be empty comes out as NULL: SUBSTRING past the end, a zero or negative
  // length, LEFT of 0, REPEAT of 0, or trimming '---'. A start below 1 does not shorten the count,
  // so FROM 0 FOR 2 still gives "Sm". OCCURS counts without overlap: 'aa' fits twice into 'aaaaa'.
  // TRIM uses only the first character of its trim argument, so 'xxabyy' loses the x's and keeps
  // 'yy'. Functions applied to a Memo keep the Memo type.
  Expect({
      {"UPPER(Name)", "String:SMITH"},
      {"LCASE(Name)", "String:smith"},
      {"UPPER(NoName)", "String:NULL"},
      {"UPPER(Notes)", "Memo:THE QUICK BROWN FOX"},
      {"SUBSTRING(Name FROM 2 FOR 3)", "String:mit"},
      {"SUBSTRING(Name, 2, 100)", "String:mith"},
      {"SUBSTRING(Name FROM 0 FOR 2)", "String:Sm"},
      {"SUBSTRING(Name FROM -5)", "String:Smith"},
      {"SUBSTRING(Name FROM 4)", "String:th"},
      {"SUBSTRING(Name FROM 6)", "String:NULL"},
      {"SUBSTRING(Name FROM 2 FOR 0)", "String:NULL"},
      {"SUBSTRING(Name FROM 2 FOR -1)", "String:NULL"},
      {"SUBSTRING(NoName FROM 1)", "String:NULL"},
      {"SUBSTRING(Name FROM NoQty)", "String:NULL"},
      {"SUBSTRING(Notes FROM 5 FOR 5)", "Memo:quick"},
      {"REPLACE('i' WITH 'ee' IN Name)", "String:Smeeth"},
      {"REPLACE('x', 'y', Name)", "String:Smith"},
      {"REPLACE('Smith' WITH NULL IN Name)", "String:NULL"},
      {"REPLACE('o' WITH '0' IN Notes)", "Memo:The quick br0wn f0x"},
      {"REPLACE(NULL WITH 'x' IN Name)", "String:Smith"},
      {"POS('it' IN Name)", "Integer:3"},
      {"POSITION('zz', Name)", "Integer:0"},
      {"POS('a' IN NoName)", "Integer:0"},
      {"POS(NULL IN Name)", "Integer:0"},
      {"OCCURS('o' IN Notes)", "Integer:2"},
      {"OCCURS('aa' IN 'aaaaa')", "Integer:2"},
      {"OCCURS('x' IN NoName)", "Integer:0"},
      {"TRIM(LEADING '-' FROM '--ab--')", "String:ab--"},
      {"TRIM(TRAILING '-' FROM '--ab--')", "String:--ab"},
      {"TRIM(BOTH '-' FROM '--ab--')", "String:ab"},
      {"TRIM(BOTH 'xy' FROM 'xxabyy')", "String:abyy"},
      {"TRIM(BOTH '-' FROM '---')", "String:NULL"},
      {"TRIM(BOTH NULL FROM ' a ')", "String: a "},
      {"LTRIM('  a ')", "String:a "},
      {"RTRIM('  a ')", "String:  a"},
      {"ALLTRIM('  a  ')", "String:a"},
      {"LENGTH(Name)", "Integer:5"},
      {"LENGTH(NoName)", "Integer:0"},
      {"LENGTH(Notes)", "Integer:19"},
      {"LEFT(Name FOR 2)", "String:Sm"},
      {"LEFT(Name, 99)", "String:Smith"},
      {"LEFT(Name, 0)", "String:NULL"},
      {"RIGHT(Name, 3)", "String:ith"},
      {"RIGHT(Name, -1)", "String:NULL"},
      {"RIGHT(Name, NoQty)", "String:NULL"},
      {"REPEAT('ab' FOR 3)", "String:ababab"},
      {"REPEAT('ab', 0)", "String:NULL"},
      {"REPEAT(NoName, 3)", "String:NULL"},
      {"CONCAT(Name WITH '!')", "String:Smith!"},
      {"CONCAT(NoName, NoName)", "String:NULL"},
  });
}

TEST_F(EvaluatorTest, StringFunctionResultsTakeTheirDeclaredSizes) {
  // The sizes hang together: Name gives 21, and Code gives 11 through REPLACE. Name + Code gives
  // 31 (21 + 11 - 1), CONCAT(Name, 'ab') gives 23, and REPEAT(Code, 3) gives 31 (3 × 10 + 1). So
  // each size is a character count plus one shared extra byte. With a count that is not a
  // constant, REPEAT keeps Code's own size. VARCHAR(8) gives 9, WIDECHAR(8) gives 16 and BYTES(8)
  // gives 8.
  const auto size_of = [this](std::string_view text) { return Verified(text)->ValueSize(); };
  EXPECT_EQ(size_of("Name"), 21u);
  EXPECT_EQ(size_of("Name + Code"), 31u);
  EXPECT_EQ(size_of("CONCAT(Name, 'ab')"), 23u);
  EXPECT_EQ(size_of("UPPER(Name)"), 21u);
  EXPECT_EQ(size_of("REPLACE('a', 'b', Code)"), 11u);
  EXPECT_EQ(size_of("REPEAT(Code, 3)"), 31u);
  EXPECT_EQ(size_of("REPEAT(Code, Qty)"), 11u);
  EXPECT_EQ(size_of("CAST(Qty AS VARCHAR(8))"), 9u);
  EXPECT_EQ(size_of("CAST(Qty AS WIDECHAR(8))"), 16u);
  EXPECT_EQ(size_of("CAST(Qty AS BYTES(8))"), 8u);
  EXPECT_EQ(size_of("CAST(Qty AS GUID)"), 39u);
  EXPECT_EQ(size_of("CAST(Qty AS DECIMAL(10, 3))"), 34u);
  EXPECT_EQ(Verified("CAST(Qty AS DECIMAL(10, 3))")->Scale, 3);
  // IF takes the larger of its branch sizes, and the type that holds both branches: Integer and
  // Float give an 8-byte Float.
  EXPECT_EQ(size_of("IF(Active, Code, Name)"), 21u);
  EXPECT_EQ(size_of("IF(Active, Qty, Price)"), 8u);
  EXPECT_EQ(Verified("IF(Active, Qty, Price)")->DataType, kTypeFloat);
  // Adding an integer leaves the BCD operand's scale of 2 unchanged.
  EXPECT_EQ(Verified("Amount + Qty")->Scale, 2);
  EXPECT_EQ(Verified("CURRENT_GUID")->SubType, kSubtypeGuid);
}

TEST_F(EvaluatorTest, CastConvertsBetweenTypesAndTheirTextForms) {
  // Casts to integer types truncate toward zero: '12.7' gives 12 and -2.9 gives -2. Times and
  // timestamps cast to text in 12-hour form with AM or PM by default. A date cast to TIMESTAMP
  // gets midnight. DECIMAL(10, 2) cuts '1.23456' to two places.
  Expect({
      {"CAST('12' AS INTEGER)", "Integer:12"},
      {"CAST(' 12 ' AS SMALLINT)", "SmallInt:12"},
      {"CAST('12.7' AS INTEGER)", "Integer:12"},
      {"CAST(Price AS INTEGER)", "Integer:2"},
      {"CAST(-2.9 AS LARGEINT)", "LargeInt:-2"},
      {"CAST(Amount AS INTEGER)", "Integer:123"},
      {"CAST(Active AS INTEGER)", "Integer:1"},
      {"CAST(Qty AS VARCHAR(10))", "String:12"},
      {"CAST(Price AS VARCHAR(10))", "String:2.5"},
      {"CAST(Amount AS VARCHAR(10))", "String:123.45"},
      {"CAST(Name AS CHAR(3))", "FixedChar:Smi"},
      {"CAST(Active AS VARCHAR(5))", "String:TRUE"},
      {"CAST(Born AS VARCHAR(20))", "String:1990-05-17"},
      {"CAST(At AS VARCHAR(20))", "String:01:45:30.250 PM"},
      {"CAST(Stamp AS VARCHAR(30))", "String:2021-03-04 05:06:07.089 AM"},
      {"CAST('2020-02-29' AS DATE)", "Date:2020-02-29"},
      {"CAST(Stamp AS DATE)", "Date:2021-03-04"},
      {"CAST(Stamp AS TIME)", "Time:05:06:07.089"},
      {"CAST('7:05 pm' AS TIME)", "Time:19:05"},
      {"CAST(Born AS TIMESTAMP)", "Timestamp:1990-05-17 00:00"},
      {"CAST('2020-01-02 03:04' AS TIMESTAMP)", "Timestamp:2020-01-02 03:04"},
      {"CAST('true' AS BOOLEAN)", "Boolean:TRUE"},
      {"CAST(0 AS BOOL)", "Boolean:FALSE"},
      {"CAST(Amount AS FLOAT)", "Float:123.45"},
      {"CAST(Qty AS MONEY)", "Currency:12"},
      {"CAST(Price AS DECIMAL(10,1))", "BCD:2.5"},
      {"CAST('1.23456' AS DECIMAL(10, 2))", "BCD:1.23"},
      {"CAST(NULL AS INTEGER)", "Integer:NULL"},
      {"CAST(NoDate AS VARCHAR(10))", "String:NULL"},
      {"CAST(Name AS MEMO)", "Memo:Smith"},
  });
  // Explicit lengths keep the embedded zero bytes: "Bytes:" is 6 characters plus 2 bytes, and
  // "VarBytes:" is 9 plus 6. The 4-byte Bin is padded with zeros up to VARBYTES(6).
  EXPECT_EQ(Eval("CAST(Qty AS BYTES(2))"), std::string("Bytes:\x0c\0", 8));
  EXPECT_EQ(Eval("CAST(Bin AS VARBYTES(6))"), std::string("VarBytes:\x01\x02\x03\x04\0\0", 15));
  // Switching the evaluator to 24-hour time drops the PM suffix from the same cast.
  evaluator.SetTwentyFourHourTime(true);
  EXPECT_EQ(Eval("CAST(At AS VARCHAR(20))"), "String:13:45:30.250");
}

TEST_F(EvaluatorTest, CastFailuresRaiseConversionErrors) {
  struct Case {
    std::string Text;
    std::string Detail;
  };
  // Range checks cover the target type. 40000 does not fit SMALLINT, -1 does not fit WORD, Big
  // does not fit INTEGER, and 1e300 fits neither INTEGER nor DECIMAL(10, 2). A too-long digit
  // string overflows LARGEINT.
  const std::vector<Case> cases = {
      {"CAST('abc' AS INTEGER)", "'abc' is not a valid integer value"},
      {"CAST('abc' AS FLOAT)", "'abc' is not a valid floating point value"},
      {"CAST('2020-13-01' AS DATE)", "'2020-13-01' is not a valid date"},
      {"CAST('25:00' AS TIME)", "'25:00' is not a valid time"},
      {"CAST('soon' AS TIMESTAMP)", "'soon' is not a valid date and time"},
      {"CAST('maybe' AS BOOLEAN)", "'maybe' is not a valid boolean"},
      {"CAST(40000 AS SMALLINT)", "Numeric overflow"},
      {"CAST(-1 AS WORD)", "Numeric overflow"},
      {"CAST(Big AS INTEGER)", "Numeric overflow"},
      {"CAST(1e300 AS INTEGER)", "Numeric overflow"},
      {"CAST(1e300 AS DECIMAL(10, 2))", "Numeric overflow"},
      {"CAST('99999999999999999999' AS LARGEINT)", "Numeric overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // EvalFailureOf captures the engine error's code, detail and message. All cast failures report
    // VARSEK_INVALIDFILTER under the default error code.
    EvalFailure failure = EvalFailureOf(c.Text);
    EXPECT_EQ(failure.Code, VARSEK_INVALIDFILTER);
    EXPECT_EQ(failure.Detail, c.Detail);
  }
  // The message of the filter error carries the table, the detail and the position.
  EXPECT_EQ(EvalFailureOf("Qty > CAST(Name AS INTEGER)").Message,
            "VARSEK Engine Error # 10051 Filter error for the table 'customer' - 'Smith' is not "
            "a valid integer value at line 1, column 7");
  // After the error code is changed, the message carries only the code and the detail, with no
  // table name and no position. The expected column 7 in the earlier message is where CAST starts,
  // after the six characters of "Qty > ".
  evaluator.SetErrorCode(VARSEK_SQLEXEC);
  EXPECT_EQ(EvalFailureOf("CAST(Name AS INTEGER)").Message,
            "VARSEK Engine Error # 11950 SQL execution error - 'Smith' is not a valid integer "
            "value");
}

TEST_F(EvaluatorTest, DateExtractionAndMillisecondSplits) {
  // Weekdays run from Monday = 1 to Sunday = 7: 2021-03-07 is a Sunday and 2021-03-08 a Monday.
  // Week numbers follow the ISO rule, so 2021-01-03 is still week 53 and 2019-12-30 is already
  // week 1. A time-only value reads as year 1, day 1, with weekday, day of year and week all 0. In
  // the MSECS functions a fraction rounds first: 1500.6 becomes 1501 ms, which is 1 second and 501
  // ms.
  Expect({
      {"EXTRACT(YEAR FROM Born)", "Integer:1990"},
      {"EXTRACT(MONTH FROM Born)", "Integer:5"},
      {"EXTRACT(DAY FROM Born)", "Integer:17"},
      {"EXTRACT(DAYOFWEEK FROM Born)", "Integer:4"},
      {"EXTRACT(DAYOFYEAR FROM Born)", "Integer:137"},
      {"EXTRACT(WEEK FROM Born)", "Integer:20"},
      {"EXTRACT(HOUR FROM Born)", "Integer:0"},
      {"EXTRACT(HOUR FROM At)", "Integer:13"},
      {"EXTRACT(MINUTE FROM At)", "Integer:45"},
      {"EXTRACT(SECOND FROM At)", "Integer:30"},
      {"EXTRACT(MSECOND FROM At)", "Integer:250"},
      {"EXTRACT(YEAR FROM At)", "Integer:1"},
      {"EXTRACT(DAY FROM At)", "Integer:1"},
      {"EXTRACT(DAYOFWEEK FROM At)", "Integer:0"},
      {"EXTRACT(DAYOFYEAR FROM At)", "Integer:0"},
      {"EXTRACT(WEEK FROM At)", "Integer:0"},
      {"EXTRACT(YEAR FROM Stamp)", "Integer:2021"},
      {"EXTRACT(MSECOND FROM Stamp)", "Integer:89"},
      {"EXTRACT(DAYOFWEEK FROM '2021-03-07')", "Integer:7"},
      {"EXTRACT(DAYOFWEEK FROM '2021-03-08')", "Integer:1"},
      {"EXTRACT(DAYOFYEAR FROM '2020-12-31')", "Integer:366"},
      {"EXTRACT(WEEK FROM '2021-01-03')", "Integer:53"},
      {"EXTRACT(WEEK FROM '2021-01-04')", "Integer:1"},
      {"EXTRACT(WEEK FROM '2020-12-31')", "Integer:53"},
      {"EXTRACT(WEEK FROM '2019-12-30')", "Integer:1"},
      {"EXTRACT(WEEK FROM '2027-01-01')", "Integer:53"},
      {"EXTRACT(WEEK FROM '0001-01-01')", "Integer:1"},
      {"EXTRACT(WEEK FROM '9999-12-31')", "Integer:52"},
      {"EXTRACT(HOUR FROM '10:30')", "Integer:10"},
      {"EXTRACT(MINUTE FROM '2020-01-01 10:30')", "Integer:30"},
      {"EXTRACT(YEAR FROM NoDate)", "Integer:NULL"},
      {"EXTRACT(HOUR FROM NoStamp)", "Integer:NULL"},
      {"YEARSFROMMSECS(63334923004)", "Integer:2"},
      {"DAYSFROMMSECS(63334923004)", "Integer:3"},
      {"HOURSFROMMSECS(63334923004)", "Integer:1"},
      {"MINSFROMMSECS(63334923004)", "Integer:2"},
      {"SECSFROMMSECS(63334923004)", "Integer:3"},
      {"MSECSFROMMSECS(63334923004)", "Integer:4"},
      {"SECSFROMMSECS(1500.6)", "Integer:1"},
      {"MSECSFROMMSECS(1500.6)", "Integer:501"},
      {"HOURSFROMMSECS(At - '00:00')", "Integer:13"},
      {"MSECSFROMMSECS(NoQty)", "Integer:NULL"},
  });
}

TEST_F(EvaluatorTest, ConditionalFunctionsChooseAndConvertTheirResults) {
  // Mixed branch types give the wider type: IF(Active, 1, 2.5) yields Float 1. CASE with no
  // matching branch and no ELSE gives NULL. COALESCE converts a string to the Date type of its
  // first argument.
  Expect({
      {"IF(Qty > 10 THEN 'big' ELSE 'small')", "String:big"},
      {"IF(NoFlag, 1, 2)", "Integer:2"},
      {"IF(Active, 1, 2.5)", "Float:1"},
      {"IF(Name LIKE 'S%', 'S', 'other')", "String:S"},
      {"IFNULL(NoQty THEN 0 ELSE Qty)", "Integer:0"},
      {"IFNULL(Qty, 0, Qty + 1)", "Integer:13"},
      {"COALESCE(NoQty, NoQty, 7)", "Integer:7"},
      {"COALESCE(NoName, Name)", "String:Smith"},
      {"COALESCE(NoQty, NULL)", "Integer:NULL"},
      {"COALESCE(NoDate, '2000-01-01')", "Date:2000-01-01"},
      {"NULLIF(Qty, 12)", "Integer:NULL"},
      {"NULLIF(Qty, 5)", "Integer:12"},
      {"NULLIF(NoQty, NULL)", "Integer:NULL"},
      {"CASE Qty WHEN 1 THEN 'one' WHEN 12 THEN 'twelve' END", "String:twelve"},
      {"CASE WHEN Qty > 100 THEN 'x' END", "String:NULL"},
      {"CASE WHEN NoFlag THEN 1 ELSE 2 END", "Integer:2"},
      {"CASE WHEN Qty < 0 THEN 1 WHEN Qty > 0 THEN 2.5 END", "Float:2.5"},
  });
  // NULLIF's hidden slot holds the outcome of its comparison.
  std::unique_ptr<TExpToken> nullif = Compiled("NULLIF(Qty, 12)");
  // NULLIF carries a third argument that was not in its text. After evaluation it holds the
  // Boolean result of comparing 12 with 12.
  ASSERT_EQ(nullif->Arguments.size(), 3u);
  evaluator.EvaluateExpression(*nullif);
  EXPECT_TRUE(nullif->Arguments[2]->BooleanValue());
}

TEST_F(EvaluatorTest, NumericFunctions) {
  // ROUND rounds halves away from zero (2.5 to 3, -2.5 to -3) and accepts negative places (1234.5
  // to 1200). Integers come back unchanged whatever the places. BCD keeps its type and rounds or
  // cuts to the given places, with no effect beyond its scale. CEILING and FLOOR always give a
  // LargeInt, even for a BCD or Integer argument. A NULL argument gives NULL.
  Expect({
      {"ABS(Small)", "SmallInt:7"},
      {"ABS(-2.5)", "Float:2.5"},
      {"ABS(Amount - 200)", "BCD:76.55"},
      {"ABS(NoQty)", "Integer:NULL"},
      {"ROUND(2.5)", "Float:3"},
      {"ROUND(-2.5)", "Float:-3"},
      {"ROUND(1.26, 1)", "Float:1.3"},
      {"ROUND(1234.5 TO (0 - 2))", "Float:1200"},
      {"TRUNC(1.29, 1)", "Float:1.2"},
      {"TRUNCATE(-1.29)", "Float:-1"},
      {"ROUND(Amount, 1)", "BCD:123.5"},
      {"TRUNC(Amount, 1)", "BCD:123.4"},
      {"ROUND(Amount, 9)", "BCD:123.45"},
      {"ROUND(-Amount, 0)", "BCD:-123"},
      {"ROUND(Qty, 1)", "Integer:12"},
      {"ROUND(Qty, (0 - 1))", "Integer:12"},
      {"ROUND(1e300, 25)", "Float:1e+300"},
      {"ROUND(NoPrice, 1)", "Float:NULL"},
      {"ROUND(Price, NoQty)", "Float:NULL"},
      {"CEILING(2.1)", "LargeInt:3"},
      {"CEIL(-2.1)", "LargeInt:-2"},
      {"FLOOR(-2.1)", "LargeInt:-3"},
      {"CEILING(Amount)", "LargeInt:124"},
      {"FLOOR(-Amount)", "LargeInt:-124"},
      {"FLOOR(Qty)", "LargeInt:12"},
      {"SIGN(Small)", "Integer:-1"},
      {"SIGN(0)", "Integer:0"},
      {"SIGN(Price)", "Integer:1"},
      {"SIGN(-Amount)", "Integer:-1"},
      {"MOD(17, 5)", "Integer:2"},
      {"MOD(Big, 7)", "LargeInt:5"},
      {"POWER(2 TO 10)", "Float:1024"},
      {"SQRT(16)", "Float:4"},
      {"EXP(0)", "Float:1"},
      {"LOG(1)", "Float:0"},
      {"LOG10(1000)", "Float:3"},
      {"DEGREES(PI)", "Float:180"},
      {"RADIANS(180) = PI()", "Boolean:TRUE"},
      {"SIN(0)", "Float:0"},
      {"COS(0)", "Float:1"},
      {"TAN(0)", "Float:0"},
      {"ACOS(1)", "Float:0"},
      {"ASIN(0)", "Float:0"},
      {"ATAN(0)", "Float:0"},
      {"ATAN2(0, 1)", "Float:0"},
      {"COT(1) > 0.64 AND COT(1) < 0.65", "Boolean:TRUE"},
      {"SQRT(NoPrice)", "Float:NULL"},
      {"POWER(2, NoQty)", "Float:NULL"},
  });
  // RAND is drawn afresh on every evaluation: never folded, always in range.
  EXPECT_EQ(Dump("RAND() < 2"), "(< (RAND) float:2)");
  // Both trees are compiled once and evaluated 50 times. A value folded at compile time would
  // repeat and fail the spread check on draws.
  std::unique_ptr<TExpToken> unit = Compiled("RAND()");
  std::unique_ptr<TExpToken> ranged = Compiled("RAND(RANGE 10)");
  std::set<double> draws;
  for (int i = 0; i < 50; ++i) {
    evaluator.EvaluateExpression(*unit);
    evaluator.EvaluateExpression(*ranged);
    EXPECT_GE(unit->FloatValue(), 0);
    EXPECT_LT(unit->FloatValue(), 1);
    draws.insert(unit->FloatValue());
    const double value = ranged->FloatValue();
    EXPECT_GE(value, 0);
    EXPECT_LT(value, 10);
    // RANGE 10 yields whole numbers from 0 to 9.
    EXPECT_EQ(value, std::floor(value));
  }
  // More than 40 distinct values out of 50 draws show that each evaluation draws a new number.
  EXPECT_GT(draws.size(), 40u);
  EXPECT_EQ(Eval("RAND(NULL) < 1"), "Boolean:TRUE");
  // With a range of 1, the only whole number below 1 is 0. RAND(0) also gives 0.
  EXPECT_EQ(Eval("RAND(RANGE 1)"), "Float:0");
  EXPECT_EQ(Eval("RAND(0)"), "Float:0");
}

TEST_F(EvaluatorTest, CurrentValuesHaveTheirTypes) {
  // Each value must be non-NULL, and its type name is read from DataType and SubType after
  // evaluation.
  const auto type_of = [this](std::string_view text) {
    std::unique_ptr<TExpToken> tree = Compiled(text);
    evaluator.EvaluateExpression(*tree);
    EXPECT_FALSE(tree->IsNull) << text;
    return std::string(FieldTypeName(tree->DataType, tree->SubType));
  };
  EXPECT_EQ(type_of("CURRENT_DATE"), "Date");
  EXPECT_EQ(type_of("CURRENT_TIME()"), "Time");
  EXPECT_EQ(type_of("CURRENT_TIMESTAMP"), "Timestamp");
  EXPECT_EQ(type_of("CURRENT_GUID"), "GUID");
  EXPECT_EQ(Eval("CURRENT_DATE > '2020-01-01' AND CURRENT_TIMESTAMP > Stamp"), "Boolean:TRUE");
  // The GUID text is 38 characters, braces and hyphens included, and has a fixed '4' at the start
  // of its third group.
  EXPECT_EQ(Eval("LENGTH(CURRENT_GUID) = 38 AND CURRENT_GUID LIKE "
                 "'{________-____-4___-____-____________}'"),
            "Boolean:TRUE");
  // Each occurrence of CURRENT_GUID yields a new value, so the two sides differ.
  EXPECT_EQ(Eval("CURRENT_GUID = CURRENT_GUID"), "Boolean:FALSE");
}

TEST_F(EvaluatorTest, TextSearchFindsWordsOfTheColumn) {
  // Search words are matched case-insensitively and punctuation is ignored. A trailing * matches a
  // word prefix. Every word must be found, but a stop word such as 'the' is dropped, so a search
  // of only 'the' finds nothing. Matching is by whole words, so 'mit' does not match Smith.
  // TEXTOCCURS counts the search words found: 'x*' matches nothing in Notes, so four words give 3.
  Expect({
      {"TEXTSEARCH('quick fox' IN Notes)", "Boolean:TRUE"},
      {"TEXTSEARCH('QUICK, Fox!', Notes)", "Boolean:TRUE"},
      {"TEXTSEARCH('quick cat' IN Notes)", "Boolean:FALSE"},
      {"TEXTSEARCH('qui*' IN Notes)", "Boolean:TRUE"},
      {"TEXTSEARCH('bro* fo*' IN Notes)", "Boolean:TRUE"},
      {"TEXTSEARCH('cat*' IN Notes)", "Boolean:FALSE"},
      {"TEXTSEARCH('the' IN Notes)", "Boolean:FALSE"},  // only a stop word: nothing to find
      {"TEXTSEARCH('the fox' IN Notes)", "Boolean:TRUE"},
      {"TEXTSEARCH('fox' IN NoNotes)", "Boolean:FALSE"},
      {"TEXTSEARCH('mit' IN Name)", "Boolean:FALSE"},
      {"TEXTSEARCH('smith' IN Name)", "Boolean:TRUE"},
      {"TEXTOCCURS('fox quick' IN Notes)", "Integer:2"},
      {"TEXTOCCURS('b* q* f* x*' IN Notes)", "Integer:3"},
  });
  // TEXTSEARCH is a bare value too, so in condition position it is also compared with TRUE.
  EXPECT_EQ(DumpExpressionTree(*Verified("TEXTSEARCH('fox' IN Notes)", true)),
            "(= (TEXTSEARCH str:'fox' col:Notes) bool:TRUE)");
}

TEST_F(EvaluatorTest, LikeMatchesThroughTheEvaluator) {
  // LIKE is case sensitive. A NULL on either side gives false, and NOT LIKE then gives true. An
  // ESCAPE character makes the following % or _ literal. The pattern may be any string expression,
  // including the column itself.
  Expect({
      {"Name LIKE 'Sm%'", "Boolean:TRUE"},
      {"Name LIKE 'sm%'", "Boolean:FALSE"},
      {"Name LIKE '%it%'", "Boolean:TRUE"},
      {"Name LIKE 'S_ith'", "Boolean:TRUE"},
      {"Name LIKE 'S_th'", "Boolean:FALSE"},
      {"Name LIKE '%'", "Boolean:TRUE"},
      {"Name NOT LIKE '%x%'", "Boolean:TRUE"},
      {"NoName LIKE '%'", "Boolean:FALSE"},
      {"NoName NOT LIKE 'a%'", "Boolean:TRUE"},
      {"Name LIKE NULL", "Boolean:FALSE"},
      {"Notes LIKE '%brown%'", "Boolean:TRUE"},
      {"'50%' LIKE '50\\%' ESCAPE '\\'", "Boolean:TRUE"},
      {"'50x' LIKE '50\\%' ESCAPE '\\'", "Boolean:FALSE"},
      {"'a_b' LIKE 'a!_b' ESCAPE '!'", "Boolean:TRUE"},
      {"'axb' LIKE 'a!_b' ESCAPE '!'", "Boolean:FALSE"},
      {"'ab%' LIKE 'ab!%%' ESCAPE '!'", "Boolean:TRUE"},
      {"'abc' LIKE 'ab!%%' ESCAPE '!'", "Boolean:FALSE"},
      {"Name LIKE Name", "Boolean:TRUE"},
      {"Name LIKE UPPER('s') + '%'", "Boolean:TRUE"},
  });
}

// The second evaluation changes the record and the Notes text, but the root and the UPPER node
// must write into the same buffers as before.
TEST_F(EvaluatorTest, EvaluationReusesValueBuffers) {
  std::unique_ptr<TExpToken> tree = Compiled("UPPER(Name) + '-' + SUBSTRING(Notes FROM 5)");
  evaluator.EvaluateExpression(*tree);
  EXPECT_EQ(Show(*tree), "Memo:SMITH-quick brown fox");
  const uint8_t* buffer = tree->Value();
  const uint8_t* upper = tree->Left->Left->Value();
  // Name is set to "Li" in the record bytes, and Notes gets new BLOB text. Neither change
  // recompiles the tree.
  PutString(record.data(), Field("Name"), "Li", platform::Locale::Get(0));
  source.BlobTexts[Field("Notes").FieldNumber] = "Some other note";
  evaluator.EvaluateExpression(*tree);
  // SUBSTRING FROM 5 of "Some other note" starts at the space, so the result is shorter than the
  // first one but still fits the reused buffer.
  EXPECT_EQ(Show(*tree), "Memo:LI- other note");
  EXPECT_EQ(tree->Value(), buffer);
  EXPECT_EQ(tree->Left->Left->Value(), upper);
}

TEST_F(EvaluatorTest, ColumnsNeedASourceAndAFieldOfThatNumber) {
  std::unique_ptr<TExpToken> tree = Compiled("Qty > 1");
  // Without a source, reading the column fails with a parse error that names it and points at
  // column 1.
  evaluator.SetSource(nullptr);
  EvalFailure failure = FailureOf([&] { evaluator.EvaluateExpression(*tree); });
  EXPECT_EQ(failure.Code, VARSEK_SQLPARSE);
  EXPECT_EQ(failure.Detail, "Internal error: Column \"Qty\" specified illegally");
  EXPECT_EQ(failure.Column, 1);

  evaluator.SetSource(&source);
  // Pointing the column at a field number that does not exist gives an out-of-range error.
  tree->Left->FieldNumber = 999;
  EXPECT_EQ(FailureOf([&] { evaluator.EvaluateExpression(*tree); }).Code, VARSEK_OUTOFRANGE);

  // The plain record source cannot read BLOB files.
  TRecordSource plain(engine, fields);
  // The plain source reads only the record bytes, so reading the Memo value fails. The IS NULL
  // test below still evaluates on the same source.
  plain.SetRecord(record.data());
  evaluator.SetSource(&plain);
  std::unique_ptr<TExpToken> memo = Compiled("Notes");
  EXPECT_EQ(FailureOf([&] { evaluator.EvaluateExpression(*memo); }).Code, VARSEK_NOTABLOB);
  std::unique_ptr<TExpToken> empty_memo = Compiled("NoNotes IS NULL");
  EXPECT_TRUE(evaluator.EvaluateCondition(*empty_memo));

  // Aggregates, sub-queries and LASTAUTOINC need an owner that supplies them.
  parser.SetSource("SUM(Qty)");
  parser.NextToken();
  std::unique_ptr<TExpToken> sum = parser.ParseExpression(kAllowAggregates);
  verifier.VerifyExpression(sum, true, false);
  EXPECT_EQ(FailureOf([&] { evaluator.EvaluateExpression(*sum); }).Code, VARSEK_SQLPARSE);
  EvalFailure last = EvalFailureOf("LASTAUTOINC('orders')");
  EXPECT_EQ(last.Detail, "Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
}

// A source that supplies what an SQL query would: aggregates, sub-queries and AutoInc values.
class QuerySource : public testing::MemoRecordSource {
 public:
  using MemoRecordSource::MemoRecordSource;
  // Every aggregate reads as 40, whatever it sums.
  bool FetchAggregate(TExpToken& aggregate) override {
    aggregate.SetLargeIntValue(40);
    return true;
  }
  // Reports rows only when the sub-query node's first argument evaluates to 12.
  bool SubQueryHasRows(TExpToken& node, bool& has_rows) override {
    has_rows = node.Arguments[0]->IntegerValue() == 12;
    return true;
  }
  // Yields 77 for the table name 'orders' and 0 for any other.
  bool LastAutoInc(const TExpToken& function, int32_t& value) override {
    value = function.Arguments[0]->StringValue() == "orders" ? 77 : 0;
    return true;
  }
};

// With QuerySource installed, SUM(Qty) / 2 divides the supplied 40 by 2 and gives Float 20.
// LASTAUTOINC and IDENT_CURRENT, evaluated through Eval, also read from this source: 'orders'
// gives 77 + 1 and 'other' gives 0.
TEST_F(EvaluatorTest, OwnersSupplyAggregatesSubQueriesAndAutoIncValues) {
  QuerySource query(engine, fields);
  query.SetRecord(record.data());
  evaluator.SetSource(&query);
  parser.SetSource("SUM(Qty) / 2");
  parser.NextToken();
  std::unique_ptr<TExpToken> sum = parser.ParseExpression(kAllowAggregates);
  verifier.VerifyExpression(sum, true, false);
  // Before any value is fetched, the verifier has already typed the aggregate as LargeInt.
  EXPECT_EQ(sum->Left->DataType, kTypeLargeInt);
  std::unique_ptr<TExpToken> compiled = evaluator.CompileExpression(*sum);
  evaluator.EvaluateExpression(*compiled);
  EXPECT_EQ(Show(*compiled), "Float:20");
  EXPECT_EQ(Eval("LASTAUTOINC('orders') + 1"), "Integer:78");
  EXPECT_EQ(Eval("IDENT_CURRENT('other')"), "Integer:0");
}

}  // namespace
}  // namespace varsek
