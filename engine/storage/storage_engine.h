// What the storage layer needs from the engine object: the settings that shape files, buffers
// and lock regions, the signature digest, the raising routine, the file registries, collation,
// and the encryption and compression hooks. The engine object implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/compression.h"
#include "engine/storage/crypto_hooks.h"
#include "engine/storage/index_key.h"
#include "engine/storage/md5.h"
#include "engine/util/engine_error.h"

namespace varsek {

class TFileRegistry;

class TStorageEngine {
 public:
  virtual ~TStorageEngine() = default;

  // The engine's one raising routine, and the message of a code filled from the context of
  // the last raise.
  [[noreturn]] void RaiseEngineError(uint16_t code, const TErrorSlots& slots = {}) {
    errors_.RaiseEngineError(code, slots);
  }
  std::string GetErrorMessage(uint16_t code) { return errors_.GetErrorMessage(code); }

  // MD5 of the engine signature, stored in every file header.
  virtual const Md5Digest& EngineSignatureDigest() const = 0;

  // Buffer pool limits of the table caches.
  virtual int32_t MaxTableDataBufferSize() const = 0;
  virtual int32_t MaxTableDataBufferCount() const = 0;
  virtual int32_t MaxTableIndexBufferSize() const = 0;
  virtual int32_t MaxTableIndexBufferCount() const = 0;
  virtual int32_t MaxTableBlobBufferSize() const = 0;
  virtual int32_t MaxTableBlobBufferCount() const = 0;

  // Size limits and the lock regions derived from them.
  virtual int64_t MaxTableFileSize() const = 0;
  virtual int32_t MaxRecordCount() const = 0;
  virtual int64_t LockRegionTop() const = 0;
  virtual int64_t RecordLockRegionStart() const = 0;
  virtual int32_t SemaphoreCount() const = 0;

  virtual TFileRegistry& Files(bool in_memory) = 0;

  virtual bool IsValidLocale(uint32_t id) const = 0;
  virtual TCollationTable GetCollation(uint32_t id) const = 0;

  // --- encryption and compression through the hooks ---
  std::unique_ptr<CryptoContext> CryptoInit(const uint8_t* key, uint32_t key_length) const {
    return Crypto.CryptoInit(key, key_length);
  }
  // Whole 8-byte blocks in place; the last length mod 8 bytes stay; always ends with a reset.
  void EncryptBuffer(CryptoContext& context, uint8_t* buffer, size_t length) const {
    Crypto.EncryptBuffer(context, buffer, length);
  }
  void DecryptBuffer(CryptoContext& context, uint8_t* buffer, size_t length) const {
    Crypto.DecryptBuffer(context, buffer, length);
  }
  void CryptoReset(CryptoContext& context) const { Crypto.CryptoReset(context); }
  // A failure raises VARSEK_COMPRESS / VARSEK_UNCOMPRESS.
  void Compress(const uint8_t* in, size_t in_length, uint8_t level, std::vector<uint8_t>& out);
  void Decompress(const uint8_t* in, size_t in_length, std::vector<uint8_t>& out,
                  size_t out_limit = kNoOutputLimit);

  CompressionHooks Compression;  // OnCompress, OnDecompress
  CryptoHooks Crypto;            // OnCryptoInit, OnEncryptBlock, OnDecryptBlock, OnCryptoReset

 private:
  TEngineErrorReporter errors_;  // holds the error lock
};

}  // namespace varsek
