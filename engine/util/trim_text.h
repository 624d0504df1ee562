// The two trims of the engine: blanks only, or every byte up to blank.
#pragma once

#include <string_view>

namespace varsek {

// Blanks are the space and the tab.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The text without the blanks (spaces and tabs) around it: date, time and number texts.
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The text without any byte up to blank (control characters, line ends, tabs, spaces) around
// it: names, paths, passwords and value texts.
constexpr std::string_view TrimWhitespace(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

}  // namespace varsek
