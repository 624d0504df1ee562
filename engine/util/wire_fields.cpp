/*
 * Implements the length-prefixed field codec. The writer appends each field as a four-byte
 * little-endian length plus its bytes after a header gap, growing one buffer that it reuses across
 * Reset calls. The reader walks the same layout over borrowed bytes and checks each length against
 * what remains before using it. Fixed-width reads go through FixedField, which demands an exact
 * length. Every failure raises VARSEK_UNCOMPRESS through RaiseWireError.
 */
#include "engine/util/wire_fields.h"

#include <algorithm>
#include <cstring>

#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"

namespace varsek {

namespace {

constexpr size_t kFieldLengthSize = 4;
constexpr size_t kShortStringLimit = 255;

}  // namespace

void RaiseWireError(uint16_t code, std::string_view server_address) {
  // One reporter serves every call and is created on the first error.
  static TEngineErrorReporter reporter;
  reporter.RaiseEngineError(code, {.ServerAddress = server_address});
}

// --- writer ---

void TWireWriter::Reset(size_t gap) {
  gap_ = gap;
  size_ = 0;
  // The gap counts toward Size, so Payload starts at offset gap; bytes left in a reused buffer are
  // not cleared.
  Append(gap);
}

uint8_t* TWireWriter::Append(size_t length) {
  const size_t needed = size_ + length;
  // Growth at least doubles the buffer, so many small writes reallocate only a few times. The
  // returned pointer is valid only until the next growth.
  if (needed > buffer_.size()) buffer_.resize(std::max(needed, buffer_.size() * 2));
  uint8_t* at = buffer_.data() + size_;
  size_ = needed;
  return at;
}

void TWireWriter::Resize(size_t size) {
  if (size > buffer_.size()) buffer_.resize(std::max(size, buffer_.size() * 2));
  size_ = size;
}

void TWireWriter::Shrink(size_t capacity) {
  if (buffer_.size() <= capacity) return;
  // Never shrinks below the bytes in use.
  buffer_.resize(std::max(capacity, size_));
  buffer_.shrink_to_fit();
}

void TWireWriter::WriteField(const void* data, uint32_t length) {
  uint8_t* at = Append(kFieldLengthSize + length);
  le::PutU32(at, length);
  // An empty field is just its four length bytes; skipping memcpy lets data be null in that case.
  if (length != 0) std::memcpy(at + kFieldLengthSize, data, length);
}

void TWireWriter::WriteU8(uint8_t value) { WriteField(&value, 1); }

void TWireWriter::WriteU16(uint16_t value) {
  uint8_t* at = Append(kFieldLengthSize + 2);
  le::PutU32(at, 2);
  le::PutU16(at + kFieldLengthSize, value);
}

void TWireWriter::WriteU32(uint32_t value) {
  uint8_t* at = Append(kFieldLengthSize + 4);
  le::PutU32(at, 4);
  le::PutU32(at + kFieldLengthSize, value);
}

void TWireWriter::WriteU64(uint64_t value) {
  uint8_t* at = Append(kFieldLengthSize + 8);
  le::PutU32(at, 8);
  le::PutU64(at + kFieldLengthSize, value);
}

void TWireWriter::WriteDouble(double value) {
  uint8_t* at = Append(kFieldLengthSize + 8);
  le::PutU32(at, 8);
  le::PutF64(at + kFieldLengthSize, value);
}

void TWireWriter::WriteShortString(std::string_view text) {
  WriteString(text.substr(0, kShortStringLimit));
}

// --- reader ---

void TWireReader::Reset(const uint8_t* data, size_t length) {
  data_ = data;
  // A null buffer reads as empty, so the first read raises instead of dereferencing.
  length_ = data != nullptr ? length : 0;
  position_ = 0;
}

std::span<const uint8_t> TWireReader::ReadField() {
  // Compared against what remains, so that no sum can overflow.
  if (Remaining() < kFieldLengthSize) RaiseWireError(VARSEK_UNCOMPRESS);
  const uint32_t length = le::GetU32(data_ + position_);
  // Example: with 6 bytes left, 02 00 00 00 34 12 passes (6 - 4 >= 2) and moves the position to 6.
  if (Remaining() - kFieldLengthSize < length) RaiseWireError(VARSEK_UNCOMPRESS);
  const uint8_t* at = data_ + position_ + kFieldLengthSize;
  position_ += kFieldLengthSize + length;
  return {at, length};
}

uint32_t TWireReader::ReadField(void* dest, uint32_t capacity) {
  const size_t start = position_;
  auto field = ReadField();
  if (field.size() > capacity) {
    // The position goes back to the field's start before raising, so the rejected field is not
    // consumed.
    position_ = start;
    RaiseWireError(VARSEK_UNCOMPRESS);
  }
  if (!field.empty()) std::memcpy(dest, field.data(), field.size());
  return uint32_t(field.size());
}

const uint8_t* TWireReader::FixedField(size_t width) {
  const size_t start = position_;
  auto field = ReadField();
  if (field.size() != width) {
    position_ = start;
    RaiseWireError(VARSEK_UNCOMPRESS);
  }
  return field.data();
}

uint8_t TWireReader::ReadU8() { return *FixedField(1); }
uint16_t TWireReader::ReadU16() { return le::GetU16(FixedField(2)); }
uint32_t TWireReader::ReadU32() { return le::GetU32(FixedField(4)); }
uint64_t TWireReader::ReadU64() { return le::GetU64(FixedField(8)); }
double TWireReader::ReadDouble() { return le::GetF64(FixedField(8)); }

std::string TWireReader::ReadString() {
  auto field = ReadField();
  return std::string(reinterpret_cast<const char*>(field.data()), field.size());
}

std::string TWireReader::ReadShortString() {
  auto field = ReadField();
  // The whole field is consumed even though only its first 255 bytes are kept.
  return std::string(reinterpret_cast<const char*>(field.data()),
                     std::min(field.size(), kShortStringLimit));
}

}  // namespace varsek
