/*
 * Shows that faulty arithmetic, values at their type limits, NaN and infinity, corrupt field bytes
 * and damaged trees all end either in a defined value or in a VARSEK_INVALIDFILTER error with an
 * exact detail text. Each test overwrites fields of the fixture's record with PutInt, PutDouble or
 * memset and then evaluates expressions against it. Damaged trees are first compiled and then cut,
 * and evaluating them must fail with the same filter error code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "expr/expression_eval_test_support.h"

namespace varsek {
namespace {

using testing::EvalFailure;
using testing::ExpressionEvalTest;

class OddValuesTest : public ExpressionEvalTest {
 protected:
  // Checks only the error code and the exact detail. Positions are checked separately where a test
  // needs them.
  void ExpectError(std::string_view text, std::string_view detail) {
    SCOPED_TRACE(text);
    EvalFailure failure = EvalFailureOf(text);
    EXPECT_EQ(failure.Code, VARSEK_INVALIDFILTER);
    EXPECT_EQ(failure.Detail, detail);
  }
};

TEST_F(OddValuesTest, ArithmeticFaultsRaiseTheOwnersError) {
  // The cases that divide by Qty - 12 expect "Division by zero", which holds only because the
  // fixture's record has Qty = 12.
  ExpectError("Qty / 0 > 1", "Division by zero");
  ExpectError("Price / (Qty - 12) > 1", "Division by zero");
  ExpectError("Qty MOD (Qty - 12) > 1", "Division by zero");
  ExpectError("MOD(Big, Qty - 12) > 1", "Division by zero");
  ExpectError("Amount / (Qty - 12) > 1", "Division by zero");
  ExpectError("COT(Qty - 12) > 1", "Division by zero");
  // Adding 2147483647 to a positive Qty passes the 32-bit limit, while Qty * 2000000000 overflows
  // through multiplication.
  ExpectError("Qty + 2147483647 > 1", "Numeric overflow");
  ExpectError("Qty * 2000000000 > 1", "Numeric overflow");
  ExpectError("Big * Big > 1", "Numeric overflow");
  ExpectError("Big * 9000000000 > 1", "Numeric overflow");
  ExpectError("Amount * 922337203685477 > 1", "Numeric overflow");
  ExpectError("ABS(Qty - 2147483647 - 13) > 1", "Numeric overflow");
  ExpectError("-Counter < 0", "Numeric overflow");
  ExpectError("POWER(Price, 5000) > 1", "Numeric overflow");
  ExpectError("EXP(Qty * 1000) > 1", "Numeric overflow");
  ExpectError("Price * 1e308 > 1", "Numeric overflow");
  ExpectError("CEILING(Price * 1e300) > 1", "Numeric overflow");
  ExpectError("SQRT(Small) > 1", "Invalid floating point operation");
  ExpectError("LOG(Qty - 12) > 1", "Invalid floating point operation");
  ExpectError("LOG10(Small) > 1", "Invalid floating point operation");
  ExpectError("ACOS(Qty) > 1", "Invalid floating point operation");
  ExpectError("Born + 4000000 > Born", "Date and time value out of range");
  ExpectError("Born - Big > Born", "Date and time value out of range");
  ExpectError("Stamp + Big * 100000 > Stamp", "Date and time value out of range");
  ExpectError("REPEAT(Name, 2000000000) = 'x'", "Maximum string length exceeded");
  ExpectError("YEARSFROMMSECS(Price * 1e300) > 1", "Numeric overflow");
  // The position is the failing node's.
  EvalFailure failure = EvalFailureOf("Qty > 1 AND (Qty / 0 > 1)");
  // Column 18 is the "/" of "Qty / 0", not the start of the condition and not the opening
  // parenthesis at column 13.
  EXPECT_EQ(failure.Column, 18);
  EXPECT_EQ(failure.Message,
            "VARSEK Engine Error # 10051 Filter error for the table 'customer' - Division by zero "
            "at line 1, column 18");
}

TEST_F(OddValuesTest, ValuesAtTheLimitsStillCompute) {
  // These writes change the fixture record for this test only, setting each integer field to one
  // end of its range.
  PutInt(record.data(), Field("Big"), std::numeric_limits<int64_t>::max());
  PutInt(record.data(), Field("Qty"), std::numeric_limits<int32_t>::min());
  PutInt(record.data(), Field("Small"), std::numeric_limits<int16_t>::min());
  EXPECT_EQ(Eval("Big"), "LargeInt:9223372036854775807");
  EXPECT_EQ(Eval("Big - 1"), "LargeInt:9223372036854775806");
  EXPECT_EQ(Eval("Big > Price"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Big = 9223372036854775807"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Big < 9223372036854775808"), "Boolean:TRUE");  // a Float constant
  // Converting the largest 64-bit integer to double rounds it up to 2^63, which is shown as
  // 9223372036854775808.
  EXPECT_EQ(Eval("Big * 1.0"), "Float:9223372036854775808");
  EXPECT_EQ(Eval("Qty"), "Integer:-2147483648");
  // The minimum Integer MOD -1 gives 0 here, while negating or taking ABS of the same value
  // overflows.
  EXPECT_EQ(Eval("Qty MOD -1"), "Integer:0");
  EXPECT_EQ(Eval("CAST(Big AS FLOAT) > 0"), "Boolean:TRUE");
  ExpectError("Big + 1 > 0", "Numeric overflow");
  ExpectError("-Qty > 0", "Numeric overflow");
  ExpectError("ABS(Qty) > 0", "Numeric overflow");
  ExpectError("-Small > 0", "Numeric overflow");
  ExpectError("ABS(Small) > 0", "Numeric overflow");
  // Qty now holds the 32-bit minimum, so subtracting 1 goes below the range.
  ExpectError("Qty - 1 > 0", "Numeric overflow");
  ExpectError("CAST(Big AS INTEGER) > 0", "Numeric overflow");
  ExpectError("CAST(Big AS DECIMAL(20, 0)) > 0", "Numeric overflow");
  ExpectError("Big + Amount > 0", "Numeric overflow");
}

TEST_F(OddValuesTest, NotANumberInARecordNeverCrashes) {
  PutDouble(record.data(), Field("Price"), std::numeric_limits<double>::quiet_NaN());
  PutDouble(record.data(), Field("Stamp"), std::numeric_limits<double>::quiet_NaN());
  PutDouble(record.data(), Field("Money"), std::numeric_limits<double>::infinity());
  // Comparisons order NaN below every number and equal to itself.
  EXPECT_EQ(Eval("Price > 1"), "Boolean:FALSE");
  EXPECT_EQ(Eval("Price < 1"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Price = Price"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Price BETWEEN 0 AND 1"), "Boolean:FALSE");
  EXPECT_EQ(Eval("Stamp > Born"), "Boolean:FALSE");
  // Infinity compares above the largest finite constant.
  EXPECT_EQ(Eval("Money > 1e308"), "Boolean:TRUE");
  EXPECT_EQ(Eval("SIGN(Price)"), "Integer:0");
  EXPECT_EQ(Eval("CAST(Price AS VARCHAR(10))"), "String:NAN");
  // A NaN in a Float field renders as "NAN", while a NaN in the Stamp field renders as NULL.
  EXPECT_EQ(Eval("CAST(Stamp AS VARCHAR(30))"), "String:NULL");
  // Computing with them is the described error.
  ExpectError("Price + 1 > 0", "Invalid floating point operation");
  ExpectError("ROUND(Price, 1) > 0", "Invalid floating point operation");
  ExpectError("CAST(Price AS INTEGER) > 0", "Invalid floating point operation");
  ExpectError("CAST(Price AS DECIMAL(10, 2)) > 0", "Invalid floating point operation");
  ExpectError("FLOOR(Price) > 0", "Invalid floating point operation");
  ExpectError("SECSFROMMSECS(Price) > 0", "Invalid floating point operation");
  // Infinity minus infinity gives NaN, and that is reported as an invalid floating point operation
  // rather than as an overflow.
  ExpectError("Money - Money > 0", "Invalid floating point operation");
  ExpectError("EXTRACT(YEAR FROM Stamp) > 0", "Date and time value out of range");
  ExpectError("Stamp + 1 > Stamp", "Date and time value out of range");
  // Infinity converted to Integer is reported as an overflow, unlike NaN, which gives an invalid
  // operation above.
  ExpectError("CAST(Money AS INTEGER) > 0", "Numeric overflow");
}

TEST_F(OddValuesTest, CorruptFieldBytesNeverCrash) {
  // Date and time values outside their ranges, a Boolean that is neither 0 nor 1, a String
  // without its terminating zero and a BCD with nonsense digits.
  PutInt(record.data(), Field("Born"), -5);
  PutInt(record.data(), Field("At"), 999999999);
  uint8_t* flag = record.data() + Field("Active").FieldOffset + 1;
  flag[0] = 7;
  uint8_t* name = record.data() + Field("Name").FieldOffset + 1;
  std::memset(name, 'x', Field("Name").PhysicalSize);
  uint8_t* amount = record.data() + Field("Amount").FieldOffset + 1;
  std::memset(amount, 0xFF, kBcdRecordSize);
  // A flag byte of 7 reads as TRUE and compares equal to TRUE.
  EXPECT_EQ(Eval("Active"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Active = TRUE"), "Boolean:TRUE");
  // The name bytes have no terminating zero, yet the length comes out as the bounded count 21.
  EXPECT_EQ(Eval("LENGTH(Name)"), "Integer:21");
  EXPECT_EQ(Eval("Name LIKE 'x%'"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Born < '2000-01-01'"), "Boolean:TRUE");
  EXPECT_EQ(Eval("CAST(Born AS VARCHAR(10))"), "String:NULL");
  ExpectError("EXTRACT(YEAR FROM Born) > 0", "Date and time value out of range");
  ExpectError("EXTRACT(HOUR FROM At) > 0", "Date and time value out of range");
  ExpectError("Born + 1 > Born", "Date and time value out of range");
  EXPECT_EQ(Eval("At + 1"), "Time:13:46:40");  // stays within the day
  // Only the absence of an exception is checked. The value of Amount + 1 over all-0xFF BCD digits
  // is not compared.
  std::unique_ptr<TExpToken> tree = Compiled("Amount + 1 > 0 OR TRUE");
  EXPECT_NO_THROW(evaluator.EvaluateExpression(*tree));
}

TEST_F(OddValuesTest, TreesOfTheWireEvaluateOrFailCleanly) {
  // A verified tree that lost children on its way is refused, not followed.
  std::unique_ptr<TExpToken> tree = Compiled("Qty + 1 > Small");
  // Removes the right operand of the + under the comparison, and evaluation must refuse the node
  // with the + in its message.
  tree->Left->Right.reset();
  EvalFailure failure = FailureOf([&] { evaluator.EvaluateExpression(*tree); });
  EXPECT_EQ(failure.Code, VARSEK_INVALIDFILTER);
  EXPECT_EQ(failure.Detail, "Invalid expression + found");
  std::unique_ptr<TExpToken> in_list = Compiled("Qty IN (1, 2)");
  // Cutting the IN list and the SUBSTRING arguments down to one each must also give the filter
  // error code.
  in_list->Arguments.resize(1);
  EXPECT_EQ(FailureOf([&] { evaluator.EvaluateExpression(*in_list); }).Code, VARSEK_INVALIDFILTER);
  std::unique_ptr<TExpToken> function = Compiled("SUBSTRING(Name FROM 2)");
  function->Arguments.resize(1);
  EXPECT_EQ(FailureOf([&] { evaluator.EvaluateExpression(*function); }).Code, VARSEK_INVALIDFILTER);
  // A value buffer shorter than its type reads as zero.
  TExpToken odd(kTokenKindConstant, 0, "odd");
  odd.DataType = kTypeLargeInt;
  // A one-byte value is stored under LargeInt and then under BCD, and both readers must return 0.
  odd.SetValue("\x01", 1);
  EXPECT_EQ(IntegerOf(odd), 0);
  odd.DataType = kTypeBcd;
  EXPECT_EQ(BcdCurrencyOf(odd), 0);
}

}  // namespace
}  // namespace varsek
