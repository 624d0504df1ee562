#include "engine/util/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace varsek {
namespace {

// The published check values, by the processor's instruction (where it has one) and by the
// table; and both agree on every length and alignment, whole or in pieces.
TEST(Crc32cTest, MatchesTheCheckValuesAndTheTableOnEveryLengthAndAlignment) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc32c(0, digits.data(), digits.size()), 0xE3069283u);
  EXPECT_EQ(Crc32cByTable(0, digits.data(), digits.size()), 0xE3069283u);
  const std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
  EXPECT_EQ(Crc32c(0, zeros.data(), zeros.size()), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(0, ones.data(), ones.size()), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(0, nullptr, 0), 0u);

  std::mt19937 random(7);
  std::vector<uint8_t> bytes(300);
  for (uint8_t& byte : bytes) byte = uint8_t(random());
  for (size_t start = 0; start < 9; ++start) {
    for (size_t count = 0; start + count <= bytes.size(); count += 1 + count / 4) {
      SCOPED_TRACE(testing::Message() << start << " " << count);
      const uint32_t whole = Crc32c(0, bytes.data() + start, count);
      ASSERT_EQ(whole, Crc32cByTable(0, bytes.data() + start, count));
      const size_t half = count / 2;
      ASSERT_EQ(
          Crc32c(Crc32c(0, bytes.data() + start, half), bytes.data() + start + half, count - half),
          whole);
    }
  }
  // One changed bit changes it.
  const uint32_t before = Crc32c(0, bytes.data(), bytes.size());
  bytes[123] ^= 0x10;
  EXPECT_NE(Crc32c(0, bytes.data(), bytes.size()), before);
}

}  // namespace
}  // namespace varsek
