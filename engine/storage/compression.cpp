#include "engine/storage/compression.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>

namespace varsek {

namespace {

// zlib counts bytes in 32 bits per call; longer buffers are fed in slices.
constexpr size_t kMaxSlice = std::numeric_limits<uInt>::max();

// A reset keeps the buffer pointers of an abandoned buffer; a new buffer starts without them.
void ClearBuffers(z_stream& z) {
  z.next_in = nullptr;
  z.avail_in = 0;
  z.next_out = nullptr;
  z.avail_out = 0;
}

// One deflate and one inflate stream per thread, reset between buffers, so that a buffer
// costs no allocation of zlib's window and tables.
class DeflateStream {
 public:
  ~DeflateStream() {
    if (ready_) deflateEnd(&stream_);
  }

  z_stream* Begin(int level) {
    if (ready_ && (deflateReset(&stream_) != Z_OK ||
                   (level != level_ && deflateParams(&stream_, level, Z_DEFAULT_STRATEGY) != Z_OK)))
      Discard();
    if (!ready_) {
      stream_ = z_stream{};
      if (deflateInit(&stream_, level) != Z_OK) return nullptr;
      ready_ = true;
    }
    level_ = level;
    ClearBuffers(stream_);
    return &stream_;
  }

  void Discard() {
    if (ready_) deflateEnd(&stream_);
    ready_ = false;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  int level_ = -1;
};

class InflateStream {
 public:
  ~InflateStream() {
    if (ready_) inflateEnd(&stream_);
  }

  z_stream* Begin() {
    if (ready_ && inflateReset(&stream_) != Z_OK) {
      inflateEnd(&stream_);
      ready_ = false;
    }
    if (!ready_) {
      stream_ = z_stream{};
      if (inflateInit(&stream_) != Z_OK) return nullptr;
      ready_ = true;
    }
    ClearBuffers(stream_);
    return &stream_;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

thread_local DeflateStream tDeflate;
thread_local InflateStream tInflate;

// Hands zlib the next slice of input when it has used up the previous one.
void FeedInput(z_stream& z, const uint8_t*& next, size_t& remaining) {
  if (z.avail_in == 0 && remaining != 0) {
    size_t slice = std::min(remaining, kMaxSlice);
    z.next_in = next;
    z.avail_in = uInt(slice);
    next += slice;
    remaining -= slice;
  }
}

// Makes room for more output: the rest of the area, or the area doubled (by at least 256
// bytes) up to `cap` bytes.
bool GrowOutput(z_stream& z, std::vector<uint8_t>& out, size_t produced, size_t cap) {
  if (produced == out.size()) {
    if (out.size() >= cap) return false;
    size_t grown = out.size() < cap / 2 ? std::max(out.size() * 2, out.size() + 256) : cap;
    out.resize(std::min(grown, cap));
  }
  z.next_out = out.data() + produced;
  z.avail_out = uInt(std::min(out.size() - produced, kMaxSlice));
  return true;
}

}  // namespace

bool DefaultCompress(const uint8_t* in, size_t in_length, uint8_t level,
                     std::vector<uint8_t>& out) {
  out.clear();
  if (level > 9 || (in == nullptr && in_length != 0)) return false;
  z_stream* z = tDeflate.Begin(level);
  if (z == nullptr) return false;

  out.resize(std::max<size_t>(deflateBound(z, in_length), 64));
  z->next_out = out.data();
  z->avail_out = uInt(std::min(out.size(), kMaxSlice));
  const uint8_t* next = in;
  size_t remaining = in_length;
  for (;;) {
    FeedInput(*z, next, remaining);
    size_t produced = size_t(z->total_out);
    if (z->avail_out == 0 && !GrowOutput(*z, out, produced, std::numeric_limits<size_t>::max())) {
      break;
    }
    int result = deflate(z, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      out.resize(size_t(z->total_out));
      return true;
    }
    if (result != Z_OK) break;
  }
  tDeflate.Discard();
  out.clear();
  return false;
}

bool DefaultDecompress(const uint8_t* in, size_t in_length, size_t out_limit,
                       std::vector<uint8_t>& out) {
  out.clear();
  if (in == nullptr || in_length == 0) return false;
  z_stream* z = tInflate.Begin();
  if (z == nullptr) return false;

  // One byte of room beyond the limit lets a stream that is too long show itself.
  size_t cap = out_limit == kNoOutputLimit ? out_limit : out_limit + 1;
  size_t start = (in_length + 255) / 256 * 256;
  out.resize(std::min(start, cap));
  z->next_out = out.data();
  z->avail_out = uInt(std::min(out.size(), kMaxSlice));
  const uint8_t* next = in;
  size_t remaining = in_length;
  for (;;) {
    FeedInput(*z, next, remaining);
    size_t produced = size_t(z->total_out);
    if (z->avail_out == 0 && !GrowOutput(*z, out, produced, cap)) break;
    int result = inflate(z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      size_t total = size_t(z->total_out);
      if (z->avail_in != 0 || remaining != 0 || total > out_limit) break;  // trailing bytes
      out.resize(total);
      return true;
    }
    // Z_BUF_ERROR here means the input ran out before the stream ended.
    if (result != Z_OK) break;
  }
  out.clear();
  return false;
}

bool CompressionHooks::Compress(const uint8_t* in, size_t in_length, uint8_t level,
                                std::vector<uint8_t>& out) const {
  try {
    if (OnCompress) return OnCompress(in, in_length, level, out);
    return DefaultCompress(in, in_length, level, out);
  } catch (...) {
    out.clear();
    return false;
  }
}

bool CompressionHooks::Decompress(const uint8_t* in, size_t in_length, std::vector<uint8_t>& out,
                                  size_t out_limit) const {
  try {
    if (OnDecompress) return OnDecompress(in, in_length, out_limit, out);
    return DefaultDecompress(in, in_length, out_limit, out);
  } catch (...) {
    out.clear();
    return false;
  }
}

}  // namespace varsek
