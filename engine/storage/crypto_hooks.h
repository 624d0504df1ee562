// Encryption of stored data through the engine's replaceable hooks: crypto-init, encrypt
// block, decrypt block and crypto-reset. The defaults are Blowfish in CBC mode, keyed with
// the MD5 digest of a password, every buffer starting a fresh chain from a zero vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/md5.h"

namespace varsek {

// The cipher state made by the crypto-init hook; its owner frees it with the password.
class CryptoContext {
 public:
  virtual ~CryptoContext() = default;
  virtual size_t Size() const = 0;  // the context's size in bytes, as the hooks see it
};

// The default context: initialization vector, chaining value and the keyed Blowfish tables.
class BlowfishCbcContext final : public CryptoContext {
 public:
  static constexpr size_t kContextSize = 4184;

  BlowfishCbcContext(const uint8_t* key, size_t key_length) : cipher_(key, key_length) {}
  size_t Size() const override { return kContextSize; }

  // One 8-byte block in place, continuing the chain.
  void EncryptBlock(uint8_t* block);
  void DecryptBlock(uint8_t* block);
  // Chaining value := initialization vector.
  void Reset();
  // A whole buffer as one chain from the initialization vector; the chain is reset after.
  void EncryptBuffer(uint8_t* buffer, size_t length);
  void DecryptBuffer(uint8_t* buffer, size_t length);

 private:
  uint8_t iv_[Blowfish::kBlockSize] = {};
  uint8_t chain_[Blowfish::kBlockSize] = {};
  Blowfish cipher_;
};

// A context made by an application's own crypto-init hook: the bytes it handed back.
class ApplicationCryptoContext final : public CryptoContext {
 public:
  explicit ApplicationCryptoContext(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t Size() const override { return bytes_.size(); }
  uint8_t* Data() { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

using CryptoInitHook =
    std::function<std::unique_ptr<CryptoContext>(const uint8_t* key, uint32_t key_length)>;
using CryptoBlockHook = std::function<void(CryptoContext& context, uint8_t* block)>;
using CryptoResetHook = std::function<void(CryptoContext& context)>;

// The built-in hooks. The block and reset defaults need a BlowfishCbcContext and throw
// EDatabaseError when handed a context made by a replaced crypto-init hook.
std::unique_ptr<CryptoContext> DefaultCryptoInit(const uint8_t* key, uint32_t key_length);
void DefaultEncryptBlock(CryptoContext& context, uint8_t* block);
void DefaultDecryptBlock(CryptoContext& context, uint8_t* block);
void DefaultCryptoReset(CryptoContext& context);

// The engine's encryption hooks; an empty hook means the built-in default.
struct CryptoHooks {
  CryptoInitHook OnCryptoInit;
  CryptoBlockHook OnEncryptBlock;
  CryptoBlockHook OnDecryptBlock;
  CryptoResetHook OnCryptoReset;

  std::unique_ptr<CryptoContext> CryptoInit(const uint8_t* key, uint32_t key_length) const;
  // Whole 8-byte blocks in place from the start of the buffer; the last (length mod 8)
  // bytes stay as they are; always ends with CryptoReset, also when an exception passes.
  void EncryptBuffer(CryptoContext& context, uint8_t* buffer, size_t length) const;
  void DecryptBuffer(CryptoContext& context, uint8_t* buffer, size_t length) const;
  void CryptoReset(CryptoContext& context) const;

  // The context of a password's key (its digest).
  std::unique_ptr<CryptoContext> ContextFor(const Md5Digest& password_digest) const {
    return CryptoInit(password_digest.data(), uint32_t(password_digest.size()));
  }
  // The data header's PasswordCheck: the password's digest enciphered with its own context.
  Md5Digest PasswordCheckFor(CryptoContext& context, const Md5Digest& password_digest) const;
  // Whether a stored 16-byte PasswordCheck belongs to this password: a deciphered copy of it
  // equals the password's digest.
  bool PasswordCheckMatches(CryptoContext& context, const Md5Digest& password_digest,
                            const uint8_t* stored_check) const;
};

// A password's key: the MD5 digest of its text (cut to 255 characters like every password).
Md5Digest PasswordDigest(std::string_view password);

}  // namespace varsek
