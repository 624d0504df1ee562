// The field encoding of wire messages: a payload is a sequence of fields, each a 32-bit
// little-endian length followed by that many bytes. Integers go in their natural width,
// Booleans as one byte 0 or 1, strings as their characters without terminator (short strings
// at most 255), records and buffers as raw bytes.
//
// TWireWriter builds a payload behind a gap left for the message header; once its buffer has
// grown, writing a field allocates nothing. TWireReader takes fields in order and never trusts
// a length field: a field that would run past the end raises VARSEK_UNCOMPRESS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varsek {

// Raises an engine error with that code (and server address) through the engine's error
// reporter; used where the wire layer has no engine object at hand.
[[noreturn]] void RaiseWireError(uint16_t code, std::string_view server_address = {});

class TWireWriter {
 public:
  explicit TWireWriter(size_t gap = 0) { Reset(gap); }

  // Empties the payload, leaving `gap` bytes in front of it (their contents unspecified).
  void Reset(size_t gap);

  void WriteField(const void* data, uint32_t length);
  void WriteField(std::span<const uint8_t> bytes) {
    WriteField(bytes.data(), uint32_t(bytes.size()));
  }
  void WriteU8(uint8_t value);
  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);
  void WriteU64(uint64_t value);
  void WriteI16(int16_t value) { WriteU16(uint16_t(value)); }
  void WriteI32(int32_t value) { WriteU32(uint32_t(value)); }
  void WriteI64(int64_t value) { WriteU64(uint64_t(value)); }
  void WriteDouble(double value);
  void WriteBool(bool value) { WriteU8(value ? 1 : 0); }
  void WriteString(std::string_view text) { WriteField(text.data(), uint32_t(text.size())); }
  // Cut to 255 characters.
  void WriteShortString(std::string_view text);

  // The whole buffer: gap, then payload.
  uint8_t* Data() { return buffer_.data(); }
  const uint8_t* Data() const { return buffer_.data(); }
  size_t Size() const { return size_; }
  size_t Gap() const { return gap_; }
  size_t PayloadSize() const { return size_ - gap_; }
  std::span<const uint8_t> Payload() const { return {buffer_.data() + gap_, size_ - gap_}; }

  // Sets the logical size (growing the buffer; new bytes are unspecified): for the message
  // framing, which replaces the payload and adds padding in place.
  void Resize(size_t size);
  // Gives memory back when the buffer grew beyond `capacity` bytes.
  void Shrink(size_t capacity);
  size_t Capacity() const { return buffer_.size(); }

 private:
  // Room for `length` more bytes at the end; returns where they go.
  uint8_t* Append(size_t length);

  std::vector<uint8_t> buffer_;  // its size is the capacity in use, size_ the valid part
  size_t size_ = 0;
  size_t gap_ = 0;
};

class TWireReader {
 public:
  TWireReader() = default;
  TWireReader(const uint8_t* data, size_t length) { Reset(data, length); }

  // Reads from the start of those bytes; the reader does not own them.
  void Reset(const uint8_t* data, size_t length);

  // The next field's bytes (valid while the underlying buffer is).
  std::span<const uint8_t> ReadField();
  // The next field into `dest`; its length is returned. A field longer than `capacity` raises.
  uint32_t ReadField(void* dest, uint32_t capacity);
  // Integer and Boolean fields must have exactly their width.
  uint8_t ReadU8();
  uint16_t ReadU16();
  uint32_t ReadU32();
  uint64_t ReadU64();
  int16_t ReadI16() { return int16_t(ReadU16()); }
  int32_t ReadI32() { return int32_t(ReadU32()); }
  int64_t ReadI64() { return int64_t(ReadU64()); }
  double ReadDouble();
  bool ReadBool() { return ReadU8() != 0; }
  std::string ReadString();
  // Cut to 255 characters.
  std::string ReadShortString();
  void SkipField() { ReadField(); }
  // The bytes not read yet, fields and all (to keep them past the buffer's life); the reader is
  // at its end afterwards.
  std::span<const uint8_t> ReadRest() {
    std::span<const uint8_t> rest(data_ + position_, length_ - position_);
    position_ = length_;
    return rest;
  }

  bool AtEnd() const { return position_ == length_; }
  size_t Position() const { return position_; }
  size_t Remaining() const { return length_ - position_; }

 private:
  const uint8_t* FixedField(size_t width);

  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  size_t position_ = 0;
};

}  // namespace varsek
