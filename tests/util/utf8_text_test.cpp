// Wide strings as UTF-8 and back: every encoding length, surrogate pairs, a lone surrogate that
// must read back unchanged, and text that is not UTF-8 taken as Latin-1.
#include "engine/util/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace varsek {
namespace {

TEST(Utf8Text, WideStringsRoundTrip) {
  struct TCase {
    std::u16string Wide;
    std::string Utf8;
  };
  const TCase cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00E4\u00DF", "\xC3\xA4\xC3\x9F"},                  // two bytes each
      {u"\u20AC", "\xE2\x82\xAC"},                            // three bytes
      {u"\U0001F600", "\xF0\x9F\x98\x80"},                    // a surrogate pair, four bytes
      {std::u16string(1, char16_t(0xD800)), "\xED\xA0\x80"},  // a lone surrogate as its code
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(WideToUtf8(c.Wide), c.Utf8);
    EXPECT_EQ(Utf8ToWide(c.Utf8), c.Wide);
  }
}

TEST(Utf8Text, TextThatIsNotUtf8IsTakenAsLatin1) {
  const char* const texts[] = {"caf\xE9", "\xC3", "\xF8\x88\x80\x80\x80", "\xC0\xAF"};
  for (const std::string text : texts) {
    std::u16string expected;
    for (char c : text) expected += char16_t(uint8_t(c));
    EXPECT_EQ(Utf8ToWide(text), expected) << text;
  }
}

}  // namespace
}  // namespace varsek
