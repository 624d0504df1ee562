// The Blowfish block cipher: stored table data and transmitted messages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varsek {

// Blowfish: 64-bit blocks read as two big-endian 32-bit halves, 16 rounds. The key schedule
// runs once, in the constructor; every operation after it is allocation-free and const.
class Blowfish {
 public:
  static constexpr size_t kBlockSize = 8;
  static constexpr size_t kMaxKeyLength = 56;

  // Keys of 1 to 56 bytes; any other length throws std::invalid_argument.
  Blowfish(const uint8_t* key, size_t key_length);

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
