// The password entry that unlocks an encrypted table.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/crypto_hooks.h"
#include "engine/storage/md5.h"

namespace varsek {

// A table password: its text (compared with case), its MD5 digest and the encryption context
// made from the digest by the engine's crypto-init hook, released with the object.
class TDataPassword {
 public:
  // The text is cut to 255 characters.
  TDataPassword(const CryptoHooks& hooks, std::string_view text);
  TDataPassword(const TDataPassword&) = delete;
  TDataPassword& operator=(const TDataPassword&) = delete;

  const std::string& Text() const { return text_; }
  const Md5Digest& Digest() const { return digest_; }
  CryptoContext& Context() const { return *context_; }
  size_t ContextSize() const { return context_->Size(); }

 private:
  std::string text_;
  Md5Digest digest_;
  std::unique_ptr<CryptoContext> context_;
};

}  // namespace varsek
