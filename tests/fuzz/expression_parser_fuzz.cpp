// Fuzzes the expression parser and the reader of serialized trees. Whatever the input, the
// result is a tree or the engine's error: never a crash, a hang, a leak or unbounded recursion.
// A parsed tree must also survive the serialized round trip and render as text.
//
// The first input byte chooses what is fuzzed: below 0x80 the rest is expression text and the
// byte's low six bits are the parse flags; from 0x80 on the rest is a serialized tree (odd
// bytes read it with the old kind numbers).
//
//   cmake -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DVARSEK_BUILD_FUZZ=ON -DVARSEK_SANITIZE=ON
//         -DVARSEK_BUILD_TESTS=OFF
//   build/fuzz/expression_parser_fuzz -dict=tests/fuzz/expression_parser.dict corpus/
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_stream.h"
#include "engine/expr/expression_text.h"
#include "engine/storage/field_types.h"
#include "engine/util/engine_error.h"

namespace {

using namespace varsek;

constexpr uint32_t kCurrentPeer = 42206;
constexpr uint32_t kOldPeer = 40500;

std::vector<TCustomFunctionDescriptor> MakeCustomFunctions() {
  std::vector<TCustomFunctionDescriptor> functions(2);
  functions[0].Name = "Distance";
  functions[0].ResultType = kTypeFloat;
  functions[0].Params = {{kTypeFloat, 0}, {kTypeFloat, 0}};
  functions[1].Name = "Today";
  functions[1].ResultType = kTypeDate;
  return functions;
}

bool ContainsSubQuery(const TExpToken& root) {
  std::vector<const TExpToken*> stack{&root};
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    if (node->TokenKind == kTokenKindExtended &&
        (node->OperatorCode == kOpInSubQuery || node->OperatorCode == kOpNotInSubQuery)) {
      return true;
    }
    if (node->Left) stack.push_back(node->Left.get());
    if (node->Right) stack.push_back(node->Right.get());
    for (const auto& argument : node->Arguments) stack.push_back(argument.get());
  }
  return false;
}

// The tree renders as text and survives the serialized round trip.
void CheckTree(TExpressionParser& parser, const TExpToken& tree, uint32_t peer) {
  ExpressionText(tree);
  DumpExpressionTree(tree);
  std::vector<uint8_t> bytes = parser.SaveTree(tree, peer);
  if (ContainsSubQuery(tree)) return;  // the nested query does not travel
  std::unique_ptr<TExpToken> copy;
  try {
    copy = parser.LoadTree(bytes, peer);
  } catch (const EVARSEKEngineError&) {
    std::abort();  // the reader refused what the writer wrote
  }
  if (!SameTree(&tree, copy.get()) || parser.SaveTree(*copy, peer) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TDataEngine engine;
  static const std::vector<TCustomFunctionDescriptor> functions = MakeCustomFunctions();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint32_t peer = (mode & 1) ? kOldPeer : kCurrentPeer;

  TExpressionParser parser(engine);
  parser.SetCustomFunctions(&functions);
  parser.OnParameter = [](TExpToken&) {};
  // A stand-in for the statement parser: the nested query runs to the closing parenthesis.
  parser.OnSubQuery = [](TExpressionParser& shared) -> TDataQuery* {
    while (!shared.AtEnd() && !shared.IsChar(')')) shared.NextToken();
    return nullptr;
  };

  try {
    if (mode < 0x80) {
      parser.SetSource(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
      parser.NextToken();
      std::unique_ptr<TExpToken> tree = parser.ParseExpression(mode & 63);
      CheckTree(parser, *tree, peer);
    } else {
      std::unique_ptr<TExpToken> tree =
          parser.LoadTree(std::span<const uint8_t>(data + 1, size - 1), peer);
      if (!HasValidShape(*tree)) std::abort();
      // Flag bytes other than 0 and 1 read as set, so the bytes written need not be the ones
      // read; written and read once more, the tree must stay the same.
      CheckTree(parser, *tree, peer);
    }
  } catch (const EVARSEKEngineError&) {
    // A clear engine error is the expected answer to most inputs.
  }
  return 0;
}
