/*
 * Implements the built-in Blowfish CBC context and routes buffer encryption and decryption either
 * to it or to an application's hooks. EncryptBuffer and DecryptBuffer take a fast path straight
 * into the context's whole-buffer CBC routine when neither the matching block hook nor the reset
 * hook is replaced and the context is a BlowfishCbcContext. Otherwise ProcessBlocks feeds each
 * whole 8-byte block to the block hook (or its default) and then calls CryptoReset. The chaining
 * value lives in the context, so each buffer has to end with a reset for the next one to start
 * from the initialization vector. Password checks are built on the same two buffer calls.
 */
#include "engine/storage/crypto_hooks.h"

#include <cstring>

#include "engine/util/database_error.h"
#include "engine/util/short_text.h"

namespace varsek {

// ---------------------------------------------------------------------------------------------
// Default context

void BlowfishCbcContext::EncryptBlock(uint8_t* block) {
  // CBC encryption XORs the plaintext with the previous ciphertext block (or with iv_ after a
  // reset) before enciphering, and the result becomes the next chaining value.
  for (size_t i = 0; i < Blowfish::kBlockSize; ++i) block[i] ^= chain_[i];
  cipher_.EncipherBlock(block);
  std::memcpy(chain_, block, Blowfish::kBlockSize);
}

void BlowfishCbcContext::DecryptBlock(uint8_t* block) {
  uint8_t cipher_text[Blowfish::kBlockSize];
  // The ciphertext is copied first because DecipherBlock overwrites the block in place, and that
  // ciphertext is the chaining value for the next block.
  std::memcpy(cipher_text, block, Blowfish::kBlockSize);
  cipher_.DecipherBlock(block);
  for (size_t i = 0; i < Blowfish::kBlockSize; ++i) block[i] ^= chain_[i];
  std::memcpy(chain_, cipher_text, Blowfish::kBlockSize);
}

void BlowfishCbcContext::Reset() { std::memcpy(chain_, iv_, Blowfish::kBlockSize); }

// Reset afterwards puts chain_ back to iv_ whatever the cipher left there, so the next buffer
// starts a fresh chain, just as the block-by-block path does with CryptoReset.
void BlowfishCbcContext::EncryptBuffer(uint8_t* buffer, size_t length) {
  cipher_.EncipherCbc(buffer, length, chain_);
  Reset();
}

void BlowfishCbcContext::DecryptBuffer(uint8_t* buffer, size_t length) {
  cipher_.DecipherCbc(buffer, length, chain_);
  Reset();
}

// ---------------------------------------------------------------------------------------------
// Default hooks

namespace {

BlowfishCbcContext& DefaultContext(CryptoContext& context) {
  // The cast fails for an ApplicationCryptoContext or any other context type, and the defaults
  // refuse it by throwing.
  auto* blowfish = dynamic_cast<BlowfishCbcContext*>(&context);
  if (blowfish == nullptr)
    throw EDatabaseError("The default encryption hooks cannot use an application's context");
  return *blowfish;
}

}  // namespace

std::unique_ptr<CryptoContext> DefaultCryptoInit(const uint8_t* key, uint32_t key_length) {
  return std::make_unique<BlowfishCbcContext>(key, key_length);
}

void DefaultEncryptBlock(CryptoContext& context, uint8_t* block) {
  DefaultContext(context).EncryptBlock(block);
}

void DefaultDecryptBlock(CryptoContext& context, uint8_t* block) {
  DefaultContext(context).DecryptBlock(block);
}

void DefaultCryptoReset(CryptoContext& context) { DefaultContext(context).Reset(); }

// ---------------------------------------------------------------------------------------------
// Hook dispatch

std::unique_ptr<CryptoContext> CryptoHooks::CryptoInit(const uint8_t* key,
                                                       uint32_t key_length) const {
  return OnCryptoInit ? OnCryptoInit(key, key_length) : DefaultCryptoInit(key, key_length);
}

void CryptoHooks::CryptoReset(CryptoContext& context) const {
  if (OnCryptoReset)
    OnCryptoReset(context);
  else
    DefaultCryptoReset(context);
}

namespace {

// Block by block through the hooks, ending with a reset whatever happens.
void ProcessBlocks(const CryptoHooks& hooks, const CryptoBlockHook& hook,
                   void (*default_hook)(CryptoContext&, uint8_t*), CryptoContext& context,
                   uint8_t* buffer, size_t length) {
  try {
    // Rounding the length down to a multiple of 8 leaves a short tail untouched. For example,
    // length 21 gives an end at 16, so two blocks are processed and the last 5 bytes stay as they
    // are.
    for (uint8_t* end = buffer + (length & ~size_t(7)); buffer != end; buffer += 8) {
      if (hook)
        hook(context, buffer);
      else
        default_hook(context, buffer);
    }
  } catch (...) {
    // On an exception the chain is reset before rethrowing, so a half-processed buffer does not
    // carry its chain into the next one.
    hooks.CryptoReset(context);
    throw;
  }
  hooks.CryptoReset(context);
}

}  // namespace

void CryptoHooks::EncryptBuffer(CryptoContext& context, uint8_t* buffer, size_t length) const {
  // With the default block and reset hooks the whole buffer goes through one tight loop.
  if (!OnEncryptBlock && !OnCryptoReset) {
    // A replaced reset hook must still be called, so it also rules out the fast path. With an
    // application's context and the default block hook, ProcessBlocks reaches DefaultEncryptBlock,
    // which throws.
    if (auto* blowfish = dynamic_cast<BlowfishCbcContext*>(&context)) {
      blowfish->EncryptBuffer(buffer, length);
      return;
    }
  }
  ProcessBlocks(*this, OnEncryptBlock, DefaultEncryptBlock, context, buffer, length);
}

void CryptoHooks::DecryptBuffer(CryptoContext& context, uint8_t* buffer, size_t length) const {
  if (!OnDecryptBlock && !OnCryptoReset) {
    if (auto* blowfish = dynamic_cast<BlowfishCbcContext*>(&context)) {
      blowfish->DecryptBuffer(buffer, length);
      return;
    }
  }
  ProcessBlocks(*this, OnDecryptBlock, DefaultDecryptBlock, context, buffer, length);
}

// ---------------------------------------------------------------------------------------------
// Password keys

Md5Digest PasswordDigest(std::string_view password) {
  // Passwords longer than kMaxShortText are cut before hashing, so two passwords that differ only
  // beyond that length give the same key.
  return Md5Of(password.substr(0, kMaxShortText));
}

Md5Digest CryptoHooks::PasswordCheckFor(CryptoContext& context,
                                        const Md5Digest& password_digest) const {
  // The check is a copy of the 16-byte digest enciphered in place: two whole blocks with no tail,
  // leaving the caller's digest unchanged.
  Md5Digest check = password_digest;
  EncryptBuffer(context, check.data(), check.size());
  return check;
}

bool CryptoHooks::PasswordCheckMatches(CryptoContext& context, const Md5Digest& password_digest,
                                       const uint8_t* stored_check) const {
  Md5Digest deciphered;
  // The stored check is copied so that deciphering it does not change the caller's bytes.
  std::memcpy(deciphered.data(), stored_check, deciphered.size());
  DecryptBuffer(context, deciphered.data(), deciphered.size());
  return deciphered == password_digest;
}

}  // namespace varsek
