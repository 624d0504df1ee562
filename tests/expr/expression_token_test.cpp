/*
 * Exercises TExpToken on its own: its growable value buffer, the typed value setters and getters,
 * deep Clone compared with SameTree, freeing of very deep trees, and the name tables for operator
 * codes, extract parts and optimize levels.
 */
#include "engine/expr/expression_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/storage/field_types.h"

namespace varsek {
namespace {

TEST(ExpressionTokenTest, ValueBufferGrowsAndKeepsItsBytes) {
  TExpToken node(kTokenKindConstant, 0, "x");
  // A new node has no value. SetValueSize(4) allocates the buffer and fills it with zeros.
  EXPECT_EQ(node.ValueSize(), 0u);
  node.SetValueSize(4);
  ASSERT_NE(node.Value(), nullptr);
  EXPECT_EQ(std::memcmp(node.Value(), "\0\0\0\0", 4), 0);
  std::memcpy(node.Value(), "abcd", 4);
  // Growing within the first allocation (1016 bytes) keeps the buffer and its bytes.
  const uint8_t* first = node.Value();
  node.SetValueSize(kMinValueBufferSize);
  EXPECT_EQ(node.Value(), first);
  EXPECT_EQ(std::memcmp(node.Value(), "abcd", 4), 0);
  // Beyond it the buffer is made exactly as large, still keeping the bytes, new ones zero.
  node.SetValueSize(5000);
  EXPECT_EQ(node.ValueSize(), 5000u);
  EXPECT_EQ(std::memcmp(node.Value(), "abcd", 4), 0);
  EXPECT_EQ(node.Value()[4999], 0);
  // Shrinking and growing again zeroes what comes back into use.
  node.Value()[10] = 7;
  // Shrinking to 8 and growing back to 20 turns byte 10 to zero instead of bringing back the 7
  // written before.
  node.SetValueSize(8);
  node.SetValueSize(20);
  EXPECT_EQ(node.Value()[10], 0);
}

TEST(ExpressionTokenTest, TypedValuesUseTheFieldEncodings) {
  TExpToken node;
  node.SetStringValue("abc");
  EXPECT_EQ(node.DataType, kTypeString);
  // Strings are stored with a trailing zero, so "abc" takes 4 bytes.
  EXPECT_EQ(node.ValueSize(), 4u);
  EXPECT_EQ(node.StringValue(), "abc");
  node.SetLargeIntValue(-2);
  EXPECT_EQ(node.DataType, kTypeLargeInt);
  EXPECT_EQ(node.LargeIntValue(), -2);
  node.SetFloatValue(0.5);
  EXPECT_EQ(node.FloatValue(), 0.5);
  node.SetIntegerValue(-7);
  EXPECT_EQ(node.IntegerValue(), -7);
  node.SetBooleanValue(true);
  EXPECT_TRUE(node.BooleanValue());
  EXPECT_FALSE(node.IsNull);
  // SetNullValue clears the type and the size as well as setting IsNull.
  node.SetNullValue();
  EXPECT_FALSE(node.IsNullConstant());  // a null value, but not on a constant node
  EXPECT_TRUE(node.IsNull);
  EXPECT_EQ(node.DataType, 0);
  EXPECT_EQ(node.ValueSize(), 0u);
  // Reading a type whose value does not fit the buffer gives zero.
  node.SetValue("\x01", 1);
  EXPECT_EQ(node.IntegerValue(), 0);
  EXPECT_EQ(node.FloatValue(), 0.0);
}

std::unique_ptr<TExpToken> Leaf(const char* name) {
  // A column leaf whose ColumnName matches its token text.
  auto node = std::make_unique<TExpToken>(kTokenKindColumn, 0, name, 1, 5);
  node->ColumnName = name;
  return node;
}

TEST(ExpressionTokenTest, CloneCopiesEveryFieldAndChild) {
  TExpToken root(kTokenKindExtended, kOpBetween, "BETWEEN", 2, 3);
  root.Arguments.push_back(Leaf("a"));
  root.Arguments.push_back(std::make_unique<TExpToken>(kTokenKindConstant, 0, "1"));
  root.Arguments.back()->SetIntegerValue(1);
  root.Arguments.push_back(Leaf("b"));
  root.Arguments[0]->TableQualifier = "t";
  root.OptimizeLevel = kOptimized;
  root.SpareFlag = 9;
  root.PartialLength = 4;
  root.CaseInsensitive = true;

  // Clone must copy the qualifier, point each copied child's Parent at the copied node, and give
  // each constant its own value buffer. SameTree then notices a changed value or a changed
  // SpareFlag.
  std::unique_ptr<TExpToken> copy = root.Clone();
  EXPECT_TRUE(SameTree(&root, copy.get()));
  EXPECT_EQ(copy->Arguments[0]->TableQualifier, "t");
  EXPECT_EQ(copy->Arguments[0]->Parent, copy.get());
  EXPECT_NE(copy->Arguments[1]->Value(), root.Arguments[1]->Value());
  copy->Arguments[1]->SetIntegerValue(2);
  EXPECT_FALSE(SameTree(&root, copy.get()));
  copy->Arguments[1]->SetIntegerValue(1);
  copy->SpareFlag = 0;
  EXPECT_FALSE(SameTree(&root, copy.get()));
  // For this extended node the leftmost token is its first argument.
  EXPECT_EQ(&LeftmostToken(root), root.Arguments[0].get());
}

TEST(ExpressionTokenTest, FreesTreesOfAnyDepthWithoutRecursion) {
  // Far deeper than any parser or reader allows: freeing must not recurse.
  auto root = std::make_unique<TExpToken>(kTokenKindUnary, kOpNot, "NOT");
  TExpToken* tail = root.get();
  // Each level also owns one argument, so freeing has two child slots to walk at each of the
  // 300,000 levels.
  for (int i = 0; i < 300000; ++i) {
    tail->Left = std::make_unique<TExpToken>(kTokenKindUnary, kOpNot, "NOT");
    tail = tail->Left.get();
    tail->Arguments.push_back(Leaf("x"));
  }
  // The whole chain is freed here. A freeing routine that recursed would overflow the stack and
  // crash the process rather than fail an assertion.
  root.reset();
  SUCCEED();
}

TEST(ExpressionTokenTest, NamesOfCodesAndLevels) {
  EXPECT_EQ(OperatorName(kOpNotEqual), "<>");
  EXPECT_EQ(OperatorName(kFnTrimTrailing), "TRIM TRAILING");
  // A code without a name gives an empty string, and ExtractPartName gives one for a code that is
  // not an extract part.
  EXPECT_EQ(OperatorName(103), "");
  EXPECT_EQ(ExtractPartName(kFnExtractDayOfWeek), "DAYOFWEEK");
  EXPECT_EQ(ExtractPartName(kFnCast), "");
  EXPECT_EQ(OptimizeLevelName(kUnOptimized), "UN-OPTIMIZED");
  EXPECT_EQ(OptimizeLevelName(kPartiallyOptimized), "PARTIALLY-OPTIMIZED");
  EXPECT_EQ(OptimizeLevelName(kOptimized), "OPTIMIZED");
}

}  // namespace
}  // namespace varsek
