// Every function of the expression language through every stage, compared with a checked-in
// reference: the parsed tree (dump, text and serialized bytes), the verified tree (types and
// serialized bytes, as a value and as a condition), the compiled tree and its value for the
// test record, which subtrees count as row-free, the argument counts the tree reader accepts,
// the parentheses the text form puts around each argument, and what evaluating a tree that
// was never verified does. The serialized bytes travel on the wire and are stored, so they
// must not change at all.
//
// After an intended change of behaviour, regenerate the reference with
//   VARSEK_UPDATE_GOLDEN=1 tests_expr --gtest_filter='ExpressionFunctionGolden*'
// and review the difference before committing it.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/expr/expression_function_table.h"
#include "engine/expr/expression_stream.h"
#include "expr/expression_eval_test_support.h"

namespace varsek {
namespace {

using testing::ExpressionEvalTest;

constexpr const char* kGoldenPath = VARSEK_TESTDATA_DIR "/expression_functions.golden";

// Every function, its spellings and argument forms, typical and NULL arguments, and the type
// and evaluation faults of each rule.
const char* const kCorpus[] = {
    // aggregates (verified only: the test record has no result rows)
    "SUM(Qty)",
    "SUM(Small)",
    "SUM(Amount)",
    "SUM(Money)",
    "SUM(Id)",
    "SUM(NULL)",
    "SUM(Name)",
    "RUNSUM(Big)",
    "RUNSUM(Counter)",
    "COUNT(*)",
    "COUNT(Name)",
    "MIN(Name)",
    "MAX(Born)",
    "MIN(Id)",
    "MAX(NULL)",
    "MIN(Active)",
    "AVG(Qty)",
    "AVG(Stamp)",
    "AVG(Price)",
    "AVG(Name)",
    "STDDEV(Price)",
    "STDDEV(Born)",
    // strings
    "UPPER(Name)",
    "UCASE(Notes)",
    "LOWER(Code)",
    "LCASE('MiXeD')",
    "UPPER(NoName)",
    "UPPER(Qty)",
    "SUBSTRING(Name FROM 2)",
    "SUBSTRING(Name FROM 2 FOR 3)",
    "SUBSTRING(Name, -1, 2)",
    "SUBSTRING(Notes FROM 5 FOR 5)",
    "SUBSTRING(Name FROM NoQty)",
    "SUBSTRING(Name FROM 'x')",
    "SUBSTRING(Name FROM 1 FOR -1)",
    "REPLACE('m' WITH 'MM' IN Name)",
    "REPLACE('o', '', Notes)",
    "REPLACE('' WITH 'x' IN Name)",
    "REPLACE(Qty WITH 'x' IN Name)",
    "POS('i' IN Name)",
    "POSITION('q', Notes)",
    "POSITION('z' IN Name)",
    "OCCURS('o' IN Notes)",
    "OCCURS('' IN Notes)",
    "POS(Qty IN Name)",
    "TRIM(LEADING 'S' FROM Name)",
    "TRIM(TRAILING 'h' FROM Name)",
    "TRIM(BOTH 'x' FROM 'xxaxx')",
    "TRIM(BOTH '' FROM Name)",
    "LTRIM('  a  ')",
    "RTRIM('  a  ')",
    "ALLTRIM('  a  ')",
    "TRIM(LEADING Qty FROM Name)",
    "TRIM(Name)",
    "LENGTH(Name)",
    "LENGTH(Notes)",
    "LENGTH(NoName)",
    "LENGTH(Qty)",
    "LEFT(Name FOR 3)",
    "LEFT(Name, 0)",
    "RIGHT(Name FOR 2)",
    "RIGHT(Notes, 100)",
    "LEFT(Name, 'x')",
    "REPEAT(Name FOR 3)",
    "REPEAT('ab', 4)",
    "REPEAT(Name FOR Qty)",
    "REPEAT(Name FOR 0)",
    "REPEAT('x' FOR 100000)",
    "CONCAT(Name WITH Code)",
    "CONCAT(Notes, Name)",
    "CONCAT(Name, NULL)",
    "CONCAT(Name, Qty)",
    // CAST
    "CAST(Qty AS CHAR(5))",
    "CAST(Qty AS VARCHAR(10))",
    "CAST(Name AS WIDECHAR(4))",
    "CAST('12.345' AS DECIMAL(10, 2))",
    "CAST(Price AS NUMERIC(8))",
    "CAST(Price AS INTEGER)",
    "CAST('2021-03-04' AS DATE)",
    "CAST(Stamp AS TIME)",
    "CAST(Born AS TIMESTAMP)",
    "CAST(Guid AS GUID)",
    "CAST(Name AS BYTES(3))",
    "CAST(Bin AS VARBYTES(2))",
    "CAST(Name AS MEMO)",
    "CAST(Qty AS FLOAT)",
    "CAST(Qty AS MONEY)",
    "CAST(Qty AS SMALLINT)",
    "CAST(Big AS LARGEINT)",
    "CAST(Qty AS BOOLEAN)",
    "CAST(At AS VARCHAR(20))",
    "CAST(NULL AS INTEGER)",
    "CAST(Name AS CHAR(0))",
    "CAST(Name AS CHAR(513))",
    "CAST(Amount AS DECIMAL(10, 5))",
    "CAST(Born AS INTEGER)",
    "CAST('abc' AS INTEGER)",
    "CAST(Qty AS INT IDENTITY)",
    // dates and times
    "EXTRACT(YEAR FROM Stamp)",
    "EXTRACT(MONTH FROM Born)",
    "EXTRACT(WEEK FROM Born)",
    "EXTRACT(DAY FROM Stamp)",
    "EXTRACT(DAYOFWEEK FROM Born)",
    "EXTRACT(DAYOFYEAR FROM Stamp)",
    "EXTRACT(HOUR FROM At)",
    "EXTRACT(MINUTE FROM At)",
    "EXTRACT(SECOND FROM Stamp)",
    "EXTRACT(MSECOND FROM At)",
    "EXTRACT(WEEK FROM At)",
    "EXTRACT(YEAR FROM NoDate)",
    "EXTRACT(YEAR FROM '2020-02-29')",
    "EXTRACT(HOUR FROM '10:11:12')",
    "EXTRACT(YEAR, '2020-02-29 10:11')",
    "EXTRACT(YEAR FROM 'xyz')",
    "EXTRACT(YEAR FROM Qty)",
    "EXTRACT(CENTURY FROM Born)",
    "YEARSFROMMSECS(40000000000)",
    "DAYSFROMMSECS(40000000000)",
    "HOURSFROMMSECS(-40000000000)",
    "MINSFROMMSECS(40000000000.4)",
    "SECSFROMMSECS(Qty * 1000)",
    "MSECSFROMMSECS(1234567)",
    "YEARSFROMMSECS(NoPrice)",
    "DAYSFROMMSECS(Name)",
    "MSECSFROMMSECS(1e300)",
    "CURRENT_DATE",
    "CURRENT_TIME()",
    "CURRENT_TIMESTAMP",
    "CURRENT_GUID",
    // choices
    "IF(Qty > 5 THEN 'big' ELSE 'small')",
    "IF(Active, Price, Qty)",
    "IF(NoFlag THEN 1 ELSE 2)",
    "IF(Name LIKE 'S%' THEN Amount ELSE 0)",
    "IF(Name THEN 1 ELSE 2)",
    "IF(Qty > 1 THEN NULL ELSE NULL)",
    "IF(Qty > 1 THEN Name ELSE Qty)",
    "IFNULL(NoQty THEN 'none' ELSE 'some')",
    "IFNULL(Qty, Born, '2020-01-01')",
    "COALESCE(NoName, Name)",
    "COALESCE(NoQty, NULL, Big, Small)",
    "COALESCE(NULL)",
    "COALESCE(NoPrice, 'x')",
    "NULLIF(Qty, 12)",
    "NULLIF(Name, 'Jones')",
    "NULLIF(NULL, NULL)",
    "CASE Qty WHEN 1 THEN 'one' WHEN 12 THEN 'twelve' ELSE 'many' END",
    "CASE WHEN Price > 3 THEN Price WHEN Active THEN Amount END",
    "CASE WHEN Qty > 100 THEN 'x' END",
    "CASE WHEN Name THEN 1 END",
    "CASE WHEN Qty > 1 THEN NULL ELSE NULL END",
    "CASE Name WHEN 'Smith' THEN Born END",
    // numbers
    "ABS(Small)",
    "ABS(-Big)",
    "ABS(Price - 10)",
    "ABS(Amount - 20000)",
    "ABS(Money)",
    "ABS(Counter)",
    "ABS(NoQty)",
    "ABS(Name)",
    "ROUND(Price)",
    "ROUND(Price TO 1)",
    "ROUND(Amount, -2)",
    "ROUND(Qty, 1)",
    "ROUND(-2.5)",
    "ROUND(1e300, 5)",
    "ROUND(Price, Name)",
    "TRUNCATE(Price * 3.33 TO 1)",
    "TRUNC(Amount, 1)",
    "TRUNC(Small)",
    "TRUNC(Money, -1)",
    "MOD(Qty, 5)",
    "MOD(Big, 7)",
    "Qty MOD 5",
    "MOD(Qty, 0)",
    "MOD(Price, 2)",
    "MOD(Small, -1)",
    "ACOS(0.5)",
    "ASIN(1)",
    "ATAN(Price)",
    "ATAN2(1, Qty)",
    "COS(0)",
    "COT(Price)",
    "COT(0)",
    "DEGREES(3)",
    "EXP(Small)",
    "LOG(Price)",
    "LOG(0)",
    "LOG10(Big)",
    "LOG10(-1)",
    "PI",
    "PI()",
    "POWER(2 TO 10)",
    "POWER(Price, 0.5)",
    "POWER(10, 400)",
    "RADIANS(180)",
    "RAND",
    "RAND()",
    "RAND(RANGE 10)",
    "RAND(100)",
    "RAND(Price)",
    "SIGN(Small)",
    "SIGN(Price)",
    "SIGN(Amount - Amount)",
    "SIN(Price)",
    "SQRT(Qty)",
    "SQRT(-1)",
    "TAN(1)",
    "ACOS(Name)",
    "ATAN2(Name, 1)",
    "CEILING(Price)",
    "CEIL(Amount)",
    "CEILING(-2.5)",
    "FLOOR(Price)",
    "FLOOR(-Amount)",
    "FLOOR(Qty)",
    "FLOOR(1e300)",
    "CEILING(Name)",
    "ASIN(NoPrice)",
    // full text and tables
    "TEXTSEARCH('quick fox' IN Notes)",
    "TEXTSEARCH('qu* dog', Notes)",
    "TEXTOCCURS('o* the' IN Notes)",
    "TEXTOCCURS('x' IN NoNotes)",
    "TEXTSEARCH('a' IN 'b')",
    "TEXTSEARCH(Qty IN Notes)",
    "TEXTSEARCH('a' IN Qty)",
    "LASTAUTOINC('customer')",
    "IDENT_CURRENT('orders')",
    "LASTAUTOINC(Name)",
    "LASTAUTOINC(NULL)",
    // nesting and precedence around functions
    "UPPER(SUBSTRING(Name || Code FROM 1 FOR LENGTH(Name) - 1))",
    "ROUND(Price * 2 + 1, 1) > 5 AND NOT IF(Qty = 12, TRUE, FALSE)",
    "COALESCE(NoQty, Qty MOD 5, 3) * -ABS(Small)",
    "CAST(Qty + 1 AS CHAR(3)) || 'x'",
    "EXTRACT(YEAR FROM Born + 1) - 1",
    "NULLIF(Qty + 0, 12) IS NULL",
    "MAX(Qty) - MIN(Qty) + COUNT(*)",
};

// Codes whose successful value changes from call to call.
bool IsVolatileValue(uint8_t code) {
  // Only these five codes are masked. A function that merely reads the record, such as
  // UPPER(Name), keeps its exact value in the reference. An evaluation error of a volatile
  // function is still recorded, because the masking replaces only a successful value with
  // "(changes)".
  return code == kFnRand || code == kFnCurrentDate || code == kFnCurrentTime ||
         code == kFnCurrentTimestamp || code == kFnCurrentGuid;
}

// Walks the whole tree, left, right and then every argument, and stops at the first function node
// with a volatile code, so "RAND() + 1" is masked as a whole. Null children and null argument
// slots are skipped rather than followed.
bool HasVolatileValue(const TExpToken& node) {
  if (node.TokenKind == kTokenKindFunction && IsVolatileValue(node.OperatorCode)) return true;
  if (node.Left && HasVolatileValue(*node.Left)) return true;
  if (node.Right && HasVolatileValue(*node.Right)) return true;
  for (const std::unique_ptr<TExpToken>& argument : node.Arguments) {
    if (argument && HasVolatileValue(*argument)) return true;
  }
  return false;
}

// Writes two lowercase digits per byte, high nibble first, so the bytes 0x0A and 0xFF give "0aff"
// and an empty vector gives an empty string. The parsed-tree stream is kept in this full form so
// that any changed byte shows in the reference.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The length and a 64-bit FNV-1a hash of bytes too long to keep in the reference as they are.
std::string Digest(const std::vector<uint8_t>& bytes) {
  // Each byte is XORed in and then multiplied, so the byte order changes the hash as well as the
  // content. The text is "<length>:<16 hex digits>", for example "12:" and sixteen digits for a
  // 12-byte stream. Forty characters hold the longest size_t, the colon, the digits and the
  // terminating zero.
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  char text[40];
  std::snprintf(text, sizeof text, "%zu:%016llx", bytes.size(), (unsigned long long)hash);
  return text;
}

// Produces "error <code> @<line>:<column> <detail>", so a different error code, a moved position
// or a reworded message all change the reference line.
std::string Error(const EVARSEKEngineError& error) {
  return "error " + std::to_string(error.ErrorCode()) + " @" + std::to_string(error.Line()) + ":" +
         std::to_string(error.Column()) + " " + error.DetailMessage();
}

// The type, subtype, scale and size of every node, in pre-order.
void Types(const TExpToken& node, std::string& out) {
  // Every node adds "type/subtype/scale/size" followed by a space, so a types line always ends
  // with a space. Left comes before Right, and both come before the arguments.
  out += std::to_string(node.DataType) + "/" + std::to_string(node.SubType) + "/" +
         std::to_string(node.Scale) + "/" + std::to_string(node.ValueSize()) + " ";
  for (const TExpToken* child : {node.Left.get(), node.Right.get()}) {
    if (child != nullptr) Types(*child, out);
  }
  for (const std::unique_ptr<TExpToken>& argument : node.Arguments) {
    if (argument) Types(*argument, out);
  }
}

class ExpressionFunctionGolden : public ExpressionEvalTest {
 protected:
  // Predicates, aggregates and parameters are all allowed. This lets entries such as SUM(Qty) and
  // COUNT(*) pass the parser, and their faults then come from verification or evaluation.
  static constexpr TParseFlags kFlags = kAllowPredicates | kAllowAggregates | kAllowParameters;

  // Demands that the text form exactly one expression. Leftover tokens raise "Expected end of
  // expression" instead of being dropped. Errors reach the caller as EVARSEKEngineError.
  std::unique_ptr<TExpToken> Parse(std::string_view text) {
    parser.SetSource(text);
    parser.NextToken();
    std::unique_ptr<TExpToken> root = parser.ParseExpression(kFlags);
    if (!parser.AtEnd()) parser.RaiseExpected("end of expression");
    return root;
  }

  // Each entry gets a "== text" header, and a parse error writes one line and moves on to the next
  // entry. A good parse records the dump, the text and the full stream. The same text is then
  // parsed afresh for each verification pass, so the value pass and the condition pass never share
  // a tree.
  void Corpus(std::ostream& out) {
    for (const char* text : kCorpus) {
      out << "== " << text << "\n";
      std::unique_ptr<TExpToken> parsed;
      try {
        parsed = Parse(text);
      } catch (const EVARSEKEngineError& error) {
        out << "parse: " << Error(error) << "\n";
        continue;
      }
      out << "parsed: " << DumpExpressionTree(*parsed) << "\n";
      out << "text: " << ExpressionText(*parsed) << "\n";
      out << "stream: " << Hex(WriteExpressionTree(*parsed, false)) << "\n";
      // The value pass runs first. Only that pass continues to row-free, compilation and
      // evaluation, while the condition pass stops after its stream digest.
      for (bool condition : {false, true}) {
        std::unique_ptr<TExpToken> verified = Parse(text);
        const std::string label = condition ? "condition" : "verified";
        try {
          // Both passes pass true as the second argument. Only the third, the condition flag,
          // differs.
          verifier.VerifyExpression(verified, true, condition);
        } catch (const EVARSEKEngineError& error) {
          out << label << ": " << Error(error) << "\n";
          // An error ends only the current pass. After a value-pass error the condition pass is
          // still tried and recorded.
          continue;
        }
        std::string types;
        Types(*verified, types);
        out << label << ": " << DumpExpressionTree(*verified) << "\n";
        out << label << " types: " << types << "\n";
        // Verified streams are recorded only as a digest, unlike the parsed stream above, which is
        // written out in full hex.
        out << label << " stream: " << Digest(WriteExpressionTree(*verified, false)) << "\n";
        if (condition) continue;
        // The bools print as 1 or 0 without a separator, so "10" means row-free when the flag is
        // false but not when it is true.
        out << "row-free: " << IsRowFree(*verified, false) << IsRowFree(*verified, true) << "\n";
        try {
          // Compilation builds a separate tree with the fixture's options, and the value shown is
          // read from that compiled tree after evaluation. A failure in either compiling or
          // evaluating becomes a "value: error" line.
          std::unique_ptr<TExpToken> compiled = evaluator.CompileExpression(*verified, options);
          out << "compiled: " << DumpExpressionTree(*compiled) << "\n";
          evaluator.EvaluateExpression(*compiled);
          // Volatility is judged on the verified tree, not on the compiled one.
          out << "value: " << (HasVolatileValue(*verified) ? "(changes)" : Show(*compiled)) << "\n";
        } catch (const EVARSEKEngineError& error) {
          out << "value: " << Error(error) << "\n";
        }
      }
    }
  }

  // The argument counts the tree reader accepts for every function code.
  static void Shapes(std::ostream& out) {
    // Tries every code from 0 to 255 with a few small counts and the counts just around 64. A code
    // gets a line if any count is accepted or if it has a name. A named code with no accepted
    // count therefore shows an empty list after the colon.
    for (int code = 0; code < 256; ++code) {
      std::string counts;
      for (size_t count : {0, 1, 2, 3, 4, 63, 64, 65}) {
        // The arguments are bare column nodes, so only the number of arguments varies from try to
        // try.
        TExpToken node(kTokenKindFunction, uint8_t(code), "F");
        for (size_t i = 0; i < count; ++i) {
          node.Arguments.push_back(std::make_unique<TExpToken>(kTokenKindColumn, 0, "a"));
          node.Arguments.back()->ColumnName = "a";
        }
        if (HasValidShape(node)) counts += " " + std::to_string(count);
      }
      if (!counts.empty() || !OperatorName(uint8_t(code)).empty()) {
        out << "shape " << code << " " << OperatorName(uint8_t(code)) << ":" << counts << "\n";
      }
    }
  }

  // Builds "a <op> b" from two column nodes. It serves as an argument whose operator sets the
  // precedence that the rendering must respect.
  static std::unique_ptr<TExpToken> Operation(uint8_t code, std::string_view op) {
    auto node = std::make_unique<TExpToken>(kTokenKindBinary, code, op);
    node->Left = std::make_unique<TExpToken>(kTokenKindColumn, 0, "a");
    node->Right = std::make_unique<TExpToken>(kTokenKindColumn, 0, "b");
    return node;
  }

  // The text of every function node (as written and unnamed) with arguments of each precedence
  // level, so that every parenthesis rule shows.
  static void Renderings(std::ostream& out) {
    // For each named code this writes eight lines: OR, =, + and * combined with one and with three
    // arguments. The loop starts at 1 and skips unnamed codes, unlike Shapes, which tries code 0
    // as well.
    for (int code = 1; code < 256; ++code) {
      if (OperatorName(uint8_t(code)).empty()) continue;
      for (auto [op_code, op] :
           {std::pair{kOpOr, "OR"}, {kOpEqual, "="}, {kOpAdd, "+"}, {kOpMultiply, "*"}}) {
        for (size_t count : {1, 3}) {
          TExpToken node(kTokenKindFunction, uint8_t(code), "");
          node.DataType = kTypeString;
          for (size_t i = 0; i < count; ++i) node.Arguments.push_back(Operation(op_code, op));
          out << "render " << code << " " << op << " " << count << ": " << ExpressionText(node)
              << "\n";
        }
      }
    }
  }

  // Trees that were never verified: integer arguments in any number.
  void Unverified(std::ostream& out) {
    // Covers only the named codes from 21 through 108. Each gets zero to three Integer constants
    // of value 2, including counts the function does not take. The node itself is typed as a
    // 4-byte Integer so that Show can read any result.
    for (int code = 21; code <= 108; ++code) {
      if (OperatorName(uint8_t(code)).empty()) continue;
      for (size_t count = 0; count <= 3; ++count) {
        TExpToken node(kTokenKindFunction, uint8_t(code), "F");
        node.DataType = kTypeInteger;
        node.SetValueSize(4);
        for (size_t i = 0; i < count; ++i) {
          auto argument = std::make_unique<TExpToken>(kTokenKindConstant, 0, "2");
          argument->SetIntegerValue(2);
          node.Arguments.push_back(std::move(argument));
        }
        out << "unverified " << code << " " << count << ": ";
        try {
          evaluator.EvaluateExpression(node);
          out << (IsVolatileValue(uint8_t(code)) ? "(changes)" : Show(node)) << "\n";
        } catch (const EVARSEKEngineError& error) {
          out << Error(error) << "\n";
        }
      }
    }
  }
};

// The four sections go into one stream in a fixed order, and the whole output is compared against
// the single reference file.
TEST_F(ExpressionFunctionGolden, EveryFunctionMatchesTheReference) {
  std::ostringstream out;
  Corpus(out);
  Shapes(out);
  Renderings(out);
  Unverified(out);
  const std::string actual = out.str();

  // Any value of the variable, even an empty one, switches the test to writing. The reference is
  // then overwritten with the current output and the test is skipped instead of compared.
  if (std::getenv("VARSEK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGoldenPath, std::ios::binary) << actual;
    GTEST_SKIP() << "reference written to " << kGoldenPath;
  }
  // The file is read in binary mode, as it is written, so line endings are compared byte for byte.
  std::ifstream file(kGoldenPath, std::ios::binary);
  ASSERT_TRUE(file) << "missing " << kGoldenPath;
  std::stringstream expected;
  expected << file.rdbuf();

  // Compares line by line so the message can name the first differing line. If one side runs out
  // first, the length assertion fails. Each ASSERT stops the test at the first difference.
  std::istringstream actual_lines(actual), expected_lines(expected.str());
  std::string a, e;
  for (int line = 1;; ++line) {
    const bool more_actual = bool(std::getline(actual_lines, a));
    const bool more_expected = bool(std::getline(expected_lines, e));
    if (!more_actual && !more_expected) break;
    ASSERT_EQ(more_actual, more_expected)
        << "the output and the reference differ in length at line " << line;
    ASSERT_EQ(a, e) << "first difference at line " << line << " of " << kGoldenPath;
  }
}

}  // namespace
}  // namespace varsek

namespace varsek {
namespace {

// The table itself: every code once, found by its code, every spelling found as itself (a
// spelling used twice would shadow the later function), every callable function evaluable.
TEST(ExpressionFunctionTable, CodesAndSpellingsLeadBackToTheirDescriptors) {
  std::set<uint8_t> codes;
  std::set<std::string> spellings;
  for (const TFunctionDescriptor& function : FunctionTable()) {
    SCOPED_TRACE(std::string(function.Name));
    // A repeated code fails the insert and so the expectation.
    EXPECT_TRUE(codes.insert(function.Code).second);
    // Lookup must return the address of the table entry itself, which is why pointers are
    // compared.
    EXPECT_EQ(FindFunction(function.Code), &function);
    EXPECT_EQ(OperatorName(function.Code), function.Name);
    EXPECT_LE(function.MinArguments, function.MaxArguments);
    // A descriptor has an evaluate function exactly when it has a result rule other than None.
    EXPECT_EQ(function.Evaluate == nullptr, function.Result == TResultRule::None);
    for (const TFunctionSpelling& spelling : function.Spellings) {
      if (spelling.Name.empty()) continue;
      EXPECT_TRUE(spellings.insert(std::string(spelling.Name)).second) << spelling.Name;
      const TFunctionSpelling* found = nullptr;
      // The lowercased spelling must still find both the descriptor and, through found, the exact
      // spelling entry, so the lookup has to ignore letter case.
      std::string lower(spelling.Name);
      for (char& c : lower) c = char(std::tolower(uint8_t(c)));
      EXPECT_EQ(FindFunctionSpelling(lower, found), &function);
      EXPECT_EQ(found, &spelling);
    }
  }
  // An operator code such as kOpAnd must have no function descriptor, and code 103 must not have
  // one either.
  EXPECT_EQ(FindFunction(kOpAnd), nullptr);
  EXPECT_EQ(FindFunction(103), nullptr);
  const TFunctionSpelling* found = nullptr;
  // A keyword is not a function. A spelling followed by another word is not found.
  EXPECT_EQ(FindFunctionSpelling("TRUE", found), nullptr);
  EXPECT_EQ(FindFunctionSpelling("EXTRACT YEAR", found), nullptr);
}

}  // namespace
}  // namespace varsek
