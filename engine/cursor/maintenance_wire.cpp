/*
 * Encodes and decodes a table structure, its index descriptors and its full-text parameters as
 * wire fields, each reader taking the fields in exactly the order its writer puts them. Fixed-size
 * parts travel as single fields that ReadFixed accepts only at their exact length. Every count is
 * checked against a bound before its loop, and entries are appended one at a time, so a forged
 * count cannot make the reader set aside memory for it. Incoming strings pass through
 * CutShortText. A reader returns false on a malformed field and leaves reads past the payload to
 * the wire reader.
 */
#include "engine/cursor/maintenance_wire.h"

#include <algorithm>
#include <array>
#include <span>

#include "engine/util/short_text.h"

namespace varsek {

namespace {

// More than any table may have, so that the operation's own checks report the limit; a count
// beyond it is a malformed request, refused before anything is allocated for it.
constexpr uint32_t kMaxWireFields = 1025;
// One more than the secondary index limit, for the same reason as kMaxWireFields: a count just
// over the limit still reaches the operation's own check and its message.
constexpr uint32_t kMaxWireIndexes = kMaxSecondaryIndexes + 1;
constexpr uint32_t kMaxWireTextFields = 1025;

// Copies the next field into `out` only when its size is exactly N. A shorter or longer field
// returns false and leaves `out` as it was.
template <size_t N>
bool ReadFixed(TWireReader& reader, std::array<uint8_t, N>& out) {
  std::span<const uint8_t> field = reader.ReadField();
  if (field.size() != N) return false;
  std::copy(field.begin(), field.end(), out.begin());
  return true;
}

}  // namespace

// The descriptor goes in its stored form as one field, so ReadIndexDescriptor can refuse any field
// of another length.
void WriteIndexDescriptor(TWireWriter& writer, const TIndexDescriptor& index) {
  std::array<uint8_t, index_descriptor::kSize> bytes;
  index.Encode(bytes.data());
  writer.WriteField(bytes.data(), uint32_t(bytes.size()));
}

bool ReadIndexDescriptor(TWireReader& reader, TIndexDescriptor& index) {
  std::array<uint8_t, index_descriptor::kSize> bytes;
  if (!ReadFixed(reader, bytes)) return false;
  index = TIndexDescriptor::Decode(bytes.data());
  return true;
}

void WriteTextIndexParams(TWireWriter& writer, const TTextIndexParams& params) {
  writer.WriteU32(uint32_t(params.StopWords.size()));
  for (const std::string& word : params.StopWords) writer.WriteString(word);
  writer.WriteField(params.SpaceChars.data(), uint32_t(params.SpaceChars.size()));
  writer.WriteField(params.IncludeChars.data(), uint32_t(params.IncludeChars.size()));
}

bool ReadTextIndexParams(TWireReader& reader, TTextIndexParams& params) {
  // Each word is a field of its own: a forged count ends at the end of the payload.
  const uint32_t count = reader.ReadU32();
  // Earlier contents are cleared so that only the words of this payload remain.
  params.StopWords.clear();
  for (uint32_t i = 0; i < count; ++i)
    params.StopWords.push_back(CutShortText(reader.ReadString()));
  // Both character sets must match their arrays' sizes exactly. The && stops at the first
  // mismatch, leaving IncludeChars unread.
  return ReadFixed(reader, params.SpaceChars) && ReadFixed(reader, params.IncludeChars);
}

// The order here must match ReadTableStructure field for field. An optional member is written as a
// present flag, then its value only when the flag is true.
void WriteTableStructure(TWireWriter& writer, const TTableStructure& structure) {
  writer.WriteU32(uint32_t(structure.Fields.size()));
  std::array<uint8_t, field_descriptor::kSize> bytes;
  for (const TFieldDescriptor& field : structure.Fields) {
    field.Encode(bytes.data());
    writer.WriteField(bytes.data(), uint32_t(bytes.size()));
  }
  writer.WriteBool(structure.PrimaryIndex.has_value());
  if (structure.PrimaryIndex) WriteIndexDescriptor(writer, *structure.PrimaryIndex);
  writer.WriteU32(uint32_t(structure.SecondaryIndexes.size()));
  for (const TIndexDescriptor& index : structure.SecondaryIndexes)
    WriteIndexDescriptor(writer, index);
  writer.WriteU32(uint32_t(structure.TextIndexFields.size()));
  for (int16_t number : structure.TextIndexFields) writer.WriteI16(number);
  writer.WriteBool(structure.TextIndexParams.has_value());
  if (structure.TextIndexParams) WriteTextIndexParams(writer, *structure.TextIndexParams);
  writer.WriteU32(structure.LocaleId);
  writer.WriteBool(structure.Encrypted);
  writer.WriteString(structure.Password);
  writer.WriteU32(structure.IndexPageSize);
  writer.WriteU32(structure.BlobBlockSize);
  writer.WriteString(structure.Description);
  writer.WriteU16(structure.UserMajorVersion);
  writer.WriteU16(structure.UserMinorVersion);
  writer.WriteI32(structure.LastAutoInc);
}

bool ReadTableStructure(TWireReader& reader, TTableStructure& structure) {
  // The structure is reset first, so a read that fails partway holds only what this payload
  // supplied, with nothing left from an earlier value.
  structure = TTableStructure{};
  const uint32_t field_count = reader.ReadU32();
  // Each count is checked before its loop. Descriptors are pushed one at a time, each checked for
  // its exact size.
  if (field_count > kMaxWireFields) return false;
  std::array<uint8_t, field_descriptor::kSize> bytes;
  for (uint32_t i = 0; i < field_count; ++i) {
    if (!ReadFixed(reader, bytes)) return false;
    structure.Fields.push_back(TFieldDescriptor::Decode(bytes.data()));
  }
  if (reader.ReadBool()) {
    TIndexDescriptor primary;
    if (!ReadIndexDescriptor(reader, primary)) return false;
    structure.PrimaryIndex = primary;
  }
  const uint32_t index_count = reader.ReadU32();
  if (index_count > kMaxWireIndexes) return false;
  for (uint32_t i = 0; i < index_count; ++i) {
    TIndexDescriptor index;
    if (!ReadIndexDescriptor(reader, index)) return false;
    structure.SecondaryIndexes.push_back(index);
  }
  const uint32_t text_count = reader.ReadU32();
  if (text_count > kMaxWireTextFields) return false;
  // The text field numbers are taken as they come: only their count is bounded here.
  for (uint32_t i = 0; i < text_count; ++i) structure.TextIndexFields.push_back(reader.ReadI16());
  if (reader.ReadBool()) {
    TTextIndexParams params;
    if (!ReadTextIndexParams(reader, params)) return false;
    structure.TextIndexParams = std::move(params);
  }
  structure.LocaleId = reader.ReadU32();
  structure.Encrypted = reader.ReadBool();
  // Like the stop words, the password and the description are passed through CutShortText on the
  // way in.
  structure.Password = CutShortText(reader.ReadString());
  structure.IndexPageSize = reader.ReadU32();
  structure.BlobBlockSize = reader.ReadU32();
  structure.Description = CutShortText(reader.ReadString());
  structure.UserMajorVersion = reader.ReadU16();
  structure.UserMinorVersion = reader.ReadU16();
  structure.LastAutoInc = reader.ReadI32();
  return true;
}

}  // namespace varsek
