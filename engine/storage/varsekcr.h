// The engine's cryptographic primitives: the MD5 message digest (signature digests, record
// hashes, password keys) and the Blowfish block cipher (stored and transmitted data).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varsek {

using Md5Digest = std::array<uint8_t, 16>;

// MD5 (RFC 1321), fed incrementally. Final() returns the digest and starts a new message.
class Md5 {
 public:
  Md5() { Reset(); }

  void Reset();
  void Update(const void* data, size_t length);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  Md5Digest Final();

 private:
  void Transform(const uint8_t* block);

  uint32_t state_[4];
  uint64_t byteCount_;
  uint8_t pending_[64];
};

Md5Digest Md5Of(const void* data, size_t length);
Md5Digest Md5Of(std::string_view text);

// Blowfish: 64-bit blocks read as two big-endian 32-bit halves, 16 rounds. The key schedule
// runs once, in the constructor; every operation after it is allocation-free and const.
class Blowfish {
 public:
  static constexpr size_t kBlockSize = 8;
  static constexpr size_t kMaxKeyLength = 56;

  // Keys of 1 to 56 bytes; any other length throws std::invalid_argument.
  Blowfish(const uint8_t* key, size_t keyLength);

  void EncipherBlock(uint8_t* block) const;
  void DecipherBlock(uint8_t* block) const;

  // Electronic code book over the whole 8-byte blocks of a buffer; the last
  // (length mod 8) bytes stay as they are. Used for messages and the server configuration.
  void EncipherEcb(uint8_t* buffer, size_t length) const;
  void DecipherEcb(uint8_t* buffer, size_t length) const;

  // Cipher block chaining from `iv` over the whole 8-byte blocks from the start of the
  // buffer; the last (length mod 8) bytes stay as they are. Every call starts a new chain.
  void EncipherCbc(uint8_t* buffer, size_t length, const uint8_t* iv) const;
  void DecipherCbc(uint8_t* buffer, size_t length, const uint8_t* iv) const;

 private:
  void EncipherHalves(uint32_t& left, uint32_t& right) const;
  void DecipherHalves(uint32_t& left, uint32_t& right) const;
  uint32_t Round(uint32_t x) const;

  uint32_t p_[18];
  uint32_t s_[4][256];
};

}  // namespace varsek
