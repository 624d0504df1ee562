/*
 * Moves a table file's header between memory and disk: the data header, the field descriptor array
 * and the index descriptor slots. Each is written at fixed offsets in little-endian order, with
 * strings in fixed-capacity short-string slots. Derivations lay fields out in a record, with each
 * field taking its physical size plus one byte and the total rounded up to 8, and they compute
 * index key lengths from the fields an index names. Opening checks take decoded headers and return
 * an error code, or zero when the header passes. Definition rules check new fields and indexes and
 * return a TSchemaError, which RaiseSchemaError turns into an engine error. Field numbers are
 * 1-based positions, and RecordID and RecordHash are reached through reserved numbers.
 */
#include "engine/storage/table_header.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/crypto_hooks.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"

namespace varsek {

namespace {

// CheckVersionAndSignature accepts files stamped with this signature's digest as well as files
// stamped with the engine's own digest.
constexpr std::string_view kDefaultSignature = "QZXNGZ_OAC";

const Md5Digest& DefaultSignatureDigest() {
  // Computed once, on first use; C++ initialises a function-local static a single time even when
  // several threads reach it.
  static const Md5Digest digest = Md5Of(kDefaultSignature);
  return digest;
}

// Adds 7 and clears the low three bits. For example, 17 becomes 24, 24 stays 24 and 0 stays 0.
uint32_t RoundUpTo8(uint32_t value) { return (value + 7) & ~uint32_t(7); }

bool IsNameStart(unsigned char c) {
  // Digits, spaces and byte 255 cannot start a name; bytes 128 to 254 can.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// The name rule as it applies to a stored name, untrimmed.
bool StoredNameIsValid(std::string_view name) {
  // Only the length and the first character are tested. Because the name is not trimmed, a leading
  // space fails.
  return !name.empty() && name.size() <= kMaxObjectNameLength &&
         IsNameStart(static_cast<unsigned char>(name[0]));
}

bool SameTrimmedName(std::string_view a, std::string_view b) {
  // Both names are trimmed first, so a stored name padded with spaces still collides with its
  // unpadded form.
  return SameName(TrimWhitespace(a), TrimWhitespace(b));
}

// --- value texts (defaults, minimums, maximums) --------------------------------------------

bool SameWord(std::string_view text, std::string_view word) { return SameName(text, word); }

bool IsIntegerText(std::string_view text, int64_t min, int64_t max) {
  int64_t unused;
  // Only whether the text parses within [min, max] matters; the parsed value is thrown away.
  return TextToInteger(text, min, max, unused);
}

void PutFixedString(uint8_t* p, const std::string& text, size_t capacity) {
  le::PutShortString(p, text, capacity);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Data header

uint64_t TDataHeader::DataStart() const { return DataStartFor(FieldCount); }

void TDataHeader::Encode(uint8_t* out) const {
  using namespace data_header;
  // The whole kSize record is zeroed first, so padding and unused string capacity reach disk as
  // zero bytes.
  std::memset(out, 0, kSize);
  le::PutI32(out + kChangeCounter, ChangeCounter);
  le::PutU8(out + kFormatVersion, FormatVersion);
  std::memcpy(out + kSignatureDigest, SignatureDigest.data(), SignatureDigest.size());
  le::PutI32(out + kFirstFreeRecord, FirstFreeRecord);
  le::PutI32(out + kNextRecordNumber, NextRecordNumber);
  le::PutI32(out + kLastRecordID, LastRecordID);
  le::PutI32(out + kLastAutoInc, LastAutoInc);
  le::PutI32(out + kRecordCount, RecordCount);
  le::PutU16(out + kRecordSize, RecordSize);
  le::PutU16(out + kFieldCount, FieldCount);
  le::PutU16(out + kBlobFieldCount, BlobFieldCount);
  le::PutU32(out + kBlobBlockSize, BlobBlockSize);
  le::PutI32(out + kLastBlobStamp, LastBlobStamp);
  le::PutU32(out + kIndexPageSize, IndexPageSize);
  le::PutF64(out + kLastUpdated, LastUpdatedStored);
  PutFixedString(out + kDescription, Description, kMaxDescriptionLength);
  le::PutU8(out + kEncrypted, Encrypted ? 1 : 0);
  std::memcpy(out + kPasswordCheck, PasswordCheck.data(), PasswordCheck.size());
  le::PutU32(out + kLocaleId, LocaleId);
  le::PutU16(out + kUserMajorVersion, UserMajorVersion);
  le::PutU16(out + kUserMinorVersion, UserMinorVersion);
  le::PutU8(out + kWorkingFlag, WorkingFlag);
}

// Reads from the same offsets Encode writes. Nothing is range-checked here; that is left to
// CheckDataHeaderOnOpen and CheckHeader.
TDataHeader TDataHeader::Decode(const uint8_t* in) {
  using namespace data_header;
  TDataHeader h;
  h.ChangeCounter = le::GetI32(in + kChangeCounter);
  h.FormatVersion = le::GetU8(in + kFormatVersion);
  std::memcpy(h.SignatureDigest.data(), in + kSignatureDigest, h.SignatureDigest.size());
  h.FirstFreeRecord = le::GetI32(in + kFirstFreeRecord);
  h.NextRecordNumber = le::GetI32(in + kNextRecordNumber);
  h.LastRecordID = le::GetI32(in + kLastRecordID);
  h.LastAutoInc = le::GetI32(in + kLastAutoInc);
  h.RecordCount = le::GetI32(in + kRecordCount);
  h.RecordSize = le::GetU16(in + kRecordSize);
  h.FieldCount = le::GetU16(in + kFieldCount);
  h.BlobFieldCount = le::GetU16(in + kBlobFieldCount);
  h.BlobBlockSize = le::GetU32(in + kBlobBlockSize);
  h.LastBlobStamp = le::GetI32(in + kLastBlobStamp);
  h.IndexPageSize = le::GetU32(in + kIndexPageSize);
  h.LastUpdatedStored = le::GetF64(in + kLastUpdated);
  h.Description = le::GetShortString(in + kDescription, kMaxDescriptionLength);
  // Only a byte of exactly 1 counts as encrypted. The descriptor flags below instead treat any
  // nonzero byte as true.
  h.Encrypted = le::GetU8(in + kEncrypted) == 1;
  std::memcpy(h.PasswordCheck.data(), in + kPasswordCheck, h.PasswordCheck.size());
  h.LocaleId = le::GetU32(in + kLocaleId);
  h.UserMajorVersion = le::GetU16(in + kUserMajorVersion);
  h.UserMinorVersion = le::GetU16(in + kUserMinorVersion);
  // Encode writes the flag, but every decoded header starts with it at zero.
  h.WorkingFlag = 0;  // ignored when read
  return h;
}

// ---------------------------------------------------------------------------------------------
// Field descriptors

void TFieldDescriptor::Encode(uint8_t* out) const {
  using namespace field_descriptor;
  // Zeroes the descriptor so that unused string capacity and gaps between fields are written as
  // zero bytes.
  std::memset(out, 0, kSize);
  le::PutI16(out + kFieldNumber, FieldNumber);
  PutFixedString(out + kFieldName, FieldName, kMaxObjectNameLength);
  PutFixedString(out + kFieldDescription, FieldDescription, kMaxDescriptionLength);
  le::PutU8(out + kFieldType, FieldType);
  le::PutU8(out + kFieldSubType, FieldSubType);
  le::PutU16(out + kFieldSize, FieldSize);
  le::PutU8(out + kFieldScale, FieldScale);
  le::PutU16(out + kPhysicalSize, PhysicalSize);
  le::PutU8(out + kScaleCopy, ScaleCopy);
  le::PutU16(out + kFieldOffset, FieldOffset);
  le::PutU8(out + kRequired, Required ? 1 : 0);
  le::PutU8(out + kCharCase, CharCase);
  PutFixedString(out + kDefaultValue, DefaultValue, kMaxValueTextLength);
  PutFixedString(out + kMinValue, MinValue, kMaxValueTextLength);
  PutFixedString(out + kMaxValue, MaxValue, kMaxValueTextLength);
  le::PutU8(out + kCompression, Compression);
  le::PutU8(out + kComputed, Computed ? 1 : 0);
  le::PutU8(out + kHidden, Hidden ? 1 : 0);
}

TFieldDescriptor TFieldDescriptor::Decode(const uint8_t* in) {
  using namespace field_descriptor;
  TFieldDescriptor f;
  f.FieldNumber = le::GetI16(in + kFieldNumber);
  f.FieldName = le::GetShortString(in + kFieldName, kMaxObjectNameLength);
  f.FieldDescription = le::GetShortString(in + kFieldDescription, kMaxDescriptionLength);
  f.FieldType = le::GetU8(in + kFieldType);
  f.FieldSubType = le::GetU8(in + kFieldSubType);
  f.FieldSize = le::GetU16(in + kFieldSize);
  f.FieldScale = le::GetU8(in + kFieldScale);
  f.PhysicalSize = le::GetU16(in + kPhysicalSize);
  f.ScaleCopy = le::GetU8(in + kScaleCopy);
  f.FieldOffset = le::GetU16(in + kFieldOffset);
  // Required and Computed read any nonzero byte as true. Hidden is written by Encode but never
  // read back.
  f.Required = le::GetU8(in + kRequired) != 0;
  f.CharCase = le::GetU8(in + kCharCase);
  f.DefaultValue = le::GetShortString(in + kDefaultValue, kMaxValueTextLength);
  f.MinValue = le::GetShortString(in + kMinValue, kMaxValueTextLength);
  f.MaxValue = le::GetShortString(in + kMaxValue, kMaxValueTextLength);
  f.Compression = le::GetU8(in + kCompression);
  f.Computed = le::GetU8(in + kComputed) != 0;
  f.Hidden = false;  // the working area is meaningless on disk
  return f;
}

void EncodeFieldDescriptors(std::span<const TFieldDescriptor> fields, uint8_t* out) {
  // Descriptors are packed back to back, with descriptor i at out + i * kSize, so out must hold
  // fields.size() * kSize bytes.
  for (size_t i = 0; i < fields.size(); ++i) fields[i].Encode(out + i * field_descriptor::kSize);
}

// The reverse of EncodeFieldDescriptors: in must cover count * kSize bytes, and a count of zero
// gives an empty vector.
std::vector<TFieldDescriptor> DecodeFieldDescriptors(const uint8_t* in, uint16_t count) {
  std::vector<TFieldDescriptor> fields;
  fields.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    fields.push_back(TFieldDescriptor::Decode(in + i * field_descriptor::kSize));
  }
  return fields;
}

// A built-in descriptor that no field list contains. FieldByNumber returns it for
// kRecordIDFieldNumber, and it describes 4 bytes at kRecordIDOffset.
const TFieldDescriptor& RecordIDDescriptor() {
  static const TFieldDescriptor descriptor = [] {
    TFieldDescriptor f;
    f.FieldNumber = kRecordIDFieldNumber;
    f.FieldName = "RecordID";
    f.FieldType = kTypeInteger;
    f.PhysicalSize = 4;
    f.FieldOffset = kRecordIDOffset;
    return f;
  }();
  return descriptor;
}

// The built-in 16-byte descriptor for the record hash, reached through kRecordHashFieldNumber.
const TFieldDescriptor& RecordHashDescriptor() {
  static const TFieldDescriptor descriptor = [] {
    TFieldDescriptor f;
    f.FieldNumber = kRecordHashFieldNumber;
    f.FieldName = "RecordHash";
    f.FieldType = kTypeBytes;
    f.FieldSubType = kSubtypeRecordHash;
    f.FieldSize = 16;
    f.PhysicalSize = 16;
    f.FieldOffset = kRecordHashOffset;
    return f;
  }();
  return descriptor;
}

const TFieldDescriptor* FieldByNumber(std::span<const TFieldDescriptor> fields, int number) {
  // The reserved numbers are tested first, so they resolve even when the field list is empty.
  if (number == kRecordIDFieldNumber) return &RecordIDDescriptor();
  if (number == kRecordHashFieldNumber) return &RecordHashDescriptor();
  // Any other number is a 1-based position: 1 gives fields[0], while 0, negatives and numbers past
  // the end give null.
  if (number < 1 || size_t(number) > fields.size()) return nullptr;
  return &fields[size_t(number) - 1];
}

// Returns the reserved number for RecordID or RecordHash, or else the 1-based position of the
// first field whose trimmed name matches, or 0 when nothing matches. The two built-in names win
// over any stored field with the same name.
int FieldNumberOf(std::span<const TFieldDescriptor> fields, std::string_view name) {
  std::string_view wanted = TrimWhitespace(name);
  if (SameName(wanted, "RecordID")) return kRecordIDFieldNumber;
  if (SameName(wanted, "RecordHash")) return kRecordHashFieldNumber;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (SameName(TrimWhitespace(fields[i].FieldName), wanted)) return int(i + 1);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Index descriptors

void TIndexDescriptor::Encode(uint8_t* out) const {
  using namespace index_descriptor;
  std::memset(out, 0, kSize);
  PutFixedString(out + kIndexName, IndexName, kMaxObjectNameLength);
  le::PutU16(out + kKeyLength, KeyLength);
  le::PutU8(out + kDescending, Descending ? 1 : 0);
  le::PutU8(out + kNoCase, NoCase ? 1 : 0);
  le::PutU8(out + kUnique, Unique ? 1 : 0);
  le::PutU8(out + kKeyCompression, KeyCompression);
  le::PutU8(out + kIndexFieldCount, IndexFieldCount);
  // DescFields is copied byte for byte. All kMaxIndexFields field numbers are written as 16-bit
  // values 2 bytes apart, including the unused zero slots.
  std::memcpy(out + kDescFields, DescFields.data(), DescFields.size());
  for (int i = 0; i < kMaxIndexFields; ++i) le::PutI16(out + kIndexFields + 2 * i, IndexFields[i]);
  le::PutU8(out + kTextIndex, TextIndex ? 1 : 0);
}

TIndexDescriptor TIndexDescriptor::Decode(const uint8_t* in) {
  using namespace index_descriptor;
  TIndexDescriptor d;
  d.IndexName = le::GetShortString(in + kIndexName, kMaxObjectNameLength);
  d.KeyLength = le::GetU16(in + kKeyLength);
  d.Descending = le::GetU8(in + kDescending) != 0;
  d.NoCase = le::GetU8(in + kNoCase) != 0;
  d.Unique = le::GetU8(in + kUnique) != 0;
  d.KeyCompression = le::GetU8(in + kKeyCompression);
  d.IndexFieldCount = le::GetU8(in + kIndexFieldCount);
  std::memcpy(d.DescFields.data(), in + kDescFields, d.DescFields.size());
  for (int i = 0; i < kMaxIndexFields; ++i)
    d.IndexFields[i] = le::GetI16(in + kIndexFields + 2 * i);
  d.TextIndex = le::GetU8(in + kTextIndex) != 0;
  return d;
}

// The primary index a table gets when none is defined: unique, on RecordID alone. Its KeyLength is
// set directly rather than derived through ValidateIndexFields.
TIndexDescriptor DefaultPrimaryIndex() {
  TIndexDescriptor d;
  d.KeyLength = 5;
  d.Unique = true;
  d.IndexFieldCount = 1;
  d.IndexFields[0] = kRecordIDFieldNumber;
  return d;
}

bool IsDefaultPrimary(const TIndexDescriptor& primary) {
  // Only the first field is tested, so any primary index that leads with RecordID counts as the
  // default.
  return primary.IndexFields[0] == kRecordIDFieldNumber;
}

// Builds the text index descriptor. Field numbers beyond kMaxIndexFields are dropped, and the
// numbers are not checked here; ValidateTextIndex does that.
TIndexDescriptor TextIndexDescriptor(std::span<const int16_t> fields) {
  TIndexDescriptor d;
  d.IndexName = std::string(kTextIndexName);
  d.KeyLength = kTextIndexKeyLength;
  d.KeyCompression = kCompressionFull;
  d.TextIndex = true;
  size_t count = fields.size() < size_t(kMaxIndexFields) ? fields.size() : kMaxIndexFields;
  d.IndexFieldCount = uint8_t(count);
  for (size_t i = 0; i < count; ++i) d.IndexFields[i] = fields[i];
  return d;
}

// ---------------------------------------------------------------------------------------------
// Derivations

void RaiseSchemaError(TEngineErrorReporter& reporter, const TSchemaError& error,
                      std::string_view table_name) {
  // The failing field and index names, together with the table name, fill the message slots of the
  // error code.
  reporter.RaiseEngineError(
      error.Code,
      {.FieldName = error.FieldName, .IndexName = error.IndexName, .TableName = table_name});
}

void DeriveFieldSizes(TFieldDescriptor& field) {
  // Recomputing these from type, subtype, size and scale means layout and the consistency check
  // both use derived sizes instead of the values read from disk.
  field.PhysicalSize = PhysicalSizeOf(field.FieldType, field.FieldSubType, field.FieldSize);
  field.ScaleCopy = field.FieldScale;
}

// Assigns offsets in field order, starting after the record header. Each stored field takes
// PhysicalSize plus one byte, while computed fields get offset 0 and no space. For example, with
// header size H, fields of physical size 4 and 10 get offsets H and H+5, and the record size is
// H+16 rounded up to 8.
TSchemaError LayoutFields(std::span<TFieldDescriptor> fields, uint16_t& record_size,
                          uint16_t& blob_field_count) {
  uint32_t offset = kRecordHeaderSize;
  uint32_t blobs = 0;
  for (TFieldDescriptor& field : fields) {
    DeriveFieldSizes(field);
    if (field.Computed) {
      field.FieldOffset = 0;
      continue;
    }
    // Returns as soon as the BLOB limit is passed, and the fields already visited keep their
    // rewritten sizes and offsets.
    if (field.IsBlob() && ++blobs > kMaxBlobFieldCount) return {VARSEK_BLOBLIMIT, {}, {}};
    // An offset that has reached the limit is stored as 0. The running offset only grows, so
    // unless the BLOB limit returns first, the size check below then fails with VARSEK_RECTOOBIG.
    field.FieldOffset = uint16_t(offset < kRecordSizeLimit ? offset : 0);
    offset += field.PhysicalSize + 1u;
  }
  uint32_t size = RoundUpTo8(offset);
  // The limit applies to the padded size, so a record that ends just under the limit can still be
  // refused once it is rounded up.
  if (size >= kRecordSizeLimit) return {VARSEK_RECTOOBIG, {}, {}};
  // The two outputs are written only on success; on an error they keep the caller's values.
  record_size = uint16_t(size);
  blob_field_count = uint16_t(blobs);
  return {};
}

uint32_t MaxKeySegmentsLength(uint32_t index_page_size) {
  // Whatever is left after 13 bytes is divided by 3, then capped. For example, a 1024-byte page
  // gives (1024 - 13) / 3 = 337, and pages of 13 bytes or less give 0, which every caller refuses.
  uint32_t by_page = index_page_size > 13 ? (index_page_size - 13) / 3 : 0;
  return by_page < kMaxKeySegmentsLength ? by_page : kMaxKeySegmentsLength;
}

// Adds one byte plus the key width for each listed field. length is reset to 0 first and holds a
// partial sum if an error returns.
TSchemaError IndexSegmentsLength(const TIndexDescriptor& index,
                                 std::span<const TFieldDescriptor> fields, uint32_t& length) {
  length = 0;
  // Stops at IndexFieldCount even when later slots hold numbers, and never reads past
  // kMaxIndexFields.
  for (int i = 0; i < index.IndexFieldCount && i < kMaxIndexFields; ++i) {
    int number = index.IndexFields[i];
    // Number 0 is refused as an unknown field, and the error carries the number as text.
    const TFieldDescriptor* field = number == 0 ? nullptr : FieldByNumber(fields, number);
    if (field == nullptr) return {VARSEK_INVALIDIDXDESC, std::to_string(number), index.IndexName};
    // BLOB fields cannot be key segments.
    if (field->IsBlob()) return {VARSEK_SEARCHCOLREQD, field->FieldName, index.IndexName};
    length += 1u + field->KeyWidth();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Opening checks

uint16_t CheckVersionAndSignature(uint8_t format_version, const Md5Digest& signature_digest,
                                  const Md5Digest& engine_digest) {
  if (format_version != kCurrentFormatVersion) {
    // Any version other than the current one is refused. Versions below 7 report as old;
    // everything else, including newer versions, reports as a bad signature.
    return format_version < 7 ? VARSEK_OLDVERSION : VARSEK_BADSIGNATURE;
  }
  // Either the engine's own digest or the default signature's digest passes.
  if (signature_digest != engine_digest && signature_digest != DefaultSignatureDigest()) {
    return VARSEK_BADSIGNATURE;
  }
  return 0;
}

uint16_t CheckDataHeaderOnOpen(const TDataHeader& header, const Md5Digest& engine_digest) {
  // Checks only the version, the signature and the upper bound on the field count;
  // CheckHeaderLayout and CheckHeader check the rest.
  if (uint16_t code =
          CheckVersionAndSignature(header.FormatVersion, header.SignatureDigest, engine_digest)) {
    return code;
  }
  if (header.FieldCount > kMaxFieldCount) return VARSEK_HEADERCORRUPT;
  return 0;
}

namespace {

// The per-field part of the consistency check.
bool FieldDescriptorsConsistent(std::span<TFieldDescriptor> fields, uint32_t& end_offset,
                                uint32_t& blob_count) {
  // Walks the same layout LayoutFields builds and requires each stored offset to equal the derived
  // one. end_offset is set only when every field passes.
  uint32_t offset = kRecordHeaderSize;
  blob_count = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    TFieldDescriptor& f = fields[i];
    DeriveFieldSizes(f);
    // Names must be valid exactly as stored, and distinct from every earlier name once trimmed.
    if (!StoredNameIsValid(f.FieldName)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (SameTrimmedName(fields[j].FieldName, f.FieldName)) return false;
    }
    // Each stored number must equal the field's 1-based position, which is what FieldByNumber's
    // indexing expects.
    if (f.FieldNumber != int(i + 1)) return false;
    // Unknown type codes are refused as well: every later layer dispatches on the type.
    if (!IsKnownFieldType(f.FieldType)) return false;
    if (IsSizedType(f.FieldType)) {
      // Sized types may store any size up to their maximum, including 0, unlike in
      // ValidateFieldDefinitions; unsized types must store 0.
      if (f.FieldSize > MaxFieldSizeOf(f.FieldType, f.FieldSubType)) return false;
    } else if (f.FieldSize != 0) {
      return false;
    }
    if (!IsValidValueText(f.FieldType, f.DefaultValue) ||
        !IsValidValueText(f.FieldType, f.MinValue) || !IsValidValueText(f.FieldType, f.MaxValue)) {
      return false;
    }
    // Only BCD fields may carry a scale.
    if (f.FieldScale != 0 && f.FieldType != kTypeBcd) return false;
    if (f.FieldOffset != offset) return false;
    if (f.IsBlob()) ++blob_count;
    offset += f.PhysicalSize + 1u;
  }
  end_offset = offset;
  return true;
}

}  // namespace

// Runs the layout check first, then requires the data area to be whole records. With data start D
// and record size R, a file of D + 3R bytes holds 3 records, so NextRecordNumber must be 4 and
// FirstFreeRecord must be between 0 and 3. A file no longer than D counts as empty.
uint16_t CheckHeader(const TDataHeader& header, std::span<TFieldDescriptor> fields,
                     uint64_t file_size, bool locale_available) {
  if (uint16_t code = CheckHeaderLayout(header, fields, locale_available)) return code;
  uint64_t data_start = header.DataStart();
  uint64_t records = 0;
  if (file_size > data_start) {
    uint64_t bytes = file_size - data_start;
    // RecordSize cannot be zero here: the layout check has matched it to a rounded end offset of
    // at least one byte, so it is at least 8.
    if (bytes % header.RecordSize != 0) return VARSEK_HEADERCORRUPT;
    records = bytes / header.RecordSize;
  }
  // A negative NextRecordNumber becomes a huge unsigned value and so never matches.
  if (uint64_t(int64_t(header.NextRecordNumber)) != records + 1) return VARSEK_HEADERCORRUPT;
  if (header.FirstFreeRecord < 0 || uint64_t(header.FirstFreeRecord) > records) {
    return VARSEK_HEADERCORRUPT;
  }
  return 0;
}

// Splits the bytes past data_start into whole units plus leftover bytes. For example, 10000 bytes
// in 4096-byte units give Count 2 and TailBytes 1808. Beyond INT32_MAX units the excess goes into
// TailBytes. When the file has no bytes past the start or the unit size is 0, the
// default-constructed result is returned.
TStoredUnits StoredUnits(uint64_t file_size, uint64_t data_start, uint32_t unit_size) {
  TStoredUnits units;
  if (file_size <= data_start || unit_size == 0) return units;
  const uint64_t bytes = file_size - data_start;
  units.Count = uint32_t(std::min<uint64_t>(bytes / unit_size, uint64_t(INT32_MAX)));
  units.TailBytes = bytes - uint64_t(units.Count) * unit_size;
  return units;
}

uint16_t CheckHeaderLayout(const TDataHeader& header, std::span<TFieldDescriptor> fields,
                           bool locale_available) {
  // Locale 0 needs nothing; any other locale needs the caller to have found it available. This is
  // tested before any corruption check, so a missing locale is reported first.
  if (header.LocaleId != 0 && !locale_available) return VARSEK_CANNOTLOADLDDRV;
  // The span must hold exactly FieldCount descriptors, and a table needs at least one field.
  if (header.FieldCount == 0 || header.FieldCount > kMaxFieldCount ||
      fields.size() != header.FieldCount) {
    return VARSEK_HEADERCORRUPT;
  }
  uint32_t end_offset = 0;
  uint32_t blob_count = 0;
  if (!FieldDescriptorsConsistent(fields, end_offset, blob_count)) return VARSEK_HEADERCORRUPT;
  // For example, fields ending at offset 45 round up to 48, which must be the stored RecordSize.
  if (RoundUpTo8(end_offset) != header.RecordSize) return VARSEK_HEADERCORRUPT;
  // The BLOB file is opened by this count, and the sizes below shape every page and block.
  if (blob_count != header.BlobFieldCount) return VARSEK_HEADERCORRUPT;
  if (header.IndexPageSize < kMinIndexPageSize || header.IndexPageSize > kMaxIndexPageSize) {
    return VARSEK_HEADERCORRUPT;
  }
  // The block size is limited to 64 to 65536 only when the table has BLOB fields; otherwise it is
  // not examined.
  if (blob_count > 0 && (header.BlobBlockSize < 64 || header.BlobBlockSize > 65536)) {
    return VARSEK_HEADERCORRUPT;
  }
  return 0;
}

namespace {

// Looks across all kMaxIndexFields slots for a nonzero number after a zero. For example, {3, 0, 5}
// has a gap and {3, 5, 0} does not, so used numbers must be packed at the front.
bool FieldListHasGap(const TIndexDescriptor& d) {
  bool ended = false;
  for (int16_t number : d.IndexFields) {
    if (number == 0) {
      ended = true;
    } else if (ended) {
      return true;
    }
  }
  return false;
}

// Checks a primary or secondary slot against what ValidateIndexFields would produce: 1 to
// kMaxIndexFields fields with no gap, no text flag, compression no higher than kCompressionFull,
// and a segment total within the page's cap.
bool NormalIndexConsistent(const TIndexDescriptor& d, std::span<const TFieldDescriptor> fields,
                           uint32_t index_page_size) {
  if (d.IndexFieldCount < 1 || d.IndexFieldCount > kMaxIndexFields) return false;
  if (FieldListHasGap(d) || d.TextIndex || d.KeyCompression > kCompressionFull) return false;
  uint32_t segments = 0;
  if (IndexSegmentsLength(d, fields, segments).Failed()) return false;
  if (segments < 1 || segments > MaxKeySegmentsLength(index_page_size)) return false;
  // Key buffers and pages are sized by KeyLength: it must be what the fields make.
  return d.KeyLength == segments + (d.Unique ? 0 : kRecordIDSuffixSize);
}

}  // namespace

uint16_t CheckIndexDescriptors(std::span<const TIndexDescriptor> slots, int secondary_count,
                               std::span<const TFieldDescriptor> fields, uint32_t index_page_size) {
  // Besides the primary and text slots, only slots 1 to secondary_count are examined; any slots
  // after them are not read.
  if (slots.size() < size_t(kIndexSlotCount) || secondary_count < 0 ||
      secondary_count > kMaxSecondaryIndexes) {
    return VARSEK_HEADERCORRUPT;
  }
  const TIndexDescriptor& primary = slots[kPrimaryIndexSlot];
  // The primary slot must be nameless and unique, and must have a first field.
  if (!primary.IndexName.empty() || !primary.Unique || primary.IndexFields[0] == 0) {
    return VARSEK_HEADERCORRUPT;
  }
  // Secondary names must be valid exactly as stored, and distinct once trimmed.
  for (int slot = 1; slot <= secondary_count; ++slot) {
    const std::string& name = slots[slot].IndexName;
    if (!StoredNameIsValid(name)) return VARSEK_HEADERCORRUPT;
    for (int other = 1; other < slot; ++other) {
      if (SameTrimmedName(slots[other].IndexName, name)) return VARSEK_HEADERCORRUPT;
    }
  }
  // Slot 0, the primary, goes through the same checks as the secondaries.
  for (int slot = 0; slot <= secondary_count; ++slot) {
    if (!NormalIndexConsistent(slots[slot], fields, index_page_size)) return VARSEK_HEADERCORRUPT;
  }

  const TIndexDescriptor& text = slots[kTextIndexSlot];
  // The text slot must carry the name, key length, compression and text flag that
  // TextIndexDescriptor sets. Its field list must have no gap and is then checked by
  // ValidateTextIndex.
  if (text.IndexFieldCount > kMaxIndexFields || text.IndexName != kTextIndexName ||
      text.KeyLength != kTextIndexKeyLength || text.KeyCompression != kCompressionFull ||
      !text.TextIndex || FieldListHasGap(text)) {
    return VARSEK_HEADERCORRUPT;
  }
  std::span<const int16_t> text_fields(text.IndexFields.data(), text.IndexFieldCount);
  if (ValidateTextIndex(text_fields, fields).Failed()) return VARSEK_HEADERCORRUPT;
  return 0;
}

bool PasswordUnlocks(const TDataHeader& header, const CryptoHooks& hooks, CryptoContext& context,
                     const Md5Digest& password_digest) {
  // Unencrypted tables need no password check. Otherwise the hooks compare the stored check bytes
  // with the password digest under the given context.
  if (!header.Encrypted) return true;
  return hooks.PasswordCheckMatches(context, password_digest, header.PasswordCheck.data());
}

// ---------------------------------------------------------------------------------------------
// Definition rules

bool IsValidObjectName(std::string_view name) { return StoredNameIsValid(TrimWhitespace(name)); }

bool IsValidValueText(uint8_t type, std::string_view text) {
  // Empty text means no default or limit, so it passes for every type, including BLOB.
  if (text.empty()) return true;
  // Non-empty text is trimmed and must parse as the field's type. DATE and TIME also accept their
  // CURRENT_ word, and TIMESTAMP accepts all three CURRENT_ words.
  std::string_view t = TrimWhitespace(text);
  double date_time, number;
  bool boolean;
  int64_t currency;
  switch (type) {
    case kTypeString:
    case kTypeBytes:
    case kTypeVarBytes:
      return true;
    case kTypeBlob:
      // A BLOB field cannot carry a default, a minimum or a maximum; neither can an unknown type,
      // through the default branch.
      return false;
    case kTypeDate:
      return SameWord(t, "CURRENT_DATE") || TextToDate(t, date_time);
    case kTypeTime:
      return SameWord(t, "CURRENT_TIME") || TextToTime(t, date_time);
    case kTypeTimestamp:
      return SameWord(t, "CURRENT_TIMESTAMP") || SameWord(t, "CURRENT_DATE") ||
             SameWord(t, "CURRENT_TIME") || TextToTimestamp(t, date_time);
    case kTypeBoolean:
      return TextToBoolean(t, boolean);
    case kTypeSmallInt:
      return IsIntegerText(t, INT16_MIN, INT16_MAX);
    case kTypeWord:
      return IsIntegerText(t, 0, UINT16_MAX);
    case kTypeInteger:
      return IsIntegerText(t, INT32_MIN, INT32_MAX);
    case kTypeLargeInt:
      return IsIntegerText(t, INT64_MIN, INT64_MAX);
    case kTypeFloat:
      return TextToFloat(t, number);
    case kTypeBcd:
      return TextToCurrency(t, currency);
    default:
      return false;
  }
}

TSchemaError ValidateFieldDefinitions(std::span<const TFieldDescriptor> fields) {
  // Names are checked for every field before any type is checked, so a bad name in a later field
  // is reported ahead of a bad type in an earlier one.
  if (fields.empty() || fields.size() > kMaxFieldCount) return {VARSEK_FLDLIMIT, {}, {}};
  for (size_t i = 0; i < fields.size(); ++i) {
    const TFieldDescriptor& f = fields[i];
    std::string_view name = TrimWhitespace(f.FieldName);
    // RecordID and RecordHash are reserved for the built-in descriptors, in any form SameName
    // treats as equal.
    if (!IsValidObjectName(name) || SameName(name, "RecordID") || SameName(name, "RecordHash")) {
      return {VARSEK_INVALIDFIELDNAME, f.FieldName, {}};
    }
    for (size_t j = 0; j < i; ++j) {
      if (SameTrimmedName(fields[j].FieldName, name)) {
        return {VARSEK_INVALIDFIELDNAME, f.FieldName, {}};
      }
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const TFieldDescriptor& f = fields[i];
    // A single error code, naming the field, covers the number, type, size, scale and compression
    // rules.
    TSchemaError invalid{VARSEK_INVALIDFLDTYPE, f.FieldName, {}};
    for (size_t j = 0; j < i; ++j) {
      // A repeated FieldNumber is reported as an invalid type.
      if (fields[j].FieldNumber == f.FieldNumber) return invalid;
    }
    if (!IsKnownFieldType(f.FieldType)) return invalid;
    if (IsSizedType(f.FieldType)) {
      // Sized types need a size from 1 up to their maximum, while unsized types must give 0.
      if (f.FieldSize < 1 || f.FieldSize > MaxFieldSizeOf(f.FieldType, f.FieldSubType)) {
        return invalid;
      }
    } else if (f.FieldSize != 0) {
      return invalid;
    }
    // The sign-and-scale byte of a BCD value keeps six bits for the decimal places.
    if (f.FieldType == kTypeBcd ? f.FieldScale > 63 : f.FieldScale != 0) return invalid;
    // Only BLOB fields may ask for compression, with levels 0 to 9.
    if (f.IsBlob() ? f.Compression > 9 : f.Compression != 0) return invalid;
    if (!IsValidValueText(f.FieldType, f.DefaultValue) ||
        !IsValidValueText(f.FieldType, f.MinValue) || !IsValidValueText(f.FieldType, f.MaxValue)) {
      return {VARSEK_INVALIDVCHKSTRUCT, f.FieldName, {}};
    }
  }
  return {};
}

// Checks and then rewrites the index in place: unused slots are zeroed, a used slot is marked
// descending when the whole index or that slot already is, the text flag is cleared, and KeyLength
// is derived. For example, segments totalling 12 bytes give KeyLength 12 when unique, else 12 plus
// kRecordIDSuffixSize. The descriptor is changed only after every check has passed.
TSchemaError ValidateIndexFields(TIndexDescriptor& index, std::span<const TFieldDescriptor> fields,
                                 uint32_t index_page_size) {
  // An over-long field list is refused here, because IndexSegmentsLength would silently count only
  // the first kMaxIndexFields fields.
  if (index.IndexFieldCount > kMaxIndexFields) return {VARSEK_INDEXLIMIT, {}, index.IndexName};
  uint32_t segments = 0;
  TSchemaError error = IndexSegmentsLength(index, fields, segments);
  if (error.Failed()) return error;
  if (segments < 1 || segments > MaxKeySegmentsLength(index_page_size)) {
    return {VARSEK_INVALIDKEY, {}, index.IndexName};
  }
  for (int i = 0; i < kMaxIndexFields; ++i) {
    if (i >= index.IndexFieldCount) {
      index.IndexFields[i] = 0;
      index.DescFields[i] = 0;
    } else if (index.Descending || index.DescFields[i] != 0) {
      index.DescFields[i] = 1;
    }
  }
  index.TextIndex = false;
  index.KeyLength = uint16_t(segments + (index.Unique ? 0 : kRecordIDSuffixSize));
  return {};
}

TSchemaError ValidatePrimaryIndex(const TIndexDescriptor& current, TIndexDescriptor& index,
                                  std::span<const TFieldDescriptor> fields,
                                  uint32_t index_page_size) {
  // The primary can be redefined only while the current one is the default. The new one is forced
  // nameless and unique before the shared checks run.
  if (!IsDefaultPrimary(current)) return {VARSEK_PRIMARYKEYREDEFINE, {}, {}};
  index.IndexName.clear();
  index.Unique = true;
  return ValidateIndexFields(index, fields, index_page_size);
}

TSchemaError ValidateSecondaryIndex(std::span<const TIndexDescriptor> existing_secondaries,
                                    TIndexDescriptor& index,
                                    std::span<const TFieldDescriptor> fields,
                                    uint32_t index_page_size) {
  // The limit counts the secondaries that already exist, so the new one must still fit.
  if (existing_secondaries.size() >= size_t(kMaxSecondaryIndexes)) {
    return {VARSEK_INDEXLIMIT, {}, index.IndexName};
  }
  std::string_view name = TrimWhitespace(index.IndexName);
  if (name.empty()) return {VARSEK_INDEXNAMEREQUIRED, {}, {}};
  if (!IsValidObjectName(name)) return {VARSEK_INVALIDINDEXNAME, {}, index.IndexName};
  for (const TIndexDescriptor& other : existing_secondaries) {
    if (SameTrimmedName(other.IndexName, name)) return {VARSEK_INDEXEXISTS, {}, index.IndexName};
  }
  // The trimmed name is what gets stored; the duplicate test above also compares trimmed names.
  index.IndexName = std::string(name);
  return ValidateIndexFields(index, fields, index_page_size);
}

TSchemaError ValidateTextIndex(std::span<const int16_t> field_numbers,
                               std::span<const TFieldDescriptor> fields) {
  // An empty list passes. Otherwise each number must be positive and name a string or memo field,
  // and the first failing number is reported as text.
  std::string index_name(kTextIndexName);
  if (field_numbers.size() > size_t(kMaxIndexFields)) return {VARSEK_INDEXLIMIT, {}, index_name};
  for (int16_t number : field_numbers) {
    const TFieldDescriptor* field = number > 0 ? FieldByNumber(fields, number) : nullptr;
    if (field == nullptr) return {VARSEK_INVALIDIDXDESC, std::to_string(number), index_name};
    if (!IsStringType(field->FieldType) && !IsMemo(field->FieldType, field->FieldSubType)) {
      return {VARSEK_SEARCHCOLREQD, field->FieldName, index_name};
    }
  }
  return {};
}

}  // namespace varsek
