#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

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
