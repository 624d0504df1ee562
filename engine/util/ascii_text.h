// Case folding of text: names, keywords, settings and user names compare without regard to the
// case of the ASCII letters only; every other byte (digits, punctuation, bytes above 127) is
// itself. Ordering folds to upper case, so "_" sorts after the letters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varsek {

constexpr char UpperAscii(char c) noexcept {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

constexpr char LowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// -1, 0 or 1 as a orders before, with or after b, bytes compared unsigned after the fold.
constexpr int CompareNoCase(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(UpperAscii(a[i]));
    const auto y = static_cast<unsigned char>(UpperAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

constexpr bool LessNoCase(std::string_view a, std::string_view b) noexcept {
  return CompareNoCase(a, b) < 0;
}

// Names of sessions, databases, tables, fields, indexes, locales and custom functions are the
// same when they differ in ASCII case only.
constexpr bool SameName(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

inline std::string UpperAsciiText(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = UpperAscii(c);
  return result;
}

inline std::string LowerAsciiText(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = LowerAscii(c);
  return result;
}

}  // namespace varsek
