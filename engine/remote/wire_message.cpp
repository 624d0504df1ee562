/*
 * Builds and opens wire-protocol messages over byte buffers. FinishMessage compresses the payload
 * behind a header gap, pads the message to whole cipher blocks, stamps the header and enciphers
 * everything from the compression byte on. OpenMessage reverses those steps after
 * CheckMessagePrefix has checked the signature digest and length that a receiver reads first.
 * TWireCipher chooses once, at construction, between application crypto hooks and built-in
 * Blowfish keyed by the password digest, and every encipher or decipher call goes through that
 * choice. The login, connect and error helpers write and read fields in a fixed order, so each
 * writer must stay in step with its reader.
 */
#include "engine/remote/wire_message.h"

#include <algorithm>
#include <cstring>

#include "engine/util/debug_assert.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "engine/util/request_codes.h"

namespace varsek {

namespace {

// Every total length and login block is rounded up to this unit, and the encipher range is cut
// into blocks of it.
constexpr size_t kCipherBlock = Blowfish::kBlockSize;
// Size of the text field in the connect response that the server fills with zeros and the client
// skips.
constexpr size_t kConnectTextFieldSize = 8;

// Without hooks in the framing, a default-constructed CompressionHooks is used; it is static, so
// the returned reference stays valid after the call.
const CompressionHooks& CompressionOf(const TWireFraming& framing) {
  static const CompressionHooks defaults;
  return framing.Compression != nullptr ? *framing.Compression : defaults;
}

// A hooks struct with none of the three block callbacks set counts as absent, so the cipher falls
// back to Blowfish.
bool HooksInstalled(const CryptoHooks* hooks) {
  return hooks != nullptr &&
         (hooks->OnCryptoInit || hooks->OnEncryptBlock || hooks->OnDecryptBlock);
}

// Rounds up to a multiple of kCipherBlock: 27 + 5 = 32 stays 32, while 27 + 6 = 33 becomes (33 +
// 7) / 8 * 8 = 40; 0 stays 0.
size_t RoundUpToBlock(size_t length) {
  return (length + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
}

// Computed on first use and reused, so CheckMessagePrefix does not hash the default signature for
// every message.
const Md5Digest& DefaultSignatureDigest() {
  static const Md5Digest digest = Md5Of(kDefaultWireSignature);
  return digest;
}

}  // namespace

// --- cipher ---

TWireCipher::TWireCipher(std::string_view password, const CryptoHooks* hooks) {
  // Both cipher paths use the same key, so either end can use hooks or Blowfish as long as the
  // block transform matches.
  const Md5Digest key = PasswordDigest(password);
  if (HooksInstalled(hooks)) {
    hooks_ = hooks;
    // A non-null hooks_ marks the hooks path; Encipher and Decipher dispatch on it and use this
    // context. Only one of context_ and blowfish_ is ever set.
    context_ = hooks->ContextFor(key);
  } else {
    blowfish_.emplace(key.data(), key.size());
  }
}

void TWireCipher::Encipher(uint8_t* data, size_t length) {
  if (hooks_ != nullptr)
    hooks_->EncryptBuffer(*context_, data, length);
  else
    blowfish_->EncipherEcb(data, length);
}

void TWireCipher::Decipher(uint8_t* data, size_t length) {
  if (hooks_ != nullptr)
    hooks_->DecryptBuffer(*context_, data, length);
  else
    blowfish_->DecipherEcb(data, length);
}

// --- compression byte ---

uint8_t WireCompressionUsed(uint8_t level, size_t payload_length, int64_t peer_version) {
  // With compression off, or for a peer older than kVersionSizedCompression, the configured level
  // is used whatever the payload size.
  if (level == 0 || peer_version < kVersionSizedCompression) return level;
  // With level 6, a 16-byte payload gives 0, a 500-byte payload gives 1 and a 2000-byte payload
  // keeps 6.
  if (payload_length <= kWireNoCompressionLimit) return 0;
  if (payload_length <= kWireFastCompressionLimit) return 1;
  return level;
}

uint8_t WireCompressionByte(uint8_t level, uint8_t used) {
  // Level 6 used as 6 gives 6; used as 1 gives 1 + 60 = 61; used as 0 gives 60. Level 0 always
  // gives 0.
  return used == level ? used : uint8_t(used + 10 * level);
}

bool WireIsCompressed(uint8_t compression_byte) {
  // The low digit is the level actually used: 61 and 6 mean compressed, 60 and 0 mean not
  // compressed.
  return (compression_byte < 10 ? compression_byte : compression_byte % 10) != 0;
}

uint8_t WireReplyLevel(uint8_t compression_byte) {
  // The tens digit carries the configured level: 61 and 60 give 6, 6 gives 6. Bytes up to 255
  // could give 25, which the clamp cuts to 9.
  const uint8_t level = compression_byte < 10 ? compression_byte : uint8_t(compression_byte / 10);
  return std::min<uint8_t>(level, 9);
}

// --- sending ---

uint32_t FinishMessage(TWireWriter& message, uint16_t code, uint8_t level, int64_t peer_version,
                       const TWireFraming& framing, std::vector<uint8_t>& scratch) {
  // The writer must have reserved exactly the header before the payload, since every offset below
  // assumes the payload starts at kWireHeaderSize.
  VARSEK_ASSERT(message.Gap() == kWireHeaderSize);
  size_t payload_length = message.PayloadSize();
  // The level is chosen from the uncompressed size, so a small payload is never sent to the
  // compressor at the configured level.
  const uint8_t used = WireCompressionUsed(level, payload_length, peer_version);
  if (used != 0) {
    // The compressed bytes land in scratch; a compressor failure raises VARSEK_COMPRESS and leaves
    // the message unfinished.
    if (!CompressionOf(framing).Compress(message.Data() + kWireHeaderSize, payload_length, used,
                                         scratch))
      RaiseWireError(VARSEK_COMPRESS);
    payload_length = scratch.size();
    // The buffer is resized to the compressed length before copying, so it can shrink or grow;
    // later steps must fetch Data() again.
    message.Resize(kWireHeaderSize + payload_length);
    std::memcpy(message.Data() + kWireHeaderSize, scratch.data(), payload_length);
  }
  // A 10-byte payload gives 27 + 10 = 37, rounded to 40, leaving 3 padding bytes; a 5-byte payload
  // fills 32 exactly.
  const size_t total = RoundUpToBlock(kWireHeaderSize + payload_length);
  // The total must fit the 32-bit length field; a larger message is refused with the compression
  // error code.
  if (total > UINT32_MAX) RaiseWireError(VARSEK_COMPRESS);
  message.Resize(total);
  // Taken after the last Resize, because resizing may move the buffer.
  uint8_t* data = message.Data();
  // The padding is zeroed so that the bytes past the payload do not depend on earlier buffer
  // contents.
  std::memset(data + kWireHeaderSize + payload_length, 0, total - kWireHeaderSize - payload_length);
  // The signature digest goes at offset 0 and is never enciphered, so the receiver can check it
  // first.
  std::memcpy(data, framing.SignatureDigest.data(), framing.SignatureDigest.size());
  le::PutU32(data + kWireOffsetTotalLength, uint32_t(total));
  le::PutU8(data + kWireOffsetCompression, WireCompressionByte(level, used));
  le::PutU16(data + kWireOffsetCode, code);
  le::PutU32(data + kWireOffsetPayloadLength, uint32_t(payload_length));
  // Since total is a multiple of 8, total - 20 leaves 4 bytes after the last whole block; Encipher
  // leaves them unchanged, which is the clear trailing partial block.
  if (framing.Cipher != nullptr)
    framing.Cipher->Encipher(data + kWireOffsetCompression, total - kWireOffsetCompression);
  return uint32_t(total);
}

// --- receiving ---

uint32_t CheckMessagePrefix(const uint8_t* prefix, const TWireFraming& framing) {
  // A message is accepted under this side's own signature digest or under the default one;
  // anything else means the stream is out of step. 16 is the MD5 digest size.
  const bool own = std::memcmp(prefix, framing.SignatureDigest.data(), 16) == 0;
  if (!own && std::memcmp(prefix, DefaultSignatureDigest().data(), 16) != 0)
    RaiseWireError(VARSEK_REMOTECOMMLOST);
  // The length at offset 16 is in clear, because encipherment starts at offset 20.
  const uint32_t total = le::GetU32(prefix + kWireOffsetTotalLength);
  // Checked before the caller allocates for the rest. For example, 24 fails the minimum, 36 is not
  // a multiple of 8, and anything above MaxMessageSize is refused.
  if (total < kWireMinimumMessageSize || total % kCipherBlock != 0 ||
      total > framing.MaxMessageSize)
    RaiseWireError(VARSEK_REMOTECOMMLOST);
  return total;
}

TWireMessageInfo OpenMessage(std::vector<uint8_t>& message, size_t length,
                             const TWireFraming& framing, std::vector<uint8_t>& scratch) {
  // The received length must cover the prefix and lie within the buffer, since the prefix and
  // header are read straight from it.
  if (length < kWirePrefixSize || length > message.size()) RaiseWireError(VARSEK_REMOTECOMMLOST);
  TWireMessageInfo info;
  info.TotalLength = CheckMessagePrefix(message.data(), framing);
  // The caller must pass exactly the number of bytes the prefix announced.
  if (info.TotalLength != length) RaiseWireError(VARSEK_REMOTECOMMLOST);
  uint8_t* data = message.data();
  if (framing.Cipher != nullptr)
    framing.Cipher->Decipher(data + kWireOffsetCompression, length - kWireOffsetCompression);
  info.CompressionByte = le::GetU8(data + kWireOffsetCompression);
  info.Code = le::GetU16(data + kWireOffsetCode);
  const uint32_t transmitted = le::GetU32(data + kWireOffsetPayloadLength);
  // The transmitted payload must fit between the header and the end: a 32-byte message allows at
  // most 5 bytes.
  if (transmitted > length - kWireHeaderSize) RaiseWireError(VARSEK_UNCOMPRESS);
  info.PayloadLength = transmitted;
  // An uncompressed payload already sits at kWireHeaderSize, and its transmitted length is its
  // real length.
  if (WireIsCompressed(info.CompressionByte)) {
    // Inflation stops at the framing's maximum, so a small compressed payload cannot expand
    // without bound.
    const size_t limit = framing.MaxMessageSize;
    if (!CompressionOf(framing).Decompress(data + kWireHeaderSize, transmitted, scratch, limit))
      RaiseWireError(VARSEK_UNCOMPRESS);
    // The buffer only grows. Bytes past the inflated payload may be leftovers, so only
    // PayloadLength marks where the payload ends.
    if (kWireHeaderSize + scratch.size() > message.size())
      message.resize(kWireHeaderSize + scratch.size());
    // data() is read again because the resize above may have moved the buffer.
    std::memcpy(message.data() + kWireHeaderSize, scratch.data(), scratch.size());
    info.PayloadLength = uint32_t(scratch.size());
  }
  return info;
}

// --- login block ---

std::vector<uint8_t> BuildLoginBlock(std::string_view user_name, std::string_view password,
                                     TWireCipher& cipher) {
  // Each string is cut to 255 bytes, because a short string stores its length in one byte.
  user_name = user_name.substr(0, 255);
  password = password.substr(0, 255);
  // Two length bytes plus the texts, rounded to a block: user "ab" and password "xyz" give 2 + 2 +
  // 3 = 7, so an 8-byte block with one zero byte at the end.
  std::vector<uint8_t> block(RoundUpToBlock(2 + user_name.size() + password.size()), 0);
  le::PutShortString(block.data(), user_name);
  // The password's length byte follows the user name's length byte and text, at 1 + user size.
  le::PutShortString(block.data() + 1 + user_name.size(), password);
  // The block size is a multiple of 8, so the whole block is enciphered with nothing left in
  // clear.
  cipher.Encipher(block.data(), block.size());
  return block;
}

bool OpenLoginBlock(std::span<const uint8_t> block, TWireCipher& cipher, std::string& user_name,
                    std::string& password) {
  // Only whole blocks can be deciphered completely, so an empty or partial block is refused before
  // any work is done.
  if (block.empty() || block.size() % kCipherBlock != 0) return false;
  std::vector<uint8_t> clear(block.begin(), block.end());
  cipher.Decipher(clear.data(), clear.size());
  const size_t user_length = clear[0];
  // This makes sure the password's length byte at 1 + user_length lies inside the block; for
  // example, an 8-byte block claiming a 200-byte user name fails here.
  if (1 + user_length + 1 > clear.size()) return false;
  const size_t password_length = clear[1 + user_length];
  // Both texts must end within the block; the zero padding after them is ignored.
  if (2 + user_length + password_length > clear.size()) return false;
  user_name.assign(reinterpret_cast<const char*>(clear.data() + 1), user_length);
  password.assign(reinterpret_cast<const char*>(clear.data() + 2 + user_length), password_length);
  return true;
}

// --- connect and reconnect ---

void WriteConnectRequest(TWireWriter& request, const TWireConnectRequest& fields, bool reconnect) {
  // The field order must match ReadConnectRequest exactly, because fields carry no tags.
  request.WriteI64(fields.Version);
  // The session id appears only in the reconnect form, between the version and the encrypted flag.
  if (reconnect) request.WriteI32(fields.SessionId);
  request.WriteBool(fields.Encrypted);
  request.WriteShortString(fields.Identity);
  request.WriteU32(fields.ThreadId);
  // An empty secret is not written at all; the reader detects its absence by reaching the end of
  // the request.
  if (reconnect && !fields.Secret.empty())
    request.WriteField(reinterpret_cast<const uint8_t*>(fields.Secret.data()),
                       uint32_t(fields.Secret.size()));
}

TWireConnectRequest ReadConnectRequest(TWireReader& request, bool reconnect) {
  TWireConnectRequest fields;
  fields.Version = request.ReadI64();
  if (reconnect) fields.SessionId = request.ReadI32();
  fields.Encrypted = request.ReadBool();
  fields.Identity = request.ReadShortString();
  fields.ThreadId = request.ReadU32();
  // A reconnect request that ends after the thread id leaves Secret empty, which matches a writer
  // that had no secret to send.
  if (reconnect && !request.AtEnd()) {
    std::span<const uint8_t> secret = request.ReadField();
    fields.Secret.assign(secret.begin(), secret.end());
  }
  return fields;
}

void WriteConnectResponse(TWireWriter& response, const TWireConnectResponse& fields) {
  response.WriteI32(fields.SessionId);
  response.WriteI64(fields.ServerVersion);
  // The text field is sent as 8 zero bytes; the reader skips it without looking at it.
  const uint8_t text[kConnectTextFieldSize] = {};
  response.WriteField(text, kConnectTextFieldSize);
}

TWireConnectResponse ReadConnectResponse(TWireReader& response) {
  TWireConnectResponse fields;
  fields.SessionId = response.ReadI32();
  fields.ServerVersion = response.ReadI64();
  response.SkipField();  // the 8-byte text, not used
  return fields;
}

// --- error responses ---

TWireError TWireError::From(const EVARSEKEngineError& error) {
  // Copies the engine error's name fields and position, so they can be written without the
  // exception object.
  TWireError fields;
  fields.UserName = error.UserName();
  fields.DatabaseName = error.DatabaseName();
  fields.TableName = error.TableName();
  fields.FieldName = error.FieldName();
  fields.IndexName = error.IndexName();
  fields.DetailMessage = error.DetailMessage();
  fields.ProcedureName = error.ProcedureName();
  fields.EventName = error.EventName();
  fields.Line = error.Line();
  fields.Column = error.Column();
  return fields;
}

TErrorSlots TWireError::Slots(std::string_view server_address) const {
  // Designated initializers must follow the member order of TErrorSlots, which differs from the
  // order of the wire texts.
  return {.UserName = UserName,
          .DatabaseName = DatabaseName,
          .ProcedureName = ProcedureName,
          .EventName = EventName,
          .FieldName = FieldName,
          .IndexName = IndexName,
          .TableName = TableName,
          .DetailMessage = DetailMessage,
          .Line = Line,
          .Column = Column,
          .ServerAddress = server_address};
}

void WriteErrorResponse(TWireWriter& response, const TWireError& error, int64_t peer_version) {
  // These eight texts are written in wire order, which must match the list in ReadErrorResponse.
  for (const std::string* text :
       {&error.UserName, &error.DatabaseName, &error.TableName, &error.FieldName, &error.IndexName,
        &error.DetailMessage, &error.ProcedureName, &error.EventName})
    response.WriteShortString(*text);
  // Peers older than kVersionErrorPosition get only the texts, since they would not read line and
  // column.
  if (peer_version >= kVersionErrorPosition) {
    response.WriteI32(error.Line);
    response.WriteI32(error.Column);
  }
}

TWireError ReadErrorResponse(TWireReader& response, int64_t peer_version) {
  TWireError error;
  for (std::string* text :
       {&error.UserName, &error.DatabaseName, &error.TableName, &error.FieldName, &error.IndexName,
        &error.DetailMessage, &error.ProcedureName, &error.EventName})
    *text = response.ReadShortString();
  // The reader must pass the same peer version as the writer; for older peers, Line and Column
  // stay 0.
  if (peer_version >= kVersionErrorPosition) {
    error.Line = response.ReadI32();
    error.Column = response.ReadI32();
  }
  return error;
}

}  // namespace varsek
