/*
 * Checks the storage layer's MD5, Blowfish, encryption hooks and zlib compression hooks against
 * reference data and against each other. Vectors() reads a text file under VARSEK_TESTDATA_DIR
 * once and sorts each line by its column count into cipher, password-check and digest cases. The
 * tests then compare the lowercase hex made by ToHex with those columns. Hook tests run the same
 * buffers through the default one-loop path and through a CryptoHooks built from the per-block
 * defaults, expecting identical bytes. Compression tests compare the hooks' output with a fresh
 * zlib compress2 stream and feed the decompressor truncated, damaged and oversized streams.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/compression.h"
#include "engine/storage/crypto_hooks.h"
#include "engine/storage/md5.h"
#include "engine/util/database_error.h"

namespace varsek {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns each pair of hex digits into one byte, so "0a1B" gives {0x0a, 0x1b}. An odd length throws
// before any byte is parsed, so a vector line with a lost digit fails loudly instead of shifting
// every later byte.
Bytes FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex text: " + hex);
  Bytes bytes;
  for (size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Writes two lowercase digits per byte, high nibble first, so 0xA7 gives "a7". It accepts any
// container of bytes, such as Bytes or Md5Digest. The reference columns are compared as strings in
// this lowercase form, so uppercase hex in the vector file would not match.
template <class Container>
std::string ToHex(const Container& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Draws from a Mersenne Twister seeded with seed and keeps the low 8 bits of each 32-bit draw. The
// same seed therefore always gives the same bytes, so a failing case can be repeated exactly.
Bytes RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(length);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The reference vectors, produced by an independent implementation.

struct CipherVector {
  // One four-column line: the password, the expected hex of its PasswordDigest key, and a plain
  // text and cipher text, both as hex.
  std::string password, keyHex, plainHex, cipherHex;
};
struct CheckVector {
  // A password and the hex of the check that is stored for it.
  std::string password, checkHex;
};
struct DigestVector {
  // The text found between the quotes of the first column, and its expected MD5 as hex.
  std::string text, digestHex;
};

struct ReferenceVectors {
  std::vector<CipherVector> ciphers;
  std::vector<CheckVector> checks;
  std::vector<DigestVector> digests;
};

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line ends parse the
// same as LF files. A line holding only those characters gives an empty string, which Vectors
// skips.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Lines: "password | key | plain | cipher", "password | check" or "\"text\" | digest".
const ReferenceVectors& Vectors() {
  // Built by a lambda on the first call only. If the lambda throws, the static stays uninitialised
  // and the next call tries again, so each test that uses the vectors fails on its own rather than
  // crashing the run.
  static const ReferenceVectors vectors = [] {
    ReferenceVectors result;
    std::ifstream file(VARSEK_TESTDATA_DIR "/crypto_vectors.txt");
    if (!file) throw std::runtime_error("cannot open crypto_vectors.txt");
    std::string line;
    while (std::getline(file, line)) {
      // Blank lines and lines whose very first character is '#' are skipped. A comment indented by
      // spaces is not skipped, because line[0] is tested before any trimming.
      if (Trim(line).empty() || line[0] == '#') continue;
      std::vector<std::string> columns;
      size_t start = 0;
      // Splits at every '|', so "a | b | c" gives the trimmed columns "a" and "b" here. The text
      // after the last bar, "c", is added just below.
      for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
        columns.push_back(Trim(line.substr(start, bar - start)));
      columns.push_back(Trim(line.substr(start)));
      // Four columns make a cipher case. Two columns whose first is quoted make a digest, with the
      // quotes removed; the quotes let a digest text be empty or keep spaces at its ends that Trim
      // would otherwise drop. Any other two-column line is a password check, and any other column
      // count stops loading with an error.
      if (columns.size() == 4) {
        result.ciphers.push_back({columns[0], columns[1], columns[2], columns[3]});
      } else if (columns.size() == 2 && columns[0].size() >= 2 && columns[0].front() == '"' &&
                 columns[0].back() == '"') {
        result.digests.push_back({columns[0].substr(1, columns[0].size() - 2), columns[1]});
      } else if (columns.size() == 2) {
        result.checks.push_back({columns[0], columns[1]});
      } else {
        throw std::runtime_error("unrecognised vector line: " + line);
      }
    }
    return result;
  }();
  return vectors;
}

// Pins how many lines of each kind the file holds. A line lost to a parsing change then shows up
// here, instead of as a loop below that silently runs fewer times.
TEST(CryptoVectors, FileHasEveryKindOfVector) {
  EXPECT_EQ(Vectors().ciphers.size(), 9u);
  EXPECT_EQ(Vectors().checks.size(), 4u);
  EXPECT_EQ(Vectors().digests.size(), 8u);
}

TEST(CryptoVectors, Md5Digests) {
  for (const auto& v : Vectors().digests) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(ToHex(Md5Of(v.text)), v.digestHex);
    // Feeding one byte per Update must reach the same digest as the one-shot Md5Of of the whole
    // text.
    Md5 incremental;  // byte by byte
    for (char c : v.text) incremental.Update(&c, 1);
    EXPECT_EQ(ToHex(incremental.Final()), v.digestHex);
  }
}

// Every buffer through the default hooks, both the one-loop path and block by block.
TEST(CryptoVectors, BlowfishBuffers) {
  // fast uses the default-constructed hooks. blockwise sets its first hook to nullptr and names
  // the default block and reset functions explicitly. Both must produce the same bytes for every
  // vector.
  CryptoHooks fast;
  CryptoHooks blockwise{nullptr, DefaultEncryptBlock, DefaultDecryptBlock, DefaultCryptoReset};
  for (const auto& v : Vectors().ciphers) {
    SCOPED_TRACE(v.password + " / " + v.plainHex);
    Md5Digest key = PasswordDigest(v.password);
    // ASSERT ends this vector on a key mismatch, since every check after it depends on the key.
    ASSERT_EQ(ToHex(key), v.keyHex);
    for (const CryptoHooks* hooks : {&fast, &blockwise}) {
      auto context = hooks->ContextFor(key);
      // Both paths build their context through the same default init, so both report the same
      // size.
      EXPECT_EQ(context->Size(), 4184u);
      Bytes buffer = FromHex(v.plainHex);
      hooks->EncryptBuffer(*context, buffer.data(), buffer.size());
      EXPECT_EQ(ToHex(buffer), v.cipherHex);
      // The chain restarts with every buffer: the same plain text gives the same cipher text.
      Bytes again = FromHex(v.plainHex);
      hooks->EncryptBuffer(*context, again.data(), again.size());
      EXPECT_EQ(again, buffer);
      // Decrypting the first result must give back the plain text, on both paths.
      hooks->DecryptBuffer(*context, buffer.data(), buffer.size());
      EXPECT_EQ(ToHex(buffer), v.plainHex);
    }
  }
}

// Each stored check must match only the password it was made from. The inner loop tries every
// password against every stored check: with the four checks FileHasEveryKindOfVector expects, that
// is sixteen comparisons, four of them expected true.
TEST(CryptoVectors, PasswordChecks) {
  CryptoHooks hooks;
  const auto& checks = Vectors().checks;
  for (const auto& v : checks) {
    SCOPED_TRACE(v.password);
    Md5Digest digest = PasswordDigest(v.password);
    auto context = hooks.ContextFor(digest);
    Md5Digest check = hooks.PasswordCheckFor(*context, digest);
    EXPECT_EQ(ToHex(check), v.checkHex);
    for (const auto& other : checks) {
      Md5Digest other_digest = PasswordDigest(other.password);
      auto other_context = hooks.ContextFor(other_digest);
      // The stored bytes come from the file's hex rather than from check, so matching is tested
      // against what a table file would hold.
      Bytes stored = FromHex(v.checkHex);
      EXPECT_EQ(hooks.PasswordCheckMatches(*other_context, other_digest, stored.data()),
                other.password == v.password)
          << other.password;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// MD5

TEST(Md5Test, MultiBlockMessages) {
  // The 62- and 80-byte messages both leave too little room for padding in one 64-byte block, so
  // each is digested over two blocks.
  EXPECT_EQ(ToHex(Md5Of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")),
            "d174ab98d277d9f5a5611c2c9f419d9f");
  EXPECT_EQ(ToHex(Md5Of("1234567890123456789012345678901234567890"
                        "1234567890123456789012345678901234567890")),
            "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5Test, SplitUpdatesMatchOneShotAtEveryPaddingBoundary) {
  Bytes data = RandomBytes(300, 1);
  // Lengths around 56 and 64 cover three cases: padding that fits in the last block, padding that
  // needs an extra block, and exact block multiples. 0 and 300 are the empty and the multi-block
  // extremes.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 300}) {
    Md5Digest whole = Md5Of(data.data(), length);
    // Splits step by 7, so they fall at many offsets within a 64-byte block. Split 0 makes the
    // first Update empty; when length is a multiple of 7, the last split makes the second Update
    // empty.
    for (size_t split = 0; split <= length; split += 7) {
      Md5 md5;
      md5.Update(data.data(), split);
      md5.Update(data.data() + split, length - split);
      ASSERT_EQ(md5.Final(), whole) << length << " split at " << split;
    }
  }
  Md5 reused;  // Final starts a new message
  reused.Update("abc");
  reused.Final();
  reused.Update("abc");
  // The second digest equals that of "abc" alone, so nothing of the first message carried over.
  EXPECT_EQ(ToHex(reused.Final()), "900150983cd24fb0d6963f7d28e17f72");
}

// The one-shot digest (one block built in place below 56 bytes) equals the streamed one at every
// length around the one- and two-block messages.
TEST(Md5Test, OneShotMatchesStreamingAtEveryShortLength) {
  Bytes data = RandomBytes(130, 2);
  // Every length from 0 to 130 covers one-block messages, the change to two blocks, and two-block
  // messages, each streamed one byte at a time.
  for (size_t length = 0; length <= data.size(); ++length) {
    Md5 streamed;
    for (size_t i = 0; i < length; ++i) streamed.Update(&data[i], 1);
    ASSERT_EQ(Md5Of(data.data(), length), streamed.Final()) << length;
  }
}

TEST(Md5Test, PasswordDigestUsesAtMost255Characters) {
  std::string long_password(300, 'x');
  // A 300-character password digests like its first 255 characters.
  EXPECT_EQ(PasswordDigest(long_password), Md5Of(std::string(255, 'x')));
}

// ---------------------------------------------------------------------------------------------
// Blowfish

TEST(BlowfishTest, PublishedEcbVectors) {
  // Each case enciphers one 8-byte block under an 8-byte key, compares the result with the
  // expected hex, then deciphers it back to the plain block.
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Bytes key = FromHex(c.key), block = FromHex(c.plain);
    Blowfish cipher(key.data(), key.size());
    cipher.EncipherBlock(block.data());
    EXPECT_EQ(ToHex(block), c.cipher);
    cipher.DecipherBlock(block.data());
    EXPECT_EQ(ToHex(block), c.plain);
  }
}

TEST(BlowfishTest, KeyLengthsOutsideOneTo56BytesAreRefused) {
  Bytes key = RandomBytes(57, 2);
  // A zero length, 57 bytes or a null key all throw. DefaultCryptoInit refuses a zero length the
  // same way.
  EXPECT_THROW(Blowfish(key.data(), 0), std::invalid_argument);
  EXPECT_THROW(Blowfish(key.data(), 57), std::invalid_argument);
  EXPECT_THROW(Blowfish(nullptr, 16), std::invalid_argument);
  EXPECT_THROW(DefaultCryptoInit(key.data(), 0), std::invalid_argument);
  // Both extremes, 56 bytes and 1 byte, are accepted. They encipher the same zero block
  // differently, so each key length takes effect.
  Blowfish longest(key.data(), 56), shortest(key.data(), 1);
  Bytes a(8, 0), b(8, 0);
  longest.EncipherBlock(a.data());
  shortest.EncipherBlock(b.data());
  EXPECT_NE(a, b);
}

TEST(BlowfishTest, EcbEnciphersWholeBlocksIndependentlyAndLeavesTheTail) {
  Bytes key = RandomBytes(16, 3);
  Blowfish cipher(key.data(), key.size());
  Bytes plain(20, 0x5a);  // two equal whole blocks and a 4-byte tail
  Bytes buffer = plain;
  cipher.EncipherEcb(buffer.data(), buffer.size());
  // Enciphering the first plain block alone gives what ECB wrote into both whole blocks, since
  // equal blocks encipher equally without chaining. The 4-byte tail stays untouched.
  Bytes block(plain.begin(), plain.begin() + 8);
  cipher.EncipherBlock(block.data());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin()));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin() + 8));
  EXPECT_TRUE(std::equal(plain.begin() + 16, plain.end(), buffer.begin() + 16));
  cipher.DecipherEcb(buffer.data(), buffer.size());
  EXPECT_EQ(buffer, plain);
}

// ---------------------------------------------------------------------------------------------
// Encryption hooks

class CryptoHooksTest : public ::testing::Test {
 protected:
  // Each test gets default hooks and a context keyed by the digest of "secret". context_ is
  // initialised after key_ because members initialise in declaration order, and it needs the key.
  CryptoHooks hooks_;
  Md5Digest key_ = PasswordDigest("secret");
  std::unique_ptr<CryptoContext> context_ = hooks_.ContextFor(key_);
};

TEST_F(CryptoHooksTest, OddLengthRoundTripsChainWholeBlocksAndKeepTheTail) {
  CryptoHooks blockwise{nullptr, DefaultEncryptBlock, DefaultDecryptBlock, DefaultCryptoReset};
  // Lengths just below, at and above multiples of 8 and of 4096 exercise the tail handling, single
  // blocks and long buffers.
  for (size_t length : {0, 1, 7, 8, 9, 15, 17, 33, 511, 4095, 4097, 65535}) {
    SCOPED_TRACE(length);
    Bytes plain = RandomBytes(length, uint32_t(length));
    // Two equal leading blocks must encipher differently under chaining.
    if (length >= 16) std::copy(plain.begin(), plain.begin() + 8, plain.begin() + 8);
    Bytes buffer = plain, slow = plain;
    hooks_.EncryptBuffer(*context_, buffer.data(), buffer.size());
    blockwise.EncryptBuffer(*context_, slow.data(), slow.size());
    EXPECT_EQ(buffer, slow);
    // whole rounds down to whole 8-byte blocks; for example, 17 gives 16, leaving a one-byte tail
    // that must stay plain.
    size_t whole = length / 8 * 8;
    EXPECT_TRUE(std::equal(plain.begin() + whole, plain.end(), buffer.begin() + whole));
    if (whole != 0) {
      // The whole blocks must not come out identical to the plain text.
      EXPECT_FALSE(std::equal(plain.begin(), plain.begin() + whole, buffer.begin()));
    }
    if (length >= 16) {
      // The two equal leading plain blocks give different cipher blocks, which only chaining
      // between blocks can cause.
      EXPECT_FALSE(std::equal(buffer.begin(), buffer.begin() + 8, buffer.begin() + 8));
    }
    // Both paths decrypt with the context they encrypted with; since each buffer starts a new
    // chain, each returns the plain text.
    blockwise.DecryptBuffer(*context_, slow.data(), slow.size());
    hooks_.DecryptBuffer(*context_, buffer.data(), buffer.size());
    EXPECT_EQ(buffer, plain);
    EXPECT_EQ(slow, plain);
  }
}

// A seven-byte buffer has no whole block, so nothing is enciphered. The reset hook still runs once
// per call: two calls give two resets.
TEST_F(CryptoHooksTest, ShortBuffersStayUnchangedButStillReset) {
  int resets = 0;
  // Copying hooks_ keeps its other hooks. Only the reset is wrapped, to count its calls while
  // still running the default reset.
  CryptoHooks counting = hooks_;
  counting.OnCryptoReset = [&](CryptoContext& context) {
    ++resets;
    DefaultCryptoReset(context);
  };
  Bytes seven = {1, 2, 3, 4, 5, 6, 7}, copy = seven;
  counting.EncryptBuffer(*context_, seven.data(), seven.size());
  EXPECT_EQ(seven, copy);
  counting.DecryptBuffer(*context_, seven.data(), seven.size());
  EXPECT_EQ(seven, copy);
  EXPECT_EQ(resets, 2);
}

// The second call to the block hook throws. The reset hook must still run exactly once, and the
// context must afterwards encipher a buffer just as a fresh context does.
TEST_F(CryptoHooksTest, ResetRunsWhenABlockHookThrows) {
  int blocks = 0, resets = 0;
  CryptoHooks failing;
  failing.OnEncryptBlock = [&](CryptoContext& context, uint8_t* block) {
    if (++blocks == 2) throw std::runtime_error("block hook failed");
    DefaultEncryptBlock(context, block);
  };
  failing.OnCryptoReset = [&](CryptoContext& context) {
    ++resets;
    DefaultCryptoReset(context);
  };
  Bytes buffer(32, 0);
  EXPECT_THROW(failing.EncryptBuffer(*context_, buffer.data(), buffer.size()), std::runtime_error);
  EXPECT_EQ(resets, 1);
  // The context is usable afterwards and starts a fresh chain.
  Bytes expected(32, 0), actual(32, 0);
  hooks_.EncryptBuffer(*context_, expected.data(), expected.size());
  auto fresh = hooks_.ContextFor(key_);
  hooks_.EncryptBuffer(*fresh, actual.data(), actual.size());
  EXPECT_EQ(actual, expected);
}

// Replaces all four hooks. Init copies the 16-byte digest into an ApplicationCryptoContext, and
// each block is XORed with the digest's first 8 bytes, so encrypting and decrypting are the same
// operation.
TEST_F(CryptoHooksTest, ApplicationHooksReplaceTheDefaults) {
  CryptoHooks app;
  int blocks = 0;
  app.OnCryptoInit = [](const uint8_t* key, uint32_t key_length) {
    return std::make_unique<ApplicationCryptoContext>(Bytes(key, key + key_length));
  };
  auto xor_block = [&](CryptoContext& context, uint8_t* block) {
    ++blocks;
    auto& own = static_cast<ApplicationCryptoContext&>(context);
    for (int i = 0; i < 8; ++i) block[i] ^= own.Data()[i];
  };
  app.OnEncryptBlock = xor_block;
  app.OnDecryptBlock = xor_block;
  app.OnCryptoReset = [](CryptoContext&) {};
  auto context = app.ContextFor(key_);
  // The application context reports its own size: the 16 key bytes it holds.
  EXPECT_EQ(context->Size(), 16u);
  Bytes buffer(21, 0);
  app.EncryptBuffer(*context, buffer.data(), buffer.size());
  // 21 bytes hold two whole blocks, so the block hook runs twice. A zero block XORed with the key
  // gives the key's first 8 bytes, and byte 16, in the 5-byte tail, stays zero.
  EXPECT_EQ(blocks, 2);
  EXPECT_TRUE(std::equal(key_.begin(), key_.begin() + 8, buffer.begin()));
  EXPECT_EQ(buffer[16], 0);
  app.DecryptBuffer(*context, buffer.data(), buffer.size());
  EXPECT_EQ(buffer, Bytes(21, 0));
  // The built-in block hooks refuse a context they did not make.
  Bytes block(8, 0);
  // Both the default block hook and the default hooks' buffer path raise EDatabaseError when
  // handed the application's context.
  EXPECT_THROW(DefaultEncryptBlock(*context, block.data()), EDatabaseError);
  EXPECT_THROW(hooks_.EncryptBuffer(*context, block.data(), block.size()), EDatabaseError);
}

// ---------------------------------------------------------------------------------------------
// Compression

Bytes TextLike(size_t length) {
  // Picks characters of kWords at index i*7 + i/61, stepping seven characters at a time and
  // shifting by one every 61 bytes. The result is repetitive text that compresses far better than
  // random bytes.
  static const std::string kWords = "Vorgang Kunde Rechnung 2024-05-17 Betrag 1234,56 EUR offen\n";
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(kWords[(i * 7 + i / 61) % kWords.size()]);
  return bytes;
}

TEST(CompressionTest, RoundTripsAtEveryLevelAsOneStandardZlibStream) {
  CompressionHooks hooks;
  // The inputs are: empty, one byte, compressible text, random bytes that barely compress, and
  // text eight bytes short of 65536.
  const std::vector<Bytes> inputs = {Bytes{}, Bytes{42}, TextLike(10000), RandomBytes(70001, 4),
                                     TextLike(65528)};
  for (const Bytes& input : inputs) {
    for (uint8_t level = 0; level <= 9; ++level) {
      SCOPED_TRACE(::testing::Message() << "length " << input.size() << " level " << int(level));
      Bytes packed;
      ASSERT_TRUE(hooks.Compress(input.data(), input.size(), level, packed));
      // Exactly what a fresh zlib stream gives, although the stream is reused.
      Bytes reference(compressBound(input.size()));
      uLongf reference_length = reference.size();
      ASSERT_EQ(compress2(reference.data(), &reference_length, input.data(), input.size(), level),
                Z_OK);
      reference.resize(reference_length);
      EXPECT_EQ(packed, reference);
      // unpacked starts out non-empty, to check that Decompress replaces its contents instead of
      // appending to them.
      Bytes unpacked = {9, 9, 9};
      ASSERT_TRUE(hooks.Decompress(packed.data(), packed.size(), unpacked));
      EXPECT_EQ(unpacked, input);
    }
  }
}

TEST(CompressionTest, LevelZeroStoresAndLevelsAboveNineFail) {
  Bytes input = TextLike(5000), stored, packed;
  ASSERT_TRUE(DefaultCompress(input.data(), input.size(), 0, stored));
  // Level 0 output is the input plus the stream's framing, so it is always longer. Level 9 must
  // shrink this text to under a quarter.
  EXPECT_GT(stored.size(), input.size());  // stored blocks: no compression at all
  ASSERT_TRUE(DefaultCompress(input.data(), input.size(), 9, packed));
  EXPECT_LT(packed.size(), input.size() / 4);
  Bytes out = {1};
  // Level 10 is not a zlib level, so compression fails and out is left empty rather than keeping
  // its earlier byte.
  EXPECT_FALSE(DefaultCompress(input.data(), input.size(), 10, out));
  EXPECT_TRUE(out.empty());
}

TEST(CompressionTest, EmptyInputGivesAStreamOfNothing) {
  Bytes packed, unpacked = {1, 2};
  // Even an empty input gives a non-empty stream, which decompresses to nothing. Zero input bytes
  // are not a stream at all, so decompressing them fails.
  ASSERT_TRUE(DefaultCompress(nullptr, 0, 6, packed));
  EXPECT_FALSE(packed.empty());
  ASSERT_TRUE(DefaultDecompress(packed.data(), packed.size(), kNoOutputLimit, unpacked));
  EXPECT_TRUE(unpacked.empty());
  EXPECT_FALSE(DefaultDecompress(nullptr, 0, kNoOutputLimit, unpacked));
}

TEST(CompressionTest, CorruptTruncatedAndOverlongStreamsFailCleanly) {
  Bytes input = TextLike(3000);
  Bytes packed, out;
  ASSERT_TRUE(DefaultCompress(input.data(), input.size(), 6, packed));
  // Every proper prefix of the stream, including the empty one, must fail and leave out empty.
  for (size_t length = 0; length < packed.size(); ++length) {
    out = {7};
    EXPECT_FALSE(DefaultDecompress(packed.data(), length, kNoOutputLimit, out)) << length;
    EXPECT_TRUE(out.empty());
  }
  // Each byte is flipped in turn. A damaged stream may be reported as a success only when it still
  // yields the original input.
  for (size_t at = 0; at < packed.size(); ++at) {
    Bytes damaged = packed;
    damaged[at] ^= 0xff;
    bool ok = DefaultDecompress(damaged.data(), damaged.size(), kNoOutputLimit, out);
    EXPECT_FALSE(ok && out != input) << "damage at " << at << " went unnoticed";
  }
  // A single extra byte after the end of the stream also counts as a failure.
  Bytes trailing = packed;
  trailing.push_back(0);
  EXPECT_FALSE(DefaultDecompress(trailing.data(), trailing.size(), kNoOutputLimit, out));
  Bytes garbage = RandomBytes(4096, 5);
  EXPECT_FALSE(DefaultDecompress(garbage.data(), garbage.size(), kNoOutputLimit, out));
  // A failure leaves nothing behind for the next stream on this thread.
  ASSERT_TRUE(DefaultDecompress(packed.data(), packed.size(), kNoOutputLimit, out));
  EXPECT_EQ(out, input);
}

TEST(CompressionTest, OutputLimitStopsHighlyCompressedStreams) {
  // 4 MiB of zeros packs into under 8 KiB, so the output limit, not the input size, is what has to
  // stop decompression.
  Bytes zeros(4 << 20, 0), packed, out;
  ASSERT_TRUE(DefaultCompress(zeros.data(), zeros.size(), 9, packed));
  ASSERT_LT(packed.size(), 8192u);
  // A limit of 1 MiB, and a limit one byte short of the size, both fail and leave out empty. A
  // limit equal to the size succeeds, so the limit itself is allowed.
  EXPECT_FALSE(DefaultDecompress(packed.data(), packed.size(), 1 << 20, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(DefaultDecompress(packed.data(), packed.size(), zeros.size() - 1, out));
  ASSERT_TRUE(DefaultDecompress(packed.data(), packed.size(), zeros.size(), out));
  EXPECT_EQ(out, zeros);
  Bytes empty;
  ASSERT_TRUE(DefaultCompress(nullptr, 0, 1, empty));
  // A limit of 0 still accepts an empty stream, but refuses one that holds a single byte.
  EXPECT_TRUE(DefaultDecompress(empty.data(), empty.size(), 0, out));
  Bytes one = {1};
  ASSERT_TRUE(DefaultCompress(one.data(), 1, 1, packed));
  EXPECT_FALSE(DefaultDecompress(packed.data(), packed.size(), 0, out));
}

// An exception from the application compressor turns into false with out cleared. The decompress
// hook here only copies its input to its output and reports success.
TEST(CompressionTest, ApplicationHooksAndTheirExceptionsBecomeFailures) {
  CompressionHooks hooks;
  hooks.OnCompress = [](const uint8_t*, size_t, uint8_t, Bytes&) -> bool {
    throw std::runtime_error("application compressor failed");
  };
  hooks.OnDecompress = [](const uint8_t* in, size_t length, size_t, Bytes& out) {
    out.assign(in, in + length);
    return true;
  };
  Bytes input = {1, 2, 3}, out = {4};
  EXPECT_FALSE(hooks.Compress(input.data(), input.size(), 6, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(hooks.Decompress(input.data(), input.size(), out));
  EXPECT_EQ(out, input);
}

}  // namespace
}  // namespace varsek
