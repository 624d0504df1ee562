// The MD5 message digest (RFC 1321): signature digests in file headers and messages, record
// hashes and keys derived from passwords.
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
  friend Md5Digest Md5Of(const void* data, size_t length);
  void Transform(const uint8_t* block);
  Md5Digest Digest() const;

  uint32_t state_[4];
  uint64_t byte_count_;
  uint8_t pending_[64];
};

Md5Digest Md5Of(const void* data, size_t length);
Md5Digest Md5Of(std::string_view text);

}  // namespace varsek
