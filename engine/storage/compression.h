// Compression through the engine's replaceable hooks. The defaults deflate a whole buffer into
// one complete zlib stream and inflate such a stream. Callers decide when to compress: BLOB
// fields with a compression level, compressed file copies and remote messages; records, index
// pages and headers never are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace varsek {

// Decompression of a stream whose inflated size the caller cannot bound.
constexpr size_t kNoOutputLimit = std::numeric_limits<size_t>::max();

// Both hooks replace the contents of `out` with the result and answer whether they succeeded.
// `outLimit` is the most bytes the caller accepts; a stream that inflates to more fails.
using CompressHook = std::function<bool(const uint8_t* in, size_t in_length, uint8_t level,
                                        std::vector<uint8_t>& out)>;
using DecompressHook = std::function<bool(const uint8_t* in, size_t in_length, size_t out_limit,
                                          std::vector<uint8_t>& out)>;

// One complete zlib stream of the whole input, deflated at `level` 0 (stored, not compressed)
// to 9. A level above 9 fails.
bool DefaultCompress(const uint8_t* in, size_t in_length, uint8_t level, std::vector<uint8_t>& out);

// Inflates one complete zlib stream that fills the whole input. Corrupt or truncated streams,
// trailing bytes after the stream and results above `outLimit` fail; `out` is then empty.
bool DefaultDecompress(const uint8_t* in, size_t in_length, size_t out_limit,
                       std::vector<uint8_t>& out);

// The engine's compression hooks; an empty hook means the built-in default. A failure, or an
// exception escaping a hook, is answered with false: the engine raises 15001 (compressing) or
// 15002 (uncompressing).
struct CompressionHooks {
  CompressHook OnCompress;
  DecompressHook OnDecompress;

  bool Compress(const uint8_t* in, size_t in_length, uint8_t level,
                std::vector<uint8_t>& out) const;
  bool Decompress(const uint8_t* in, size_t in_length, std::vector<uint8_t>& out,
                  size_t out_limit = kNoOutputLimit) const;
};

}  // namespace varsek
