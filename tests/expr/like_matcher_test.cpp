/*
 * Checks TLikeMatcher, which decides whether a text matches a LIKE pattern with '%', '_' and an
 * optional escape character. It runs a table of literal, wildcard and escape cases, then inputs
 * long enough that exponential backtracking would not finish, then locales whose character
 * comparison or double-byte encoding changes what counts as one equal character. Each matcher is
 * built from a locale and a case-insensitivity flag. Matches takes the text, the pattern and
 * either an escape character or kNoLikeEscape. The last test drives the same locale rules through
 * the expression evaluator fixture, where the evaluator's locale and options decide comparisons,
 * UPPER and LIKE.
 */
#include "engine/expr/like_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/expression_eval_test_support.h"
#include "platform/os_locale.h"

namespace varsek {
namespace {

// Escape is an int that holds either a character or kNoLikeEscape.
struct LikeCase {
  std::string Text;
  std::string Pattern;
  int Escape;
  bool Matches;
};

TEST(LikeMatcherTest, WildcardsEscapesAndLiterals) {
  // Locale 0 with the case flag off: literals compare exactly, so 'abc' does not match 'ABC'.
  const TLikeMatcher matcher(*platform::Locale::Get(0), false);
  const int none = kNoLikeEscape;
  // Empty text matches only an empty or all-'%' pattern, and '_' always needs exactly one
  // character. '%' may match nothing, as in 'ab' against 'a%b%'. In the mississippi rows a '%'
  // must be retried at later positions; '%sip%sip%' fails because 'sip' occurs only once. When the
  // escape is '%' itself, 'a%%b' means a literal '%', so it matches 'a%b' and not 'axb'.
  const std::vector<LikeCase> cases = {
      {"abc", "abc", none, true},
      {"abc", "ab", none, false},
      {"ab", "abc", none, false},
      {"abc", "a%", none, true},
      {"abc", "%c", none, true},
      {"abc", "%b%", none, true},
      {"abc", "%", none, true},
      {"", "%", none, true},
      {"", "", none, true},
      {"abc", "", none, false},
      {"", "_", none, false},
      {"abc", "a_c", none, true},
      {"abc", "___", none, true},
      {"abc", "__", none, false},
      {"abc", "a%%c", none, true},
      {"abc", "a%b", none, false},
      {"abc", "%a%b%c%", none, true},
      {"mississippi", "%iss%ipp%", none, true},
      {"mississippi", "m%ss%ss%pi", none, true},
      {"mississippi", "%sip%sip%", none, false},
      {"aXbXc", "%X%X%", none, true},
      {"ab", "a%b%", none, true},
      {"abc", "ABC", none, false},
      {"50%", "50\\%", '\\', true},
      {"50x", "50\\%", '\\', false},
      {"a_c", "a\\_c", '\\', true},
      {"abc", "a\\_c", '\\', false},
      {"a\\c", "a\\\\c", '\\', true},
      {"ab\\", "ab\\", '\\', true},  // an escape at the end stands for itself
      {"100%", "%!%", '!', true},
      {"100", "%!%", '!', false},
      {"a%b", "a%%b", '%', true},  // the escape may be a wildcard character itself
      {"axb", "a%%b", '%', false},
      {"a%", "a%", '%', true},  // "%" at the end: nothing follows it to escape
      {"a%", "a%", none, true},
  };
  for (const LikeCase& c : cases) {
    // Labels any failure with the row's text and pattern.
    SCOPED_TRACE(c.Text + " LIKE " + c.Pattern);
    EXPECT_EQ(matcher.Matches(c.Text, c.Pattern, c.Escape), c.Matches);
  }
  // With the case flag on, letters match regardless of case, including the pair of high bytes in
  // the second check, but a different letter still fails.
  const TLikeMatcher nocase(*platform::Locale::Get(0), true);
  EXPECT_TRUE(nocase.Matches("abc", "ABC", none));
  EXPECT_TRUE(nocase.Matches("\xE4x", "\xC4X", none));
  EXPECT_FALSE(nocase.Matches("abd", "ABC", none));
}

TEST(LikeMatcherTest, PathologicalPatternsFinish) {
  // Backtracking to the last "%" only: at most text x pattern steps, never exponential.
  const TLikeMatcher matcher(*platform::Locale::Get(0), false);
  // The text has 200000 'a' and no 'b'. If only the latest '%' is retried, the work stays near
  // 200000 times the 22 pattern characters.
  const std::string text(200000, 'a');
  EXPECT_FALSE(matcher.Matches(text, "%a%a%a%a%a%a%a%a%a%a%b", kNoLikeEscape));
  EXPECT_TRUE(matcher.Matches(text + "b", "%a%a%a%a%a%a%a%a%a%a%b", kNoLikeEscape));
  // Each '_' takes one 'a', and the final 'b' is still never found, so the match must fail without
  // exploding.
  EXPECT_FALSE(matcher.Matches(text, "%_%_%_%_%_%_%_%_%_%_%b", kNoLikeEscape));
  // A pattern of 128 '%' split by 'b' and 'c', neither of which occurs in the text; a long run of
  // '%' must not multiply the work.
  EXPECT_FALSE(matcher.Matches(text, std::string(64, '%') + "b" + std::string(64, '%') + "c",
                               kNoLikeEscape));
}

TEST(LikeMatcherTest, TheLocalesCharacterComparisonDecidesEquality) {
  const platform::Locale* german = platform::Locale::Get(1031);
  // Locale 1031 must exist for the rest of the test to mean anything.
  ASSERT_NE(german, nullptr);
  // Windows-1252: 0xFC is u with diaeresis, 0xDC its capital.
  const std::string mueller = "M\xFCller";
  // Under locale 0 the same text and 'Muller' differ, so the equality below comes from this
  // locale's comparison alone.
  EXPECT_FALSE(
      TLikeMatcher(*platform::Locale::Get(0), false).Matches(mueller, "Muller", kNoLikeEscape));
  const TLikeMatcher matcher(*german, false);
  EXPECT_TRUE(matcher.Matches(mueller, "M_ller", kNoLikeEscape));
  EXPECT_TRUE(matcher.Matches(mueller, "Muller", kNoLikeEscape));   // non-spacing marks ignored
  EXPECT_FALSE(matcher.Matches(mueller, "MULLER", kNoLikeEscape));  // case counts
  EXPECT_TRUE(TLikeMatcher(*german, true).Matches(mueller, "M\xDCLLER", kNoLikeEscape));
  // The table maps each byte to a class, and two bytes are equal when their classes agree. Asking
  // again with the same locale and flag returns the very same table object.
  const TLikeCharClasses& classes = LikeCharClasses(*german, false);
  EXPECT_EQ(classes[uint8_t('u')], classes[0xFC]);
  EXPECT_NE(classes[uint8_t('u')], classes[uint8_t('U')]);
  EXPECT_EQ(&LikeCharClasses(*german, false), &classes);
}

TEST(LikeMatcherTest, DoubleByteCharactersCountAsOne) {
  const platform::Locale* japanese = platform::Locale::Get(1041);
  // Locale 1041 must use a double-byte encoding, where a lead byte and its trail byte form one
  // character.
  ASSERT_NE(japanese, nullptr);
  ASSERT_TRUE(japanese->IsDoubleByte());
  // Shift-JIS: 0x82 0xA0 is one character (hiragana small a); its trail byte is no "_".
  const std::string text = "x\x82\xA0y";
  const TLikeMatcher matcher(*japanese, false);
  // The two-byte character fills the one '_'. 'x__y' fails because the trail byte never counts as
  // a character of its own.
  EXPECT_TRUE(matcher.Matches(text, "x_y", kNoLikeEscape));
  EXPECT_FALSE(matcher.Matches(text, "x__y", kNoLikeEscape));
  EXPECT_TRUE(matcher.Matches(text, "%\x82\xA0%", kNoLikeEscape));
  // 0x5F ("_") as the trail byte of 0x83 0x5F is part of that character, not a wildcard.
  const std::string katakana = "\x83\x5F";
  EXPECT_TRUE(matcher.Matches(katakana, "\x83\x5F", kNoLikeEscape));
  // A single '_' takes the whole two-byte character, just as in 'x_y' above.
  EXPECT_TRUE(matcher.Matches(katakana, "_", kNoLikeEscape));
}

// Eval, evaluator and options come from the ExpressionEvalTest fixture, as does the field Name.
class LocaleEvalTest : public testing::ExpressionEvalTest {};

TEST_F(LocaleEvalTest, StringsCompareAndMapCaseByTheTablesLocale) {
  // Windows-1252: 0xC4 is A with diaeresis, 0xE4 its small letter.
  EXPECT_EQ(Eval("'\xC4pfel' < 'Birne'"), "Boolean:FALSE");  // bytes
  // UPPER maps 0xE4 to 0xC4 before any locale is set, and it still does after one is set below.
  EXPECT_EQ(Eval("UPPER('\xE4pfel')"), "String:\xC4PFEL");
  // From here strings compare by the locale's rules. The first string now sorts before 'Birne',
  // while by bytes 0xC4 lies above 'B'.
  evaluator.SetLocale(platform::Locale::Get(1031));
  EXPECT_EQ(Eval("'\xC4pfel' < 'Birne'"), "Boolean:TRUE");
  EXPECT_EQ(Eval("'apfel' < 'Birne'"), "Boolean:TRUE");
  // Equality stays case sensitive, yet LIKE matches with a high byte in place of the 'i', because
  // this locale compares those characters as equal.
  EXPECT_EQ(Eval("Name = 'smith'"), "Boolean:FALSE");
  EXPECT_EQ(Eval("Name LIKE 'Sm\xEFth'"), "Boolean:TRUE");
  EXPECT_EQ(Eval("UPPER('\xE4pfel')"), "String:\xC4PFEL");
  // CaseInsensitive in the options applies to both '=' and LIKE. Resetting options restores
  // case-sensitive comparison for the lines below.
  options.CaseInsensitive = true;
  EXPECT_EQ(Eval("Name = 'SMITH'"), "Boolean:TRUE");
  EXPECT_EQ(Eval("Name LIKE 'SM%H'"), "Boolean:TRUE");
  options = {};
  // Partial comparison over the first characters.
  EXPECT_EQ(Eval("Name = 'Smx*'"), "Boolean:FALSE");
  EXPECT_EQ(Eval("Name = 'Smi*'"), "Boolean:TRUE");
}

}  // namespace
}  // namespace varsek
