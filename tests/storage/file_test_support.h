// Helpers of the file layer tests: disk files as byte vectors, sample contents, and the code of
// an engine error raised by a statement.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/util/engine_error.h"

namespace varsek::testing {

using Bytes = std::vector<uint8_t>;

inline void WriteDiskFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Contents that compress somewhat: runs of text mixed with pseudo-random bytes.
inline Bytes SampleBytes(size_t size, uint32_t seed = 1) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] =
        (i / 64) % 3 == 0 ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>('a' + i % 7);
  }
  return bytes;
}

// Contents that do not compress at all.
inline Bytes RandomBytes(size_t size, uint32_t seed = 7) {
  Bytes bytes(size);
  uint64_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<uint8_t>(state >> 32);
  }
  return bytes;
}

struct RaisedError {
  uint16_t code = 0;  // 0: nothing was raised
  std::string table_name;
  int32_t os_error = 0;
  std::string message;
};

template <class Statement>
RaisedError ErrorOf(Statement&& statement) {
  try {
    statement();
  } catch (const EVARSEKEngineError& error) {
    return {error.ErrorCode(), error.TableName(), error.OSErrorCode(), error.what()};
  }
  return {};
}

}  // namespace varsek::testing
