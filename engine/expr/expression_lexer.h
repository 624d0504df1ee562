// The lexer of the expression language (also driven by the SQL statement parser). Characters
// are bytes of the active code page. The lexer only splits the text into tokens and reports
// the two lexical faults (an unterminated string, name or comment, and a zero byte inside the
// text) as a token of its own; the parser turns them into the engine's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varsek {

// Token types. A single character that starts no other token is a token whose type is its
// byte value (1..255); multi-character operators ("<=", "<>", "||") are assembled by the
// parser from single characters, so blanks or comments may stand between their characters.
inline constexpr uint16_t kTokenEnd = 0;            // the end of the text
inline constexpr uint16_t kTokenIdentifier = 256;   // A-Z a-z _ 128-254, then also 0-9 ! $ @
inline constexpr uint16_t kTokenBracketName = 257;  // [name] on one line
inline constexpr uint16_t kTokenString = 258;       // 'text', '' for one quote, on one line
inline constexpr uint16_t kTokenQuotedName = 259;   // "name", "" for one quote, on one line
inline constexpr uint16_t kTokenCharCode = 260;     // # followed by digits
inline constexpr uint16_t kTokenInteger = 261;      // digits
inline constexpr uint16_t kTokenFloat = 262;        // digits with "." or an exponent, or .digits
// A zero byte before the end of the text. Its text is "#0", so any message about it reads
// "... found #0"; a text never ends early at a zero byte.
inline constexpr uint16_t kTokenZeroByte = 263;
// A lexical fault: LexicalFault() tells which one. The token's position is where the fault
// was found (the end of the line or text for an unterminated token, the zero byte).
inline constexpr uint16_t kTokenFault = 264;

enum class TLexicalFault : uint8_t {
  None,
  Unterminated,  // a string, quoted name, bracketed name or block comment lacks its end;
                 // FaultText() names the missing delimiter ("'", "\"", "]" or "/")
  ZeroByte,      // a zero byte inside a string, quoted name or bracketed name
};

// The whole state of the lexer: saving and restoring it lets the parser look ahead.
struct TLexerState {
  size_t Position = 0;          // where the next token's search begins
  uint32_t Line = 1;            // the line of Position
  size_t LineStart = 0;         // offset of the first byte of that line
  uint32_t LineColumnBase = 1;  // column of the line's first byte (the start column, then 1)

  uint16_t TokenType = kTokenEnd;
  std::string TokenText;  // names and strings with their delimiters removed and reduced
  size_t TokenStart = 0;  // byte offsets of the current token in the text
  size_t TokenEnd = 0;
  uint32_t TokenLine = 1;
  uint32_t TokenColumn = 1;
  TLexicalFault Fault = TLexicalFault::None;

  // The previous token: where it ended (offset, line and column just after its last byte).
  size_t PreviousTokenStart = 0;
  size_t PreviousTokenEnd = 0;
  uint32_t PreviousEndLine = 1;
  uint32_t PreviousEndColumn = 1;
};

class TExpressionLexer {
 public:
  // The lexer reads the text in place: the owner keeps it alive and unchanged. Line and column
  // are the position of the text's first byte in its container.
  void Reset(std::string_view text, uint32_t line, uint32_t column);

  // Reads the next token.
  void Next();

  uint16_t TokenType() const { return state_.TokenType; }
  std::string_view TokenText() const { return state_.TokenText; }
  uint32_t TokenLine() const { return state_.TokenLine; }
  uint32_t TokenColumn() const { return state_.TokenColumn; }
  size_t TokenStart() const { return state_.TokenStart; }
  size_t TokenEnd() const { return state_.TokenEnd; }
  size_t PreviousTokenStart() const { return state_.PreviousTokenStart; }
  size_t PreviousTokenEnd() const { return state_.PreviousTokenEnd; }
  uint32_t PreviousEndLine() const { return state_.PreviousEndLine; }
  uint32_t PreviousEndColumn() const { return state_.PreviousEndColumn; }
  TLexicalFault Fault() const { return state_.Fault; }
  // The missing delimiter of an unterminated token.
  std::string_view FaultText() const { return state_.TokenText; }

  // True when the current token is an identifier equal to the keyword without regard to case.
  bool IsKeyword(std::string_view keyword) const;

  // The source bytes from one offset to another (clamped to the text).
  std::string_view Text(size_t from, size_t to) const;

  const TLexerState& State() const { return state_; }
  void Restore(const TLexerState& state) { state_ = state; }

 private:
  uint8_t At(size_t position) const {
    return position < text_.size() ? uint8_t(text_[position]) : 0;
  }
  uint32_t ColumnAt(size_t position) const {
    return state_.LineColumnBase + uint32_t(position - state_.LineStart);
  }
  void StartNewLine(size_t position);
  // Skips blanks, control bytes and comments; false (with the fault token set) when a block
  // comment is not closed.
  bool SkipSpaceAndComments();
  void ReadDelimited(uint8_t close, uint16_t type);
  void ReadNumber();
  void SetFault(TLexicalFault fault, std::string_view text, size_t position);

  std::string_view text_;
  TLexerState state_;
};

}  // namespace varsek
