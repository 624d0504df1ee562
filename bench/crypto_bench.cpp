// Throughput of the stored-data primitives: MD5, Blowfish buffers and zlib pieces.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/compression.h"
#include "engine/storage/crypto_hooks.h"
#include "engine/storage/md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed 42 makes every call of the same length return the same bytes, each the low 8 bits
// of one generator output.
Bytes RandomBytes(size_t length) {
  std::mt19937 random(42);
  Bytes bytes(length);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

// Memo-like text: lines of words and numbers, compressible the way BLOB values are.
Bytes MemoText(size_t length) {
  static const char* kWords[] = {"Vorgang",   "Kunde",  "Rechnung", "offen",  "bezahlt",
                                 "Lieferung", "Betrag", "EUR",      "Termin", "Notiz"};
  std::mt19937 random(7);
  Bytes text;
  char number[16];
  while (text.size() < length) {
    // Each step appends one of the ten words, then a number below 100000 between spaces.
    const char* word = kWords[random() % 10];
    text.insert(text.end(), word, word + std::strlen(word));
    // n excludes the terminating zero, so only the visible characters are appended; the longest, "
    // 99999 ", needs 7 of the 16 bytes.
    int n = std::snprintf(number, sizeof number, " %u ", unsigned(random() % 100000));
    text.insert(text.end(), number, number + n);
    // About one word in eight ends its line.
    if (random() % 8 == 0) text.push_back('\n');
  }
  // Cuts the last word so the text has exactly the requested length.
  text.resize(length);
  return text;
}

void BM_Md5(benchmark::State& state) {
  Bytes data = RandomBytes(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(varsek::Md5Of(data.data(), data.size()));
  // Throughput counts the input bytes of every hash.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(4096)->Arg(65536);

void BM_BlowfishEncryptBuffer(benchmark::State& state) {
  varsek::CryptoHooks hooks;
  // The context is built once outside the loop; the buffer is encrypted in place, so each
  // iteration works on the previous iteration's output.
  auto context = hooks.ContextFor(varsek::PasswordDigest("secret"));
  Bytes data = RandomBytes(size_t(state.range(0)));
  for (auto _ : state) {
    hooks.EncryptBuffer(*context, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BlowfishEncryptBuffer)->Arg(4096)->Arg(65536);

void BM_BlowfishDecryptBuffer(benchmark::State& state) {
  varsek::CryptoHooks hooks;
  auto context = hooks.ContextFor(varsek::PasswordDigest("secret"));
  Bytes data = RandomBytes(size_t(state.range(0)));
  for (auto _ : state) {
    hooks.DecryptBuffer(*context, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BlowfishDecryptBuffer)->Arg(4096)->Arg(65536);

// The same buffer block by block through replaced hooks: the cost of an application's hooks.
void BM_BlowfishEncryptBlockHooks(benchmark::State& state) {
  // The same default block functions, given explicitly, send the buffer one block at a time
  // through the hooks.
  varsek::CryptoHooks hooks{nullptr, varsek::DefaultEncryptBlock, varsek::DefaultDecryptBlock,
                            varsek::DefaultCryptoReset};
  auto context = hooks.ContextFor(varsek::PasswordDigest("secret"));
  Bytes data = RandomBytes(size_t(state.range(0)));
  for (auto _ : state) {
    hooks.EncryptBuffer(*context, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BlowfishEncryptBlockHooks)->Arg(4096)->Arg(65536);

// Key schedule: once per password, never per buffer.
void BM_BlowfishKeySchedule(benchmark::State& state) {
  varsek::Md5Digest key = varsek::PasswordDigest("secret");
  // The key is the 16-byte MD5 digest of the password; DoNotOptimize keeps each schedule from
  // being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(varsek::DefaultCryptoInit(key.data(), 16));
}
BENCHMARK(BM_BlowfishKeySchedule);

// Arguments: piece length, level. 65528 bytes is the piece of compressed copies.
void BM_Compress(benchmark::State& state) {
  Bytes data = MemoText(size_t(state.range(0)));
  Bytes out;
  uint8_t level = uint8_t(state.range(1));
  // out is reused across iterations; the ratio after the loop comes from the last result: 65528
  // bytes packed into 13000 give 5.04.
  for (auto _ : state) {
    if (!varsek::DefaultCompress(data.data(), data.size(), level, out))
      state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["ratio"] = double(data.size()) / double(out.size());
}
BENCHMARK(BM_Compress)
    ->Args({4096, 1})
    ->Args({4096, 6})
    ->Args({65528, 1})
    ->Args({65528, 6})
    ->Args({65528, 9});

// zlib's one-call compress2 with a fresh stream per buffer, for comparison.
void BM_Compress2FreshStream(benchmark::State& state) {
  Bytes data = MemoText(size_t(state.range(0)));
  // compressBound gives room for any result; length must be reset each iteration because compress2
  // replaces it with the compressed size.
  Bytes out(compressBound(data.size()));
  for (auto _ : state) {
    uLongf length = out.size();
    compress2(out.data(), &length, data.data(), data.size(), int(state.range(1)));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Compress2FreshStream)->Args({4096, 6})->Args({65528, 6});

void BM_Decompress(benchmark::State& state) {
  Bytes data = MemoText(size_t(state.range(0)));
  Bytes packed, out;
  // Compressed once before the loop, so the timed loop only inflates.
  varsek::DefaultCompress(data.data(), data.size(), uint8_t(state.range(1)), packed);
  for (auto _ : state) {
    if (!varsek::DefaultDecompress(packed.data(), packed.size(), varsek::kNoOutputLimit, out))
      state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the uncompressed bytes produced.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decompress)->Args({4096, 6})->Args({65528, 1})->Args({65528, 6});

}  // namespace
