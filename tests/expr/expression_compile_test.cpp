/*
 * Tests how the evaluator compiles a verified filter tree. Constant operands are folded into the
 * type of the operand they are compared with. String equality and prefix LIKE patterns become
 * compare nodes with a PartialLength, and matching UPPER or LOWER calls on both sides set
 * CaseInsensitive. The compiled tree is a separate copy that outlives its source and survives
 * SaveTree and LoadTree. A second fixture registers six custom functions through the engine hooks
 * and checks their arguments, the right-first order of AND and OR, and hook failures. Results are
 * compared as DumpExpressionTree text or as the "Type:text" form built by the fixture's Show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/util/little_endian.h"
#include "expr/expression_eval_test_support.h"

namespace varsek {
namespace {

using testing::EvalFailure;
using testing::ExpressionEvalTest;

using CompileTest = ExpressionEvalTest;

// One filter text and the tree dump expected after compiling it.
struct DumpCase {
  std::string Text;
  std::string Dump;
};

// Worked cases: Qty = 5.0 folds to int:5 because the value is exact, but 5.5 stays float.
// 9999999999 exceeds the Integer range and stays large. Active = 1 becomes bool:TRUE, while 2
// stays int. An IN list converts each item that fits and keeps the rest. NULL + 1 folds to null.
TEST_F(CompileTest, ConstantOperandsAreComputedOnceInTheirOpponentsType) {
  const std::vector<DumpCase> cases = {
      {"Qty = 2*3", "(= col:Qty int:6)"},
      {"Qty + 1 > 1 + 2", "(> (+ col:Qty int:1) int:3)"},
      {"Price > 2*3", "(> col:Price float:6)"},
      {"Big = 5", "(= col:Big large:5)"},
      {"Qty = 5.0", "(= col:Qty int:5)"},
      {"Qty = 5.5", "(= col:Qty float:5.5)"},                // not representable: kept
      {"Qty < 9999999999", "(< col:Qty large:9999999999)"},  // out of range: kept
      {"Active = 1", "(= col:Active bool:TRUE)"},
      {"Active = 2", "(= col:Active int:2)"},
      {"Qty IN (1.0, 2*2, 2.5)", "(IN col:Qty int:1 int:4 float:2.5)"},
      {"Price BETWEEN 1 AND 2+1", "(BETWEEN col:Price float:1 float:3)"},
      {"Name = 'a' + 'b'", "(= col:Name str:'ab')"},
      {"Name = UPPER('smith')", "(= col:Name str:'SMITH')"},
      {"SUBSTRING(Name FROM 1 + 1 FOR 2 * 2)", "(SUBSTRING col:Name int:2 int:4)"},
      {"IF(1 > 2, Qty, 5) = 5", "(= (IF bool:FALSE col:Qty int:5) int:5)"},
      {"NOT (1 = 2)", "(NOT bool:FALSE)"},
      {"Qty > 1 AND 2 > 1", "(AND (> col:Qty int:1) bool:TRUE)"},
      {"Qty = NULL + 1", "(= col:Qty null)"},
      // The root itself is not an operand; a failing constant is left for the rows to raise.
      {"1 = 1", "(= int:1 int:1)"},
      {"1/0 = Qty", "(= (/ int:1 int:0) col:Qty)"},
      // Values that depend on more than their arguments are never folded.
      {"Qty = SUM(Qty)", "(= col:Qty (SUM col:Qty))"},
      {"Qty > RAND(5)", "(> col:Qty (RAND int:5))"},
      {"Guid = CURRENT_GUID", "(= col:Guid (CURRENT_GUID))"},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.Text);
    parser.SetSource(c.Text);
    parser.NextToken();
    // Unlike the fixture's Verified, this parse allows aggregates, so SUM(Qty) is accepted.
    // CompileExpression is given no options here, while Compiled passes the fixture's options.
    std::unique_ptr<TExpToken> root = parser.ParseExpression(kAllowPredicates | kAllowAggregates);
    verifier.VerifyExpression(root, true, false);
    EXPECT_EQ(DumpExpressionTree(*evaluator.CompileExpression(*root)), c.Dump);
  }
  // A folded date constant keeps the date type and gets its text.
  std::unique_ptr<TExpToken> dated = Compiled("Born < CAST('2000-01-01' AS DATE) + 1");
  // CAST('2000-01-01' AS DATE) + 1 folds into a single date constant one day later, whose text is
  // rewritten to 2000-01-02.
  EXPECT_EQ(dated->Right->TokenKind, kTokenKindConstant);
  EXPECT_EQ(dated->Right->DataType, kTypeDate);
  EXPECT_EQ(dated->Right->TokenText, "2000-01-02");
  EXPECT_EQ(dated->Right->IntegerValue(), testing::DateValue(2000, 1, 2));
  std::unique_ptr<TExpToken> stamp = Compiled("Stamp > Born");
  EXPECT_EQ(DumpExpressionTree(*stamp), "(> col:Stamp col:Born)");
  // A string compared with a timestamp column is folded to a timestamp constant.
  std::unique_ptr<TExpToken> widened = Compiled("Stamp > '2000-01-01'");
  EXPECT_EQ(widened->Right->DataType, kTypeTimestamp);
  // A timestamp at midnight narrows to the Date column's type; at 10:00 it would lose its time
  // part, so it stays a timestamp.
  std::unique_ptr<TExpToken> narrowed = Compiled("Born = CAST('2000-01-01 00:00' AS TIMESTAMP)");
  EXPECT_EQ(narrowed->Right->DataType, kTypeDate);
  std::unique_ptr<TExpToken> kept = Compiled("Born = CAST('2000-01-01 10:00' AS TIMESTAMP)");
  EXPECT_EQ(kept->Right->DataType, kTypeTimestamp);
  // Amount has scale 2: 1.5 fits and becomes a BCD constant of scale 2, but 1.555 needs three
  // decimals and stays a float.
  std::unique_ptr<TExpToken> scaled = Compiled("Amount = 1.5");
  EXPECT_EQ(scaled->Right->DataType, kTypeBcd);
  EXPECT_EQ(scaled->Right->Scale, 2);
  EXPECT_EQ(Compiled("Amount = 1.555")->Right->DataType, kTypeFloat);
  // The failing constant raises when a row reaches it.
  EXPECT_EQ(EvalFailureOf("1/0 = Qty").Detail, "Division by zero");
  EXPECT_EQ(Eval("IF(Qty > 100, 1/0, 2)"), "Float:2");
}

TEST_F(CompileTest, StringComparisonsBecomeCompareOperators) {
  std::unique_ptr<TExpToken> prefix = Compiled("Name = 'Sm*'");
  // 'Sm*' becomes a compare against 'Sm' with PartialLength 2, so only the first two characters of
  // the column count, and 'Smith' matches.
  EXPECT_EQ(DumpExpressionTree(*prefix), "(cmp= col:Name str:'Sm')");
  EXPECT_EQ(prefix->PartialLength, 2u);
  EXPECT_FALSE(prefix->CaseInsensitive);
  EXPECT_EQ(Eval("Name = 'Sm*'"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Name <> 'Sm**'"), "Boolean:FALSE");
  EXPECT_EQ(Eval("Name = 'Sx*'"), "Boolean:FALSE");
  EXPECT_EQ(DumpExpressionTree(*Compiled("Name = 'Smith'")), "(= col:Name str:'Smith')");

  // With NoPartialCompare the * stays a literal character and PartialLength stays 0, so 'Smith' no
  // longer equals 'Sm*'.
  options.NoPartialCompare = true;
  std::unique_ptr<TExpToken> literal = Compiled("Name = 'Sm*'");
  EXPECT_EQ(DumpExpressionTree(*literal), "(cmp= col:Name str:'Sm*')");
  EXPECT_EQ(literal->PartialLength, 0u);
  EXPECT_EQ(Eval("Name = 'Sm*'"), "Boolean:FALSE");

  // Reset to default options so only CaseInsensitive applies from here on.
  options = {};
  options.CaseInsensitive = true;
  std::unique_ptr<TExpToken> nocase = Compiled("Name = 'smith'");
  EXPECT_EQ(DumpExpressionTree(*nocase), "(cmp= col:Name str:'smith')");
  EXPECT_TRUE(nocase->CaseInsensitive);
  // Case-insensitive compiling also covers the prefix form 'SM*' and LIKE patterns.
  EXPECT_EQ(Eval("Name = 'smith'"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Name = 'SM*'"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Name LIKE 's%h'"), "Boolean:TRUE");
  // Folded operands are compiled with the same options.
  EXPECT_EQ(Dump("Qty < 0 OR 'a' = 'A'"), "(OR (< col:Qty int:0) bool:TRUE)");
  // Only comparisons with a string constant change.
  EXPECT_EQ(DumpExpressionTree(*Compiled("Name > Code")), "(> col:Name col:Code)");
}

// The cases show that a pattern whose only wildcards are trailing % signs becomes a prefix compare
// of the text before them, with escaped wildcards kept as plain characters: 'a\%%' gives 'a%' with
// PartialLength 2. Any other wildcard, a leading or lone %, no wildcard at all, or a pattern that
// is not constant keeps LIKE; 'a' + 'b%' is folded first and then rewritten.
TEST_F(CompileTest, PrefixLikePatternsBecomePrefixComparisons) {
  struct Case {
    std::string Text;
    std::string Dump;
    uint32_t PartialLength;
  };
  const std::vector<Case> cases = {
      {"Name LIKE 'ab%'", "(cmp= col:Name str:'ab')", 2},
      {"Name LIKE 'ab%%%'", "(cmp= col:Name str:'ab')", 2},
      {"Name NOT LIKE 'ab%'", "(cmp<> col:Name str:'ab')", 2},
      {"Name LIKE 'a\\%%' ESCAPE '\\'", "(cmp= col:Name str:'a%')", 2},
      {"Name LIKE 'a!_b%' ESCAPE '!'", "(cmp= col:Name str:'a_b')", 3},
      {"Name LIKE 'a%b%'", "(LIKE col:Name str:'a%b%')", 0},
      {"Name LIKE 'a_%'", "(LIKE col:Name str:'a_%')", 0},
      {"Name LIKE '%ab'", "(LIKE col:Name str:'%ab')", 0},
      {"Name LIKE '%'", "(LIKE col:Name str:'%')", 0},
      {"Name LIKE 'abc'", "(LIKE col:Name str:'abc')", 0},
      {"Name LIKE Code + '%'", "(LIKE col:Name (+ col:Code str:'%'))", 0},
      {"Name LIKE 'a' + 'b%'", "(cmp= col:Name str:'ab')", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    std::unique_ptr<TExpToken> compiled = Compiled(c.Text);
    EXPECT_EQ(DumpExpressionTree(*compiled), c.Dump);
    EXPECT_EQ(compiled->PartialLength, c.PartialLength);
    // The rewritten node must be the Parent of its left child, so the tree stays linked after the
    // node is replaced.
    if (compiled->Left) {
      EXPECT_EQ(compiled->Left->Parent, compiled.get());
    }
  }
  // Compiled and uncompiled agree.
  for (const char* text : {"Name LIKE 'Sm%'", "Name NOT LIKE 'Sm%'", "NoName LIKE 'a%'",
                           "NoName NOT LIKE 'a%'", "Name LIKE 'Smith%'", "Name LIKE 'Smithy%'"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Eval(text), EvalUncompiled(text));
  }
}

// CaseInsensitive is set when both sides use the same function, UPPER with UPPER or LOWER with
// LOWER, with the column on the left. Every item of an IN list must be wrapped as well. The check
// still works after UPPER('smith') has been folded to 'SMITH'.
TEST_F(CompileTest, UpperOrLowerOnBothSidesAsksForCaseInsensitivity) {
  EXPECT_TRUE(Compiled("UPPER(Name) = UPPER('smith')")->CaseInsensitive);
  EXPECT_EQ(DumpExpressionTree(*Compiled("UPPER(Name) = UPPER('smith')")),
            "(= (UPPER col:Name) str:'SMITH')");
  EXPECT_TRUE(Compiled("LOWER(Name) >= LOWER(Code)")->CaseInsensitive);
  EXPECT_TRUE(Compiled("UPPER(Name) LIKE UPPER('s%h')")->CaseInsensitive);
  EXPECT_TRUE(Compiled("UPPER(Name) IN (UPPER('a'), UPPER('smith'))")->CaseInsensitive);
  EXPECT_FALSE(Compiled("UPPER(Name) IN (UPPER('a'), 'B')")->CaseInsensitive);
  EXPECT_FALSE(Compiled("UPPER(Name) = LOWER('smith')")->CaseInsensitive);
  EXPECT_FALSE(Compiled("UPPER('x') = UPPER(Name)")->CaseInsensitive);
  EXPECT_FALSE(Compiled("UPPER(Name) = 'SMITH'")->CaseInsensitive);
  EXPECT_EQ(Eval("UPPER(Name) = UPPER('smith')"), "Boolean:TRUE");
  EXPECT_EQ(Eval("UPPER(Name) IN (UPPER('a'), UPPER('smith'))"), "Boolean:TRUE");
}

TEST_F(CompileTest, CompiledTreesAreIndependentCopies) {
  std::unique_ptr<TExpToken> verified = Verified("Qty > 1 AND Name = 'S*'", true);
  const std::string before = DumpExpressionTree(*verified);
  // Compiling must leave the verified tree unchanged and return a new root without a parent.
  std::unique_ptr<TExpToken> compiled = evaluator.CompileExpression(*verified, options);
  EXPECT_EQ(DumpExpressionTree(*verified), before);
  EXPECT_EQ(compiled->Parent, nullptr);
  EXPECT_EQ(compiled->Right->Parent, compiled.get());
  // The source tree is destroyed before evaluating, so the compiled tree must not point into it.
  verified.reset();
  EXPECT_TRUE(evaluator.EvaluateCondition(*compiled));
  // The serialized form carries a compiled tree as well.
  std::vector<uint8_t> saved = parser.SaveTree(*compiled, 42200);
  std::unique_ptr<TExpToken> loaded = parser.LoadTree(saved, 42200);
  EXPECT_TRUE(SameTree(loaded.get(), compiled.get()));
  // The loaded copy's column node is given the compiled tree's FieldNumber before the copy is
  // evaluated against the record.
  loaded->Left->Left->FieldNumber = compiled->Left->Left->FieldNumber;
  EXPECT_TRUE(evaluator.EvaluateCondition(*loaded));
}

// --- custom functions ---------------------------------------------------------------------------

class CustomFunctionTest : public ExpressionEvalTest {
 protected:
  // Registers six function descriptors through OnGetCustomFunctions. The call hook counts calls by
  // name, keeps the last argument list in seen, and writes results as little-endian 4-byte
  // integers or as text. Nothing returns NULL and Fails throws. Both hooks are set before
  // engine.Startup.
  CustomFunctionTest() {
    std::vector<TCustomFunctionDescriptor> functions(6);
    functions[0] = {"Twice", kTypeInteger, 0, {{kTypeInteger, 0}}};
    functions[1] = {"Greet", kTypeString, 0, {{kTypeString, 0}}};
    functions[2] = {"Counter", kTypeInteger, 0, {{kTypeInteger, 0}}};
    functions[3] = {"YearOf", kTypeInteger, 0, {{kTypeDate, 0}}};
    functions[4] = {"Fails", kTypeBoolean, 0, {}};
    functions[5] = {"Nothing", kTypeFloat, 0, {{kTypeFloat, 0}}};
    // The lambda keeps its own copy of the descriptors, which it encodes each time the engine asks
    // for them.
    engine.OnGetCustomFunctions = [functions] { return EncodeCustomFunctionTable(functions); };
    engine.OnCustomFunction = [this](const TCustomFunctionDescriptor& function,
                                     const std::vector<TCustomFunctionValue>& arguments,
                                     TCustomFunctionValue& result) {
      ++calls[function.Name];
      seen = arguments;
      result.IsNull = false;
      if (function.Name == "Twice") {
        const int32_t value = le::GetI32(arguments[0].Data.data()) * 2;
        result.Data.resize(4);
        le::PutI32(result.Data.data(), value);
      } else if (function.Name == "Greet") {
        const std::string text =
            "Hello " + std::string(reinterpret_cast<const char*>(arguments[0].Data.data()));
        result.Data.assign(text.begin(), text.end());
      } else if (function.Name == "Counter") {
        result.Data.resize(4);
        // Counter returns its own call count, so its value shows how many times the engine has
        // called it.
        le::PutI32(result.Data.data(), calls[function.Name]);
      } else if (function.Name == "YearOf") {
        double date_time = 0;
        DateValueToDateTime(le::GetI32(arguments[0].Data.data()), date_time);
        platform::DateTimeParts parts;
        platform::DecodeDateTime(date_time, parts);
        result.Data.resize(4);
        le::PutI32(result.Data.data(), parts.year);
      } else if (function.Name == "Fails") {
        throw std::runtime_error("the hook gave up");
      } else {
        result.IsNull = true;
      }
    };
    engine.Startup("varsek.lck");
  }
  ~CustomFunctionTest() override { engine.Shutdown(); }

  std::map<std::string, int> calls;
  std::vector<TCustomFunctionValue> seen;
};

TEST_F(CustomFunctionTest, CustomFunctionsRunThroughTheEnginesHook) {
  // Qty is 12, so Twice gives 24. Price 2.5 reaches the hook as the Integer 2, giving 4. Small -7
  // gives -14 + 1 = -13. YearOf(Born) reads 1990 from 1990-05-17.
  EXPECT_EQ(Eval("Twice(Qty)"), "Integer:24");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].DataType, kTypeInteger);
  EXPECT_FALSE(seen[0].IsNull);
  EXPECT_EQ(Eval("Twice(Price)"), "Integer:4");  // the argument in the declared type
  EXPECT_EQ(Eval("Twice(Small) + 1"), "Integer:-13");
  EXPECT_EQ(Eval("Greet(Name)"), "String:Hello Smith");
  EXPECT_EQ(Eval("YearOf('2020-06-30')"), "Integer:2020");
  EXPECT_EQ(Eval("YearOf(Born)"), "Integer:1990");
  EXPECT_EQ(Eval("Nothing(1)"), "Float:NULL");
  // A NULL argument still reaches the hook, flagged IsNull, and the hook returns a non-NULL value,
  // so IS NULL is FALSE.
  EXPECT_EQ(Eval("Twice(NoQty) IS NULL"), "Boolean:FALSE");
  EXPECT_TRUE(seen[0].IsNull);
  // A custom function is not folded even with constant arguments: the application decides.
  EXPECT_EQ(Dump("Qty = Twice(6)"), "(= col:Qty (CUSTOM:Twice int:6))");
  // Twice(6) gives 12, the same as Qty, so the comparison is TRUE.
  EXPECT_EQ(Eval("Qty = Twice(6)"), "Boolean:TRUE");
  // In condition position a custom function's integer result is compared with TRUE.
  EXPECT_EQ(DumpExpressionTree(*Verified("Twice(1)", true)), "(= (CUSTOM:Twice int:1) bool:TRUE)");
}

// Arguments are checked against the declared types while the text is verified: Twice needs a
// numeric type and YearOf a date. A string constant that is not a date is reported with Time added
// to the list of expected types.
TEST_F(CustomFunctionTest, ArgumentsMustSuitTheDeclaredTypes) {
  EXPECT_EQ(VerifyFailure("Twice(Name)").Detail,
            "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, "
            "or BCD expression but instead found Name in filter expression");
  EXPECT_EQ(VerifyFailure("YearOf(Qty)").Detail,
            "Expected NULL, Date, or Timestamp expression but instead found Qty in filter "
            "expression");
  EXPECT_EQ(VerifyFailure("YearOf('soon')").Detail,
            "Expected NULL, Date, Time, or Timestamp expression but instead found soon in filter "
            "expression");
}

// A right operand that decides the result (FALSE for AND, TRUE for OR) leaves Counter uncalled.
// FALSE OR Counter(1) = 1 must call it once, and the counter's first value 1 makes it TRUE. TRUE
// on the right of AND decides nothing, so the count becomes 2.
TEST_F(CustomFunctionTest, AndAndOrEvaluateTheirRightOperandFirst) {
  EXPECT_EQ(Eval("Counter(1) = 1 AND FALSE"), "Boolean:FALSE");
  EXPECT_EQ(calls["Counter"], 0);
  EXPECT_EQ(Eval("Counter(1) = 1 OR TRUE"), "Boolean:TRUE");
  EXPECT_EQ(calls["Counter"], 0);
  EXPECT_EQ(Eval("FALSE OR Counter(1) = 1"), "Boolean:TRUE");
  EXPECT_EQ(calls["Counter"], 1);
  EXPECT_EQ(Eval("Counter(1) > 0 AND TRUE"), "Boolean:TRUE");
  EXPECT_EQ(calls["Counter"], 2);
}

TEST_F(CustomFunctionTest, HookFailuresAndMissingHooksAreHandled) {
  EvalFailure failure = EvalFailureOf("Fails()");
  // An exception thrown by the hook comes back as an engine error with VARSEK_INVALIDFILTER and
  // the hook's message as its detail.
  EXPECT_EQ(failure.Code, VARSEK_INVALIDFILTER);
  EXPECT_EQ(failure.Detail, "the hook gave up");
  engine.OnCustomFunction = nullptr;
  // Without a call hook the function's result is NULL, and the next line shows that NULL = NULL
  // evaluates to TRUE here.
  EXPECT_EQ(Eval("Twice(Qty)"), "Integer:NULL");
  EXPECT_EQ(Eval("Twice(Qty) = NULL"), "Boolean:TRUE");
}

}  // namespace
}  // namespace varsek
