/*
 * Computes CRC-32C with the SSE4.2 crc32 instruction when the processor has it, and otherwise with
 * a byte-at-a-time table built at compile time from the reflected polynomial. Both paths work on
 * the inverted register: the public functions invert the incoming crc and the result, so a
 * finished checksum can be passed back in to continue.
 */
#include "engine/util/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace varsek {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? kPolynomial : 0);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t UpdateByTable(uint32_t crc, const uint8_t* at, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ kTable[(crc ^ at[i]) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t UpdateByInstruction(uint32_t crc, const uint8_t* at,
                                                               size_t count) {
  uint64_t wide = crc;
  // Eight bytes go through each instruction while they last, read by memcpy because the pointer
  // may be unaligned; the tail goes byte by byte.
  for (; count >= 8; at += 8, count -= 8) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    wide = _mm_crc32_u64(wide, word);
  }
  crc = uint32_t(wide);
  for (; count > 0; ++at, --count) crc = _mm_crc32_u8(crc, *at);
  return crc;
}

bool HasInstruction() {
  // Asked of the processor once, on the first call; later calls read the saved answer.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32c(uint32_t crc, const void* bytes, size_t count) {
  const auto* at = static_cast<const uint8_t*>(bytes);
#if defined(__x86_64__)
  if (HasInstruction()) return ~UpdateByInstruction(~crc, at, count);
#endif
  return ~UpdateByTable(~crc, at, count);
}

uint32_t Crc32cByTable(uint32_t crc, const void* bytes, size_t count) {
  return ~UpdateByTable(~crc, static_cast<const uint8_t*>(bytes), count);
}

}  // namespace varsek
