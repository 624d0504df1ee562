/*
 * Implements LIKE matching over per-locale character class tables. LikeCharClasses builds each
 * table once under a process-wide mutex, keyed by locale object and case mode. TLikeMatcher holds
 * a reference to its table, compares single bytes through it, and uses the locale comparison for
 * double-byte characters.
 */
#include "engine/expr/like_matcher.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os_locale.h"

namespace varsek {

namespace {

// Bytes are visited in ascending order and each maps to the first earlier representative the
// locale finds equal. For example, if 'a' (97) compares equal to 'A' (65) in case-insensitive
// mode, entry 97 becomes 65.
std::unique_ptr<TLikeCharClasses> BuildCharClasses(const platform::Locale& locale,
                                                   bool case_insensitive) {
  auto classes = std::make_unique<TLikeCharClasses>();
  std::vector<char> representatives;
  for (int code = 0; code < 256; ++code) {
    const char c = char(code);
    (*classes)[code] = uint8_t(code);
    // The zero byte ends a text and lead bytes never stand alone: both are their own class.
    if (code == 0 || locale.IsLeadByte(uint8_t(code))) continue;
    bool found = false;
    for (char representative : representatives) {
      if (locale.Compare(&c, 1, &representative, 1, case_insensitive) == 0) {
        (*classes)[code] = uint8_t(representative);
        found = true;
        break;
      }
    }
    if (!found) representatives.push_back(c);
  }
  return classes;
}

}  // namespace

const TLikeCharClasses& LikeCharClasses(const platform::Locale& locale, bool case_insensitive) {
  static std::mutex lock;
  static std::map<std::pair<const platform::Locale*, bool>, std::unique_ptr<TLikeCharClasses>>
      cache;
  std::lock_guard<std::mutex> guard(lock);
  // The key is the locale's address, so two Locale objects get separate tables. Entries are never
  // erased, so the returned reference stays valid.
  std::unique_ptr<TLikeCharClasses>& entry = cache[{&locale, case_insensitive}];
  if (!entry) entry = BuildCharClasses(locale, case_insensitive);
  return *entry;
}

TLikeMatcher::TLikeMatcher(const platform::Locale& locale, bool case_insensitive)
    : locale_(locale),
      case_insensitive_(case_insensitive),
      classes_(LikeCharClasses(locale, case_insensitive)) {}

size_t TLikeMatcher::CharLength(std::string_view text, size_t at) const {
  // A lead byte counts as two bytes only when another byte follows it; a lead byte at the very end
  // is one character.
  return at + 1 < text.size() && locale_.IsLeadByte(uint8_t(text[at])) ? 2 : 1;
}

bool TLikeMatcher::SameChar(std::string_view text, size_t t, size_t t_length,
                            std::string_view pattern, size_t p, size_t p_length) const {
  // Two single bytes compare by class. Other length pairs first try an exact byte match, then the
  // locale comparison.
  if (t_length == 1 && p_length == 1) {
    return classes_[uint8_t(text[t])] == classes_[uint8_t(pattern[p])];
  }
  if (t_length == p_length && text.compare(t, t_length, pattern, p, p_length) == 0) return true;
  return locale_.Compare(text.data() + t, t_length, pattern.data() + p, p_length,
                         case_insensitive_) == 0;
}

bool TLikeMatcher::Matches(std::string_view text, std::string_view pattern, int escape) const {
  // A pattern of only "%" matches at once unless "%" is the escape character.
  if (pattern == "%" && escape != '%') return true;
  const size_t text_size = text.size(), pattern_size = pattern.size();
  size_t t = 0, p = 0;
  // The pattern position after the last "%" and the text position it is tried at.
  size_t star_pattern = std::string_view::npos;
  size_t star_text = 0;
  while (t < text_size) {
    if (p < pattern_size) {
      const uint8_t c = uint8_t(pattern[p]);
      // An escape byte escapes only when a character follows it; a trailing escape is matched as
      // an ordinary literal.
      const bool escaped = escape >= 0 && c == escape && p + 1 < pattern_size;
      if (!escaped && c == '%') {
        ++p;
        if (p == pattern_size) return true;  // a trailing "%" takes the rest
        star_pattern = p;
        star_text = t;
        continue;
      }
      if (!escaped && c == '_') {
        ++p;
        t += CharLength(text, t);
        continue;
      }
      const size_t literal = escaped ? p + 1 : p;
      const size_t literal_length = CharLength(pattern, literal);
      const size_t text_length = CharLength(text, t);
      if (SameChar(text, t, text_length, pattern, literal, literal_length)) {
        p = literal + literal_length;
        t += text_length;
        continue;
      }
    }
    // Mismatch, or pattern used up before the text: let the last "%" take one more character.
    if (star_pattern == std::string_view::npos) return false;
    // Backtrack: the last "%" absorbs one more text character and the pattern restarts right after
    // it. For example, 'abac' LIKE '%ac' fails at 'b', retries from text positions 1 and 2, and
    // then matches "ac".
    star_text += CharLength(text, star_text);
    t = star_text;
    p = star_pattern;
  }
  // The text is used up: only "%" may remain of the pattern.
  while (p < pattern_size && pattern[p] == '%' && !(escape == '%' && p + 1 < pattern_size)) ++p;
  return p == pattern_size;
}

}  // namespace varsek
