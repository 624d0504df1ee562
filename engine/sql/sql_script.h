// A script of SQL statements split into single statements at ";", the way the statement
// parser's lexer reads the text: a ";" inside a '...' string, a "..." or [...] name, a "--"
// line comment or a "/* */" block comment does not end a statement. Each statement keeps the
// line and column (1-based, in the whole script) of its first token, so that the parser's
// error positions refer to the script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varsek {

struct TScriptStatement {
  // From the statement's first token to the end of its last token (no ";", no trailing
  // blanks or comments). Views into the script text.
  std::string_view Text;
  uint32_t Line = 1;
  uint32_t Column = 1;
  // Complete: ended by ";", or by a string or name left open, which more lines cannot mend
  // (they end at their line). False for a statement that runs to the end of the text, or to
  // an unterminated block comment: an interactive shell waits for more lines.
  bool Ended = false;
  // Offset just after the statement's ";" (or after the whole text when it has none).
  size_t End = 0;
};

// The statements of the script in order; statements without any token (blanks and comments
// only, or ";" alone) are left out. A lexical fault (an unterminated string, name or comment)
// makes the rest of the script one statement, so that the parser reports the fault at its
// place.
std::vector<TScriptStatement> SplitSqlScript(std::string_view script);

}  // namespace varsek
