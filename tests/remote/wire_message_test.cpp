// Message framing: the header, the compression byte and its size rules, the cipher from offset
// 20 with the clear tail, the login block, connect and error responses, and malformed input.
#include "engine/remote/wire_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "engine/util/request_codes.h"

namespace varsek {
namespace {

constexpr int64_t kOldPeer = 41000;          // before the sized compression rules and ...
constexpr int64_t kPrePositionPeer = 40800;  // ... before line and column in errors

uint16_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// Text that compresses, with some variety so that levels differ.
std::vector<uint8_t> PayloadOf(size_t size) {
  // Seeding from the size makes the same size always give the same bytes; four letters keep the
  // data compressible.
  std::vector<uint8_t> bytes(size);
  std::mt19937 random{unsigned(size)};
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t('a' + random() % 4);
  return bytes;
}

// A message whose payload is `payload` taken as raw bytes (no field lengths), so that sizes
// are exact.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload, uint16_t code, uint8_t level,
                           int64_t peer, const TWireFraming& framing) {
  TWireWriter writer(kWireHeaderSize);
  // Resize sets the payload size directly, so the payload is raw bytes with no field lengths.
  writer.Resize(kWireHeaderSize + payload.size());
  // The copy is skipped for an empty payload, where data() may be null.
  if (!payload.empty())
    std::memcpy(writer.Data() + kWireHeaderSize, payload.data(), payload.size());
  std::vector<uint8_t> scratch;
  // FinishMessage fills in the header, may compress and encipher in place, and returns the total,
  // which must match the writer's final size.
  const uint32_t total = FinishMessage(writer, code, level, peer, framing, scratch);
  EXPECT_EQ(total, writer.Size());
  return std::vector<uint8_t>(writer.Data(), writer.Data() + total);
}

TWireMessageInfo Open(std::vector<uint8_t>& message, const TWireFraming& framing) {
  std::vector<uint8_t> scratch;
  // The whole vector counts as the bytes received, as if it had all come off the socket.
  const size_t length = message.size();
  return OpenMessage(message, length, framing, scratch);
}

TEST(WireCompression, ByteValuesFollowTheLevelAndTheSizeRules) {
  struct Case {
    uint8_t level;
    size_t payload;
    int64_t peer;
    uint8_t byte;
  };
  const Case cases[] = {
      {0, 5000, kEngineVersion, 0}, {6, 10, kEngineVersion, 60},   {6, 16, kEngineVersion, 60},
      {6, 17, kEngineVersion, 61},  {6, 1024, kEngineVersion, 61}, {6, 1025, kEngineVersion, 6},
      {6, 5000, kEngineVersion, 6}, {1, 10, kEngineVersion, 10},   {1, 500, kEngineVersion, 1},
      {9, 0, kEngineVersion, 90},   {6, 10, kOldPeer, 6},          {6, 500, kOldPeer, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "level " << int(c.level) << " payload " << c.payload << " peer " << c.peer);
    const uint8_t used = WireCompressionUsed(c.level, c.payload, c.peer);
    EXPECT_EQ(WireCompressionByte(c.level, used), c.byte);
    // A byte counts as compressed exactly when WireCompressionUsed chose a non-zero level.
    EXPECT_EQ(WireIsCompressed(c.byte), used != 0);
    // Every byte in the table maps back to the level the sender asked for, so replies follow the
    // request.
    EXPECT_EQ(WireReplyLevel(c.byte), c.level);
  }
  // A byte no sender makes still answers with a usable level.
  EXPECT_EQ(WireReplyLevel(255), 9);
}

TEST(WireMessage, RoundTripsInEveryCombination) {
  // The sizes sit on both sides of the 16 and 1024 boundaries from the table, with 70000 as a
  // large case.
  const size_t sizes[] = {0, 16, 17, 1024, 1025, 70000};
  const uint8_t levels[] = {0, 1, 9};
  const int64_t peers[] = {kOldPeer, kEngineVersion};
  TWireCipher cipher("quilmarsode");
  for (bool encrypted : {false, true}) {
    for (uint8_t level : levels) {
      for (size_t size : sizes) {
        for (int64_t peer : peers) {
          SCOPED_TRACE(testing::Message() << "encrypted " << encrypted << " level " << int(level)
                                          << " size " << size << " peer " << peer);
          TWireFraming framing;
          if (encrypted) framing.Cipher = &cipher;
          const std::vector<uint8_t> payload = PayloadOf(size);
          std::vector<uint8_t> message = Frame(payload, REQUEST_APPENDRECORD, level, peer, framing);

          // This is the payload length as sent, which is smaller than size when compression was
          // used.
          const uint32_t transmitted = le::GetU32(message.data() + kWireOffsetPayloadLength);
          ASSERT_EQ(message.size() % 8, 0u);
          ASSERT_EQ(le::GetU32(message.data() + kWireOffsetTotalLength), message.size());
          // The first 16 bytes are the MD5 of the default signature text and stay in clear even in
          // enciphered messages.
          EXPECT_EQ(std::memcmp(message.data(), Md5Of("QZXNGZ_OAC").data(), 16), 0);
          const uint8_t used = WireCompressionUsed(level, size, peer);
          if (!encrypted) {
            // The total is header plus transmitted payload rounded up to the next multiple of 8;
            // for example, a sum of 1 past a multiple of 8 gains 7 padding bytes.
            EXPECT_EQ(message.size(), (kWireHeaderSize + transmitted + 7) / 8 * 8);
            EXPECT_EQ(message[kWireOffsetCompression], WireCompressionByte(level, used));
            EXPECT_EQ(le::GetU16(message.data() + kWireOffsetCode), REQUEST_APPENDRECORD);
            if (used == 0) {
              EXPECT_EQ(transmitted, size);
            }
            // Only above 1024 bytes must compression actually shrink the payload.
            if (used != 0 && size > 1024) {
              EXPECT_LT(transmitted, size);
            }
          }

          // Open works in place, so afterwards the payload is compared right after the header.
          const TWireMessageInfo info = Open(message, framing);
          EXPECT_EQ(info.Code, REQUEST_APPENDRECORD);
          EXPECT_EQ(info.CompressionByte, WireCompressionByte(level, used));
          ASSERT_EQ(info.PayloadLength, size);
          EXPECT_EQ(std::vector<uint8_t>(message.begin() + kWireHeaderSize,
                                         message.begin() + kWireHeaderSize + size),
                    payload);
        }
      }
    }
  }
}

TEST(WireMessage, CipherCoversWholeBlocksFromOffset20AndLeavesTheTailInClear) {
  TWireCipher cipher("quilmarsode");
  TWireFraming plain;
  TWireFraming enciphered;
  enciphered.Cipher = &cipher;
  for (size_t size : {size_t(0), size_t(17), size_t(1025)}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> payload = PayloadOf(size);
    // Code 7 at level 0 makes the cipher the only difference between the two frames.
    const std::vector<uint8_t> clear = Frame(payload, 7, 0, kEngineVersion, plain);
    const std::vector<uint8_t> secret = Frame(payload, 7, 0, kEngineVersion, enciphered);
    ASSERT_EQ(clear.size(), secret.size());
    const size_t n = clear.size();
    // Digest and total length in clear; then whole blocks enciphered; the last 4 in clear.
    EXPECT_EQ(std::memcmp(clear.data(), secret.data(), 20), 0);
    EXPECT_EQ(std::memcmp(clear.data() + n - 4, secret.data() + n - 4, 4), 0);
    // n is a multiple of 8 but 20 is not, so n - 20 leaves 4 bytes over; that is why the tail
    // stays in clear.
    for (size_t block = 20; block + 8 <= n; block += 8)
      EXPECT_NE(std::memcmp(clear.data() + block, secret.data() + block, 8), 0) << block;
    // Exactly Blowfish ECB under the MD5 of the password.
    std::vector<uint8_t> expected = clear;
    const Md5Digest key = Md5Of("quilmarsode");
    // The reference is built by enciphering the clear frame from offset 20 on, using Blowfish
    // keyed with the MD5 digest of the password.
    Blowfish(key.data(), key.size()).EncipherEcb(expected.data() + 20, n - 20);
    EXPECT_EQ(secret, expected);
  }
  // An empty payload gives the 32-byte message: bytes 20 to 27 enciphered, 28 to 31 clear.
  EXPECT_EQ(Frame({}, 1, 0, kEngineVersion, enciphered).size(), 32u);
}

TEST(WireMessage, InstalledHooksReplaceBlowfishAndZlib) {
  CryptoHooks crypto;
  int blocks = 0;
  // The init hook ignores the key it is given and returns a context holding the single byte 0x5A.
  crypto.OnCryptoInit = [](const uint8_t*, uint32_t) {
    return std::make_unique<ApplicationCryptoContext>(std::vector<uint8_t>{0x5A});
  };
  // XOR is its own inverse, which is why the decrypt hook below can reuse this function.
  crypto.OnEncryptBlock = [&blocks](CryptoContext& context, uint8_t* block) {
    ++blocks;
    const uint8_t key = static_cast<ApplicationCryptoContext&>(context).Data()[0];
    for (int i = 0; i < 8; ++i) block[i] ^= key;
  };
  crypto.OnDecryptBlock = crypto.OnEncryptBlock;
  crypto.OnCryptoReset = [](CryptoContext&) {};
  CompressionHooks compression;
  int compressed = 0;
  compression.OnCompress = [&compressed](const uint8_t* in, size_t n, uint8_t,
                                         std::vector<uint8_t>& out) {
    ++compressed;
    out.assign(in, in + n);
    out.push_back(0xEE);  // a marker the decompressor strips
    return true;
  };
  compression.OnDecompress = [](const uint8_t* in, size_t n, size_t, std::vector<uint8_t>& out) {
    // Without the trailing marker the decompressor refuses, which would make Open fail.
    if (n == 0 || in[n - 1] != 0xEE) return false;
    out.assign(in, in + n - 1);
    return true;
  };
  TWireCipher cipher("any", &crypto);
  TWireFraming framing;
  framing.Cipher = &cipher;
  framing.Compression = &compression;
  const std::vector<uint8_t> payload = PayloadOf(2000);
  // The 2000-byte payload at level 5 is above 1024, so the compression byte at offset 20 is the
  // plain level, 5.
  std::vector<uint8_t> message = Frame(payload, 9, 5, kEngineVersion, framing);
  EXPECT_EQ(compressed, 1);
  // The hook runs once for every whole 8-byte block from offset 20.
  EXPECT_EQ(blocks, int((message.size() - 20) / 8));
  EXPECT_EQ(message[20] ^ 0x5A, 5);  // the compression byte under the XOR "cipher"
  const TWireMessageInfo info = Open(message, framing);
  ASSERT_EQ(info.PayloadLength, payload.size());
  EXPECT_EQ(std::memcmp(message.data() + kWireHeaderSize, payload.data(), payload.size()), 0);
}

TEST(WireMessage, SignatureOfTheReceiverOrTheDefaultIsAccepted) {
  TWireFraming custom;
  custom.SignatureDigest = Md5Of("MYSIGNATURE");
  TWireFraming standard;
  const std::vector<uint8_t> payload = PayloadOf(40);

  // A receiver with a custom signature still accepts frames under the default one.
  std::vector<uint8_t> from_default = Frame(payload, 0, 0, kEngineVersion, standard);
  EXPECT_EQ(Open(from_default, custom).PayloadLength, 40u);

  std::vector<uint8_t> from_same = Frame(payload, 0, 0, kEngineVersion, custom);
  EXPECT_EQ(Open(from_same, custom).PayloadLength, 40u);

  std::vector<uint8_t> from_custom = Frame(payload, 0, 0, kEngineVersion, custom);
  // A default receiver refuses a custom signature, treating it as a lost connection.
  EXPECT_EQ(CodeOf([&] { Open(from_custom, standard); }), VARSEK_REMOTECOMMLOST);
}

TEST(WireMessage, MalformedMessagesAreRefusedWithTheirCodes) {
  TWireFraming framing;
  // The 100-byte frame at level 0 is uncompressed; the 5000-byte frame at level 9 gives the
  // compressed cases below.
  const std::vector<uint8_t> good = Frame(PayloadOf(100), 3, 0, kEngineVersion, framing);
  TWireFraming compressing;
  const std::vector<uint8_t> compressed = Frame(PayloadOf(5000), 3, 9, kEngineVersion, compressing);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint16_t code;
  };
  const Case cases[] = {
      {"short header", [](auto& m) { m.resize(12); }, VARSEK_REMOTECOMMLOST},
      {"wrong signature", [](auto& m) { m[3] ^= 1; }, VARSEK_REMOTECOMMLOST},
      {"total length below 32", [](auto& m) { le::PutU32(m.data() + 16, 24); },
       VARSEK_REMOTECOMMLOST},
      {"total length not a multiple of 8",
       [](auto& m) { le::PutU32(m.data() + 16, uint32_t(m.size() + 1)); }, VARSEK_REMOTECOMMLOST},
      {"total length claims gigabytes", [](auto& m) { le::PutU32(m.data() + 16, 0xFFFFFFF8u); },
       VARSEK_REMOTECOMMLOST},
      {"total length differs from what arrived", [](auto& m) { m.resize(m.size() - 8); },
       VARSEK_REMOTECOMMLOST},
      {"payload length beyond the message",
       [](auto& m) { le::PutU32(m.data() + 23, uint32_t(m.size())); }, VARSEK_UNCOMPRESS},
      {"payload length of 4 GiB", [](auto& m) { le::PutU32(m.data() + 23, 0xFFFFFFFFu); },
       VARSEK_UNCOMPRESS},
      {"compression byte on plain data", [](auto& m) { m[20] = 5; }, VARSEK_UNCOMPRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> message = good;
    c.damage(message);
    EXPECT_EQ(CodeOf([&] { Open(message, framing); }), c.code);
  }
  {
    SCOPED_TRACE("corrupt compressed payload");
    std::vector<uint8_t> message = compressed;
    // Flipping two bytes inside the compressed data must make decompression fail, not return
    // garbage.
    message[kWireHeaderSize + 10] ^= 0xFF;
    message[kWireHeaderSize + 11] ^= 0xFF;
    EXPECT_EQ(CodeOf([&] { Open(message, framing); }), VARSEK_UNCOMPRESS);
  }
  {
    SCOPED_TRACE("payload inflating beyond the limit");
    TWireFraming limited;
    limited.MaxMessageSize = 4096;
    // The frame was compressed from 5000 bytes, so it passes the 4096 limit on the wire but fails
    // when inflated.
    std::vector<uint8_t> message = compressed;  // 5000 bytes inflated, under 4096 sent
    ASSERT_LT(message.size(), 4096u);
    EXPECT_EQ(CodeOf([&] { Open(message, limited); }), VARSEK_UNCOMPRESS);
  }
  {
    SCOPED_TRACE("prefix alone refuses a huge length before anything is read");
    // Only the prefix is given, since the server's Read checks it before the rest of the message
    // arrives.
    std::vector<uint8_t> prefix(good.begin(), good.begin() + kWirePrefixSize);
    // One block over kMaxWireMessageSize is refused, while the maximum itself is accepted and
    // returned as the total.
    le::PutU32(prefix.data() + 16, kMaxWireMessageSize + 8);
    EXPECT_EQ(CodeOf([&] { CheckMessagePrefix(prefix.data(), framing); }), VARSEK_REMOTECOMMLOST);
    le::PutU32(prefix.data() + 16, kMaxWireMessageSize);
    EXPECT_EQ(CheckMessagePrefix(prefix.data(), framing), kMaxWireMessageSize);
  }
}

TEST(WireLogin, BlockIsTwoShortStringsPaddedAndEnciphered) {
  TWireCipher cipher("quilmarsode");
  const std::vector<uint8_t> block = BuildLoginBlock("Admin", "geheim", cipher);
  ASSERT_EQ(block.size(), 16u);  // 1 + 5 + 1 + 6 = 13, padded to 16
  std::vector<uint8_t> clear = block;
  const Md5Digest key = Md5Of("quilmarsode");
  Blowfish(key.data(), key.size()).DecipherEcb(clear.data(), clear.size());
  // Each text is a length byte followed by its bytes, and the block is zero-padded to a whole
  // 8-byte block.
  const std::vector<uint8_t> expected = {5,   'A', 'd', 'm', 'i', 'n', 6, 'g',
                                         'e', 'h', 'e', 'i', 'm', 0,   0, 0};
  EXPECT_EQ(clear, expected);

  std::string user, password;
  ASSERT_TRUE(OpenLoginBlock(block, cipher, user, password));
  EXPECT_EQ(user, "Admin");
  EXPECT_EQ(password, "geheim");

  // Texts are cut to 255; an exact multiple of 8 gets no extra block.
  const std::vector<uint8_t> long_block =
      BuildLoginBlock(std::string(300, 'u'), std::string(253, 'p'), cipher);
  EXPECT_EQ(long_block.size(), 512u);
  ASSERT_TRUE(OpenLoginBlock(long_block, cipher, user, password));
  EXPECT_EQ(user.size(), 255u);
  EXPECT_EQ(password.size(), 253u);
}

TEST(WireLogin, MalformedBlocksAreRefused) {
  TWireCipher cipher("quilmarsode");
  // These blocks are enciphered properly, so any refusal comes from parsing the deciphered bytes.
  auto enciphered = [&](std::vector<uint8_t> clear) {
    cipher.Encipher(clear.data(), clear.size());
    return clear;
  };
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"empty", {}},
      {"not whole blocks", std::vector<uint8_t>(7, 0)},
      {"user name past the end", enciphered({200, 'a', 'b', 0, 0, 0, 0, 0})},
      {"password past the end", enciphered({1, 'a', 9, 'x', 0, 0, 0, 0})},
  };
  for (const auto& [name, block] : cases) {
    std::string user, password;
    EXPECT_FALSE(OpenLoginBlock(block, cipher, user, password)) << name;
  }
}

TEST(WireExchanges, ConnectRequestAndResponseRoundTrip) {
  // A reconnect carries the login's secret after the described fields when it has one; a
  // connect never does.
  for (bool reconnect : {false, true}) {
    for (std::string secret : {std::string(), std::string("0123456789abcdef")}) {
      TWireWriter writer;
      // The fields are version, session id 77, encrypted, identity, thread id and secret, matching
      // what is read back below.
      WriteConnectRequest(writer, {kEngineVersion, 77, true, "host12345", 4242, secret}, reconnect);
      TWireReader reader(writer.Data(), writer.Size());
      const TWireConnectRequest back = ReadConnectRequest(reader, reconnect);
      EXPECT_EQ(back.Version, kEngineVersion);
      // A connect does not carry the session id, so it reads back as 0.
      EXPECT_EQ(back.SessionId, reconnect ? 77 : 0);
      EXPECT_TRUE(back.Encrypted);
      EXPECT_EQ(back.Identity, "host12345");
      EXPECT_EQ(back.ThreadId, 4242u);
      EXPECT_EQ(back.Secret, reconnect ? secret : "");
      EXPECT_TRUE(reader.AtEnd());
    }
  }
  TWireWriter writer;
  WriteConnectResponse(writer, {9, 42200});
  EXPECT_EQ(writer.Size(), 8u + 12u + 12u);  // session id, version, the 8-byte text
  TWireReader reader(writer.Data(), writer.Size());
  const TWireConnectResponse back = ReadConnectResponse(reader);
  EXPECT_EQ(back.SessionId, 9);
  EXPECT_EQ(back.ServerVersion, 42200);
  EXPECT_TRUE(reader.AtEnd());
}

TEST(WireExchanges, ErrorResponsesCarryEightTextsAndThePositionForNewPeers) {
  TWireError error;
  error.UserName = "u";
  error.DatabaseName = "db";
  error.TableName = "vorgang";
  error.FieldName = "f";
  error.IndexName = "i";
  error.DetailMessage = "Expected ) but instead found end";
  error.ProcedureName = "p";
  error.EventName = "e";
  error.Line = 3;
  error.Column = 14;
  // One peer new enough to get line and column, and one below kVersionErrorPosition.
  for (int64_t peer : {kEngineVersion, kPrePositionPeer}) {
    SCOPED_TRACE(peer);
    TWireWriter writer;
    WriteErrorResponse(writer, error, peer);
    TWireReader reader(writer.Data(), writer.Size());
    const TWireError back = ReadErrorResponse(reader, peer);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(back.UserName, "u");
    EXPECT_EQ(back.DatabaseName, "db");
    EXPECT_EQ(back.TableName, "vorgang");
    EXPECT_EQ(back.FieldName, "f");
    EXPECT_EQ(back.IndexName, "i");
    EXPECT_EQ(back.DetailMessage, error.DetailMessage);
    EXPECT_EQ(back.ProcedureName, "p");
    EXPECT_EQ(back.EventName, "e");
    // Older peers read 0 while the reader still ends exactly at the end, so the writer leaves line
    // and column out for them.
    EXPECT_EQ(back.Line, peer >= kVersionErrorPosition ? 3 : 0);
    EXPECT_EQ(back.Column, peer >= kVersionErrorPosition ? 14 : 0);
  }
  // From an engine exception, and back into the slots of the raise.
  TEngineErrorReporter reporter;
  try {
    // Designated initializers set only the database name and line; the other slots keep their
    // defaults.
    reporter.RaiseEngineError(VARSEK_REMOTENODB, {.DatabaseName = "Kunden", .Line = 2});
  } catch (const EVARSEKEngineError& raised) {
    const TWireError fields = TWireError::From(raised);
    EXPECT_EQ(fields.DatabaseName, "Kunden");
    EXPECT_EQ(fields.Line, 2);
    // Slots adds the server address it is given to the fields copied from the exception.
    const TErrorSlots slots = fields.Slots("server1");
    EXPECT_EQ(slots.DatabaseName, "Kunden");
    EXPECT_EQ(slots.ServerAddress, "server1");
  }
}

}  // namespace
}  // namespace varsek
