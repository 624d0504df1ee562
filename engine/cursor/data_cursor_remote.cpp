// The remote form of the cursor's operations: each one request to the server cursor, whose
// handle CREATECURSOR gave out. Requests that depend on the position carry the client's
// bookmark, BOF and EOF (the server cursor follows them); every reply carries the cursor state
// (see server/handlers_cursor.cpp for the field order), which the client keeps. Sequential
// steps read ahead (GETNEXTRECORD and GETPRIORRECORD with a count), so that a scan costs one
// request per read-ahead.
#include "engine/cursor/data_cursor_remote.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_stream.h"
#include "engine/expr/expression_value.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"

namespace varsek {

TRemoteLink& TDataCursor::Link() const { return remote_->Link; }

uint32_t TDataCursor::RemoteHandle() {
  if (remote_->Handle != 0) return remote_->Handle;
  remote_->OwnHandle = true;
  if (!directory_.SpareRemoteCursors.empty()) {
    remote_->Handle = directory_.SpareRemoteCursors.back();
    directory_.SpareRemoteCursors.pop_back();
    return remote_->Handle;
  }
  TRemoteRequestLock lock(Link());
  Link().BeginRequest(REQUEST_CREATECURSOR).WriteU32(directory_.RemoteHandle());
  remote_->Handle = Link().ExchangeRequest().ReadU32();
  return remote_->Handle;
}

TWireWriter& TDataCursor::BeginRemote(uint16_t code) {
  const uint32_t handle = RemoteHandle();
  if (!remote_->PendingFreeFields.empty()) remote_->SettlePendingFrees(*this, code);
  TWireWriter& request = Link().BeginRequest(code);
  request.WriteU32(handle);
  return request;
}

void TDataCursor::WriteClientPosition(TWireWriter& request) {
  request.WriteField(remote_->Bookmark.data(), remote_->BookmarkLength);
  request.WriteBool(bof_);
  request.WriteBool(eof_);
  DropReadAhead();
}

TWireReader& TDataCursor::ExchangeRemote() {
  TRemoteLink& link = Link();
  if (remote_->CallbackFilters == 0) return link.ExchangeRequest();
  // The server asks about each record its callback filters look at.
  link.SendRequest();
  while (std::optional<TCallbackKind> kind = link.ReceiveResponse()) {
    if (*kind != TCallbackKind::ckFilter) Raise(VARSEK_REMOTECALLBACKERR);
    TWireReader& callback = link.Response();
    const std::span<const uint8_t> record = callback.ReadField();
    const uint32_t number = callback.ReadU32();
    link.AnswerCallback(RemoteJudge(record, number));
  }
  link.CheckResponse();
  return link.Response();
}

bool TDataCursor::RemoteJudge(std::span<const uint8_t> record, uint32_t number) {
  // The callback does not say which filter asks: every active callback filter must accept,
  // which is what the server's filters together ask anyway.
  for (const auto& filter : filters_) {
    if (!filter->IsCallback || !filter->Active) continue;
    if (!filter->Callback(filter->CallbackObject, uint16_t(record.size()), record.data(), number))
      return false;
  }
  return true;
}

void TDataCursor::ReadRemoteState(TWireReader& response) {
  TRemoteCursor& remote = *remote_;
  remote.CurrentHeld = false;
  remote.RecordNumber = response.ReadU32();
  physical_ = response.ReadU32();
  remote.RecordCount = response.ReadU32();
  const uint32_t physical_count = response.ReadU32();
  const int32_t last_auto_inc = response.ReadI32();
  const double last_updated = response.ReadDouble();
  const int32_t table_records = response.ReadI32();
  remote.BookmarkLength =
      response.ReadField(remote.Bookmark.data(), uint32_t(remote.Bookmark.size()));
  bof_ = response.ReadBool();
  eof_ = response.ReadBool();
  if (table_)
    table_->DataFile().TakeRemoteCounters(int32_t(physical_count + 1), last_auto_inc, last_updated,
                                          table_records);
}

// A record image of the reply into `buffer` (when given) and the current record.
void TDataCursor::ReadRemoteRecord(TWireReader& response, uint8_t* buffer) {
  const std::span<const uint8_t> record = response.ReadField();
  if (record.size() != record_size_) Raise(VARSEK_REMOTEINVREQUEST);
  std::copy(record.begin(), record.end(), current_.begin());
  if (buffer) std::copy(record.begin(), record.end(), buffer);
  remote_->CurrentHeld = true;
}

void TDataCursor::DropReadAhead() {
  remote_->AheadHeld = false;
  remote_->AheadTriples.Reset(nullptr, 0);
  remote_->AheadCount = TRemoteCursor::kFirstAheadCount;
}

// Before a request that moves relative to the server cursor's own position and does not carry
// the client's: when the client has not used up the steps read ahead, the server cursor goes
// back to the client's record.
void TDataCursor::SyncReadAhead() {
  if (!remote_->AheadHeld || remote_->AheadTriples.AtEnd()) {
    DropReadAhead();
    return;
  }
  RemoteFollowingRequest(REQUEST_REFRESH);
}

void TDataCursor::RemoteFree() noexcept {
  if (!remote_ || remote_->Handle == 0) return;
  std::vector<uint32_t>& spare = directory_.SpareRemoteCursors;
  if (remote_->OwnHandle && !remote_->ServerOpen && directory_.RemoteHandle() != 0 &&
      spare.size() < TDataDirectory::kMaxSpareRemoteCursors) {
    try {
      spare.push_back(remote_->Handle);
      remote_->Handle = 0;
      return;
    } catch (...) {
      // No room to keep it: freed on the server below.
    }
  }
  try {
    if (Link().LoggedIn()) {
      TRemoteRequestLock lock(Link());
      Link().BeginRequest(REQUEST_FREECURSOR).WriteU32(remote_->Handle);
      remote_->Handle = 0;
      Link().ExchangeRequest();
    }
  } catch (...) {
    // The server frees its cursors with the session or the directory.
  }
  remote_->Handle = 0;
}

// --- opening and closing -------------------------------------------------------------------------

void TDataCursor::RemoteOpenCursor(const TCursorOpenOptions& options) {
  if (open_) CloseCursor();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_OPENCURSOR);
  remote_->ServerOpen = true;  // until a CLOSECURSOR succeeds
  request.WriteString(table_name_);
  request.WriteBool(options.Exclusive);
  request.WriteBool(options.ReadOnly);
  TakeRemoteOpen(ExchangeRemote(), options);
  remote_->BeginSerial = Link().MessagesSent();  // an open ends at the beginning
}

void TDataCursor::AttachRemoteCursor(uint32_t handle, std::string_view table_name,
                                     TWireReader& description, bool read_only) {
  if (open_) CloseCursor();
  remote_->Handle = handle;
  remote_->OwnHandle = false;  // the statement's result owns it
  table_name_ = table_name;
  TCursorOpenOptions options;
  options.ReadOnly = read_only;
  TakeRemoteOpen(description, options);
}

void TDataCursor::TakeRemoteOpen(TWireReader& response, const TCursorOpenOptions& options) {
  // The server cursor is open now: a failure below closes it again.
  try {
    const bool table_read_only = response.ReadBool();
    response.ReadBool();  // read-only by attribute: the server's concern
    const std::span<const uint8_t> header_bytes = response.ReadField();
    if (header_bytes.size() != kDataHeaderSize) Raise(VARSEK_REMOTEINVREQUEST);
    const TDataHeader header = TDataHeader::Decode(header_bytes.data());
    TWireReader state = response;  // read once the table is known
    for (int i = 0; i < 10; ++i) response.SkipField();
    const uint8_t index = response.ReadU8();
    const std::span<const uint8_t> field_area = response.ReadField();
    if (field_area.size() != size_t(header.FieldCount) * field_descriptor::kSize)
      Raise(VARSEK_REMOTEINVREQUEST);
    const int secondary = std::min<int>(response.ReadU8(), kMaxSecondaryIndexes);
    const std::span<const uint8_t> index_area = response.ReadField();
    if (index_area.size() != size_t(secondary + 2) * index_descriptor::kSize)
      Raise(VARSEK_REMOTEINVREQUEST);
    std::array<TIndexDescriptor, kIndexSlotCount> indexes;
    for (int slot = 0; slot <= secondary + 1; ++slot)
      indexes[size_t(slot <= secondary ? slot : kTextIndexSlot)] =
          TIndexDescriptor::Decode(index_area.data() + size_t(slot) * index_descriptor::kSize);

    TOpenTableOptions table_options;
    table_options.Exclusive = options.Exclusive;
    // A statement's result keeps a description of its own: a projected live result shows its
    // table's fields renumbered, which a cursor on the table itself must not take over.
    std::string registered = table_name_;
    if (!remote_->OwnHandle) {
      registered += '\x01' + std::to_string(remote_->Handle);
      table_options.DisplayName = table_name_;
    }
    table_ = &directory_.OpenTable(registered, table_options);
    ++table_->CursorCount;
    open_ = true;
    TDataFile& data = table_->DataFile();
    std::vector<TFieldDescriptor> fields =
        DecodeFieldDescriptors(field_area.data(), header.FieldCount);
    // The working area is meaningless on disk, but the server's copy marks the hidden columns
    // of a query result there, and the client's table description keeps them hidden.
    for (size_t i = 0; i < fields.size(); ++i)
      fields[i].Hidden = field_area[i * field_descriptor::kSize + field_descriptor::kHidden] != 0;
    data.TakeRemoteDescription(header, std::move(fields));
    table_->IndexFile().SetSchema({data.IndexPageSize(), data.Fields(), data.LocaleId()});
    table_->IndexFile().TakeRemoteDescriptors(indexes, secondary);
    exclusive_ = options.Exclusive;
    read_only_ = options.ReadOnly || table_read_only;
    skip_change_checks_ = true;
    locale_ = platform::Locale::Get(data.LocaleId());
    record_size_ = data.RecordSize();
    for (auto* buffer : {&current_, &locate_saved_}) buffer->assign(record_size_, 0);
    SelectIndex(index);
    range_active_ = false;
    DropReadAhead();
    ReadRemoteState(state);
  } catch (...) {
    try {
      if (table_) {
        CloseCursor();
      } else {
        BeginRemote(REQUEST_CLOSECURSOR);
        ExchangeRemote();
      }
    } catch (...) {
      // The open's own failure is on its way.
    }
    throw;
  }
}

void TDataCursor::RemoteCloseCursor() {
  DropReadAhead();
  remote_->Blobs.clear();
  remote_->PendingFreeFields.clear();  // the close frees every buffer
  remote_->PendingFreeRecords.clear();
  remote_->BookmarkLength = 0;
  remote_->RecordNumber = remote_->RecordCount = 0;
  remote_->CallbackFilters = 0;
  if (remote_->Handle == 0 || !Link().LoggedIn()) return;
  TRemoteRequestLock lock(Link());
  BeginRemote(REQUEST_CLOSECURSOR);
  ExchangeRemote();
  remote_->ServerOpen = false;
}

// --- the active index and navigation -------------------------------------------------------------

void TDataCursor::RemoteSetIndexName(std::string_view name) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_SETINDEXNAME);
  WriteClientPosition(request);
  request.WriteString(name);
  TWireReader& response = ExchangeRemote();
  ReadRemoteState(response);
  SelectIndex(response.ReadU8());
  range_active_ = false;
}

// SETTOBEGIN, SETTOEND, REFRESH, CANCELRECORD, RESETRANGE: the state comes back.
void TDataCursor::RemotePosition(uint16_t code) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  // At the beginning since the last reply, with nothing asked since: the state in hand is the
  // answer (a local cursor without strict change detection and callback filters, which would
  // look at the table again, answers from what it holds too).
  if (code == REQUEST_SETTOBEGIN && remote_->BeginSerial == Link().MessagesSent() && bof_ &&
      remote_->CallbackFilters == 0 && RemoteReadsMayBeHeld())
    return;
  BeginRemote(code);
  DropReadAhead();
  TWireReader& response = ExchangeRemote();
  if (code == REQUEST_CANCELRECORD) remote_->Blobs.clear();  // the server freed every buffer
  ReadRemoteState(response);
  if (code == REQUEST_SETTOBEGIN) remote_->BeginSerial = Link().MessagesSent();
}

void TDataCursor::RemoteFollowingRequest(uint16_t code) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  WriteClientPosition(BeginRemote(code));
  ReadRemoteState(ExchangeRemote());
}

// GETNEXTRECORD and GETPRIORRECORD with the client's position and a read-ahead count n: the
// reply holds up to n triples (status, cursor state, record), ending after the first non-zero
// status. The following steps in the same direction take the next triple without a request.
uint16_t TDataCursor::RemoteStep(bool forward, uint8_t* buffer) {
  RequireOpen();
  TRemoteCursor& remote = *remote_;
  if (!remote.AheadHeld || remote.AheadForward != forward || remote.AheadTriples.AtEnd()) {
    // A run in the same direction doubles its read-ahead; anything else starts again with the
    // block read size.
    const bool continued = remote.AheadHeld && remote.AheadForward == forward;
    const uint32_t count =
        continued ? remote.AheadCount : std::max(TRemoteCursor::kFirstAheadCount, block_read_size_);
    TRemoteRequestLock lock(Link());
    TWireWriter& request = BeginRemote(forward ? REQUEST_GETNEXTRECORD : REQUEST_GETPRIORRECORD);
    WriteClientPosition(request);  // drops what was read ahead
    request.WriteU32(count);
    TWireReader& response = ExchangeRemote();
    // The reply's buffer serves the next request: the triples are kept in a copy.
    const std::span<const uint8_t> triples = response.ReadRest();
    remote.AheadReply.assign(triples.begin(), triples.end());
    remote.AheadTriples.Reset(remote.AheadReply.data(), remote.AheadReply.size());
    if (remote.AheadTriples.AtEnd()) Raise(VARSEK_REMOTEINVREQUEST);  // not one step
    remote.AheadHeld = true;
    remote.AheadForward = forward;
    const size_t most = std::max<size_t>(TRemoteCursor::kAheadBytes / record_size_, 1);
    remote.AheadCount = uint32_t(
        std::min<size_t>(std::max<size_t>(size_t(count) * 2, TRemoteCursor::kRunAheadCount), most));
  }
  TWireReader& triple = remote.AheadTriples;
  const uint16_t status = triple.ReadU16();
  ReadRemoteState(triple);
  ReadRemoteRecord(triple, buffer);
  if (status != 0) {
    // At the end the record is cleared and nothing is current; nothing follows an end.
    remote.CurrentHeld = false;
    std::fill(current_.begin(), current_.end(), uint8_t(0));
    if (buffer) std::memset(buffer, 0, record_size_);
    DropReadAhead();
  }
  return status;
}

// A local cursor without strict change detection reads its current record from its own buffer
// (it looks at the table files only when a lock or a cache miss makes it); with strict change
// detection it takes the table read lock first and sees every other session's change. The
// client's held record stands for that buffer, so under strict detection the read goes to the
// server.
bool TDataCursor::RemoteReadsMayBeHeld() const {
  return !force_strict_check_ && !directory_.Session().StrictChangeDetection();
}

uint16_t TDataCursor::RemoteGetCurRecord(uint8_t* buffer, bool lock_record) {
  RequireOpen();
  if (!lock_record && remote_->CurrentHeld && HasCurrentRecord() && RemoteReadsMayBeHeld()) {
    if (buffer) std::memcpy(buffer, current_.data(), record_size_);
    return 0;
  }
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_GETCURRECORD);
  WriteClientPosition(request);
  request.WriteField(buffer ? buffer : current_.data(), record_size_);
  request.WriteBool(lock_record);
  TWireReader& response = ExchangeRemote();
  const uint16_t status = response.ReadU16();
  ReadRemoteState(response);
  ReadRemoteRecord(response, buffer);
  return status;
}

bool TDataCursor::RemoteSetToRecNo(int64_t n) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  BeginRemote(REQUEST_SETTORECNO).WriteI32(int32_t(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX)));
  DropReadAhead();
  TWireReader& response = ExchangeRemote();
  const bool found = response.ReadBool();
  ReadRemoteState(response);
  return found;
}

bool TDataCursor::RemoteSetToBookmark(std::span<const uint8_t> bookmark, bool keep_crack) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_SETTOBOOKMARK);
  request.WriteField(bookmark);
  request.WriteBool(keep_crack);
  request.WriteU8(0);
  DropReadAhead();
  TWireReader& response = ExchangeRemote();
  const bool found = response.ReadBool();
  ReadRemoteState(response);
  return found;
}

void TDataCursor::RemoteSetToCursor(TDataCursor& other) {
  RequireOpen();
  // Only another cursor of this session's server has a handle the server knows.
  if (!other.IsRemote() || &other.Link() != &Link()) Raise(VARSEK_REMOTEINVREQUEST);
  const uint32_t other_handle = other.RemoteHandle();
  // The other cursor's server cursor must stand where its client does.
  other.SyncReadAhead();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_SETTOCURSOR);
  WriteClientPosition(request);
  request.WriteU32(other_handle);
  ReadRemoteState(ExchangeRemote());
}

void TDataCursor::RemoteCloneCurRecord(uint8_t* buffer) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  WriteClientPosition(BeginRemote(REQUEST_CLONECURRECORD));
  TWireReader& response = ExchangeRemote();
  ReadRemoteState(response);
  const std::span<const uint8_t> record = response.ReadField();
  if (record.size() != record_size_) Raise(VARSEK_REMOTEINVREQUEST);
  std::copy(record.begin(), record.end(), buffer);
}

// --- ranges and searches -------------------------------------------------------------------------

void TDataCursor::RemoteSetRange(const uint8_t* start, int start_field_count, const uint8_t* end,
                                 int end_field_count, bool raw_keys) {
  RequireIndexOrder();
  // The server takes keys of the active index; record images become keys here.
  std::array<uint8_t, kMaxKeyLength> start_key{}, end_key{};
  auto key = [&](const uint8_t* given, std::array<uint8_t, kMaxKeyLength>& built) {
    if (!given || raw_keys) return given;
    layout_->BuildKey(given, built.data());
    return static_cast<const uint8_t*>(built.data());
  };
  const uint8_t* start_bytes = key(start, start_key);
  const uint8_t* end_bytes = key(end, end_key);
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_SETRANGE);
  WriteClientPosition(request);
  request.WriteField(start_bytes, start_bytes ? KeyLength() : 0);
  request.WriteI32(start_field_count);
  request.WriteField(end_bytes, end_bytes ? KeyLength() : 0);
  request.WriteI32(end_field_count);
  ReadRemoteState(ExchangeRemote());
  range_active_ = true;
}

// The partial length travels in 2 bytes; a negative one means none, as locally.
static uint16_t WirePartialLength(int partial_length) {
  return uint16_t(std::clamp(partial_length, 0, int(UINT16_MAX)));
}

// The server takes a key of the active index, built here as SETRANGE's keys are. The record is
// always asked for: it becomes the held current record, which the dataset reads next.
bool TDataCursor::RemoteFind(const uint8_t* search, bool raw_key, int field_count, bool nearest,
                             int partial_length, uint8_t* result) {
  RequireIndexOrder();
  std::array<uint8_t, kMaxKeyLength> key{};
  if (raw_key)
    std::memcpy(key.data(), search, KeyLength());
  else
    layout_->BuildKey(search, key.data());
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_FIND);
  WriteClientPosition(request);
  request.WriteField(key.data(), KeyLength());
  request.WriteI32(field_count);
  request.WriteBool(nearest);
  request.WriteU16(WirePartialLength(partial_length));
  request.WriteBool(true);
  TWireReader& response = ExchangeRemote();
  const bool found = response.ReadBool();
  ReadRemoteState(response);
  ReadRemoteRecord(response, result);
  return found;
}

bool TDataCursor::RemoteLocate(std::span<const int16_t> field_numbers, const uint8_t* values,
                               bool case_insensitive, int partial_length, uint8_t* result) {
  RequireOpen();
  if (field_numbers.empty() || field_numbers.size() > kMaxLocateFields)
    Raise(VARSEK_INVALIDFIELDNAME);
  // The numbers travel in a fixed array of kMaxLocateFields slots, the first n used.
  std::array<uint8_t, 2 * kMaxLocateFields> numbers{};
  for (size_t i = 0; i < field_numbers.size(); ++i) {
    numbers[2 * i] = uint8_t(uint16_t(field_numbers[i]) & 0xFF);
    numbers[2 * i + 1] = uint8_t(uint16_t(field_numbers[i]) >> 8);
  }
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_LOCATE);
  WriteClientPosition(request);
  request.WriteU16(uint16_t(field_numbers.size()));
  request.WriteField(numbers.data(), uint32_t(numbers.size()));
  request.WriteField(values, record_size_);
  request.WriteBool(case_insensitive);
  request.WriteU16(WirePartialLength(partial_length));
  request.WriteBool(true);
  TWireReader& response = ExchangeRemote();
  const bool found = response.ReadBool();
  ReadRemoteState(response);
  ReadRemoteRecord(response, nullptr);
  if (!found) remote_->CurrentHeld = false;  // the reply's image is cleared
  if (result) {
    if (found)
      std::memcpy(result, current_.data(), record_size_);
    else
      std::memset(result, 0, record_size_);
  }
  return found;
}

// --- record blocks -------------------------------------------------------------------------------

uint16_t TDataCursor::RemoteReadBlock(uint16_t code, int64_t number,
                                      std::span<const uint8_t> bookmark, uint32_t count,
                                      uint8_t* records, uint8_t* bookmarks, uint32_t& filled) {
  RequireOpen();
  filled = 0;
  if (code == REQUEST_READNEXTRECORDBLOCK || code == REQUEST_READPRIORRECORDBLOCK)
    SyncReadAhead();
  else
    DropReadAhead();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(code);
  if (code == REQUEST_READABSOLUTERECORDBLOCK)
    request.WriteI32(int32_t(std::clamp<int64_t>(number, INT32_MIN, INT32_MAX)));
  if (code == REQUEST_READBOOKMARKRECORDBLOCK) {
    request.WriteU32(uint32_t(bookmark.size()));
    request.WriteField(bookmark);
    request.WriteBool(false);
  }
  request.WriteU32(count);
  TWireReader& response = ExchangeRemote();
  const uint16_t status = response.ReadU16();
  filled = std::min(response.ReadU32(), count);
  ReadRemoteState(response);
  const std::span<const uint8_t> got = response.ReadField();
  const std::span<const uint8_t> marks = response.ReadField();
  const size_t bookmark_size = BookmarkSize();
  if (got.size() != size_t(filled) * record_size_ || marks.size() != size_t(filled) * bookmark_size)
    Raise(VARSEK_REMOTEINVREQUEST);
  std::copy(got.begin(), got.end(), records);
  if (bookmarks) std::copy(marks.begin(), marks.end(), bookmarks);
  // As locally: the slot after the last one filled is cleared at an end (slot 0 of a bookmark
  // whose record is gone tells it as the server's slot did).
  if (filled < count && status != 0) {
    uint8_t* slot = records + size_t(filled) * record_size_;
    std::memset(slot, 0, record_size_);
    if (status == VARSEK_KEYORRECDELETED) {
      slot[0] = 1;
      SetRecordLink(slot, VARSEK_KEYORRECDELETED);
    }
  }
  if (HasCurrentRecord() && filled > 0 && status == 0) {
    std::memcpy(current_.data(), records + size_t(filled - 1) * record_size_, record_size_);
    remote_->CurrentHeld = true;
  }
  return status;
}

uint32_t TDataCursor::RemoteRefreshRecordBlock(uint32_t count, uint8_t* records,
                                               const uint8_t* bookmarks) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_REFRESHRECORDBLOCK);
  request.WriteU32(count);
  request.WriteField(bookmarks, uint32_t(count * BookmarkSize()));
  DropReadAhead();
  TWireReader& response = ExchangeRemote();
  const uint32_t read = response.ReadU32();
  ReadRemoteState(response);
  const std::span<const uint8_t> got = response.ReadField();
  if (got.size() != size_t(count) * record_size_) Raise(VARSEK_REMOTEINVREQUEST);
  std::copy(got.begin(), got.end(), records);
  return read;
}

uint32_t TDataCursor::RemoteWriteRecordBlock(bool update, uint8_t* record,
                                             std::span<const uint8_t> packed, uint8_t* bookmark) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(update ? REQUEST_UPDATERECORDBLOCK : REQUEST_ADDRECORDBLOCK);
  request.WriteField(record, record_size_);
  request.WriteField(packed);
  if (update) request.WriteField(bookmark, uint32_t(BookmarkSize()));
  DropReadAhead();
  TWireReader& response = ExchangeRemote();
  const uint32_t written = response.ReadU32();
  ReadRemoteState(response);
  const std::span<const uint8_t> image = response.ReadField();
  const std::span<const uint8_t> mark = response.ReadField();
  if (image.size() != record_size_ || mark.size() != BookmarkSize()) Raise(VARSEK_REMOTEINVREQUEST);
  std::copy(image.begin(), image.end(), record);
  if (bookmark) std::copy(mark.begin(), mark.end(), bookmark);
  return written;
}

uint32_t TDataCursor::RemoteDeleteRecordBlock(uint32_t count, uint8_t* records,
                                              const uint8_t* bookmarks) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_DELETERECORDBLOCK);
  request.WriteU32(count);
  request.WriteField(records, uint32_t(count * record_size_));
  request.WriteField(bookmarks, uint32_t(count * BookmarkSize()));
  DropReadAhead();
  TWireReader& response = ExchangeRemote();
  const uint32_t deleted = response.ReadU32();
  ReadRemoteState(response);
  const std::span<const uint8_t> images = response.ReadField();
  if (images.size() != size_t(count) * record_size_) Raise(VARSEK_REMOTEINVREQUEST);
  std::copy(images.begin(), images.end(), records);
  return deleted;
}

void TDataCursor::RemoteGetDataHeader(uint8_t* header, std::string& password) {
  TRemoteRequestLock lock(Link());
  BeginRemote(REQUEST_GETDATAHEADER);
  TWireReader& response = ExchangeRemote();
  const std::span<const uint8_t> bytes = response.ReadField();
  if (bytes.size() != kDataHeaderSize) Raise(VARSEK_REMOTEINVREQUEST);
  std::copy(bytes.begin(), bytes.end(), header);
  password = response.ReadString();
}

// --- modification --------------------------------------------------------------------------------

void TDataCursor::RemoteAppendRecord(uint8_t* buffer, bool position_on_new) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_APPENDRECORD);
  WriteClientPosition(request);
  request.WriteField(buffer, record_size_);
  request.WriteBool(position_on_new);
  WriteRemoteBlobs(request, buffer);
  TWireReader& response = ExchangeRemote();
  DropRemoteBlobs(buffer);
  ReadRemoteState(response);
  const std::span<const uint8_t> record = response.ReadField();
  if (record.size() != record_size_) Raise(VARSEK_REMOTEINVREQUEST);
  std::copy(record.begin(), record.end(), buffer);
  if (position_on_new) std::copy(record.begin(), record.end(), current_.begin());
  if (position_on_new) HoldPostedRecord(record);
}

void TDataCursor::RemoteModifyRecord(uint8_t* buffer, bool release_lock, bool reposition) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_MODIFYRECORD);
  WriteClientPosition(request);
  request.WriteField(buffer, record_size_);
  request.WriteBool(release_lock);
  request.WriteBool(reposition);
  WriteRemoteBlobs(request, buffer);
  TWireReader& response = ExchangeRemote();
  DropRemoteBlobs(buffer);
  ReadRemoteState(response);
  const std::span<const uint8_t> record = response.ReadField();
  if (record.size() != record_size_) Raise(VARSEK_REMOTEINVREQUEST);
  std::copy(record.begin(), record.end(), buffer);
  std::copy(record.begin(), record.end(), current_.begin());
  HoldPostedRecord(record);
}

// The reply's record is the image the server stored (with its AutoInc value, physical number
// and record hash). When the state says the server cursor stands on that physical record, it
// is the cursor's current record, as a local cursor holds it after the post; a filter or range
// that moved the cursor off it leaves nothing held.
void TDataCursor::HoldPostedRecord(std::span<const uint8_t> record) {
  if (!HasCurrentRecord() || physical_ != uint32_t(RecordLinkOf(record.data()))) return;
  std::copy(record.begin(), record.end(), current_.begin());
  remote_->CurrentHeld = true;
}

void TDataCursor::RemoteDeleteRecord(const uint8_t* buffer, bool reposition) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_DELETERECORD);
  WriteClientPosition(request);
  request.WriteField(buffer, record_size_);
  request.WriteBool(reposition);
  TWireReader& response = ExchangeRemote();
  DropRemoteBlobs(buffer);
  ReadRemoteState(response);
  // The reply carries no record: the following one is read when asked for.
  std::fill(current_.begin(), current_.end(), uint8_t(0));
}

// LOCKTABLE, UNLOCKTABLE, FLUSHBUFFERS, FLUSHOSBUFFERS: nothing comes back.
void TDataCursor::RemoteSimple(uint16_t code) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  BeginRemote(code);
  ExchangeRemote();
}

void TDataCursor::RemoteUnlockRecord(uint32_t record_number) {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_UNLOCKRECORD);
  WriteClientPosition(request);
  request.WriteU32(record_number);
  ExchangeRemote();
}

bool TDataCursor::RemoteSemaphore(uint16_t code, int32_t semaphore) {
  if (!open_) return false;
  TRemoteRequestLock lock(Link());
  BeginRemote(code).WriteI32(semaphore);
  return ExchangeRemote().ReadBool();
}

// --- BLOBs: the buffers are the server cursor's; the record image names them ------------------
// The client keeps a copy of each buffer it opened (TRemoteBlobCopy): small values are read
// with one GETBLOB and written only with the record's post.

namespace {

// The BLOB field of that number in the client's copy of the description; none for anything
// else (the request goes to the server, which answers it with its error).
const TFieldDescriptor* BlobFieldIn(const TDataTable* table, int field_number) {
  const TFieldDescriptor* field =
      table && field_number >= 1 ? table->DataFile().FieldDescriptor(field_number) : nullptr;
  return field && field->IsBlob() ? field : nullptr;
}

}  // namespace

TDataCursor::TRemoteBlobCopy* TDataCursor::RemoteBlobCopy(int field_number, const uint8_t* record,
                                                          bool load) {
  const TFieldDescriptor* field = BlobFieldIn(table_, field_number);
  if (!field) return nullptr;
  const int32_t reference = BlobRefOf(record, *field).FirstBlock;
  TRemoteBlobCopy* blob = reference < 0 ? remote_->FindBlob(field_number, reference) : nullptr;
  if (!blob || !load || blob->Loaded) return blob;
  if (blob->Size > TRemoteBlobCopy::kLocalBytes) return nullptr;  // stays on the server
  std::vector<uint8_t> data(blob->Size);
  if (blob->Size > 0) {
    TRemoteRequestLock lock(Link());
    TWireWriter& request = BeginRemote(REQUEST_GETBLOB);
    request.WriteI16(int16_t(field_number));
    request.WriteField(record, record_size_);
    request.WriteU32(0);
    request.WriteU32(blob->Size);
    if (ExchangeRemote().ReadField(data.data(), blob->Size) != blob->Size)
      Raise(VARSEK_REMOTEINVREQUEST);
  }
  blob->Data = std::move(data);
  blob->Loaded = true;
  return blob;
}

uint32_t TDataCursor::RemoteOpenBlob(int field_number, uint8_t* record, TBlobOpenMode mode,
                                     bool auto_free) {
  RequireOpen();
  const TFieldDescriptor* field = BlobFieldIn(table_, field_number);
  const int32_t stored_first = field ? BlobRefOf(record, *field).FirstBlock : 0;
  const bool was_open = stored_first < 0;
  uint32_t size = 0;
  {
    TRemoteRequestLock lock(Link());
    TWireWriter& request = BeginRemote(REQUEST_OPENBLOB);
    request.WriteI16(int16_t(field_number));
    request.WriteField(record, record_size_);
    request.WriteU8(uint8_t(mode));
    request.WriteU8(0);
    request.WriteBool(auto_free);
    TWireReader& response = ExchangeRemote();
    size = response.ReadU32();
    if (response.ReadField(record, record_size_) != record_size_) Raise(VARSEK_REMOTEINVREQUEST);
  }
  const int32_t reference = field ? BlobRefOf(record, *field).FirstBlock : 0;
  if (reference >= 0) return size;
  TRemoteBlobCopy* blob = remote_->FindBlob(field_number, reference);
  if (blob && was_open) {
    // Opened again: the server counted the open on the same buffer.
    ++blob->OpenCount;
    if (mode == TBlobOpenMode::ReadWrite) {
      blob->Mode = mode;
      if (!auto_free) blob->AutoFree = false;
    }
    record[field->FieldOffset] = blob->Size > 0 ? 1 : 0;
    return blob->Size;
  }
  // A new buffer on the server: a copy left from one the server freed on its own goes.
  if (blob) std::erase_if(remote_->Blobs, [&](const auto& b) { return &b == blob; });
  if (!was_open) {
    TRemoteBlobCopy& added = remote_->Blobs.emplace_back();
    added.Field = int16_t(field_number);
    added.Reference = reference;
    added.Mode = mode;
    added.AutoFree = auto_free;
    added.Size = size;
    added.StoredFirst = stored_first;
  }
  return size;
}

uint32_t TDataCursor::RemoteGetBlob(int field_number, const uint8_t* record, uint32_t offset,
                                    uint32_t count, uint8_t* destination) {
  RequireOpen();
  if (const TRemoteBlobCopy* blob = RemoteBlobCopy(field_number, record, true)) {
    if (count > 0 && !destination) Raise(VARSEK_INVALIDBLOBLEN);
    if (offset >= blob->Size) return 0;
    const uint32_t copied = std::min(count, blob->Size - offset);
    if (copied > 0) std::memcpy(destination, blob->Data.data() + offset, copied);
    return copied;
  }
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_GETBLOB);
  request.WriteI16(int16_t(field_number));
  request.WriteField(record, record_size_);
  request.WriteU32(offset);
  request.WriteU32(count);
  return ExchangeRemote().ReadField(destination, count);
}

// PUTBLOB (value: offset, data), TRUNCATEBLOB (value: new size), FREEBLOB.
void TDataCursor::RemoteBlobChange(uint16_t code, int field_number, uint8_t* record, uint32_t value,
                                   std::span<const uint8_t> data) {
  RequireOpen();
  const auto send = [&](uint16_t what, uint32_t argument, std::span<const uint8_t> bytes) {
    TRemoteRequestLock lock(Link());
    TWireWriter& request = BeginRemote(what);
    request.WriteI16(int16_t(field_number));
    request.WriteField(record, record_size_);
    if (what != REQUEST_FREEBLOB) request.WriteU32(argument);
    if (what == REQUEST_PUTBLOB) request.WriteField(bytes);
    if (ExchangeRemote().ReadField(record, record_size_) != record_size_)
      Raise(VARSEK_REMOTEINVREQUEST);
  };
  TRemoteBlobCopy* blob = RemoteBlobCopy(field_number, record, false);
  if (!blob) return send(code, value, data);
  if (code == REQUEST_FREEBLOB) {
    // The server counts the opens itself and gets the free request.
    if (--blob->OpenCount > 0) return send(code, value, data);
    const bool read_only = blob->Mode == TBlobOpenMode::Read && !blob->AutoFree;
    const int32_t stored_first = blob->StoredFirst;
    std::erase_if(remote_->Blobs, [&](const auto& b) { return &b == blob; });
    if (!read_only) return send(code, value, data);
    // A read buffer's last free gives the record its stored reference back, which the client
    // knows: the request itself can wait for the cursor's next one.
    remote_->PendingFreeFields.push_back(int16_t(field_number));
    remote_->PendingFreeRecords.insert(remote_->PendingFreeRecords.end(), record,
                                       record + record_size_);
    const TFieldDescriptor& field = *BlobFieldIn(table_, field_number);
    PutBlobRef(record, field, TBlobRef{stored_first, BlobRefOf(record, field).Stamp});
    return;
  }
  if (blob->Mode != TBlobOpenMode::ReadWrite) return;  // as on the server: nothing changes
  if (code == REQUEST_PUTBLOB && !data.empty() && !data.data()) Raise(VARSEK_INVALIDBLOBLEN);
  const uint64_t end = code == REQUEST_PUTBLOB ? uint64_t(value) + data.size() : value;
  if (end <= TRemoteBlobCopy::kLocalBytes) {
    // Truncating to nothing needs no read of the old value.
    if (code == REQUEST_TRUNCATEBLOB && value == 0 && !blob->Loaded) {
      blob->Data.clear();
      blob->Loaded = true;
    }
    if (RemoteBlobCopy(field_number, record, true)) {
      blob->Data.resize(code == REQUEST_TRUNCATEBLOB ? size_t(end)
                                                     : std::max(blob->Data.size(), size_t(end)));
      if (!data.empty()) std::memcpy(blob->Data.data() + value, data.data(), data.size());
      blob->Size = uint32_t(blob->Data.size());
      blob->Modified = true;
      record[BlobFieldIn(table_, field_number)->FieldOffset] = blob->Size > 0 ? 1 : 0;
      return;
    }
  }
  // Too large to keep here: the server's buffer gets what the client holds, then the change.
  if (blob->Loaded && blob->Modified) {
    send(REQUEST_TRUNCATEBLOB, 0, {});
    send(REQUEST_PUTBLOB, 0, blob->Data);
  }
  blob->Loaded = blob->Modified = false;
  blob->Data.clear();
  blob->Data.shrink_to_fit();
  send(code, value, data);
  blob->Size = code == REQUEST_TRUNCATEBLOB ? value : uint32_t(std::max<uint64_t>(blob->Size, end));
}

void TDataCursor::TRemoteCursor::SettlePendingFrees(TDataCursor& cursor, uint16_t code) {
  // A post neither names nor frees a read buffer of another image: the frees wait on.
  if (code == REQUEST_APPENDRECORD || code == REQUEST_MODIFYRECORD) return;
  std::vector<int16_t> fields;
  std::vector<uint8_t> records;
  std::swap(fields, PendingFreeFields);
  std::swap(records, PendingFreeRecords);
  // These free every buffer of the cursor themselves.
  if (code == REQUEST_CLOSECURSOR || code == REQUEST_CANCELRECORD) return;
  const size_t record_size = cursor.record_size_;
  for (size_t i = 0; i < fields.size() && (i + 1) * record_size <= records.size(); ++i) {
    TWireWriter& request = cursor.BeginRemote(REQUEST_FREEBLOB);
    request.WriteI16(fields[i]);
    request.WriteField(records.data() + i * record_size, uint32_t(record_size));
    cursor.ExchangeRemote();  // the reply's image is the one the client made already
  }
}

uint32_t TDataCursor::RemoteGetBlobSize(int field_number, const uint8_t* record) {
  RequireOpen();
  if (const TRemoteBlobCopy* blob = RemoteBlobCopy(field_number, record, false)) return blob->Size;
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_GETBLOBSIZE);
  request.WriteI16(int16_t(field_number));
  request.WriteField(record, record_size_);
  return ExchangeRemote().ReadU32();
}

void TDataCursor::RemoteFreeAllBlobs(bool all) {
  if (!open_ || remote_->Handle == 0) return;
  std::erase_if(remote_->Blobs, [&](const auto& b) { return all || b.AutoFree; });
  TRemoteRequestLock lock(Link());
  BeginRemote(REQUEST_FREEALLBLOBS).WriteBool(all);
  ExchangeRemote();
}

// The modified buffers of the posted record follow its fields: count (4), then per buffer its
// remote handle (4: the negated reference the server's OPENBLOB reply put into the record), the
// auto-free flag (1), the size (4) and, above 0, the contents. Every copy names a server buffer,
// since each open goes to the server: posting a value kept here costs no request of its own.
void TDataCursor::WriteRemoteBlobs(TWireWriter& request, const uint8_t* record) {
  const auto sent = [&](const TRemoteBlobCopy& blob) {
    return blob.Modified && blob.Mode != TBlobOpenMode::OldContents &&
           BlobRefOf(record, *BlobFieldIn(table_, blob.Field)).FirstBlock == blob.Reference;
  };
  request.WriteU32(uint32_t(std::count_if(remote_->Blobs.begin(), remote_->Blobs.end(), sent)));
  for (const TRemoteBlobCopy& blob : remote_->Blobs) {
    if (!sent(blob)) continue;
    request.WriteU32(uint32_t(-int64_t(blob.Reference)));
    request.WriteBool(blob.AutoFree);
    request.WriteU32(blob.Size);
    if (blob.Size > 0) request.WriteField(blob.Data.data(), blob.Size);
  }
}

// After a post or a delete the server freed the record's buffers and the auto-free ones.
void TDataCursor::DropRemoteBlobs(const uint8_t* record) {
  std::erase_if(remote_->Blobs, [&](const TRemoteBlobCopy& blob) {
    return blob.AutoFree ||
           BlobRefOf(record, *BlobFieldIn(table_, blob.Field)).FirstBlock == blob.Reference;
  });
}

// --- filters: the client keeps a filter object per server filter ------------------------------

namespace {

// The filter options travel in the nodes they concern, as compilation would set them: "=" and
// "<>" against a string constant become compare nodes that ignore case under the
// case-insensitive option, and a trailing "*" of the constant (unless partial compares are off)
// becomes the node's PartialLength with the stars removed; LIKE ignores case under the option.
// The server compiles the tree without options of its own, so that a "*" left here stays a
// plain character there.
void PutFilterOptions(TExpToken& node, const TExprFilterOptions& options,
                      const platform::Locale& locale) {
  const uint8_t kind = node.TokenKind, code = node.OperatorCode;
  TExpToken* right = node.Right.get();
  if ((kind == kTokenKindBinary || kind == kTokenKindCompare) &&
      (code == kOpEqual || code == kOpNotEqual) && right && right->IsConstant() && !right->IsNull &&
      right->DataType == kTypeString) {
    std::string_view text = right->StringValue();
    const bool star = !text.empty() && text.back() == '*';
    if (options.CaseInsensitive || star) {
      node.TokenKind = kTokenKindCompare;
      if (options.CaseInsensitive) node.CaseInsensitive = true;
      if (star && !options.NoPartialCompare) {
        while (!text.empty() && text.back() == '*') text.remove_suffix(1);
        const std::string prefix(text);
        uint32_t characters = 0;
        for (size_t at = 0; at < prefix.size(); ++characters)
          at += at + 1 < prefix.size() && locale.IsLeadByte(uint8_t(prefix[at])) ? 2 : 1;
        node.PartialLength = characters;
        right->TokenText = prefix;
        StoreText(*right, prefix);
      }
    }
  }
  if (kind == kTokenKindExtended && (code == kOpLike || code == kOpNotLike) &&
      options.CaseInsensitive)
    node.CaseInsensitive = true;
  if (node.Left) PutFilterOptions(*node.Left, options, locale);
  if (node.Right) PutFilterOptions(*node.Right, options, locale);
  for (const auto& argument : node.Arguments)
    if (argument) PutFilterOptions(*argument, options, locale);
}

}  // namespace

// The serialized tree (kinds renumbered for an old server), the owns-expression flag and the
// ordered-last flag; the server verifies the tree against its table and plans it, and answers
// with its filter handle and the optimize level, which the client keeps.
TFilter* TDataCursor::RemoteAddExprFilter(const TExpToken& tree, const TExprFilterOptions& options,
                                          bool owns_expression) {
  if (filters_.size() >= kMaxFilters) Raise(VARSEK_INTERNALLIMIT);
  std::unique_ptr<TExpToken> sent = tree.Clone();
  PutFilterOptions(*sent, options, *locale_);
  const std::vector<uint8_t> bytes =
      WriteExpressionTree(*sent, UsesLegacyTreeKinds(uint32_t(Link().PeerVersion())));
  auto filter = std::make_unique<TFilter>(this);
  filter->OwnsExpression = owns_expression;
  filter->OrderedLast = options.OrderedLast;
  filter->RecordSize = record_size_;
  {
    TRemoteRequestLock lock(Link());
    TWireWriter& request = BeginRemote(REQUEST_ADDEXPRFILTER);
    request.WriteField(bytes.data(), uint32_t(bytes.size()));
    request.WriteBool(owns_expression);
    request.WriteBool(options.OrderedLast);
    TWireReader& response = ExchangeRemote();
    filter->RemoteHandle = response.ReadU32();
    const uint8_t level = response.ReadU8();
    if (level > kOptimized) Raise(VARSEK_REMOTEINVREQUEST);
    filter->OptimizeLevel = level;
  }
  return InsertFilter(std::move(filter));
}

TFilter* TDataCursor::RemoteAddCallbackFilter(std::unique_ptr<TFilter> filter) {
  if (filters_.size() >= kMaxFilters) Raise(VARSEK_INTERNALLIMIT);
  {
    TRemoteRequestLock lock(Link());
    BeginRemote(REQUEST_ADDCALLBACKFILTER).WriteBool(filter->OrderedLast);
    filter->RemoteHandle = ExchangeRemote().ReadU32();
  }
  return InsertFilter(std::move(filter));
}

// DROPFILTER, ACTIVATEFILTER, DEACTIVATEFILTER on one filter or (null) all of them.
void TDataCursor::RemoteFilterRequest(uint16_t code, TFilter* filter) {
  RequireOpen();
  if (filter) FilterSlot(filter);  // VARSEK_NOSUCHFILTER for another cursor's
  {
    TRemoteRequestLock lock(Link());
    TWireWriter& request = BeginRemote(code);
    WriteClientPosition(request);
    request.WriteU32(filter ? filter->RemoteHandle : 0);
    // The callback filters that take part answer during this request already.
    for (const auto& f : filters_)
      if (!filter || f.get() == filter) f->Active = code == REQUEST_ACTIVATEFILTER;
    remote_->CallbackFilters =
        size_t(std::count_if(filters_.begin(), filters_.end(),
                             [](const auto& f) { return f->IsCallback && f->Active; }));
    TWireReader& response = ExchangeRemote();
    ReadRemoteState(response);
    if (code == REQUEST_ACTIVATEFILTER) activation_seconds_ = response.ReadDouble();
  }
  if (code == REQUEST_DROPFILTER) {
    if (filter)
      filters_.erase(filters_.begin() + std::ptrdiff_t(FilterSlot(filter)));
    else
      filters_.clear();
  }
  filter_active_ =
      std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->Active; });
}

uint8_t TDataCursor::RemoteFilterOptimizeLevel(const TFilter* filter) const {
  const TFilter& own = *filters_[FilterSlot(filter)];
  TDataCursor& self = const_cast<TDataCursor&>(*this);
  TRemoteRequestLock lock(Link());
  self.BeginRemote(REQUEST_GETFILTEROPTIMIZELEVEL).WriteU32(own.RemoteHandle);
  return self.ExchangeRemote().ReadU8();
}

}  // namespace varsek
