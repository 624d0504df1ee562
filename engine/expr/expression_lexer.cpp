/*
 * Splits a byte string into tokens one at a time. Next skips blanks and comments and records where
 * the previous token ended, then reads one token into state_. Delimited names and strings go to
 * ReadDelimited, numbers to ReadNumber. Line and column are tracked by counting line breaks and
 * measuring each offset from the current line's start. A lexical fault becomes a kTokenFault token
 * through SetFault instead of stopping the scan. Reset must come first, since it binds the text
 * and seeds every position.
 */
#include "engine/expr/expression_lexer.h"

#include "engine/util/short_text.h"

namespace varsek {

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

bool IsIdentifierStart(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

bool IsIdentifierPart(uint8_t c) {
  return IsIdentifierStart(c) || IsDigit(c) || c == '!' || c == '$' || c == '@';
}

bool IsLineBreak(uint8_t c) { return c == '\r' || c == '\n'; }

}  // namespace

// Clears everything, including the current token, so after Reset the token is kTokenEnd until Next
// runs. Only the first line uses a column base other than 1.
void TExpressionLexer::Reset(std::string_view text, uint32_t line, uint32_t column) {
  text_ = text;
  state_ = TLexerState{};
  state_.Line = line;
  state_.LineColumnBase = column;
  state_.TokenLine = line;
  state_.TokenColumn = column;
  state_.PreviousEndLine = line;
  state_.PreviousEndColumn = column;
}

void TExpressionLexer::StartNewLine(size_t position) {
  ++state_.Line;
  state_.LineStart = position;
  state_.LineColumnBase = 1;
}

// Also moves Position to the fault, so a later Next resumes scanning there. The text is the
// missing delimiter or "#0".
void TExpressionLexer::SetFault(TLexicalFault fault, std::string_view text, size_t position) {
  state_.TokenType = kTokenFault;
  state_.Fault = fault;
  state_.TokenText.assign(text);
  state_.TokenLine = state_.Line;
  state_.TokenColumn = ColumnAt(position);
  state_.TokenEnd = position;
  state_.Position = position;
}

bool TExpressionLexer::SkipSpaceAndComments() {
  size_t& pos = state_.Position;
  while (pos < text_.size()) {
    uint8_t c = At(pos);
    if (c == 0) return true;  // a zero byte is a token of its own
    // The space and every control byte below it count as blanks.
    if (c < 33) {
      ++pos;
      // CR, LF and CR LF each end one line.
      if (c == '\r' && At(pos) == '\n') ++pos;
      if (IsLineBreak(c)) StartNewLine(pos);
      continue;
    }
    // A "--" comment runs up to the line break but leaves it unconsumed, so the blank branch above
    // counts the new line.
    if (c == '-' && At(pos + 1) == '-') {
      while (pos < text_.size() && !IsLineBreak(At(pos))) ++pos;
      continue;
    }
    if (c == '/' && At(pos + 1) == '*') {
      pos += 2;
      for (;;) {
        if (pos >= text_.size()) {
          // The fault is placed at the end of the text.
          SetFault(TLexicalFault::Unterminated, "/", pos);
          return false;
        }
        uint8_t d = At(pos++);
        if (d == '*' && At(pos) == '/') {
          ++pos;
          break;
        }
        if (d == '\r' && At(pos) == '\n') ++pos;
        if (IsLineBreak(d)) StartNewLine(pos);
      }
      continue;
    }
    return true;
  }
  return true;
}

// The previous-token fields are taken before skipping, while Position and Line still stand at the
// old token's end. No token spans a line break, so ColumnAt of TokenEnd is still measured from the
// right line start.
void TExpressionLexer::Next() {
  state_.PreviousTokenStart = state_.TokenStart;
  state_.PreviousTokenEnd = state_.TokenEnd;
  state_.PreviousEndLine = state_.Line;
  state_.PreviousEndColumn = ColumnAt(state_.TokenEnd);
  state_.Fault = TLexicalFault::None;
  // On an unclosed block comment the fault token that SetFault already stored is the result.
  if (!SkipSpaceAndComments()) return;

  size_t start = state_.Position;
  state_.TokenStart = start;
  state_.TokenLine = state_.Line;
  state_.TokenColumn = ColumnAt(start);
  if (start >= text_.size()) {
    state_.TokenType = kTokenEnd;
    state_.TokenText.clear();
    state_.TokenEnd = start;
    return;
  }

  uint8_t c = At(start);
  if (c == 0) {
    state_.TokenType = kTokenZeroByte;
    state_.TokenText.assign("#0");
    state_.Position = start + 1;
  } else if (IsIdentifierStart(c)) {
    size_t pos = start + 1;
    while (IsIdentifierPart(At(pos))) ++pos;
    state_.TokenType = kTokenIdentifier;
    state_.TokenText.assign(text_.substr(start, pos - start));
    state_.Position = pos;
  } else if (c == '[') {
    ReadDelimited(']', kTokenBracketName);
    return;
  } else if (c == '\'') {
    ReadDelimited('\'', kTokenString);
    return;
  } else if (c == '"') {
    ReadDelimited('"', kTokenQuotedName);
    return;
  } else if (c == '#' && IsDigit(At(start + 1))) {
    size_t pos = start + 1;
    while (IsDigit(At(pos))) ++pos;
    state_.TokenType = kTokenCharCode;
    state_.TokenText.assign(text_.substr(start, pos - start));
    state_.Position = pos;
  } else if (IsDigit(c) || (c == '.' && IsDigit(At(start + 1)))) {
    ReadNumber();
  } else {
    // Any other byte becomes a token whose type is the byte value itself.
    state_.TokenType = c;
    state_.TokenText.assign(1, char(c));
    state_.Position = start + 1;
  }
  state_.TokenEnd = state_.Position;
}

// Starts at the byte after the opening delimiter. TokenText gets the content without delimiters
// and with each doubled quote reduced to one, e.g. 'it''s' gives it's. A line break or the end of
// the text before the close is an Unterminated fault at that spot.
void TExpressionLexer::ReadDelimited(uint8_t close, uint16_t type) {
  size_t pos = state_.TokenStart + 1;
  std::string& text = state_.TokenText;
  text.clear();
  // Brackets have no doubling: the first "]" closes the name.
  const bool doubled_quotes = close != ']';
  for (;;) {
    if (pos >= text_.size() || IsLineBreak(At(pos))) {
      SetFault(TLexicalFault::Unterminated,
               std::string_view(reinterpret_cast<const char*>(&close), 1), pos);
      return;
    }
    uint8_t c = At(pos);
    if (c == 0) {
      SetFault(TLexicalFault::ZeroByte, "#0", pos);
      return;
    }
    ++pos;
    if (c == close) {
      // A doubled quote stands for one quote character, and scanning goes on past both.
      if (doubled_quotes && At(pos) == close) {
        text.push_back(char(c));
        ++pos;
        continue;
      }
      break;
    }
    text.push_back(char(c));
  }
  state_.TokenType = type;
  state_.Position = pos;
  state_.TokenEnd = pos;
}

// "12.5e-3" gives one float token, and so does "1.e5". "12e" gives the integer "12", and the next
// token is the identifier "e".
void TExpressionLexer::ReadNumber() {
  size_t pos = state_.TokenStart;
  bool is_float = false;
  while (IsDigit(At(pos))) ++pos;
  if (At(pos) == '.') {
    is_float = true;
    ++pos;
    while (IsDigit(At(pos))) ++pos;
  }
  // An exponent needs at least one digit; otherwise the number ends before the "E".
  uint8_t e = At(pos);
  if (e == 'E' || e == 'e') {
    size_t digits = pos + 1;
    if (At(digits) == '+' || At(digits) == '-') ++digits;
    if (IsDigit(At(digits))) {
      is_float = true;
      pos = digits;
      while (IsDigit(At(pos))) ++pos;
    }
  }
  state_.TokenType = is_float ? kTokenFloat : kTokenInteger;
  state_.TokenText.assign(text_.substr(state_.TokenStart, pos - state_.TokenStart));
  state_.Position = pos;
}

// Bracketed and quoted names never match, so [AND] can serve as a name.
bool TExpressionLexer::IsKeyword(std::string_view keyword) const {
  return state_.TokenType == kTokenIdentifier && SameName(state_.TokenText, keyword);
}

// Text(5, 2) gives an empty view, and offsets past the end stop at the end.
std::string_view TExpressionLexer::Text(size_t from, size_t to) const {
  if (from > text_.size()) from = text_.size();
  if (to > text_.size()) to = text_.size();
  if (to < from) to = from;
  return text_.substr(from, to - from);
}

}  // namespace varsek
