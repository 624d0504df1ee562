// Names, paths, passwords and messages inside the engine are at most 255 characters.
#pragma once

#include <string>
#include <string_view>

namespace varsek {

constexpr size_t kMaxShortText = 255;

inline std::string CutShortText(std::string_view text) {
  return std::string(text.substr(0, kMaxShortText));
}

// Names of sessions, databases, tables, fields, indexes, locales and custom functions
// compare without regard to (ASCII) case.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace varsek
