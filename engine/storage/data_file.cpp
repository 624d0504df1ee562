/*
 * Manages a table's data file: a header, the field descriptors straight after it, then fixed-size
 * record units served through the TBufferedFile cache. Open reads and checks the header, unlocks
 * an encrypted table by password, reads the descriptors and only then sizes the pool; CreateTable
 * lays out the fields before Create resets the file and then writes the header and descriptors.
 * Header changes collect in header_ under header_changed_ until WriteHeader stores them and moves
 * the change counter, which ReloadHeaderIfChanged uses to skip reloads. Deleted records form a
 * free chain headed by FirstFreeRecord and linked through record links, which AllocateRecord uses
 * up before it appends. Record and semaphore numbers map to lock bytes counted down from
 * engine-given offsets.
 */
#include "engine/storage/data_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/storage/base_file.h"
#include "engine/storage/storage_engine.h"
#include "engine/storage/storage_table.h"
#include "engine/storage/table_password.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "platform/date_time.h"

namespace varsek {

namespace {

// The smallest record image a table can have: the 25-byte prefix rounded up to 8.
constexpr uint16_t kMinRecordSize = 32;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TRecord

void TRecord::SetRecordStatus(uint8_t status) {
  // Each setter marks the buffer dirty so that the next flush writes the record.
  varsek::SetRecordStatus(Data(), status);
  Dirty = true;
}

void TRecord::SetRecordLink(int32_t link) {
  varsek::SetRecordLink(Data(), link);
  Dirty = true;
}

void TRecord::SetRecordID(int32_t id) {
  varsek::SetRecordID(Data(), id);
  Dirty = true;
}

void TRecord::SetRecordHash(const Md5Digest& hash) {
  varsek::SetRecordHash(Data(), hash);
  Dirty = true;
}

// ---------------------------------------------------------------------------------------------
// TDataFile: construction, errors

TDataFile::TDataFile(TStorageTable& table, std::string file_name, bool in_memory)
    : TBufferedFile(table, std::move(file_name), in_memory) {}

// DropAll frees the buffers without writing them, so anything not flushed before destruction is
// lost.
TDataFile::~TDataFile() { DropAll(); }

void TDataFile::Raise(uint16_t code) const { RaiseTableError(code); }

void TDataFile::RaiseCorrupt() { Raise(VARSEK_FILECORRUPT); }

// ---------------------------------------------------------------------------------------------
// Opening, creating, closing

void TDataFile::Open(const TPasswordLookup& find_password) {
  // The base file is opened first; any failure after that is undone by Close before the exception
  // passes on.
  TBufferedFile::Open();
  try {
    // While layout_known_ is false, TakeHeader does not compare record size or field count; it
    // becomes true only once the descriptors are read.
    layout_known_ = false;
    header_ = ReadStoredHeader();
    header_changed_ = descriptors_changed_ = creating_ = false;
    CheckOpenedHeader(header_);
    UnlockWithPassword(find_password);
    ReadDescriptors();
    layout_known_ = true;
    ResetPool();
  } catch (...) {
    Close();
    throw;
  }
}

void TDataFile::CheckOpenedHeader(const TDataHeader& header) {
  // A nonzero code from the open check is raised as is. The size test that follows rejects 24
  // (below 32) and 36 (not a multiple of 8), but accepts 40.
  if (uint16_t code = CheckDataHeaderOnOpen(header, Engine().EngineSignatureDigest())) Raise(code);
  // Records are read and hashed by RecordSize: a size that cannot hold the record prefix, or
  // that is no multiple of the cipher block, makes every record unusable.
  if (header.RecordSize < kMinRecordSize || header.RecordSize % 8 != 0) Raise(VARSEK_HEADERCORRUPT);
}

void TDataFile::UnlockWithPassword(const TPasswordLookup& find_password) {
  // Both are cleared first, so an unencrypted table, or a failed unlock, keeps no cipher from an
  // earlier open.
  password_ = nullptr;
  Table().Cipher = nullptr;
  if (!header_.Encrypted) return;
  // Without a lookup there is no password, and an encrypted table is then refused.
  TDataPassword* password = find_password ? find_password(header_.PasswordCheck.data()) : nullptr;
  // The lookup is trusted to find, not to check: a wrong password would decipher garbage.
  if (!password || !Engine().Crypto.PasswordCheckMatches(password->Context(), password->Digest(),
                                                         header_.PasswordCheck.data()))
    Raise(VARSEK_NOTSUFFTABLERIGHTS);
  password_ = password;
  // The table's cipher points at the context held by the password object; it is not copied.
  Table().Cipher = &password->Context();
}

void TDataFile::ReadDescriptors() {
  // The descriptors sit right after the header: FieldCount times kSize bytes.
  const size_t length = size_t(header_.FieldCount) * field_descriptor::kSize;
  std::vector<uint8_t> area(length);
  // With no fields nothing is read, and deciphering a zero-length area processes no blocks.
  if (length > 0) {
    TFileAccess access(*this);
    Seek(0, int64_t(data_header::kSize));
    ReadBuffer(area.data(), length, false);
  }
  // The whole area is deciphered as one chain, matching WriteDescriptors, which enciphers it as
  // one buffer.
  if (Table().Cipher) Engine().Crypto.DecryptBuffer(*Table().Cipher, area.data(), length);
  fields_ = DecodeFieldDescriptors(area.data(), header_.FieldCount);
  // Derived sizes are not stored in the file; they are recomputed after every decode.
  for (TFieldDescriptor& field : fields_) DeriveFieldSizes(field);
}

void TDataFile::Create() {
  TBufferedFile::Create();
  DropAll();
  header_ = TDataHeader{};
  // NextRecordNumber 1 means the new file holds no record units.
  header_.FormatVersion = kCurrentFormatVersion;
  header_.SignatureDigest = Engine().EngineSignatureDigest();
  header_.NextRecordNumber = 1;
  fields_.clear();
  password_ = nullptr;
  // creating_ stays true until the first WriteHeader; it lets SetTableInfo turn a LastAutoInc of
  // -1 into 0.
  header_changed_ = descriptors_changed_ = creating_ = true;
  layout_known_ = true;
}

void TDataFile::CreateTable(const TTableInfo& info, std::span<const TFieldDescriptor> fields,
                            TDataPassword* password) {
  // The layout is checked before the file is touched.
  std::vector<TFieldDescriptor> laid_out(fields.begin(), fields.end());
  if (laid_out.size() > kMaxFieldCount) Raise(VARSEK_FLDLIMIT);
  uint16_t record_size = 0, blob_count = 0;
  TSchemaError error = LayoutFields(laid_out, record_size, blob_count);
  if (error.Failed())
    Engine().RaiseEngineError(error.Code, {.FieldName = error.FieldName,
                                           .IndexName = error.IndexName,
                                           .TableName = Table().TableName()});

  TTableInfo table_info = info;
  // Encryption follows only from whether a password is given; any check the caller passed is
  // replaced by one computed from the password's own context.
  table_info.Encrypted = password != nullptr;
  table_info.PasswordCheck = {};
  if (password)
    table_info.PasswordCheck =
        Engine().Crypto.PasswordCheckFor(password->Context(), password->Digest());

  Create();
  try {
    password_ = password;
    // The cipher must be set before WriteDescriptors, which enciphers the descriptors and refuses
    // an encrypted table without a cipher.
    Table().Cipher = password ? &password->Context() : nullptr;
    SetTableInfo(table_info);
    SetFieldDescriptors(laid_out);
    // The header goes first and the descriptors after it; both were marked changed by the two
    // setters above.
    WriteHeader(true);
    WriteDescriptors();
  } catch (...) {
    Close();
    throw;
  }
}

void TDataFile::Close() {
  DropAll();
  fields_.clear();
  password_ = nullptr;
  header_changed_ = descriptors_changed_ = creating_ = layout_known_ = false;
  TBufferedFile::Close();
}

// ---------------------------------------------------------------------------------------------
// Buffered-file slots

std::unique_ptr<TBuffer> TDataFile::NewBuffer() { return std::make_unique<TRecord>(*this); }

// Both growth limits come from the engine and are checked by CheckCanGrow.
int64_t TDataFile::GrowthLimitRecords() const { return Engine().MaxRecordCount(); }

int64_t TDataFile::GrowthLimitBytes() const { return Engine().MaxTableFileSize(); }

void TDataFile::CheckCanGrow() {
  // A record size of zero means no layout has been set, so there is nothing to append.
  if (header_.RecordSize == 0) RaiseCorrupt();  // no descriptors yet: nothing to append
  // new_end is where one more unit would end. For example, with 10 units the eleventh adds
  // RecordSize bytes past EndOfUnits(); growth fails when the unit count already reaches the
  // record limit or new_end passes the byte limit.
  const uint64_t new_end = EndOfUnits() + header_.RecordSize;
  if (int64_t(UnitCount()) >= GrowthLimitRecords() || new_end > uint64_t(GrowthLimitBytes()))
    Raise(VARSEK_TABLEFULL);
}

// Appending a unit moves NextRecordNumber, so UnitCount grows by one.
void TDataFile::CountNewUnit() { IncNextRecordNumber(); }

uint32_t TDataFile::MaxBufferCount() {
  // For example, a 100000-byte budget with 1000-byte buffers, 250 bytes of overhead each and a
  // count limit of 50 gives min(80, 50) = 50 buffers.
  return PoolSize(uint32_t(Engine().MaxTableDataBufferSize()),
                  uint32_t(Engine().MaxTableDataBufferCount()), MemoryBufferSize(),
                  kBufferOverhead);
}

// Half the pool capacity, but at least 1: a capacity of 1 gives 1, and 9 gives 4.
uint32_t TDataFile::ReadAheadBase() { return std::max<uint32_t>(1, Capacity() / 2); }

uint32_t TDataFile::UnitCount() {
  // NextRecordNumber is one past the last unit, so a value of 1 or less gives zero units.
  return header_.NextRecordNumber > 1 ? uint32_t(header_.NextRecordNumber - 1) : 0;
}

uint32_t TDataFile::ReadAheadCount(TDataCursor* cursor, TReadDirection direction) {
  // The cursor's callback picks the count, clamped into 1..ReadAheadLimit(). For example, 0
  // becomes 1, and 500 with a limit of 64 becomes 64.
  uint32_t count = CursorReadAhead ? CursorReadAhead(cursor, direction) : 1;
  return std::clamp<uint32_t>(count, 1, ReadAheadLimit());
}

TDataHeader TDataFile::ReadStoredHeader() {
  std::array<uint8_t, data_header::kSize> bytes;
  {
    // The header is read straight from the file, not through the unit cache; TFileAccess spans the
    // seek and the read.
    TFileAccess access(*this);
    Seek(0, 0);
    ReadBuffer(bytes.data(), bytes.size(), false);
  }
  return TDataHeader::Decode(bytes.data());
}

void TDataFile::TakeRemoteDescription(const TDataHeader& header,
                                      std::vector<TFieldDescriptor> fields) {
  // A remote description replaces the local one without marking anything changed, so nothing is
  // written back for it.
  header_ = header;
  fields_ = std::move(fields);
  for (TFieldDescriptor& field : fields_) DeriveFieldSizes(field);
  header_changed_ = descriptors_changed_ = false;
}

void TDataFile::TakeRemoteCounters(int32_t next_record_number, int32_t last_auto_inc,
                                   double last_updated, int32_t record_count) {
  // Only the counters are taken; header_changed_ is left as it was.
  header_.NextRecordNumber = next_record_number;
  header_.LastAutoInc = last_auto_inc;
  header_.SetLastUpdated(last_updated);
  header_.RecordCount = record_count;
}

namespace {

// The local time of now, as platform::NowLocal gives it, with the time zone's rules consulted
// once a second instead of at every header write, where the conversion was a measurable part of
// a post. Zone offsets change on whole seconds, so the milliseconds add to the second's start.
double HeaderTimeNow() {
  // The cache is per thread; a cached_second of -1 means nothing is cached yet.
  thread_local int64_t cached_second = -1;
  thread_local int64_t local_days = 0, local_ms = 0;
  const int64_t unix_ms = platform::DateTimeToUnixMs(platform::NowUtc());
  // Times before the epoch go through NowLocal, since the split into seconds and milliseconds
  // below assumes a non-negative value.
  if (unix_ms < 0) return platform::NowLocal();
  const int64_t second = unix_ms / 1000;
  if (second != cached_second) {
    const double start = platform::UtcToLocal(platform::UnixMsToDateTime(second * 1000));
    int64_t days = 0, ms = 0;
    // A failed split is not cached, so the next call tries again.
    if (!platform::SplitDateTime(start, days, ms) || days < 0) return platform::NowLocal();
    cached_second = second;
    local_days = days;
    local_ms = ms;
  }
  // For example, unix_ms 1234567 gives second 1234, converted once, and 567 ms added to that
  // second's local start.
  return platform::ComposeDateTime(local_days, local_ms + unix_ms % 1000);
}

}  // namespace

// Going through TakeHeader means a reread header is also checked against the known layout.
void TDataFile::ReadHeader() { TakeHeader(ReadStoredHeader()); }

void TDataFile::TakeHeader(TDataHeader header) {
  // The cache and the descriptors are shaped by these two; they change only while the table
  // is held exclusively, never under an open file.
  if (layout_known_ &&
      (header.RecordSize != header_.RecordSize || header.FieldCount != header_.FieldCount))
    Raise(VARSEK_HEADERCORRUPT);
  header_ = std::move(header);
  header_changed_ = false;
}

bool TDataFile::WriteHeader(bool force) {
  if (!force && !header_changed_) return false;
  // Every write advances the counter, forced or not, so other processes comparing counters see it.
  header_.ChangeCounter = NextCounterValue(header_.ChangeCounter);
  header_.SetLastUpdated(HeaderTimeNow());
  // WorkingFlag is 1 when the write carries pending changes and 0 for a forced write of an
  // unchanged header.
  header_.WorkingFlag = header_changed_ ? 1 : 0;
  std::array<uint8_t, data_header::kSize> bytes;
  header_.Encode(bytes.data());
  {
    TFileAccess access(*this);
    Seek(0, 0);
    WriteBuffer(bytes.data(), bytes.size());
  }
  header_changed_ = false;
  creating_ = false;
  Table().MarkWritten();
  return true;
}

void TDataFile::MarkHeaderChanged() {
  // The counter moves here as well, before anything reaches the disk.
  header_.ChangeCounter = NextCounterValue(header_.ChangeCounter);
  header_changed_ = true;
  Table().MarkWritten();
}

void TDataFile::Empty() {
  // The base Empty runs first; then the record counters go back to those of a new file. Layout,
  // table info and LastBlobStamp are kept.
  TBufferedFile::Empty();
  header_.ChangeCounter = 0;
  header_.FirstFreeRecord = 0;
  header_.NextRecordNumber = 1;
  header_.LastRecordID = 0;
  header_.LastAutoInc = 0;
  header_.RecordCount = 0;
  SetHeaderChanged();
}

void TDataFile::CheckHeader() {
  // Locale 0 counts as available without asking the engine.
  const bool locale_available = header_.LocaleId == 0 || Engine().IsValidLocale(header_.LocaleId);
  // This check includes the file's size; CheckHeaderLayout below checks the same header without
  // it.
  if (uint16_t code = varsek::CheckHeader(header_, fields_, uint64_t(FileSize()), locale_available))
    Raise(code);
}

void TDataFile::CheckHeaderLayout() {
  const bool locale_available = header_.LocaleId == 0 || Engine().IsValidLocale(header_.LocaleId);
  if (uint16_t code = varsek::CheckHeaderLayout(header_, fields_, locale_available)) Raise(code);
}

TStoredUnits TDataFile::StoredRecords() {
  // A negative file size is treated as an empty file.
  return StoredUnits(uint64_t(std::max<int64_t>(0, FileSize())), DataStart(), header_.RecordSize);
}

void TDataFile::SetStoredRecordCount(uint32_t count) {
  // Dropping the cache first means no cached record past the new end survives to be written back.
  DropAll();
  // For example, a count of 5 with 64-byte records ends at DataStart() + 320; only a longer file
  // is cut, and a shorter one is not extended.
  const uint64_t end = DataStart() + uint64_t(count) * header_.RecordSize;
  if (uint64_t(std::max<int64_t>(0, FileSize())) > end) {
    TFileAccess access(*this);
    Seek(0, int64_t(end));
    WriteBuffer(nullptr, 0);  // truncates here
    Table().MarkWritten();
  }
  // NextRecordNumber becomes count + 1, so UnitCount() equals count.
  if (header_.NextRecordNumber != int32_t(count) + 1) {
    header_.NextRecordNumber = int32_t(count) + 1;
    SetHeaderChanged();
  }
}

bool TDataFile::ReloadHeaderIfChanged() {
  // The counter before the reload decides the result.
  const int32_t before = header_.ChangeCounter;
  // This runs at every table lock. A mapping of the header shows another process's last write
  // exactly as a read would, without the system call; files that have none are read.
  std::array<uint8_t, data_header::kSize> bytes;
  if (File() && File()->ReadHead(bytes.data(), bytes.size())) {
    // Every write of the header moves its counter: while it stands where our own last write or
    // read left it, our unchanged copy is what the file holds. The layout is compared all the
    // same, so that a header changed behind the counter's back is still refused.
    using namespace data_header;
    // With local unsaved changes the header is always taken from the file, and TakeHeader then
    // clears header_changed_.
    if (!header_changed_ && le::GetI32(bytes.data() + kChangeCounter) == before &&
        le::GetU16(bytes.data() + kRecordSize) == header_.RecordSize &&
        le::GetU16(bytes.data() + kFieldCount) == header_.FieldCount)
      return false;
    TakeHeader(TDataHeader::Decode(bytes.data()));
  } else {
    ReadHeader();
  }
  // True only when the counter moved; a reload that finds the same counter answers false.
  return header_.ChangeCounter != before;
}

// ---------------------------------------------------------------------------------------------
// Header and descriptors

bool TDataFile::WriteDescriptors() {
  // Nothing is written unless the descriptors changed.
  if (!descriptors_changed_) return false;
  // An encrypted table's descriptors are never written in the clear.
  if (header_.Encrypted && !Table().Cipher) Raise(VARSEK_NOTSUFFTABLERIGHTS);
  const size_t length = fields_.size() * field_descriptor::kSize;
  std::vector<uint8_t> area(length);
  EncodeFieldDescriptors(fields_, area.data());
  // The encoded area is enciphered as one buffer, so ReadDescriptors can decipher it in one chain.
  if (header_.Encrypted) Engine().Crypto.EncryptBuffer(*Table().Cipher, area.data(), length);
  {
    TFileAccess access(*this);
    Seek(0, int64_t(data_header::kSize));
    WriteBuffer(area.data(), length);
    // When the table asks for it, the file is flushed while the access is still held.
    if (Table().ForceBufferFlush) FlushFile();
  }
  descriptors_changed_ = false;
  Table().MarkWritten();
  return true;
}

bool TDataFile::UpdateFieldDescriptor(int number, const TFieldDescriptor& descriptor) {
  // Field numbers start at 1; an out-of-range number changes nothing and gives false.
  if (number < 1 || size_t(number) > fields_.size()) return false;
  TFieldDescriptor& stored = fields_[size_t(number - 1)];
  // Only names, texts and constraints are copied, cut to their limits; type, size and position
  // stay, so the record layout does not change.
  stored.FieldNumber = descriptor.FieldNumber;
  stored.FieldName = descriptor.FieldName.substr(0, kMaxObjectNameLength);
  stored.FieldSubType = descriptor.FieldSubType;
  stored.FieldDescription = descriptor.FieldDescription.substr(0, kMaxDescriptionLength);
  stored.Required = descriptor.Required;
  stored.DefaultValue = descriptor.DefaultValue.substr(0, kMaxValueTextLength);
  stored.MinValue = descriptor.MinValue.substr(0, kMaxValueTextLength);
  stored.MaxValue = descriptor.MaxValue.substr(0, kMaxValueTextLength);
  descriptors_changed_ = true;
  return true;
}

void TDataFile::SetTableInfo(const TTableInfo& info) {
  header_.LocaleId = info.LocaleId;
  header_.UserMajorVersion = info.UserMajorVersion;
  header_.UserMinorVersion = info.UserMinorVersion;
  // A LastAutoInc of -1 means 0 only while the file is being created; otherwise the value is taken
  // as given.
  header_.LastAutoInc = creating_ && info.LastAutoInc == -1 ? 0 : info.LastAutoInc;
  header_.BlobBlockSize = info.BlobBlockSize;
  header_.IndexPageSize = info.IndexPageSize;
  header_.Description = info.Description.substr(0, kMaxDescriptionLength);
  header_.PasswordCheck = info.PasswordCheck;
  header_.Encrypted = info.Encrypted;
  SetHeaderChanged();
}

void TDataFile::SetFieldDescriptors(std::span<const TFieldDescriptor> descriptors) {
  // These are the same limit and layout checks as in CreateTable, so a bad layout leaves the
  // current one in place.
  if (descriptors.size() > kMaxFieldCount) Raise(VARSEK_FLDLIMIT);
  std::vector<TFieldDescriptor> fields(descriptors.begin(), descriptors.end());
  uint16_t record_size = 0, blob_count = 0;
  TSchemaError error = LayoutFields(fields, record_size, blob_count);
  if (error.Failed())
    Engine().RaiseEngineError(error.Code, {.FieldName = error.FieldName,
                                           .IndexName = error.IndexName,
                                           .TableName = Table().TableName()});
  // Cached records have the old size, so they go before the layout changes, and ResetPool sizes
  // the pool for the new record size afterwards.
  DropAll();
  fields_ = std::move(fields);
  header_.FieldCount = uint16_t(fields_.size());
  header_.RecordSize = record_size;
  header_.BlobFieldCount = blob_count;
  layout_known_ = true;
  descriptors_changed_ = true;
  SetHeaderChanged();
  ResetPool();
}

// ---------------------------------------------------------------------------------------------
// Counters

void TDataFile::SetFirstFreeRecord(int32_t value) {
  // Setting an unchanged value does not mark the header changed, which spares a header write.
  if (header_.FirstFreeRecord == value) return;
  header_.FirstFreeRecord = value;
  SetHeaderChanged();
}

void TDataFile::IncNextRecordNumber() {
  header_.NextRecordNumber++;
  SetHeaderChanged();
}

int32_t TDataFile::NextRecordID() {
  // The ID is advanced by NextCounterValue, marked for the next header write and returned.
  header_.LastRecordID = NextCounterValue(header_.LastRecordID);
  SetHeaderChanged();
  return header_.LastRecordID;
}

void TDataFile::SetLastRecordID(int32_t value) {
  if (header_.LastRecordID == value) return;
  header_.LastRecordID = value;
  SetHeaderChanged();
}

void TDataFile::SetBlobBlockSize(uint32_t value) {
  if (header_.BlobBlockSize == value) return;
  header_.BlobBlockSize = value;
  SetHeaderChanged();
}

void TDataFile::SetLastAutoInc(int32_t value) {
  if (header_.LastAutoInc == value) return;
  header_.LastAutoInc = value;
  SetHeaderChanged();
}

int32_t TDataFile::NextAutoInc() {
  header_.LastAutoInc = NextCounterValue(header_.LastAutoInc);
  SetHeaderChanged();
  return header_.LastAutoInc;
}

int32_t TDataFile::NextBlobStamp() {
  header_.LastBlobStamp = NextCounterValue(header_.LastBlobStamp);
  SetHeaderChanged();
  return header_.LastBlobStamp;
}

void TDataFile::SetLastBlobStamp(int32_t value) {
  if (header_.LastBlobStamp == value) return;
  header_.LastBlobStamp = value;
  SetHeaderChanged();
}

void TDataFile::IncRecordCount() {
  // Neither increment nor decrement checks bounds.
  header_.RecordCount++;
  SetHeaderChanged();
}

void TDataFile::DecRecordCount() {
  header_.RecordCount--;
  SetHeaderChanged();
}

void TDataFile::SetRecordCount(int32_t value) {
  if (header_.RecordCount == value) return;
  header_.RecordCount = value;
  SetHeaderChanged();
}

// ---------------------------------------------------------------------------------------------
// Records

bool TDataFile::GetRecord(TDataCursor* cursor, uint32_t number, TReadDirection direction,
                          bool read_ahead, TRecord*& record) {
  // On failure the caller gets a null record.
  record = nullptr;
  TBuffer* buffer = nullptr;
  // Index number 0 selects the data records themselves.
  if (!GetBuffer(cursor, 0, number, direction, read_ahead, buffer)) return false;
  record = static_cast<TRecord*>(buffer);
  // A live record's link is set to its own number; a deleted record keeps its link, which points
  // to the next record in the free chain.
  if (!record->Deleted()) record->SetRecordLinkUnmarked(int32_t(number));
  return true;
}

bool TDataFile::AllocateRecord(uint32_t& number, TRecord*& record) {
  record = nullptr;
  const int32_t first_free = header_.FirstFreeRecord;
  // A chain head outside the records would append a record or read past the end.
  if (first_free < 0 || (first_free > 0 && uint32_t(first_free) > UnitCount())) RaiseCorrupt();
  // For example, with an empty chain and 10 units, record 11 is appended; with a head of 7, record
  // 7 is reused and the head becomes its link.
  number = first_free != 0 ? uint32_t(first_free) : UnitCount() + 1;
  TRecord* allocated = nullptr;
  if (!GetRecord(nullptr, number, TReadDirection::None, false, allocated)) return false;
  if (first_free != 0) {
    // Only a deleted record may head the chain: anything else would overwrite a live record.
    if (!allocated->Deleted()) {
      // The pin is released before raising, so the buffer does not stay pinned.
      ReleaseBuffer(allocated);
      RaiseCorrupt();
    }
    SetFirstFreeRecord(FreeLinkOf(*allocated));
  }
  // An allocated record's link holds its own number, like every live record read by GetRecord.
  allocated->SetRecordLink(int32_t(number));
  record = allocated;
  return true;
}

void TDataFile::FreeRecord(TRecord& record) {
  // A record pushed twice would make the chain a cycle that hands out live records.
  if (record.Deleted()) RaiseCorrupt();
  // The record is pushed onto the chain head. For example, with a head of 7, freeing record 3
  // gives record 3 a link of 7 and makes 3 the head.
  record.SetRecordStatus(kRecordDeleted);
  record.SetRecordLink(header_.FirstFreeRecord);
  SetFirstFreeRecord(int32_t(record.Number));
}

Md5Digest TDataFile::ComputeRecordHash(const uint8_t* image) const {
  // The hash covers RecordSize bytes of the image and depends on the field list and query_result_.
  return varsek::ComputeRecordHash(image, header_.RecordSize, fields_, query_result_);
}

// ---------------------------------------------------------------------------------------------
// Lock bytes

uint64_t TDataFile::RecordLockOffset(uint32_t number) const {
  // Record lock bytes count down from the top: record 1 locks top - 1 and record n locks top - n.
  // Semaphores count down the same way from the start of the record lock region.
  return uint64_t(Engine().LockRegionTop()) - number;
}

uint64_t TDataFile::SemaphoreLockOffset(uint32_t number) const {
  return uint64_t(Engine().RecordLockRegionStart()) - number;
}

namespace {

// Numbers from 1 to last pass; 0 or anything above last is refused before any lock call.
bool InRange(uint32_t number, int64_t last) { return number >= 1 && int64_t(number) <= last; }

}  // namespace

bool TDataFile::LockRecordByte(uint32_t number) {
  return InRange(number, Engine().MaxRecordCount()) && LockBytes(RecordLockOffset(number), 1);
}

bool TDataFile::UnlockRecordByte(uint32_t number) {
  return InRange(number, Engine().MaxRecordCount()) && UnlockBytes(RecordLockOffset(number), 1);
}

bool TDataFile::LockRecordRange() {
  // The whole record region, MaxRecordCount bytes from its start, is locked in one call.
  return LockBytes(uint64_t(Engine().RecordLockRegionStart()), uint64_t(Engine().MaxRecordCount()));
}

bool TDataFile::UnlockRecordRange() {
  return UnlockBytes(uint64_t(Engine().RecordLockRegionStart()),
                     uint64_t(Engine().MaxRecordCount()));
}

bool TDataFile::LockSemaphoreByte(uint32_t number) {
  return InRange(number, Engine().SemaphoreCount()) && LockBytes(SemaphoreLockOffset(number), 1);
}

bool TDataFile::UnlockSemaphoreByte(uint32_t number) {
  return InRange(number, Engine().SemaphoreCount()) && UnlockBytes(SemaphoreLockOffset(number), 1);
}

}  // namespace varsek
