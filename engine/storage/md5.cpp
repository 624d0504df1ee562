/*
 * Computes MD5 digests over bytes fed in any number of pieces. Md5 keeps four chaining words, a
 * running byte count and a 64-byte buffer for an unfinished block. Update buffers input and runs
 * Transform on each full 64-byte block. Final pads the message, appends its bit length, reads the
 * digest and resets, so the object can take a new message. Md5Of hashes a short message as one
 * block built in place and sends longer input through Update and Final.
 */
#include "engine/storage/md5.h"

#include <cstring>

#include "engine/util/little_endian.h"

namespace varsek {

namespace {

// n must be 1..31: a shift by 32 is undefined, and the shifts used here are 4..23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// MD5 sine-derived additive constants and per-round shift amounts.
constexpr uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kMd5Shifts[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void Md5::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  byte_count_ = 0;
}

namespace {

// One round of sixteen steps: a := b + ((a + f(b, c, d) + words[g] + T[i]) <<< s), then the
// four state values rotate roles. Four fixed loops, so that the compiler unrolls them.
template <int kRound, class Mix>
inline void Md5Round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* words,
                     Mix mix) {
  for (int step = 0; step < 16; ++step) {
    int i = kRound * 16 + step;
    // Message word taken at each step; for example round 1, step 3 gives (15 + 1) & 15 = 0, and
    // round 3, step 1 gives 7.
    int g = kRound == 0   ? step
            : kRound == 1 ? (5 * step + 1) & 15
            : kRound == 2 ? (3 * step + 5) & 15
                          : (7 * step) & 15;
    uint32_t rotated =
        RotateLeft(a + mix(b, c, d) + kMd5Sines[i] + words[g], kMd5Shifts[kRound][step & 3]);
    // The three moves plus the add on b move each value into the next role for the following step.
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
}

}  // namespace

void Md5::Transform(const uint8_t* block) {
  uint32_t words[16];
  // The 64 bytes are read as sixteen little-endian words.
  for (int i = 0; i < 16; ++i) words[i] = le::GetU32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // The round functions F, G, H and I.
  Md5Round<0>(a, b, c, d, words,
              [](uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); });
  Md5Round<1>(a, b, c, d, words,
              [](uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); });
  Md5Round<2>(a, b, c, d, words, [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; });
  Md5Round<3>(a, b, c, d, words, [](uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); });
  // The round results are added to the chaining words, not stored over them.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::Update(const void* data, size_t length) {
  if (length == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Bytes already waiting in pending_, taken before the count grows by this call's length.
  size_t used = size_t(byte_count_ & 63);
  byte_count_ += length;
  if (used != 0) {
    size_t take = 64 - used < length ? 64 - used : length;
    std::memcpy(pending_ + used, in, take);
    in += take;
    length -= take;
    // The buffer is still short of a block, so the whole input went into it.
    if (used + take < 64) return;
    Transform(pending_);
  }
  // Full blocks are hashed straight from the caller's memory without copying.
  for (; length >= 64; in += 64, length -= 64) Transform(in);
  if (length != 0) std::memcpy(pending_, in, length);
}

Md5Digest Md5::Final() {
  // Taken before the padding updates byte_count_, which would otherwise count the padding too.
  uint64_t bit_count = byte_count_ * 8;
  static constexpr uint8_t kPadding[64] = {0x80};
  size_t used = size_t(byte_count_ & 63);
  // Padding that brings the count to 56 mod 64, so that the 8 length bytes end a block. For
  // example, 60 bytes waiting take 60 bytes of padding (120 = 64 + 56), and at most 64 bytes are
  // ever needed, the size of kPadding.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  uint8_t length_bytes[8];
  le::PutU64(length_bytes, bit_count);
  Update(length_bytes, 8);
  const Md5Digest digest = Digest();
  // Leaves the object ready for a new message.
  Reset();
  return digest;
}

Md5Digest Md5::Digest() const {
  Md5Digest digest;
  for (int i = 0; i < 4; ++i) le::PutU32(digest.data() + 4 * i, state_[i]);
  return digest;
}

Md5Digest Md5Of(const void* data, size_t length) {
  Md5 md5;
  if (length < 56) {
    // The message, its padding and its bit length fit one block (a record hash of a small
    // record): built in place and transformed once.
    uint8_t block[64] = {};
    // Skipped for an empty message, so data is never read when length is 0.
    if (length != 0) std::memcpy(block, data, length);
    // length is at most 55 here, so the marker always sits before the length field at byte 56.
    block[length] = 0x80;
    le::PutU64(block + 56, uint64_t(length) * 8);
    md5.Transform(block);
    return md5.Digest();
  }
  md5.Update(data, length);
  return md5.Final();
}

Md5Digest Md5Of(std::string_view text) { return Md5Of(text.data(), text.size()); }

}  // namespace varsek
