// Custom function definitions: the descriptor table handed to the engine, and the conversion of
// arguments and results.
#include "components/custom_functions.h"

#include <gtest/gtest.h>

#include "component_test_support.h"
#include "engine/util/little_endian.h"
#include "framework/date_time.h"

namespace varsek {
namespace {

using testing::DatabaseErrorOf;

// The table round trip shows what BuildCustomFunctionTable keeps: the 200-character name comes
// back cut to its first 128 characters, ftMemo becomes a blob with the memo subtype, and
// ftCurrency becomes a float with the currency subtype.
TEST(CustomFunctions, DescriptorTable) {
  TVARSEKFunctions functions;
  functions.Add("Twice", TFieldType::ftInteger, {TFieldType::ftInteger});
  functions.Add(std::string(200, 'N'), TFieldType::ftMemo,
                {TFieldType::ftString, TFieldType::ftCurrency});
  const std::vector<uint8_t> table = BuildCustomFunctionTable(functions);
  const std::vector<TCustomFunctionDescriptor> decoded =
      DecodeCustomFunctionTable(table.data(), table.size());
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].Name, "Twice");
  EXPECT_EQ(decoded[0].ResultType, kTypeInteger);
  ASSERT_EQ(decoded[0].Params.size(), 1u);
  EXPECT_EQ(decoded[0].Params[0].DataType, kTypeInteger);
  EXPECT_EQ(decoded[1].Name, std::string(128, 'N'));
  EXPECT_EQ(decoded[1].ResultType, kTypeBlob);
  EXPECT_EQ(decoded[1].ResultSubType, kSubtypeMemo);
  EXPECT_EQ(decoded[1].Params[1].DataType, kTypeFloat);
  EXPECT_EQ(decoded[1].Params[1].SubType, kSubtypeCurrency);
  // Find matches names without regard to case: "TWICE" returns the entry added as "Twice".
  EXPECT_EQ(functions.Find("TWICE"), &functions[0]);

  // The failing additions go to a copy, so the last assertion can check that the original still
  // holds exactly its two functions.
  TVARSEKFunctions copy = functions;
  // A result type of ftUnknown makes the build raise an EDatabaseError that names the function.
  copy.Add("NoResult", TFieldType::ftUnknown);
  EXPECT_EQ(DatabaseErrorOf([&] { BuildCustomFunctionTable(copy); }),
            "No function result type for function 'NoResult'");
  // Delete(2) removes "NoResult", the third entry, so the next failure can only come from the
  // unknown parameter type.
  copy.Delete(2);
  copy.Add("NoParamType", TFieldType::ftString, {TFieldType::ftInteger, TFieldType::ftUnknown});
  EXPECT_EQ(DatabaseErrorOf([&] { BuildCustomFunctionTable(copy); }),
            "Function parameter data type missing for function 'NoParamType'");
  EXPECT_EQ(functions.Count(), 2);
}

// Each value lists its type, a second member left 0, the null flag and its raw bytes: a text ends
// in a zero byte, an integer is 4 little-endian bytes, a boolean 2 bytes.
TEST(CustomFunctions, ArgumentsBecomeVariants) {
  std::vector<TCustomFunctionValue> values(5);
  values[0] = {kTypeString, 0, false, {'a', 'b', 0}};
  values[1] = {kTypeInteger, 0, false, std::vector<uint8_t>(4)};
  le::PutI32(values[1].Data.data(), -7);
  values[2] = {kTypeDate, 0, false, std::vector<uint8_t>(4)};
  le::PutI32(values[2].Data.data(), kDateDelta + 2);  // 1900-01-01
  values[3] = {kTypeBoolean, 0, false, {1, 0}};
  // A null value has no bytes but its parameter still takes the float type.
  values[4] = {kTypeFloat, 0, true, {}};
  TVARSEKParams args = FunctionArguments(values);
  ASSERT_EQ(args.Count(), 5);
  // Parameters are named Param1, Param2 and so on in order, and ParamByName ignores case
  // ("param2").
  EXPECT_EQ(args[0].Name(), "Param1");
  EXPECT_EQ(args[0].Value().AsString(), "ab");
  EXPECT_EQ(args[0].DataType(), TFieldType::ftString);
  EXPECT_EQ(args.ParamByName("param2").Value().AsInteger(), -7);
  EXPECT_DOUBLE_EQ(args.ParamByName("Param3").Value().AsDateTime(), EncodeDate(1900, 1, 1));
  EXPECT_TRUE(args[3].Value().AsBoolean());
  EXPECT_TRUE(args[4].IsNull());
  EXPECT_EQ(args[4].DataType(), TFieldType::ftFloat);
  // Asking for a name past the last parameter raises an EDatabaseError.
  EXPECT_EQ(DatabaseErrorOf([&] { args.ParamByName("Param6"); }),
            "Parameter 'Param6' nicht gefunden");
}

// The result's type follows the variant's own type, not the descriptor's integer result type; only
// the memo descriptor restricts what is accepted.
TEST(CustomFunctions, ResultsTakeTheVariantsType) {
  TCustomFunctionDescriptor integer_function;
  integer_function.ResultType = kTypeInteger;
  TCustomFunctionDescriptor memo_function;
  memo_function.ResultType = kTypeBlob;
  memo_function.ResultSubType = kSubtypeMemo;

  // Both an empty variant and an explicit Null give a null result.
  EXPECT_TRUE(FunctionResult(TVariant(), integer_function).IsNull);
  EXPECT_TRUE(FunctionResult(TVariant::Null(), integer_function).IsNull);
  TCustomFunctionValue v = FunctionResult(TVariant(int32_t(42)), integer_function);
  EXPECT_EQ(v.DataType, kTypeInteger);
  EXPECT_EQ(le::GetI32(v.Data.data()), 42);
  // A 16-bit integer stays a small int of 2 bytes instead of widening to the integer result type.
  v = FunctionResult(TVariant(int16_t(3)), integer_function);
  EXPECT_EQ(v.DataType, kTypeSmallInt);
  EXPECT_EQ(v.Data.size(), 2u);
  v = FunctionResult(TVariant(2.5), integer_function);
  EXPECT_EQ(v.DataType, kTypeFloat);
  EXPECT_DOUBLE_EQ(le::GetF64(v.Data.data()), 2.5);
  v = FunctionResult(TVariant(true), integer_function);
  EXPECT_EQ(v.DataType, kTypeBoolean);
  EXPECT_EQ(le::GetU16(v.Data.data()), 1);
  // A variant date is a timestamp in milliseconds from 0001-01-01 as day 1.
  v = FunctionResult(TVariant::FromDateTime(EncodeDate(1900, 1, 1) + 0.5), integer_function);
  EXPECT_EQ(v.DataType, kTypeTimestamp);
  // 1900-01-01 is day kDateDelta + 2 and half a day is added, so the stored value is (kDateDelta +
  // 2.5) days times 86400000 milliseconds per day.
  EXPECT_DOUBLE_EQ(le::GetF64(v.Data.data()), (double(kDateDelta) + 2.5) * 86400000.0);
  // A text: its characters and a zero byte, at most 512 of them.
  v = FunctionResult(TVariant("12"), integer_function);
  EXPECT_EQ(v.DataType, kTypeString);
  EXPECT_EQ(v.Data, (std::vector<uint8_t>{'1', '2', 0}));
  v = FunctionResult(TVariant(std::string(600, 'x')), integer_function);
  // 600 characters are cut to 512, and the zero byte makes 513.
  EXPECT_EQ(v.Data.size(), 513u);
  // A memo function takes only texts.
  v = FunctionResult(TVariant("long text"), memo_function);
  EXPECT_EQ(v.DataType, kTypeBlob);
  // "long text" has 9 characters; with its zero byte that makes 10 bytes.
  EXPECT_EQ(v.Data.size(), 10u);
  // A non-text result for a memo function comes back null.
  EXPECT_TRUE(FunctionResult(TVariant(int32_t(5)), memo_function).IsNull);
}

}  // namespace
}  // namespace varsek
