// Message framing of the wire protocol, the same on both ends of a connection. Pure functions
// over byte buffers: they neither read nor write sockets.
//
// Message layout (integers little-endian):
//   0   16  signature digest: MD5 of the sender's engine signature
//   16  4   total length, header and padding included; a multiple of 8
//   20  1   compression byte
//   21  2   request code (request) or result code (response)
//   23  4   payload length as transmitted (after compression)
//   27  n   payload, then zero padding up to the total length
// On an encrypted connection everything from offset 20 is enciphered in whole 8-byte blocks;
// the trailing partial block (always 4 bytes) travels in clear. Compression comes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/compression.h"
#include "engine/storage/crypto_hooks.h"
#include "engine/storage/md5.h"
#include "engine/util/engine_error.h"
#include "engine/util/wire_fields.h"

namespace varsek {

inline constexpr size_t kWireHeaderSize = 27;
inline constexpr size_t kWireOffsetTotalLength = 16;
inline constexpr size_t kWireOffsetCompression = 20;
inline constexpr size_t kWireOffsetCode = 21;
inline constexpr size_t kWireOffsetPayloadLength = 23;
// What a receiver reads before it knows the total length: the digest and the length.
inline constexpr size_t kWirePrefixSize = 20;
inline constexpr size_t kWireMinimumMessageSize = 32;  // the header rounded up to 8
// The largest message a receiver accepts, and the largest payload it inflates; a length field
// claiming more is refused before anything is allocated.
inline constexpr uint32_t kMaxWireMessageSize = 64u << 20;
// Payloads up to these sizes go uncompressed, or at level 1, to peers of 4.11 and later.
inline constexpr uint32_t kWireNoCompressionLimit = 16;
inline constexpr uint32_t kWireFastCompressionLimit = 1024;

// The signature text whose digest every receiver accepts besides its own.
inline constexpr std::string_view kDefaultWireSignature = "QZXNGZ_OAC";

// The connection key: the MD5 digest of the encryption password, used by the engine's
// block-cipher hooks when the application installed them, else by Blowfish in ECB mode.
class TWireCipher {
 public:
  explicit TWireCipher(std::string_view password, const CryptoHooks* hooks = nullptr);
  TWireCipher(const TWireCipher&) = delete;
  TWireCipher& operator=(const TWireCipher&) = delete;

  // Whole 8-byte blocks in place; the last (length mod 8) bytes stay as they are.
  void Encipher(uint8_t* data, size_t length);
  void Decipher(uint8_t* data, size_t length);

 private:
  const CryptoHooks* hooks_ = nullptr;  // set only when the application installed hooks
  std::unique_ptr<CryptoContext> context_;
  std::optional<Blowfish> blowfish_;
};

// How one end frames its messages.
struct TWireFraming {
  Md5Digest SignatureDigest = Md5Of(kDefaultWireSignature);  // of this side's signature
  const CompressionHooks* Compression = nullptr;             // null: zlib
  TWireCipher* Cipher = nullptr;                             // null: not enciphered
  uint32_t MaxMessageSize = kMaxWireMessageSize;
};

// The level actually used (A) for a payload, given the configured level L and the peer.
uint8_t WireCompressionUsed(uint8_t level, size_t payload_length, int64_t peer_version);
// The compression byte: A when A = L, else A + 10 x L.
uint8_t WireCompressionByte(uint8_t level, uint8_t used);
// Whether a received payload is compressed: (byte < 10 ? byte : byte mod 10) non-zero.
bool WireIsCompressed(uint8_t compression_byte);
// The level a server answers with: the byte below 10, else byte div 10 (at most 9).
uint8_t WireReplyLevel(uint8_t compression_byte);

// Turns the writer's buffer (a kWireHeaderSize gap, then the payload) into a finished message:
// compresses the payload at the level the rules give, writes the header, pads with zeros and
// enciphers. Returns the total length (the writer's new size). `scratch` is reused memory.
uint32_t FinishMessage(TWireWriter& message, uint16_t code, uint8_t level, int64_t peer_version,
                       const TWireFraming& framing, std::vector<uint8_t>& scratch);

// Checks the first kWirePrefixSize bytes of a message: the digest must be this side's or that
// of the default signature, the total length a multiple of 8 from 32 up to the framing's
// maximum. Returns the total length; raises VARSEK_REMOTECOMMLOST otherwise.
uint32_t CheckMessagePrefix(const uint8_t* prefix, const TWireFraming& framing);

struct TWireMessageInfo {
  uint16_t Code = 0;  // request code or result code
  uint8_t CompressionByte = 0;
  uint32_t TotalLength = 0;
  uint32_t PayloadLength = 0;  // after decompression; the payload starts at kWireHeaderSize
};

// Opens a received message of `length` bytes at the start of `message`: checks the prefix,
// deciphers, checks the payload length and decompresses, so that the payload stands at offset
// kWireHeaderSize (the buffer grows when the inflated payload needs it). Raises
// VARSEK_REMOTECOMMLOST for a bad prefix or a length that differs from the total length,
// VARSEK_UNCOMPRESS for a payload length beyond the message or a payload that does not inflate
// within the framing's maximum.
TWireMessageInfo OpenMessage(std::vector<uint8_t>& message, size_t length,
                             const TWireFraming& framing, std::vector<uint8_t>& scratch);

// --- the login block: user name and password as two short strings, zero-padded to a multiple
// of 8 and enciphered with the connection key whether or not the connection is encrypted ---
std::vector<uint8_t> BuildLoginBlock(std::string_view user_name, std::string_view password,
                                     TWireCipher& cipher);
// False for a block that is not a multiple of 8 or whose strings run past its end.
bool OpenLoginBlock(std::span<const uint8_t> block, TWireCipher& cipher, std::string& user_name,
                    std::string& password);

// --- the connect and reconnect exchanges (always in clear) ---
struct TWireConnectRequest {
  int64_t Version = 0;
  int32_t SessionId = 0;  // reconnect only
  bool Encrypted = false;
  std::string Identity;  // computer name (at most 15 characters) and decimal process id
  uint32_t ThreadId = 0;
  // Reconnect only: the secret the login handed out, as one more field after the described
  // ones (absent when the client has none).
  std::string Secret;
};
void WriteConnectRequest(TWireWriter& request, const TWireConnectRequest& fields, bool reconnect);
TWireConnectRequest ReadConnectRequest(TWireReader& request, bool reconnect);

struct TWireConnectResponse {
  int32_t SessionId = 0;
  int64_t ServerVersion = 0;
};
// The response carries an 8-byte text field besides, which the client reads and ignores.
void WriteConnectResponse(TWireWriter& response, const TWireConnectResponse& fields);
TWireConnectResponse ReadConnectResponse(TWireReader& response);

// --- error responses: eight texts, then line and column for clients of 4.09 or later ---
struct TWireError {
  std::string UserName;
  std::string DatabaseName;
  std::string TableName;
  std::string FieldName;
  std::string IndexName;
  std::string DetailMessage;
  std::string ProcedureName;
  std::string EventName;
  int32_t Line = 0;
  int32_t Column = 0;

  static TWireError From(const EVARSEKEngineError& error);
  // The slots to raise the error with on the client.
  TErrorSlots Slots(std::string_view server_address) const;
};
void WriteErrorResponse(TWireWriter& response, const TWireError& error, int64_t peer_version);
TWireError ReadErrorResponse(TWireReader& response, int64_t peer_version);

}  // namespace varsek
