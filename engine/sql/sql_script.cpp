#include "engine/sql/sql_script.h"

#include "engine/expr/expression_lexer.h"

namespace varsek {

std::vector<TScriptStatement> SplitSqlScript(std::string_view script) {
  std::vector<TScriptStatement> statements;
  TExpressionLexer lexer;
  lexer.Reset(script, 1, 1);
  bool in_statement = false;
  TScriptStatement current;
  size_t start = 0;
  size_t end = 0;  // after the statement's last token so far
  const auto finish = [&](bool ended, size_t after) {
    if (!in_statement) return;
    current.Text = script.substr(start, end - start);
    current.Ended = ended;
    current.End = after;
    statements.push_back(current);
    in_statement = false;
  };
  for (;;) {
    lexer.Next();
    const uint16_t type = lexer.TokenType();
    if (type == kTokenEnd) break;
    if (type == ';') {
      finish(true, lexer.TokenEnd());
      continue;
    }
    if (!in_statement) {
      in_statement = true;
      if (type == kTokenFault && lexer.TokenText() == "/") {
        // An unterminated block comment has no token start: the statement runs from the end
        // of the previous token (or the script's start), comment included.
        start = lexer.PreviousTokenEnd();
        current.Line = lexer.PreviousEndLine();
        current.Column = lexer.PreviousEndColumn();
      } else if (type == kTokenFault) {
        // An unterminated string or name reports the fault's place; it began on that line.
        const TLexerState& state = lexer.State();
        start = lexer.TokenStart();
        current.Line = lexer.TokenLine();
        current.Column = state.LineColumnBase + uint32_t(start - state.LineStart);
      } else {
        start = lexer.TokenStart();
        current.Line = lexer.TokenLine();
        current.Column = lexer.TokenColumn();
      }
    }
    if (type == kTokenFault) {
      // The lexer cannot go on; the parser meets the same fault in this statement's text.
      end = script.size();
      finish(lexer.TokenText() != "/", script.size());
      return statements;
    }
    end = lexer.TokenEnd();
  }
  finish(false, script.size());
  return statements;
}

}  // namespace varsek
