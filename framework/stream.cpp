/*
 * Generic stream operations built only on the virtual Read, Write, Seek and SetSize, plus a stream
 * whose bytes live in a string with a current position. Size, the whole-transfer helpers, ReadAll
 * and CopyFrom all move the stream's position through those primitives.
 */
#include "framework/stream.h"

#include <algorithm>
#include <cstring>

#include "framework/errors.h"

namespace varsek {

int64_t TStream::Size() {
  // Saves the position, seeks to the end to learn the size, then seeks back so the caller's
  // position is kept.
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A zero count never calls Read; any shorter read, end of data included, raises.
  if (count != 0 && Read(buffer, count) != count) throw EStreamError(msg::kStreamRead);
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EStreamError(msg::kStreamWrite);
}

std::string TStream::ReadAll() {
  std::string out;
  char chunk[4096];
  while (true) {
    const int64_t n = Read(chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  char chunk[4096];
  int64_t left = count;
  while (left > 0) {
    // At most 4096 bytes per pass: 10000 bytes go as 4096, 4096 and 1808.
    const int64_t n = std::min<int64_t>(left, sizeof chunk);
    source.ReadBuffer(chunk, n);
    WriteBuffer(chunk, n);
    left -= n;
  }
  return count;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= static_cast<int64_t>(data_.size())) return 0;
  const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(data_.size()) - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Seek may leave the position past the end; resizing then fills the gap with zero bytes before
  // the new data.
  if (pos_ + count > static_cast<int64_t>(data_.size())) data_.resize(pos_ + count);
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0
                 : origin == TSeekOrigin::soCurrent ? pos_
                                                    : static_cast<int64_t>(data_.size());
  const int64_t target = base + offset;
  // A target before the start leaves the position unchanged; one past the end is kept.
  if (target >= 0) pos_ = target;
  return pos_;
}

void TMemoryStream::SetSize(int64_t size) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  pos_ = std::min<int64_t>(pos_, static_cast<int64_t>(data_.size()));
}

}  // namespace varsek
