/*
 * Turns an expression tree back into text, in two forms. ExpressionText renders infix SQL-like
 * text. LevelOf and ArgumentLevel give precedence levels, so parentheses appear only where an
 * operand binds looser than its place requires, and operators keep their own spelling from
 * TokenText when it is set. DumpExpressionTree writes a fully parenthesized prefix form with typed
 * constants and qualified columns, from which the tree's structure can be read directly. Both
 * recurse through the tree and append to a single string.
 */
#include "engine/expr/expression_text.h"

#include <cstdio>
#include <string_view>

#include "engine/expr/expression_function_table.h"
#include "engine/expr/expression_parser.h"
#include "engine/storage/field_types.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

std::string_view OperatorText(const TExpToken& node) {
  // Prefers the token's own text, keeping the spelling it was parsed with; an empty text falls
  // back to the operator's name.
  return node.TokenText.empty() ? OperatorName(node.OperatorCode)
                                : std::string_view(node.TokenText);
}

// "x IS NULL" and "x IS NOT NULL" are binary nodes whose right operand is the implied NULL.
bool IsNullTest(const TExpToken& node) {
  // The size check makes the three-character prefix compared by SameName always complete.
  return (node.OperatorCode == kOpEqual || node.OperatorCode == kOpNotEqual) && node.Right &&
         node.Right->IsNullConstant() && node.TokenText.size() > 2 &&
         SameName(std::string_view(node.TokenText).substr(0, 3), "IS ");
}

// Precedence levels of the grammar, lowest first; the rendering puts parentheses around an
// operand whose level is below what its place needs, so that the text reads as the tree.
constexpr int kLevelOr = 1;
constexpr int kLevelAnd = 2;
constexpr int kLevelNot = 3;
constexpr int kLevelComparison = 4;
constexpr int kLevelAdditive = 5;
constexpr int kLevelMultiplicative = 6;
constexpr int kLevelSign = 7;
constexpr int kLevelPrimary = 8;

// Columns, constants and functions are primaries and never need parentheses. Binary codes not
// listed count as comparisons.
int LevelOf(const TExpToken& node) {
  switch (node.TokenKind) {
    case kTokenKindUnary:
      return node.OperatorCode == kOpNot ? kLevelNot : kLevelSign;
    case kTokenKindBinary:
    case kTokenKindCompare:
      switch (node.OperatorCode) {
        case kOpOr:
          return kLevelOr;
        case kOpAnd:
          return kLevelAnd;
        case kOpAdd:
        case kOpSubtract:
          return kLevelAdditive;
        case kOpMultiply:
        case kOpDivide:
        case kOpMod:
          return kLevelMultiplicative;
        default:
          return kLevelComparison;
      }
    case kTokenKindExtended:
      return kLevelComparison;
    default:
      return kLevelPrimary;
  }
}

// The level a function's argument is parsed at: single primaries, full expressions, or
// additive expressions.
int ArgumentLevel(const TExpToken& function, size_t index) {
  // An unknown function code gets additive arguments.
  const TFunctionDescriptor* descriptor = FindFunction(function.OperatorCode);
  if (descriptor == nullptr) return kLevelAdditive;
  if (descriptor->ArgumentIsFull(index)) return kLevelOr;
  return descriptor->ArgumentIsPrimary(index) ? kLevelPrimary : kLevelAdditive;
}

void Render(const TExpToken* node, std::string& out);

// Adds parentheses when the operand binds looser than level. For example, a + b (level 5) under a
// multiplication (level 6) prints as (a + b) * c. A null operand prints nothing.
void RenderOperand(const TExpToken* node, int level, std::string& out) {
  if (node != nullptr && LevelOf(*node) < level) {
    out += '(';
    Render(node, out);
    out += ')';
  } else {
    Render(node, out);
  }
}

// An index past the end renders nothing, so callers need not check counts.
void RenderArgument(const TExpToken& node, size_t index, int level, std::string& out) {
  if (index < node.Arguments.size()) RenderOperand(node.Arguments[index].get(), level, out);
}

void RenderArgument(const TExpToken& function, size_t index, std::string& out) {
  RenderArgument(function, index, ArgumentLevel(function, index), out);
}

// Renders the arguments from index first onward with separator between them; prints nothing when
// first is past the end.
void RenderList(const TExpToken& node, size_t first, std::string_view separator, int level,
                std::string& out) {
  for (size_t i = first; i < node.Arguments.size(); ++i) {
    if (i > first) out += separator;
    RenderArgument(node, i, level, out);
  }
}

void RenderCase(const TExpToken& node, std::string& out) {
  // Expects the WHEN and THEN lists; the THEN list may hold one extra entry, which becomes the
  // ELSE.
  const TExpToken& conditions = *node.Arguments[0];
  const TExpToken& results = *node.Arguments[1];
  out += OperatorText(node);
  for (size_t i = 0; i < conditions.Arguments.size(); ++i) {
    out += " WHEN ";
    RenderArgument(conditions, i, kLevelOr, out);
    out += " THEN ";
    RenderArgument(results, i, kLevelOr, out);
  }
  // The extra result, when present, is the last one.
  if (results.Arguments.size() > conditions.Arguments.size()) {
    out += " ELSE ";
    RenderArgument(results, results.Arguments.size() - 1, kLevelOr, out);
  }
  out += " END";
}

void RenderFunction(const TExpToken& node, std::string& out) {
  const TFunctionDescriptor* function = FindFunction(node.OperatorCode);
  const TFunctionText form = function != nullptr ? function->Text : TFunctionText::Call;
  // Falls back to the call form when the two lists are not both present, so an odd CASE still
  // prints.
  if (form == TFunctionText::Case && node.Arguments.size() == 2 && node.Arguments[0] &&
      node.Arguments[1]) {
    RenderCase(node, out);
    return;
  }
  out += OperatorText(node);
  out += '(';
  // function is non-null in the Trim and Extract branches, because form is Call whenever no
  // descriptor is found.
  if (form == TFunctionText::Trim) {
    out += function->Part;
    out += ' ';
    RenderArgument(node, 0, out);
    out += ',';
    RenderArgument(node, 1, out);
  } else if (form == TFunctionText::Cast) {
    RenderArgument(node, 0, out);
    out += ',';
    // The target type comes from the node's own DataType and SubType, not from an argument; any
    // further arguments follow the type, comma-separated in parentheses.
    out += SqlTypeName(node.DataType, node.SubType);
    if (node.Arguments.size() > 1) {
      out += '(';
      RenderList(node, 1, ",", kLevelAdditive, out);
      out += ')';
    }
  } else if (form == TFunctionText::Extract) {
    out += function->Part;
    out += ',';
    RenderArgument(node, 0, out);
  } else {
    for (size_t i = 0; i < node.Arguments.size(); ++i) {
      if (i > 0) out += ',';
      RenderArgument(node, i, out);
    }
  }
  out += ')';
}

void Render(const TExpToken* node, std::string& out) {
  if (node == nullptr) return;
  const int level = LevelOf(*node);
  switch (node->TokenKind) {
    case kTokenKindUnary:
      out += OperatorName(node->OperatorCode);
      out += ' ';
      RenderOperand(node->Left.get(),
                    node->OperatorCode == kOpNot ? kLevelComparison : kLevelPrimary, out);
      return;
    case kTokenKindBinary:
    case kTokenKindCompare: {
      // Left-associative: the left operand may share the level, the right one must bind
      // tighter; comparisons take additive operands on both sides.
      const bool comparison = level == kLevelComparison;
      // For example, a - (b - c) keeps its parentheses, because the right operand needs level 6
      // and the inner subtraction has 5, while (a - b) - c prints as a - b - c.
      RenderOperand(node->Left.get(), comparison ? kLevelAdditive : level, out);
      out += ' ';
      out += OperatorText(*node);
      // For an IS NULL test the operator text is printed last, and the implied NULL operand is
      // skipped.
      if (IsNullTest(*node)) return;
      out += ' ';
      RenderOperand(node->Right.get(), comparison ? kLevelAdditive : level + 1, out);
      return;
    }
    case kTokenKindExtended: {
      RenderArgument(*node, 0, kLevelAdditive, out);
      out += ' ';
      out += OperatorText(*node);
      const uint8_t code = node->OperatorCode;
      // IN forms print every argument after the first inside parentheses, separated by " , ".
      if (code == kOpIn || code == kOpNotIn || code == kOpInSubQuery || code == kOpNotInSubQuery) {
        out += " (";
        RenderList(*node, 1, " , ", kLevelAdditive, out);
        out += ')';
      } else if (code == kOpBetween || code == kOpNotBetween) {
        out += ' ';
        RenderArgument(*node, 1, kLevelAdditive, out);
        out += " AND ";
        RenderArgument(*node, 2, kLevelAdditive, out);
      } else {
        out += ' ';
        RenderArgument(*node, 1, kLevelAdditive, out);
        if (node->Arguments.size() > 2) {
          out += " ESCAPE ";
          RenderArgument(*node, 2, kLevelPrimary, out);
        }
      }
      return;
    }
    case kTokenKindFunction:
      RenderFunction(*node, out);
      return;
    // Columns, constants and any other kind print their TokenText as it stands.
    default:
      out += node->TokenText;
      return;
  }
}

// --- the canonical dump -------------------------------------------------------------------------

void DumpConstant(const TExpToken& node, std::string& out) {
  if (node.IsNull) {
    // A null constant whose text is "?" prints as a parameter.
    out += node.TokenText == "?" ? "param" : "null";
    return;
  }
  char number[64];
  switch (node.DataType) {
    case kTypeString: {
      // Every byte before the terminating zero; control bytes as {#n}.
      out += "str:'";
      // i + 1 < size stops before the last byte, the terminator, so a 4-byte value prints 3 bytes.
      // Apostrophes are doubled, and bytes below 32 print as {#n}, so a tab (9) appears as {#9}.
      for (uint32_t i = 0; i + 1 < node.ValueSize(); ++i) {
        const uint8_t c = node.Value()[i];
        if (c < 32) {
          out += "{#" + std::to_string(c) + "}";
        } else {
          if (c == '\'') out += '\'';
          out += char(c);
        }
      }
      out += '\'';
      return;
    }
    case kTypeInteger:
      out += "int:" + std::to_string(node.IntegerValue());
      return;
    case kTypeLargeInt:
      out += "large:" + std::to_string(node.LargeIntValue());
      return;
    case kTypeFloat:
      // %.17g prints enough digits for a double to read back as the same value.
      std::snprintf(number, sizeof number, "float:%.17g", node.FloatValue());
      out += number;
      return;
    case kTypeBoolean:
      out += node.BooleanValue() ? "bool:TRUE" : "bool:FALSE";
      return;
    default: {
      // Other types print their type number, then the value as two lowercase hex digits per byte.
      out += "const" + std::to_string(node.DataType) + ":";
      static const char kHex[] = "0123456789abcdef";
      for (uint32_t i = 0; i < node.ValueSize(); ++i) {
        out += kHex[node.Value()[i] >> 4];
        out += kHex[node.Value()[i] & 15];
      }
      return;
    }
  }
}

void Dump(const TExpToken* node, std::string& out) {
  // An empty slot prints as <empty>, so argument positions stay visible.
  if (node == nullptr) {
    out += "<empty>";
    return;
  }
  switch (node->TokenKind) {
    case kTokenKindColumn:
      // A column tied to a sub-query, or one with text but no column name, prints its query text.
      if (node->SubQuery != nullptr || (node->ColumnName.empty() && !node->TokenText.empty())) {
        out += "query:" + node->TokenText;
        return;
      }
      out += "col:";
      if (!node->TableQualifier.empty()) out += node->TableQualifier + ".";
      out += node->ColumnName;
      return;
    case kTokenKindConstant:
      DumpConstant(*node, out);
      return;
    default:
      break;
  }
  // Every other kind prints in prefix form, (operator child ...), with Left and Right before the
  // arguments.
  out += '(';
  const uint8_t code = node->OperatorCode;
  if (node->TokenKind == kTokenKindUnary) {
    // Any unary code other than negate and plus sign prints as NOT.
    out += code == kOpNegate ? "NEG" : code == kOpPlusSign ? "POS" : "NOT";
  } else if (node->TokenKind == kTokenKindCompare) {
    out += "cmp";
    out += OperatorName(code);
  } else if (code == kFnCast && node->TokenKind == kTokenKindFunction) {
    out += "CAST:";
    out += SqlTypeName(node->DataType, node->SubType);
  } else if (code == kFnCustom && node->TokenKind == kTokenKindFunction) {
    out += "CUSTOM:" + node->TokenText;
  } else if (code == kCaseWhenList || code == kCaseThenList) {
    out += code == kCaseWhenList ? "WHEN" : "THEN";
  } else if (!OperatorName(code).empty()) {
    out += OperatorName(code);
  } else {
    // Codes without a name print by number.
    out += "op" + std::to_string(code);
  }
  // A missing Left or Right is skipped, unlike an empty argument slot, which prints <empty>.
  for (const TExpToken* child : {node->Left.get(), node->Right.get()}) {
    if (child == nullptr) continue;
    out += ' ';
    Dump(child, out);
  }
  for (const std::unique_ptr<TExpToken>& argument : node->Arguments) {
    out += ' ';
    Dump(argument.get(), out);
  }
  out += ')';
}

}  // namespace

// Infix text of the whole tree, with parentheses only where precedence requires them.
std::string ExpressionText(const TExpToken& root) {
  std::string text;
  Render(&root, text);
  return text;
}

// Fully parenthesized prefix dump of the whole tree, with typed constants.
std::string DumpExpressionTree(const TExpToken& root) {
  std::string text;
  Dump(&root, text);
  return text;
}

}  // namespace varsek
