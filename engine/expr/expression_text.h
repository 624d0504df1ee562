// Expression trees as text: the rendering shown to users (result column names, messages) and
// a canonical dump of the tree's shape for tests and diagnostics.
#pragma once

#include <string>

#include "engine/expr/expression_token.h"

namespace varsek {

// Renders a tree as text: unary "op operand"; binary and compare "left op right" (IS NULL forms
// "value IS NULL"); LIKE "value op pattern [ESCAPE escape]"; BETWEEN "value op low AND high";
// IN "value op (a , b)"; functions "name(arguments separated by ,)" with TRIM as
// "name(LEADING chars,string)", CAST as "name(operand,TYPE)" and EXTRACT as "name(PART,value)";
// CASE as "CASE WHEN c THEN r ... ELSE r END"; columns and constants as their text. An operand
// that binds more loosely than its place in the grammar requires is put in parentheses, so the
// text reads as the tree does: a + b * (c - 1).
std::string ExpressionText(const TExpToken& root);

// The shape of a tree in one line, as nested lists: "(AND (= col:Name str:'Smith') (> col:Qty
// int:5))". Operators show their canonical name (unary ones as NOT, NEG, POS; compare
// operators prefixed by "cmp"), functions their canonical name (CAST with its type, custom
// functions with their name), columns "col:" with the qualifier, sub-queries "query:" with
// their text, constants by type: "null", "param", "str:'...'" (quotes doubled, bytes below 32
// as {#n}), "int:", "large:", "float:", "bool:TRUE"/"bool:FALSE", others "const<type>:" and the
// value bytes in hex.
std::string DumpExpressionTree(const TExpToken& root);

}  // namespace varsek
