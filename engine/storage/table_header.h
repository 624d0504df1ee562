// The table's schema layouts: the 512-byte data header at the start of the data file, the
// 768-byte field descriptors that follow it, and the 768-byte index descriptors kept in the
// index file. Each is a plain struct with Encode/Decode to and from its exact byte offsets,
// plus the derivations (physical sizes, field offsets, RecordSize, key lengths) and the checks
// made when a table is opened or defined. The checks return the engine error code and the
// names for its message; the owner of the table adds the table name and raises it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/field_types.h"
#include "engine/storage/md5.h"
#include "engine/util/trim_text.h"

namespace varsek {

class CryptoContext;
struct CryptoHooks;
class TEngineErrorReporter;

inline constexpr uint8_t kCurrentFormatVersion = 6;
inline constexpr uint16_t kMaxFieldCount = 1024;
inline constexpr uint16_t kMaxBlobFieldCount = 128;
inline constexpr uint32_t kRecordSizeLimit = 65535;  // RecordSize must stay below it
inline constexpr size_t kMaxObjectNameLength = 60;   // field and index names
inline constexpr size_t kMaxDescriptionLength = 100;
inline constexpr size_t kMaxValueTextLength = 100;  // default, minimum and maximum texts

// Record image prefix: status byte, free-chain link, RecordID and RecordHash.
inline constexpr uint16_t kRecordHeaderSize = 25;

// Counters kept in file headers (change counters, LastRecordID, LastAutoInc, BLOB stamps) are
// signed 32-bit and wrap from 2147483647 to 1.
inline constexpr int32_t NextCounterValue(int32_t last) { return last == INT32_MAX ? 1 : last + 1; }

// LastUpdated is stored as a date-time minus this many days.
inline constexpr double kLastUpdatedBias = 693594.0;

// ---------------------------------------------------------------------------------------------
// Data header (512 bytes at offset 0 of the data file; never enciphered).

namespace data_header {
inline constexpr size_t kSize = 512;
inline constexpr size_t kChangeCounter = 0;
inline constexpr size_t kFormatVersion = 8;
inline constexpr size_t kSignatureDigest = 9;
inline constexpr size_t kFirstFreeRecord = 25;
inline constexpr size_t kNextRecordNumber = 29;
inline constexpr size_t kLastRecordID = 33;
inline constexpr size_t kLastAutoInc = 37;
inline constexpr size_t kRecordCount = 41;
inline constexpr size_t kRecordSize = 45;
inline constexpr size_t kFieldCount = 47;
inline constexpr size_t kBlobFieldCount = 49;
inline constexpr size_t kBlobBlockSize = 51;
inline constexpr size_t kLastBlobStamp = 55;
inline constexpr size_t kIndexPageSize = 59;
inline constexpr size_t kLastUpdated = 63;
inline constexpr size_t kDescription = 71;  // string[100]
inline constexpr size_t kEncrypted = 172;
inline constexpr size_t kPasswordCheck = 173;
inline constexpr size_t kLocaleId = 189;
inline constexpr size_t kUserMajorVersion = 193;
inline constexpr size_t kUserMinorVersion = 195;
inline constexpr size_t kWorkingFlag = 197;
}  // namespace data_header

struct TDataHeader {
  int32_t ChangeCounter = 0;
  uint8_t FormatVersion = kCurrentFormatVersion;
  Md5Digest SignatureDigest{};
  int32_t FirstFreeRecord = 0;
  int32_t NextRecordNumber = 1;
  int32_t LastRecordID = 0;
  int32_t LastAutoInc = 0;
  int32_t RecordCount = 0;
  uint16_t RecordSize = 0;
  uint16_t FieldCount = 0;
  uint16_t BlobFieldCount = 0;
  uint32_t BlobBlockSize = 0;
  int32_t LastBlobStamp = 0;
  uint32_t IndexPageSize = 0;
  double LastUpdatedStored = 0;  // as stored: the date-time minus kLastUpdatedBias
  std::string Description;       // at most 100 characters
  bool Encrypted = false;
  Md5Digest PasswordCheck{};
  uint32_t LocaleId = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  uint8_t WorkingFlag = 0;  // written from the in-memory changed flag; ignored when read

  // The engine date-time of the last header write, and its setter.
  double LastUpdated() const { return LastUpdatedStored + kLastUpdatedBias; }
  void SetLastUpdated(double date_time) { LastUpdatedStored = date_time - kLastUpdatedBias; }
  // Offset of the first record in the data file.
  uint64_t DataStart() const;

  void Encode(uint8_t* out) const;  // writes all 512 bytes
  static TDataHeader Decode(const uint8_t* in);
};

// Byte offset of record 1 for a table with this many field descriptors.
inline constexpr uint64_t DataStartFor(uint32_t field_count) {
  return data_header::kSize + uint64_t(768) * field_count;
}

// ---------------------------------------------------------------------------------------------
// Field descriptor (768 bytes each, from offset 512 of the data file in field number order).

namespace field_descriptor {
inline constexpr size_t kSize = 768;
inline constexpr size_t kFieldNumber = 0;
inline constexpr size_t kFieldName = 2;          // string[60]
inline constexpr size_t kFieldDescription = 63;  // string[100]
inline constexpr size_t kFieldType = 164;
inline constexpr size_t kFieldSubType = 165;
inline constexpr size_t kFieldSize = 166;
inline constexpr size_t kFieldScale = 168;
inline constexpr size_t kPhysicalSize = 169;
inline constexpr size_t kScaleCopy = 171;
inline constexpr size_t kFieldOffset = 172;
inline constexpr size_t kRequired = 174;
inline constexpr size_t kCharCase = 175;
inline constexpr size_t kDefaultValue = 176;  // string[100]
inline constexpr size_t kMinValue = 277;      // string[100]
inline constexpr size_t kMaxValue = 378;      // string[100]
inline constexpr size_t kCompression = 479;
inline constexpr size_t kComputed = 480;
inline constexpr size_t kHidden = 485;  // working area: hidden column of a query result
}  // namespace field_descriptor

inline constexpr uint8_t kCharCaseUnchanged = 0;
inline constexpr uint8_t kCharCaseLower = 1;
inline constexpr uint8_t kCharCaseUpper = 2;

// System fields: no descriptor in the file, no null byte; reached by these numbers and names.
inline constexpr int kRecordIDFieldNumber = -1;
inline constexpr int kRecordHashFieldNumber = -2;
inline constexpr uint16_t kRecordIDOffset = 5;
inline constexpr uint16_t kRecordHashOffset = 9;

struct TFieldDescriptor {
  int16_t FieldNumber = 0;
  std::string FieldName;         // at most 60 characters
  std::string FieldDescription;  // at most 100 characters
  uint8_t FieldType = 0;
  uint8_t FieldSubType = 0;
  uint16_t FieldSize = 0;
  uint8_t FieldScale = 0;
  uint16_t PhysicalSize = 0;  // derived
  uint8_t ScaleCopy = 0;      // derived: equals FieldScale
  uint16_t FieldOffset = 0;   // record offset of the null byte (of the value for system fields)
  bool Required = false;
  uint8_t CharCase = kCharCaseUnchanged;
  std::string DefaultValue;  // at most 100 characters each
  std::string MinValue;
  std::string MaxValue;
  uint8_t Compression = 0;
  bool Computed = false;  // query results only: evaluated, takes no room in the record
  bool Hidden = false;    // query results only (working area); not read back from disk

  bool IsSystemField() const { return FieldNumber < 0; }
  bool IsBlob() const { return FieldType == kTypeBlob; }
  // Value bytes of this field inside an index key.
  uint16_t KeyWidth() const { return KeyWidthOf(FieldType, PhysicalSize); }

  void Encode(uint8_t* out) const;  // writes all 768 bytes; the working area is zero
  static TFieldDescriptor Decode(const uint8_t* in);
};

// The fixed pseudo-descriptors of RecordID (Integer at offset 5) and RecordHash (16 bytes,
// Bytes subtype 100, at offset 9).
const TFieldDescriptor& RecordIDDescriptor();
const TFieldDescriptor& RecordHashDescriptor();

// Descriptor by field number: 1..count, or -1 / -2 for the system fields; nullptr otherwise.
const TFieldDescriptor* FieldByNumber(std::span<const TFieldDescriptor> fields, int number);
// Number of the field with this name (trimmed, without regard to case): the system fields are
// found first (-1, -2); 0 when no field has the name.
int FieldNumberOf(std::span<const TFieldDescriptor> fields, std::string_view name);

// Encode/decode the whole descriptor area (768 bytes per descriptor).
void EncodeFieldDescriptors(std::span<const TFieldDescriptor> fields, uint8_t* out);
std::vector<TFieldDescriptor> DecodeFieldDescriptors(const uint8_t* in, uint16_t count);

// ---------------------------------------------------------------------------------------------
// Index descriptor (768 bytes each; 32 slots in the index file).

namespace index_descriptor {
inline constexpr size_t kSize = 768;
inline constexpr size_t kIndexName = 0;  // string[60]
inline constexpr size_t kKeyLength = 61;
inline constexpr size_t kDescending = 126;
inline constexpr size_t kNoCase = 127;
inline constexpr size_t kUnique = 128;
inline constexpr size_t kKeyCompression = 129;
inline constexpr size_t kIndexFieldCount = 130;
inline constexpr size_t kDescFields = 131;   // 128 bytes
inline constexpr size_t kIndexFields = 259;  // 128 x int16
inline constexpr size_t kTextIndex = 515;
// Bytes 0 .. kCopiedSize - 1 are the items a descriptor replacement copies.
inline constexpr size_t kCopiedSize = 516;
}  // namespace index_descriptor

inline constexpr int kMaxIndexFields = 128;
inline constexpr int kMaxSecondaryIndexes = 30;
inline constexpr int kIndexSlotCount = 32;
inline constexpr int kPrimaryIndexSlot = 0;
inline constexpr int kTextIndexSlot = 31;
inline constexpr uint8_t kNoIndex = 255;  // cursor index number of physical order

inline constexpr uint8_t kCompressionNone = 0;
inline constexpr uint8_t kCompressionDupByte = 1;
inline constexpr uint8_t kCompressionTrailByte = 2;
inline constexpr uint8_t kCompressionFull = 3;

inline constexpr std::string_view kTextIndexName = "Sys Text";
inline constexpr uint16_t kTextIndexKeyLength = 68;
inline constexpr uint16_t kRecordIDSuffixSize = 4;  // appended to keys of non-unique indexes
inline constexpr uint32_t kMaxKeySegmentsLength = 4106;
inline constexpr uint32_t kMinIndexPageSize = 1024;
inline constexpr uint32_t kMaxIndexPageSize = 16384;

struct TIndexDescriptor {
  std::string IndexName;  // at most 60 characters; empty for the primary index
  uint16_t KeyLength = 0;
  bool Descending = false;
  bool NoCase = false;
  bool Unique = false;
  uint8_t KeyCompression = kCompressionNone;
  uint8_t IndexFieldCount = 0;
  std::array<uint8_t, kMaxIndexFields> DescFields{};
  std::array<int16_t, kMaxIndexFields> IndexFields{};
  bool TextIndex = false;

  void Encode(uint8_t* out) const;  // writes all 768 bytes; reserved bytes are zero
  static TIndexDescriptor Decode(const uint8_t* in);
};

// Unnamed, unique, ascending, case-sensitive, uncompressed, on RecordID alone, key length 5.
TIndexDescriptor DefaultPrimaryIndex();
// Slot 0 holds the default primary index when its first field is RecordID.
bool IsDefaultPrimary(const TIndexDescriptor& primary);
// "Sys Text", key length 68, compression FULL, TextIndex set, with the given String or Memo
// fields (none: the table has no full-text index).
TIndexDescriptor TextIndexDescriptor(std::span<const int16_t> fields = {});

// ---------------------------------------------------------------------------------------------
// Derivations.

// Derives PhysicalSize from type, subtype and size, and the scale copy from FieldScale.
void DeriveFieldSizes(TFieldDescriptor& field);

// What a schema check found: an engine error code (0 = none) and the names its message needs
// besides the table name. For VARSEK_INVALIDIDXDESC the field name holds the field number.
struct TSchemaError {
  uint16_t Code = 0;
  std::string FieldName;
  std::string IndexName;

  bool Failed() const { return Code != 0; }
};

// Raises a failed check as an engine error naming the table (and the field and index it found).
[[noreturn]] void RaiseSchemaError(TEngineErrorReporter& reporter, const TSchemaError& error,
                                   std::string_view table_name);

// Lays out a table's fields (as its descriptors are set): derives the sizes, gives every
// stored field its FieldOffset in definition order from offset 25, counts the BLOB fields and
// computes RecordSize (a multiple of 8). Computed columns take no room (offset 0). Fails with
// VARSEK_BLOBLIMIT at the 129th BLOB field and VARSEK_RECTOOBIG at 65535 bytes or more.
TSchemaError LayoutFields(std::span<TFieldDescriptor> fields, uint16_t& record_size,
                          uint16_t& blob_field_count);

// Sum of (1 + key width) over an index's fields, RecordID counting 5 and RecordHash 17;
// without the RecordID suffix. Fails with VARSEK_INVALIDIDXDESC for a field number that names
// no field and VARSEK_SEARCHCOLREQD for a BLOB field.
TSchemaError IndexSegmentsLength(const TIndexDescriptor& index,
                                 std::span<const TFieldDescriptor> fields, uint32_t& length);
// Largest sum of segments an index may have with this page size.
uint32_t MaxKeySegmentsLength(uint32_t index_page_size);

// ---------------------------------------------------------------------------------------------
// Opening checks.

// Version and signature of a data or index file header: 0, VARSEK_OLDVERSION for versions 0
// to 5, VARSEK_BADSIGNATURE for later versions and for a digest that is neither the engine's
// nor that of the default signature.
uint16_t CheckVersionAndSignature(uint8_t format_version, const Md5Digest& signature_digest,
                                  const Md5Digest& engine_digest);
// The checks made on a data header before its descriptors are read: version and signature,
// then the field count (VARSEK_HEADERCORRUPT above 1024).
uint16_t CheckDataHeaderOnOpen(const TDataHeader& header, const Md5Digest& engine_digest);

// Header consistency check of a table opened for use: VARSEK_CANNOTLOADLDDRV when the
// table's locale is not available (localeAvailable false for a non-zero LocaleId), otherwise
// VARSEK_HEADERCORRUPT for any inconsistency of the descriptors, RecordSize, the BLOB field
// count, the page and block sizes, the file size and the record counters. Derives every
// descriptor's PhysicalSize and scale copy in place on the way, as the table then uses them.
uint16_t CheckHeader(const TDataHeader& header, std::span<TFieldDescriptor> fields,
                     uint64_t file_size, bool locale_available);
// CheckHeader without the file size and the record counters: what must hold before a single
// record can be read. Verification and repair open a table this way, because a post cut short
// by a crash leaves records in the file that the header does not count yet.
uint16_t CheckHeaderLayout(const TDataHeader& header, std::span<TFieldDescriptor> fields,
                           bool locale_available);

// The units a table file holds by its size: whole units after dataStart, and the bytes of an
// unfinished one at the end (a count too large for 32 bits is held at INT32_MAX).
struct TStoredUnits {
  uint32_t Count = 0;
  uint64_t TailBytes = 0;
};
TStoredUnits StoredUnits(uint64_t file_size, uint64_t data_start, uint32_t unit_size);

// The index descriptor part of the index file's consistency check: slot 0, slots
// 1 .. secondaryCount and slot 31 (names, flags, field lists, key widths within the page size,
// and key lengths that match their fields). Page numbers are the index file's to check.
// Returns 0 or VARSEK_HEADERCORRUPT.
uint16_t CheckIndexDescriptors(std::span<const TIndexDescriptor> slots, int secondary_count,
                               std::span<const TFieldDescriptor> fields, uint32_t index_page_size);

// Whether a password (its digest and cipher context) unlocks an encrypted table: a deciphered
// copy of the header's PasswordCheck equals the digest. An unencrypted header needs none.
bool PasswordUnlocks(const TDataHeader& header, const CryptoHooks& hooks, CryptoContext& context,
                     const Md5Digest& password_digest);

// ---------------------------------------------------------------------------------------------
// Definition rules (create, alter, index changes).

// A field or index name: 1..60 characters after trimming, beginning with a letter, "_" or a
// character 128..254.
bool IsValidObjectName(std::string_view name);
// Names compare after trimming (TrimWhitespace), without regard to case. TrimName is the former
// name of that trim, left for the maintenance code that still calls it.
constexpr std::string_view TrimName(std::string_view name) { return TrimWhitespace(name); }

// Whether a default, minimum or maximum text suits a field type (empty always does).
bool IsValidValueText(uint8_t type, std::string_view text);

// Checks a table's field definitions: count 1..1024 (VARSEK_FLDLIMIT); names
// (VARSEK_INVALIDFIELDNAME, also for the system field names); unique numbers, known types,
// sizes, scale and compression (VARSEK_INVALIDFLDTYPE); value texts (VARSEK_INVALIDVCHKSTRUCT).
TSchemaError ValidateFieldDefinitions(std::span<const TFieldDescriptor> fields);

// Defines the primary index: VARSEK_PRIMARYKEYREDEFINE unless `current` is the default
// primary; then the name is cleared, Unique forced, the descending flags completed and the
// key length computed (see ValidateIndexFields).
TSchemaError ValidatePrimaryIndex(const TIndexDescriptor& current, TIndexDescriptor& index,
                                  std::span<const TFieldDescriptor> fields,
                                  uint32_t index_page_size);

// Defines a secondary index next to the existing ones (slots 1 .. count): VARSEK_INDEXLIMIT
// beyond 30, VARSEK_INDEXNAMEREQUIRED, VARSEK_INVALIDINDEXNAME, VARSEK_INDEXEXISTS; then the
// field checks of ValidateIndexFields. On success the key length is set.
TSchemaError ValidateSecondaryIndex(std::span<const TIndexDescriptor> existing_secondaries,
                                    TIndexDescriptor& index,
                                    std::span<const TFieldDescriptor> fields,
                                    uint32_t index_page_size);

// Field list and key length of a primary or secondary index: 1..128 fields (VARSEK_INDEXLIMIT
// above 128), field numbers and types (see IndexSegmentsLength), segments 1..4106 and at most
// (page size - 13) / 3 (VARSEK_INVALIDKEY). Completes the descending flags of a descending
// index and sets KeyLength, adding the RecordID suffix when the index is not unique.
TSchemaError ValidateIndexFields(TIndexDescriptor& index, std::span<const TFieldDescriptor> fields,
                                 uint32_t index_page_size);

// Full-text index fields: at most 128 (VARSEK_INDEXLIMIT), each a String or Memo field
// (VARSEK_INVALIDIDXDESC for an unknown number, VARSEK_SEARCHCOLREQD for another type).
TSchemaError ValidateTextIndex(std::span<const int16_t> field_numbers,
                               std::span<const TFieldDescriptor> fields);

}  // namespace varsek
