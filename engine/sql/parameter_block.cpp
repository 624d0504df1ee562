/*
 * Handles parameter blocks: field descriptors, a Values buffer of per-parameter entries (a null
 * flag, then PhysicalSize bytes), and BLOB contents kept aside in Blobs. Each entry is found by
 * summing the sizes of the entries before it, so Values must hold the entries in descriptor order
 * with no gaps. In memory, a BLOB entry's second word indexes Blobs; in the wire form, the BLOB
 * bytes follow their entry, and decoding rewrites that word to the new index. Procedure parameters
 * are converted by going through the wire form and dropping or adding its 16-bit count.
 * BindParameterBlock copies each entry into the statement's matching "?" marker.
 */
#include "engine/sql/parameter_block.h"

#include <algorithm>
#include <string_view>

#include "engine/expr/expression_token.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/field_types.h"
#include "engine/util/little_endian.h"

namespace varsek {

namespace {

// A BLOB value in Values is 8 bytes: the 32-bit length, then the 32-bit index into Blobs.
constexpr uint32_t kBlobValueSize = 8;  // 32-bit length, 32-bit reference

// A BLOB-typed descriptor of any other size is treated as plain bytes and has no copy in Blobs.
bool IsBlobValue(const TFieldDescriptor& descriptor) {
  return descriptor.FieldType == kTypeBlob && descriptor.PhysicalSize == kBlobValueSize;
}

}  // namespace

// Linear in index. With sizes 4 and 8, index 2 starts at (4 + 1) + (8 + 1) = 14.
size_t TParameterBlock::EntryOffset(size_t index) const {
  size_t offset = 0;
  for (size_t i = 0; i < index; ++i) offset += size_t(Descriptors[i].PhysicalSize) + 1;
  return offset;
}

std::string_view TParameterBlock::BlobOf(size_t index) const {
  const uint8_t* value = ValueOf(index);
  const uint32_t length = le::GetU32(value);
  const uint32_t reference = le::GetU32(value + 4);
  // A reference that names no copy gives an empty view rather than an out-of-range access.
  if (reference >= Blobs.size()) return {};
  const std::string& blob = Blobs[reference];
  // substr clamps to the copy: a length of 10 over a 6-byte copy yields 6 bytes.
  return std::string_view(blob).substr(0, length);
}

bool TParameterBlock::Sound() const {
  size_t offset = 0;
  for (const TFieldDescriptor& descriptor : Descriptors) {
    // Each entry is its null byte plus PhysicalSize bytes; the first entry that runs past Values
    // fails the check.
    const size_t end = offset + 1 + descriptor.PhysicalSize;
    if (end > Values.size()) return false;
    // Null entries hold no reference, so only BLOB values that are present are checked against
    // Blobs.
    if (Values[offset] != 0 && IsBlobValue(descriptor)) {
      const uint8_t* value = Values.data() + offset + 1;
      const uint32_t reference = le::GetU32(value + 4);
      // The stated length may not exceed the copy it names.
      if (reference >= Blobs.size() || le::GetU32(value) > Blobs[reference].size()) return false;
    }
    offset = end;
  }
  return true;
}

void BindParameters(TQueryStatement& statement, const TParameterBlock& block) {
  statement.BindParameterBlock(block);
}

void TQueryStatement::BindParameterBlock(const TParameterBlock& block) {
  const auto& markers = Parameters();
  // Pairs markers and descriptors by position. Markers beyond the block keep what they held, and
  // descriptors beyond the markers are ignored.
  const size_t count = std::min(markers.size(), block.Descriptors.size());
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    const TFieldDescriptor& descriptor = block.Descriptors[i];
    TExpToken& marker = *markers[i];
    marker.DataType = descriptor.FieldType;
    marker.SubType = descriptor.FieldSubType;
    marker.Scale = descriptor.ScaleCopy;
    // An entry that runs past the buffer (a damaged block) binds as null.
    const bool fits = offset + 1 + descriptor.PhysicalSize <= block.Values.size();
    const bool has_value = fits && block.Values[offset] != 0;
    // This pointer is only read when has_value is true, which also means the entry fits.
    const uint8_t* value = block.Values.data() + offset + 1;
    marker.IsNull = !has_value;
    if (!has_value) {
      // A null or damaged entry leaves the marker with an empty value.
      marker.SetValueSize(0);
    } else if (IsBlobValue(descriptor)) {
      // Evaluation keeps a BLOB's bytes followed by a zero, which also ends a memo's text.
      const std::string_view blob = block.BlobOf(i);
      // One extra byte holds the terminating zero: a 5-byte BLOB gives a value size of 6.
      marker.SetValueSize(uint32_t(blob.size() + 1));
      std::copy(blob.begin(), blob.end(), marker.Value());
      marker.Value()[blob.size()] = 0;
    } else if (descriptor.FieldType == kTypeString) {
      // A text counts up to its zero (blanks cut from its end leave zeros behind it).
      size_t length = 0;
      while (length < descriptor.PhysicalSize && value[length] != 0) ++length;
      // For PhysicalSize 10 holding "abc" and zeros, length is 3 and the value size is 4,
      // including the zero.
      marker.SetValueSize(uint32_t(length + 1));
      std::copy(value, value + length, marker.Value());
      marker.Value()[length] = 0;
    } else {
      // Every other type is copied as its raw PhysicalSize bytes in record-field encoding.
      marker.SetValue(value, descriptor.PhysicalSize);
    }
    // The offset advances even past the buffer, so once one entry does not fit, every later entry
    // also binds as null.
    offset += size_t(descriptor.PhysicalSize) + 1;
  }
  // Propagates the new values to the copies made of each marker.
  CopyParameterValues();
}

std::vector<uint8_t> EncodeParameterBlock(const TParameterBlock& block) {
  // The buffer is sized for the count and descriptors; the value entries and BLOB bytes are
  // appended after them.
  std::vector<uint8_t> out(2 + block.Descriptors.size() * field_descriptor::kSize);
  le::PutU16(out.data(), uint16_t(block.Descriptors.size()));
  for (size_t i = 0; i < block.Descriptors.size(); ++i)
    block.Descriptors[i].Encode(out.data() + 2 + i * field_descriptor::kSize);
  size_t offset = 0;
  for (size_t i = 0; i < block.Descriptors.size(); ++i) {
    const size_t size = size_t(block.Descriptors[i].PhysicalSize) + 1;
    // The entry is copied as is, including the in-memory reference word, which the decoder
    // overwrites.
    out.insert(out.end(), block.Values.begin() + long(offset),
               block.Values.begin() + long(offset + size));
    // Only a present BLOB value is followed by its bytes, as many as BlobOf yields.
    if (block.Values[offset] != 0 && IsBlobValue(block.Descriptors[i])) {
      const std::string_view blob = block.BlobOf(i);
      out.insert(out.end(), blob.begin(), blob.end());
    }
    offset += size;
  }
  return out;
}

bool DecodeParameterBlock(const uint8_t* data, size_t size, TParameterBlock& block, size_t& used) {
  // The block and used are reset first, so results from an earlier call never mix with this one.
  block = TParameterBlock();
  used = 0;
  if (size < 2) return false;
  const size_t count = le::GetU16(data);
  size_t at = 2;
  // Remaining bytes are compared rather than at + needed, after size was checked to be at least 2.
  // For example, count 3 needs 3 × kSize bytes after the count.
  if (size - at < count * field_descriptor::kSize) return false;
  for (size_t i = 0; i < count; ++i, at += field_descriptor::kSize)
    block.Descriptors.push_back(TFieldDescriptor::Decode(data + at));
  for (size_t i = 0; i < count; ++i) {
    TFieldDescriptor& descriptor = block.Descriptors[i];
    const size_t entry = size_t(descriptor.PhysicalSize) + 1;
    // Each entry, null byte included, must be fully present.
    if (size - at < entry) return false;
    const size_t offset = block.Values.size();
    block.Values.insert(block.Values.end(), data + at, data + at + entry);
    at += entry;
    // Null entries and non-BLOB values have nothing after them on the wire.
    if (block.Values[offset] == 0 || !IsBlobValue(descriptor)) continue;
    uint8_t* value = block.Values.data() + offset + 1;
    const uint32_t length = le::GetU32(value);
    // The BLOB bytes the length announces must all be present.
    if (size - at < length) return false;
    // The reference is rewritten to the index the copy is about to get, so BlobOf finds it
    // whatever number was sent.
    le::PutU32(value + 4, uint32_t(block.Blobs.size()));
    block.Blobs.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  // Tells the caller where the block ends, so any following data in the same buffer can be read.
  used = at;
  return true;
}

TProcedureParams ToProcedureParams(const TParameterBlock& block) {
  const std::vector<uint8_t> wire = EncodeParameterBlock(block);
  const size_t descriptors_end = 2 + block.Descriptors.size() * field_descriptor::kSize;
  TProcedureParams params;
  // Skips the 2-byte count, which the procedure form does not carry.
  params.Descriptors.assign(wire.begin() + 2, wire.begin() + long(descriptors_end));
  params.Values.assign(wire.begin() + long(descriptors_end), wire.end());
  return params;
}

bool FromProcedureParams(const TProcedureParams& params, TParameterBlock& block) {
  block = TParameterBlock();
  const size_t count = params.Count();
  // The descriptors must be exactly count records long, and the count must fit the 16-bit field of
  // the rebuilt wire form.
  if (params.Descriptors.size() != count * field_descriptor::kSize || count > 0xFFFF) return false;
  // Rebuilds the wire form by prepending the count, so DecodeParameterBlock can do all the
  // checking.
  std::vector<uint8_t> wire(2);
  le::PutU16(wire.data(), uint16_t(count));
  wire.insert(wire.end(), params.Descriptors.begin(), params.Descriptors.end());
  wire.insert(wire.end(), params.Values.begin(), params.Values.end());
  size_t used = 0;
  // Bytes left over after decoding also reject the parameters; on any failure the block is
  // emptied.
  if (!DecodeParameterBlock(wire.data(), wire.size(), block, used) || used != wire.size()) {
    block = TParameterBlock();
    return false;
  }
  return true;
}

}  // namespace varsek
