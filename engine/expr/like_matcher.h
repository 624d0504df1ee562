// LIKE pattern matching: "%" matches any run of characters, "_" exactly one, the escape
// character makes the next pattern character literal, everything else matches a character that
// the locale's comparison of single characters finds equal. Double-byte characters of the
// Asian code pages count as one character.
//
// On a mismatch the match backtracks only to the last "%" seen, one text character further
// each time, so matching takes at most (text length x pattern length) steps: patterns such as
// '%a%a%a%a%b' over a long text stay fast.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace varsek {

namespace platform {
class Locale;
}

// No escape character.
inline constexpr int kNoLikeEscape = -1;

// For each single-byte character the smallest character the locale's comparison finds equal to
// it (case-sensitive or not), so that two characters match when their entries are equal. Built
// once per locale and case mode and kept for the life of the process; safe from any thread.
using TLikeCharClasses = std::array<uint8_t, 256>;
const TLikeCharClasses& LikeCharClasses(const platform::Locale& locale, bool case_insensitive);

class TLikeMatcher {
 public:
  // The locale decides which characters are equal and which bytes begin a double-byte
  // character; it must outlive the matcher.
  TLikeMatcher(const platform::Locale& locale, bool case_insensitive);

  // True when the whole text matches the whole pattern. escape is a byte value or
  // kNoLikeEscape. A pattern that is exactly "%" matches every text.
  bool Matches(std::string_view text, std::string_view pattern, int escape) const;

 private:
  size_t CharLength(std::string_view text, size_t at) const;
  bool SameChar(std::string_view text, size_t t, size_t t_length, std::string_view pattern,
                size_t p, size_t p_length) const;

  const platform::Locale& locale_;
  bool case_insensitive_;
  const TLikeCharClasses& classes_;
};

}  // namespace varsek
