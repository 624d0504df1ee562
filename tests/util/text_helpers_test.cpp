#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/util/ascii_text.h"
#include "engine/util/cleanup_steps.h"
#include "engine/util/debug_assert.h"
#include "engine/util/trim_text.h"

namespace varsek {
namespace {

TEST(TrimText, BlanksAndWhitespaceDiffer) {
  struct TCase {
    std::string_view Text, Blanks, Whitespace;
  };
  const TCase cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {" \t a b \t ", "a b", "a b"},
      {"\r\nname\x01", "\r\nname\x01", "name"},
      {"\t\x1f x \n", "\x1f x \n", "x"},
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},  // bytes above blank are text
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TrimBlanks(c.Text), c.Blanks) << c.Text;
    EXPECT_EQ(TrimWhitespace(c.Text), c.Whitespace) << c.Text;
  }
}

// Only A-Z and a-z fold; the letters order as upper case, so "_" and the bytes between "Z" and
// "a" come after every letter, and bytes above 127 compare unsigned, as themselves.
TEST(AsciiText, FoldsOnlyAsciiLettersAndOrdersAsUpperCase) {
  using namespace std::string_view_literals;
  struct TCase {
    std::string_view A, B;
    int Order;
  };
  const TCase cases[] = {
      {"", "", 0},
      {"Customer", "cUSTOMER", 0},
      {"az", "AZ", 0},
      {"a", "b", -1},
      {"B", "a", 1},
      {"ab", "ABC", -1},
      {"", "a", -1},
      {"a", "_", -1},  // upper-case order: 'A' (0x41) < '_' (0x5F)
      {"Z", "[", -1},  // the bytes next to the letters do not fold
      {"@", "a", -1},
      {"`", "@", 1},
      {"{", "[", 1},
      {"1a", "1A", 0},
      {"\xe9", "\xc9", 1},      // Latin-1 letters are not folded
      {"\xe9", "z", 1},         // and order above ASCII, unsigned
      {"a\0b"sv, "A\0B"sv, 0},  // a zero byte is text too
      {"a\0b"sv, "A\0C"sv, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " / " + std::string(c.B));
    EXPECT_EQ(CompareNoCase(c.A, c.B), c.Order);
    EXPECT_EQ(CompareNoCase(c.B, c.A), -c.Order);
    EXPECT_EQ(SameName(c.A, c.B), c.Order == 0);
    EXPECT_EQ(LessNoCase(c.A, c.B), c.Order < 0);
    EXPECT_EQ(UpperAsciiText(c.A) == UpperAsciiText(c.B), c.Order == 0);
    EXPECT_EQ(LowerAsciiText(c.A) == LowerAsciiText(c.B), c.Order == 0);
  }
  EXPECT_EQ(UpperAsciiText("mixed Case_1 \xe9"), "MIXED CASE_1 \xe9");
  EXPECT_EQ(LowerAsciiText("MIXED Case_1 \xc9"), "mixed case_1 \xc9");
  EXPECT_TRUE(StartsWithNoCase("TRUE value", "true"));
  EXPECT_TRUE(StartsWithNoCase("am", ""));
  EXPECT_FALSE(StartsWithNoCase("tr", "true"));
  EXPECT_FALSE(StartsWithNoCase("\xe9t\xe9", "\xc9"));
}

TEST(CleanupSteps, RunsEveryStepAndRaisesTheFirstFailure) {
  TCleanupSteps steps;
  int ran = 0;
  steps.Run([&] { ++ran; });
  steps.Run([&] {
    ++ran;
    throw std::runtime_error("first");
  });
  steps.Run([&] {
    ++ran;
    throw std::logic_error("second");
  });
  steps.Run([&] { ++ran; });
  EXPECT_EQ(ran, 4);
  try {
    steps.RaiseFirst();
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  steps.RaiseFirst();  // raised once only
}

#if VARSEK_ASSERTIONS_ON
TEST(DebugAssertDeathTest, AbortsWithFileLineAndCondition) {
  const int count = 3;
  EXPECT_DEATH(VARSEK_ASSERT(count < 2),
               "text_helpers_test\\.cpp:[0-9]+: VARSEK assertion failed: count < 2");
  VARSEK_ASSERT(count == 3);  // a holding invariant passes quietly
}
#else
TEST(DebugAssert, ConditionNotEvaluatedWhenOff) {
  int evaluated = 0;
  VARSEK_ASSERT(++evaluated == 0);
  EXPECT_EQ(evaluated, 0);
}
#endif

}  // namespace
}  // namespace varsek
