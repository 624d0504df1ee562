// Cursor requests on the server. Every request names its cursor by the handle CREATECURSOR
// gave out; the requests that move or read relative to the position carry the client's
// bookmark, BOF and EOF, which the server cursor follows first when it may stand elsewhere
// (its in-step flag is clear: see FollowClient).
// A reply carries the operation's result, then the cursor state, then the records asked for.
//
// Cursor state: record number (4), physical record number (4), record count (4), the table's
// physical record count (4), LastAutoInc (4), LastUpdated (8), the table's RecordCount (4),
// bookmark, BOF (1), EOF (1).
#include "server/handlers_cursor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_stream.h"
#include "engine/expr/filter.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_key.h"
#include "engine/storage/record_image.h"
#include "engine/storage/table_header.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"
#include "server/data_server.h"

namespace varsek {
namespace {

constexpr size_t kMaxBookmarkSize = std::max(kMaxKeyLength, TDataCursor::kPhysicalBookmarkSize);

constexpr size_t kKeptScratch = 1 << 20;

[[noreturn]] void InvalidRequest() { throw ERemoteRejected{VARSEK_REMOTEINVREQUEST}; }

// Record images and blocks of one request. Connection threads serve one request at a time, so
// a buffer per thread serves every request of the connection without allocating again.
std::vector<uint8_t>& Scratch(int which) {
  thread_local std::array<std::vector<uint8_t>, 3> buffers;
  return buffers[size_t(which)];
}

TDataCursor& ReadCursor(TRequestContext& c) {
  return c.Session.Handle<TDataCursor>(c.Request.ReadU32());
}

// The next field as a record image of the open cursor, copied into a scratch buffer the
// operation may change. Its size must be the record size exactly.
uint8_t* ReadRecord(TRequestContext& c, TDataCursor& cursor, int which = 0) {
  cursor.RequireOpen();
  std::span<const uint8_t> field = c.Request.ReadField();
  if (field.size() != cursor.RecordSize()) InvalidRequest();
  std::vector<uint8_t>& buffer = Scratch(which);
  buffer.assign(field.begin(), field.end());
  return buffer.data();
}

// A buffer of `slots` records (or bookmarks) of `size` bytes; the count is held to what a
// response may carry, so a client cannot make the server allocate beyond the message limit.
uint8_t* Block(TRequestContext& c, int which, uint64_t slots, size_t size) {
  uint64_t bytes = slots * size;
  if (bytes > c.Session.Server().MaxMessageSize()) InvalidRequest();
  std::vector<uint8_t>& buffer = Scratch(which);
  // A thread keeps what a large block needed only until a smaller one comes.
  if (buffer.capacity() > kKeptScratch && bytes + size <= kKeptScratch) {
    buffer.clear();
    buffer.shrink_to_fit();
  }
  buffer.assign(size_t(bytes) + size, 0);  // one slot more: a read clears the slot after the last
  return buffer.data();
}

void WriteState(TWireWriter& w, const TDataCursor& cursor) {
  const TDataTable* table = cursor.IsOpen() ? cursor.Table() : nullptr;
  w.WriteU32(table ? cursor.RecordNumber() : 0);
  w.WriteU32(cursor.PhysicalRecordNumber());
  w.WriteU32(table ? cursor.RecordCount() : 0);
  if (table) {
    const TDataFile& file = table->DataFile();
    w.WriteU32(uint32_t(std::max(file.NextRecordNumber() - 1, 0)));
    w.WriteI32(file.LastAutoInc());
    w.WriteDouble(file.LastUpdated());
    w.WriteI32(table->RecordCount());
  } else {
    w.WriteU32(0);
    w.WriteI32(0);
    w.WriteDouble(0);
    w.WriteI32(0);
  }
  std::array<uint8_t, kMaxBookmarkSize> bookmark;
  size_t size = cursor.IsOpen() ? cursor.GetBookmark(bookmark.data()) : 0;
  w.WriteField(bookmark.data(), uint32_t(size));
  w.WriteBool(cursor.Bof());
  w.WriteBool(cursor.Eof());
}

void WriteRecord(TWireWriter& w, const TDataCursor& cursor, const uint8_t* record) {
  w.WriteField(record, cursor.RecordSize());
}

// Registers a handler that runs `body` on the request's cursor. A request that fails may have
// moved the cursor without the client hearing of it: the next one checks the position.
template <class Body>
void On(TDataServer& server, uint16_t code, Body body) {
  server.SetRequestHandler(code, [body](TRequestContext& c) {
    TDataCursor& cursor = ReadCursor(c);
    try {
      body(c, cursor);
    } catch (...) {
      cursor.ServerInStep = false;
      throw;
    }
  });
}

// The record-block reads answer alike: status, records filled, state, records, bookmarks.
template <class Read>
void ReadBlock(TRequestContext& c, TDataCursor& cursor, uint32_t count, Read read) {
  cursor.RequireOpen();
  const size_t record_size = cursor.RecordSize();
  const size_t bookmark_size = cursor.BookmarkSize();
  if (uint64_t(count) * (record_size + bookmark_size) > c.Session.Server().MaxMessageSize())
    InvalidRequest();
  uint8_t* records = Block(c, 0, count, record_size);
  uint8_t* bookmarks = Block(c, 1, count, bookmark_size);
  uint32_t filled = 0;
  uint16_t status = read(records, bookmarks, filled);
  // The client may keep the block and serve steps from it while this cursor stands at its end.
  if (count > 1) cursor.ServerInStep = false;
  c.Response.WriteU16(status);
  c.Response.WriteU32(filled);
  WriteState(c.Response, cursor);
  c.Response.WriteField(records, uint32_t(filled * record_size));
  c.Response.WriteField(bookmarks, uint32_t(filled * bookmark_size));
}

// A field of `count` consecutive bookmarks of the cursor's order.
const uint8_t* ReadBookmarks(TRequestContext& c, TDataCursor& cursor, uint32_t count) {
  std::span<const uint8_t> field = c.Request.ReadField();
  if (field.size() != uint64_t(count) * cursor.BookmarkSize()) InvalidRequest();
  return field.data();
}

void InstallCursorRequests(TDataServer& server) {
  server.SetRequestHandler(REQUEST_CREATECURSOR, [](TRequestContext& c) {
    TDataDirectory& directory = c.Session.Handle<TDataDirectory>(c.Request.ReadU32());
    TDataCursor* cursor = TDataCursor::CreateCursor(directory);
    c.Response.WriteU32(c.Session.AddHandle(cursor));
  });
  server.SetRequestHandler(REQUEST_FREECURSOR, [](TRequestContext& c) {
    uint32_t handle = c.Request.ReadU32();
    TDataCursor& cursor = c.Session.Handle<TDataCursor>(handle);
    if (c.Session.FreeResult(handle)) return;  // a statement's result owns its cursor
    c.Session.RemoveHandle(handle);
    TDataCursor::FreeCursor(&cursor);
  });
  On(server, REQUEST_OPENCURSOR, [](TRequestContext& c, TDataCursor& cursor) {
    cursor.SetTableName(c.Request.ReadString());
    TCursorOpenOptions options;
    options.Exclusive = c.Request.ReadBool();
    options.ReadOnly = c.Request.ReadBool();
    cursor.OpenCursor(options);
    WriteOpenCursorReply(c.Response, cursor);
  });
  On(server, REQUEST_CLOSECURSOR,
     [](TRequestContext&, TDataCursor& cursor) { cursor.CloseCursor(); });
  On(server, REQUEST_SETINDEXNAME, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    cursor.SetIndexName(c.Request.ReadString());
    WriteState(c.Response, cursor);
    c.Response.WriteU8(cursor.IndexNumber());
  });
  On(server, REQUEST_SETTOBEGIN, [](TRequestContext& c, TDataCursor& cursor) {
    cursor.SetToBegin();
    WriteState(c.Response, cursor);
  });
  On(server, REQUEST_SETTOEND, [](TRequestContext& c, TDataCursor& cursor) {
    cursor.SetToEnd();
    WriteState(c.Response, cursor);
  });
  On(server, REQUEST_SETTORECNO, [](TRequestContext& c, TDataCursor& cursor) {
    c.Response.WriteBool(cursor.SetToRecNo(c.Request.ReadI32()));
    WriteState(c.Response, cursor);
  });
  On(server, REQUEST_SETTOCURSOR, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    cursor.SetToCursor(c.Session.Handle<TDataCursor>(c.Request.ReadU32()));
    WriteState(c.Response, cursor);
  });
  On(server, REQUEST_SETTOBOOKMARK, [](TRequestContext& c, TDataCursor& cursor) {
    std::span<const uint8_t> bookmark = c.Request.ReadField();
    bool keep_crack = c.Request.ReadBool();
    c.Request.ReadU8();  // reserved
    c.Response.WriteBool(cursor.SetToBookmark(bookmark, keep_crack));
    WriteState(c.Response, cursor);
  });
  On(server, REQUEST_GETCURRECORD, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    uint8_t* record = ReadRecord(c, cursor);
    bool lock = c.Request.ReadBool();
    c.Response.WriteU16(cursor.GetCurRecord(record, lock));
    WriteState(c.Response, cursor);
    WriteRecord(c.Response, cursor, record);
  });
  On(server, REQUEST_CLONECURRECORD, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    cursor.RequireOpen();
    uint8_t* record = Block(c, 0, 1, cursor.RecordSize());
    cursor.CloneCurRecord(record);
    WriteState(c.Response, cursor);
    WriteRecord(c.Response, cursor, record);
  });
  // Up to n steps, each answered with (status, state, record); the first step that ends at BOF
  // or EOF ends the reply. The reply stays within the message limit. A read-ahead count above 1
  // clears the in-step flag: the client may not consume every record.
  auto step = [](bool forward) {
    return [forward](TRequestContext& c, TDataCursor& cursor) {
      FollowClient(c, cursor);
      uint32_t steps = std::max<uint32_t>(c.Request.ReadU32(), 1);
      cursor.RequireOpen();
      if (steps > 1) cursor.ServerInStep = false;
      uint8_t* record = Block(c, 0, 1, cursor.RecordSize());
      const size_t limit = c.Session.Server().MaxMessageSize() / 2;
      for (uint32_t i = 0; i < steps; ++i) {
        uint16_t status = forward ? cursor.GetNextRecord(record) : cursor.GetPriorRecord(record);
        c.Response.WriteU16(status);
        WriteState(c.Response, cursor);
        WriteRecord(c.Response, cursor, record);
        if (status != 0 || c.Response.PayloadSize() + cursor.RecordSize() + 128 > limit) break;
      }
    };
  };
  On(server, REQUEST_GETNEXTRECORD, step(true));
  On(server, REQUEST_GETPRIORRECORD, step(false));
}

void InstallModificationRequests(TDataServer& server) {
  // The modified open BLOBs of a posted record travel with it: each names an open buffer of
  // the cursor by its remote handle (the negated reference OPENBLOB put into the record) and
  // its contents replace the buffer's. A handle that names no buffer of this cursor is refused
  // like any forged handle; a buffer the posted record does not name belongs to another record
  // (VARSEK_MEMOCORRUPT). Every entry is checked before any buffer changes.
  auto read_blobs = [](TRequestContext& c, TDataCursor& cursor, uint8_t* record) {
    const uint32_t count = c.Request.ReadU32();
    if (count > TDataCursor::kMaxOpenBlobs) InvalidRequest();
    const auto next = [&](TWireReader& fields, std::span<const uint8_t>& contents) {
      const uint32_t handle = fields.ReadU32();
      fields.ReadBool();  // auto-free: the server's buffer keeps its own
      const uint32_t size = fields.ReadU32();
      contents = size > 0 ? fields.ReadField() : std::span<const uint8_t>{};
      if (contents.size() != size) InvalidRequest();
      const int field = cursor.OpenBlobField(handle);
      if (field == 0) InvalidRequest();
      const TFieldDescriptor* descriptor = FieldByNumber(cursor.Fields(), field);
      if (!descriptor || BlobRefOf(record, *descriptor).FirstBlock != -int64_t(handle))
        cursor.Raise(VARSEK_MEMOCORRUPT);
      return field;
    };
    std::span<const uint8_t> contents;
    TWireReader check = c.Request;
    for (uint32_t i = 0; i < count; ++i) next(check, contents);
    for (uint32_t i = 0; i < count; ++i) {
      const int field = next(c.Request, contents);
      cursor.TruncateBlob(field, record, 0);
      cursor.PutBlob(field, record, 0, uint32_t(contents.size()), contents.data());
    }
  };
  On(server, REQUEST_APPENDRECORD, [read_blobs](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    uint8_t* record = ReadRecord(c, cursor);
    bool position_on_new = c.Request.ReadBool();
    read_blobs(c, cursor, record);
    cursor.AppendRecord(record, position_on_new);
    WriteState(c.Response, cursor);
    WriteRecord(c.Response, cursor, record);
  });
  On(server, REQUEST_MODIFYRECORD, [read_blobs](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    uint8_t* record = ReadRecord(c, cursor);
    bool release_lock = c.Request.ReadBool();
    bool reposition = c.Request.ReadBool();
    read_blobs(c, cursor, record);
    cursor.ModifyRecord(record, release_lock, false, reposition);
    WriteState(c.Response, cursor);
    WriteRecord(c.Response, cursor, record);
  });
  On(server, REQUEST_DELETERECORD, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    uint8_t* record = ReadRecord(c, cursor);
    cursor.DeleteRecord(record, c.Request.ReadBool());
    WriteState(c.Response, cursor);
  });
  On(server, REQUEST_CANCELRECORD, [](TRequestContext& c, TDataCursor& cursor) {
    cursor.CancelRecord();
    WriteState(c.Response, cursor);
  });
  On(server, REQUEST_FLUSHBUFFERS,
     [](TRequestContext&, TDataCursor& cursor) { cursor.FlushBuffers(); });
  On(server, REQUEST_FLUSHOSBUFFERS,
     [](TRequestContext&, TDataCursor& cursor) { cursor.FlushOSBuffers(); });
  On(server, REQUEST_REFRESH, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    cursor.RefreshCursor();
    WriteState(c.Response, cursor);
  });
}

void InstallSearchRequests(TDataServer& server) {
  // The key of the active index (the client builds it from its record), the number of leading
  // fields n (4), nearest (1), the partial length s (2) and whether the record is wanted (1).
  On(server, REQUEST_FIND, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    cursor.RequireOpen();
    std::span<const uint8_t> key = c.Request.ReadField();
    int32_t field_count = c.Request.ReadI32();
    bool nearest = c.Request.ReadBool();
    uint16_t partial_length = c.Request.ReadU16();
    bool wanted = c.Request.ReadBool();
    // In physical order the operation raises its own error before it looks at the key.
    if (!cursor.PhysicalOrder() && key.size() != cursor.KeyLength()) InvalidRequest();
    uint8_t* result = wanted ? Block(c, 0, 1, cursor.RecordSize()) : nullptr;
    bool found = cursor.Find(key.data(), true, field_count, nearest, partial_length, result);
    c.Response.WriteBool(found);
    WriteState(c.Response, cursor);
    if (wanted) WriteRecord(c.Response, cursor, result);
  });
  // n (2), the field numbers (a fixed array of 128 two-byte numbers, the first n used), the
  // values (a record image), case-insensitive (1), the partial length s (2), record wanted (1).
  On(server, REQUEST_LOCATE, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    cursor.RequireOpen();
    const uint16_t count = c.Request.ReadU16();
    std::span<const uint8_t> numbers = c.Request.ReadField();
    // A count of 0 is the operation's own error, as locally.
    if (numbers.size() != 2 * TDataCursor::kMaxLocateFields ||
        count > TDataCursor::kMaxLocateFields)
      InvalidRequest();
    std::array<int16_t, TDataCursor::kMaxLocateFields> fields;
    for (size_t i = 0; i < count; ++i)
      fields[i] = int16_t(numbers[2 * i] | (numbers[2 * i + 1] << 8));
    const uint8_t* values = ReadRecord(c, cursor, 1);
    bool case_insensitive = c.Request.ReadBool();
    uint16_t partial_length = c.Request.ReadU16();
    bool wanted = c.Request.ReadBool();
    uint8_t* result = wanted ? Block(c, 0, 1, cursor.RecordSize()) : nullptr;
    bool found = cursor.Locate(std::span<const int16_t>(fields.data(), count), values,
                               case_insensitive, partial_length, result);
    c.Response.WriteBool(found);
    WriteState(c.Response, cursor);
    if (wanted) WriteRecord(c.Response, cursor, result);
  });
  // Keys of the active index, as the client built them; an empty key leaves that side open.
  On(server, REQUEST_SETRANGE, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    cursor.RequireOpen();
    auto key = [&](std::span<const uint8_t> field) -> const uint8_t* {
      if (field.empty()) return nullptr;
      if (cursor.PhysicalOrder() || field.size() != cursor.KeyLength()) InvalidRequest();
      return field.data();
    };
    const uint8_t* start = key(c.Request.ReadField());
    int32_t start_count = c.Request.ReadI32();
    const uint8_t* end = key(c.Request.ReadField());
    int32_t end_count = c.Request.ReadI32();
    cursor.SetRange(start, start_count, end, end_count, true);
    WriteState(c.Response, cursor);
  });
  On(server, REQUEST_RESETRANGE, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    cursor.ResetRange();
    WriteState(c.Response, cursor);
  });
}

void InstallLockRequests(TDataServer& server) {
  On(server, REQUEST_LOCKTABLE, [](TRequestContext&, TDataCursor& cursor) { cursor.LockTable(); });
  On(server, REQUEST_UNLOCKTABLE,
     [](TRequestContext&, TDataCursor& cursor) { cursor.UnlockTable(); });
  On(server, REQUEST_UNLOCKRECORD, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    cursor.UnlockRecord(c.Request.ReadU32());
  });
  On(server, REQUEST_LOCKSEMAPHORE, [](TRequestContext& c, TDataCursor& cursor) {
    c.Response.WriteBool(cursor.LockSemaphore(c.Request.ReadI32()));
  });
  On(server, REQUEST_UNLOCKSEMAPHORE, [](TRequestContext& c, TDataCursor& cursor) {
    c.Response.WriteBool(cursor.UnlockSemaphore(c.Request.ReadI32()));
  });
  // The header of the open table or of the named one on disk, and the session password that
  // unlocks it (the client's own password, which it gave this session).
  On(server, REQUEST_GETDATAHEADER, [](TRequestContext& c, TDataCursor& cursor) {
    std::array<uint8_t, TDataCursor::kDataHeaderSize> header;
    std::string password;
    cursor.GetDataHeader(header.data(), password);
    c.Response.WriteField(header.data(), uint32_t(header.size()));
    c.Response.WriteString(password);
  });
}

void InstallRecordBlockRequests(TDataServer& server) {
  auto sequential = [](uint16_t code) {
    return [code](TRequestContext& c, TDataCursor& cursor) {
      uint32_t count = c.Request.ReadU32();
      ReadBlock(c, cursor, count, [&](uint8_t* records, uint8_t* bookmarks, uint32_t& filled) {
        switch (code) {
          case REQUEST_READNEXTRECORDBLOCK:
            return cursor.ReadNextRecordBlock(count, records, bookmarks, filled);
          case REQUEST_READPRIORRECORDBLOCK:
            return cursor.ReadPriorRecordBlock(count, records, bookmarks, filled);
          case REQUEST_READFIRSTRECORDBLOCK:
            return cursor.ReadFirstRecordBlock(count, records, bookmarks, filled);
          default:
            return cursor.ReadLastRecordBlock(count, records, bookmarks, filled);
        }
      });
    };
  };
  for (uint16_t code : {REQUEST_READNEXTRECORDBLOCK, REQUEST_READPRIORRECORDBLOCK,
                        REQUEST_READFIRSTRECORDBLOCK, REQUEST_READLASTRECORDBLOCK})
    On(server, code, sequential(code));
  On(server, REQUEST_READABSOLUTERECORDBLOCK, [](TRequestContext& c, TDataCursor& cursor) {
    int32_t number = c.Request.ReadI32();
    uint32_t count = c.Request.ReadU32();
    ReadBlock(c, cursor, count, [&](uint8_t* records, uint8_t* bookmarks, uint32_t& filled) {
      return cursor.ReadAbsoluteRecordBlock(number, count, records, bookmarks, filled);
    });
  });
  // n (the bookmark's size), the bookmark, a reserved flag, the slot count.
  On(server, REQUEST_READBOOKMARKRECORDBLOCK, [](TRequestContext& c, TDataCursor& cursor) {
    uint32_t size = c.Request.ReadU32();
    std::span<const uint8_t> bookmark = c.Request.ReadField();
    c.Request.ReadBool();
    uint32_t count = c.Request.ReadU32();
    cursor.RequireOpen();
    if (size != bookmark.size() || size != cursor.BookmarkSize()) InvalidRequest();
    ReadBlock(c, cursor, count, [&](uint8_t* records, uint8_t* bookmarks, uint32_t& filled) {
      return cursor.ReadBookmarkRecordBlock(bookmark, count, records, bookmarks, filled);
    });
  });
  On(server, REQUEST_REFRESHRECORDBLOCK, [](TRequestContext& c, TDataCursor& cursor) {
    cursor.RequireOpen();
    uint32_t count = c.Request.ReadU32();
    const uint8_t* bookmarks = ReadBookmarks(c, cursor, count);
    uint8_t* records = Block(c, 0, count, cursor.RecordSize());
    uint32_t read = cursor.RefreshRecordBlock(count, records, bookmarks);
    c.Response.WriteU32(read);
    WriteState(c.Response, cursor);
    c.Response.WriteField(records, uint32_t(count * cursor.RecordSize()));
  });
  // One record with its packed values; the bookmark of the written record comes back.
  auto write_one = [](bool update) {
    return [update](TRequestContext& c, TDataCursor& cursor) {
      uint8_t* record = ReadRecord(c, cursor);
      std::span<const uint8_t> packed = c.Request.ReadField();
      uint8_t* bookmark = Block(c, 1, 1, cursor.BookmarkSize());
      if (update) {
        std::span<const uint8_t> given = c.Request.ReadField();
        if (given.size() != cursor.BookmarkSize()) InvalidRequest();
        std::copy(given.begin(), given.end(), bookmark);
      }
      uint32_t written = update ? cursor.UpdateRecordBlock(record, packed, bookmark)
                                : cursor.AddRecordBlock(record, packed, bookmark);
      c.Response.WriteU32(written);
      WriteState(c.Response, cursor);
      WriteRecord(c.Response, cursor, record);
      c.Response.WriteField(bookmark, uint32_t(cursor.BookmarkSize()));
    };
  };
  On(server, REQUEST_ADDRECORDBLOCK, write_one(false));
  On(server, REQUEST_UPDATERECORDBLOCK, write_one(true));
  On(server, REQUEST_DELETERECORDBLOCK, [](TRequestContext& c, TDataCursor& cursor) {
    cursor.RequireOpen();
    uint32_t count = c.Request.ReadU32();
    std::span<const uint8_t> images = c.Request.ReadField();
    if (images.size() != uint64_t(count) * cursor.RecordSize()) InvalidRequest();
    const uint8_t* bookmarks = ReadBookmarks(c, cursor, count);
    uint8_t* records = Block(c, 0, count, cursor.RecordSize());
    std::copy(images.begin(), images.end(), records);
    uint32_t deleted = cursor.DeleteRecordBlock(count, records, bookmarks);
    c.Response.WriteU32(deleted);
    WriteState(c.Response, cursor);
    c.Response.WriteField(records, uint32_t(images.size()));
  });
}

// A BLOB buffer about to reach `new_size` bytes: its growth must fit the session's budget.
void ReserveBlobGrowth(TRequestContext& c, TDataCursor& cursor, int16_t field,
                       const uint8_t* record, uint64_t new_size) {
  uint32_t size = cursor.GetBlobSize(field, record);
  if (new_size > size) c.Session.ReserveBlobMemory(new_size - size);
}

// BLOB requests work on the server cursor's buffers; the client's record image names them.
void InstallBlobRequests(TDataServer& server) {
  On(server, REQUEST_OPENBLOB, [](TRequestContext& c, TDataCursor& cursor) {
    int16_t field = c.Request.ReadI16();
    uint8_t* record = ReadRecord(c, cursor);
    uint8_t mode = c.Request.ReadU8();
    if (c.Request.ReadU8() != 0) InvalidRequest();  // only the table's own fields
    bool auto_free = c.Request.ReadBool();
    if (mode < uint8_t(TBlobOpenMode::Read) || mode > uint8_t(TBlobOpenMode::OldContents))
      InvalidRequest();
    c.Response.WriteU32(cursor.OpenBlob(field, record, TBlobOpenMode(mode), auto_free));
    WriteRecord(c.Response, cursor, record);
  });
  On(server, REQUEST_FREEBLOB, [](TRequestContext& c, TDataCursor& cursor) {
    int16_t field = c.Request.ReadI16();
    uint8_t* record = ReadRecord(c, cursor);
    cursor.FreeBlob(field, record);
    WriteRecord(c.Response, cursor, record);
  });
  On(server, REQUEST_FREEALLBLOBS,
     [](TRequestContext& c, TDataCursor& cursor) { cursor.FreeAllBlobs(c.Request.ReadBool()); });
  On(server, REQUEST_GETBLOB, [](TRequestContext& c, TDataCursor& cursor) {
    int16_t field = c.Request.ReadI16();
    const uint8_t* record = ReadRecord(c, cursor);
    uint32_t offset = c.Request.ReadU32();
    uint32_t count = c.Request.ReadU32();
    // No more room than the value has from the offset on.
    uint32_t size = cursor.GetBlobSize(field, record);
    count = std::min(count, size > offset ? size - offset : 0);
    uint8_t* data = Block(c, 1, count, 1);
    uint32_t got = cursor.GetBlob(field, record, offset, count, data);
    c.Response.WriteField(data, got);
  });
  On(server, REQUEST_PUTBLOB, [](TRequestContext& c, TDataCursor& cursor) {
    int16_t field = c.Request.ReadI16();
    uint8_t* record = ReadRecord(c, cursor);
    uint32_t offset = c.Request.ReadU32();
    std::span<const uint8_t> data = c.Request.ReadField();
    ReserveBlobGrowth(c, cursor, field, record, uint64_t(offset) + data.size());
    cursor.PutBlob(field, record, offset, uint32_t(data.size()), data.data());
    WriteRecord(c.Response, cursor, record);
  });
  On(server, REQUEST_TRUNCATEBLOB, [](TRequestContext& c, TDataCursor& cursor) {
    int16_t field = c.Request.ReadI16();
    uint8_t* record = ReadRecord(c, cursor);
    uint32_t new_size = c.Request.ReadU32();
    ReserveBlobGrowth(c, cursor, field, record, new_size);
    cursor.TruncateBlob(field, record, new_size);
    WriteRecord(c.Response, cursor, record);
  });
  On(server, REQUEST_GETBLOBSIZE, [](TRequestContext& c, TDataCursor& cursor) {
    int16_t field = c.Request.ReadI16();
    const uint8_t* record = ReadRecord(c, cursor);
    c.Response.WriteU32(cursor.GetBlobSize(field, record));
  });
}

// A filter handle of the request's cursor (0: every filter of the cursor); a filter of another
// cursor is refused like a forged handle.
TFilter* ReadFilter(TRequestContext& c, TDataCursor& cursor, uint32_t& handle) {
  handle = c.Request.ReadU32();
  if (handle == 0) return nullptr;
  TFilter& filter = c.Session.Handle<TFilter>(handle);
  if (filter.Cursor != &cursor) InvalidRequest();
  return &filter;
}

void InstallFilterRequests(TDataServer& server) {
  // The serialized expression tree (kinds renumbered by a client of version 40500 or older),
  // the owns-expression flag and the ordered-last flag. The client put its filter options into
  // the nodes (CaseInsensitive, PartialLength, the stars of a prefix removed): the tree is
  // compiled without options of its own, and a "*" the client left is a plain character. A
  // tree that does not read back whole is refused; one that reads is verified against the
  // table's columns like a local filter. The reply: the filter handle and its optimize level.
  On(server, REQUEST_ADDEXPRFILTER, [](TRequestContext& c, TDataCursor& cursor) {
    std::span<const uint8_t> bytes = c.Request.ReadField();
    bool owns_expression = c.Request.ReadBool();
    TExprFilterOptions options;
    options.NoPartialCompare = true;
    options.OrderedLast = c.Request.ReadBool();
    size_t error_offset = 0;
    std::unique_ptr<TExpToken> tree = ReadExpressionTree(
        bytes,
        UsesLegacyTreeKinds(uint32_t(std::clamp<int64_t>(c.Thread.ClientVersion(), 0, INT32_MAX))),
        error_offset);
    if (!tree) InvalidRequest();
    cursor.RequireOpen();
    TFilter* filter = cursor.AddExprFilter(*tree, options, owns_expression);
    c.Response.WriteU32(c.Session.AddHandle(filter));
    c.Response.WriteU8(filter->OptimizeLevel);
  });
  // The client judges each record: a filter callback (kind 1) with the record and its number,
  // answered with whether it passes. It goes through the thread the session is attached to
  // when the filter runs, which a reconnect may have changed.
  On(server, REQUEST_ADDCALLBACKFILTER, [](TRequestContext& c, TDataCursor& cursor) {
    bool ordered_last = c.Request.ReadBool();
    TServerSession* session = &c.Session;
    auto judge = [session](void*, uint16_t record_size, const uint8_t* record, uint32_t number) {
      TBaseThread* thread = session->Thread;
      if (!thread) session->Server().Engine().RaiseEngineError(VARSEK_REMOTECOMMLOST);
      TWireReader& answer = thread->Callback(
          TCallbackKind::ckFilter,
          [&](TWireWriter& w) {
            w.WriteField(record, record_size);
            w.WriteU32(number);
          },
          true);
      return answer.ReadBool();
    };
    c.Response.WriteU32(
        c.Session.AddHandle(cursor.AddCallbackFilter(judge, nullptr, ordered_last)));
  });
  On(server, REQUEST_DROPFILTER, [](TRequestContext& c, TDataCursor& cursor) {
    FollowClient(c, cursor);
    uint32_t handle = 0;
    TFilter* filter = ReadFilter(c, cursor, handle);
    cursor.DropFilter(filter);
    if (filter) c.Session.RemoveHandle(handle);
    WriteState(c.Response, cursor);
  });
  auto switch_filter = [](bool on) {
    return [on](TRequestContext& c, TDataCursor& cursor) {
      FollowClient(c, cursor);
      uint32_t handle = 0;
      TFilter* filter = ReadFilter(c, cursor, handle);
      on ? cursor.ActivateFilter(filter) : cursor.DeactivateFilter(filter);
      WriteState(c.Response, cursor);
      if (on) c.Response.WriteDouble(cursor.LastActivationSeconds());  // the time it took
    };
  };
  On(server, REQUEST_ACTIVATEFILTER, switch_filter(true));
  On(server, REQUEST_DEACTIVATEFILTER, switch_filter(false));
  On(server, REQUEST_GETFILTEROPTIMIZELEVEL, [](TRequestContext& c, TDataCursor& cursor) {
    uint32_t handle = 0;
    TFilter* filter = ReadFilter(c, cursor, handle);
    if (!filter) InvalidRequest();
    c.Response.WriteU8(cursor.GetFilterOptimizeLevel(filter));
  });
}

}  // namespace

// The client's bookmark, BOF and EOF. While the cursor's in-step flag is set it stands where
// the client does; otherwise it takes the client's BOF and EOF and, when its own bookmark
// differs, goes to the client's, and is in step again.
void FollowClient(TRequestContext& c, TDataCursor& cursor) {
  std::span<const uint8_t> bookmark = c.Request.ReadField();
  bool bof = c.Request.ReadBool();
  bool eof = c.Request.ReadBool();
  if (cursor.ServerInStep || !cursor.IsOpen()) return;
  std::array<uint8_t, kMaxBookmarkSize> own;
  size_t size = cursor.GetBookmark(own.data());
  if (cursor.Bof() != bof || cursor.Eof() != eof || size != bookmark.size() ||
      !std::equal(bookmark.begin(), bookmark.end(), own.begin())) {
    cursor.SetCrackState(bof, eof);
    cursor.SetToBookmark(bookmark, true);
  }
  cursor.ServerInStep = true;
}

void WriteCursorState(TWireWriter& response, const TDataCursor& cursor) {
  WriteState(response, cursor);
}

void WriteOpenCursorReply(TWireWriter& response, TDataCursor& cursor) {
  // The client's copy of the table description: its flags and data header.
  const TDataTable& table = *cursor.Table();
  response.WriteBool(table.ReadOnly());
  response.WriteBool(table.ReadOnlyByAttribute());
  std::array<uint8_t, TDataCursor::kDataHeaderSize> header;
  std::string password;
  cursor.GetDataHeader(header.data(), password);
  response.WriteField(header.data(), uint32_t(header.size()));
  WriteState(response, cursor);
  response.WriteU8(cursor.IndexNumber());
  // The field descriptors, then the index descriptors of slots 0 .. the secondary count and
  // of the full-text slot, in their stored encoding (plain: the message has its own cipher).
  // A projected live result describes its own fields, and its indexes by their numbers.
  std::span<const TFieldDescriptor> fields = cursor.Fields();
  std::vector<uint8_t>& area = Scratch(0);
  area.assign(fields.size() * field_descriptor::kSize, 0);
  EncodeFieldDescriptors(fields, area.data());
  response.WriteField(area.data(), uint32_t(area.size()));
  const int secondary = table.SecondaryIndexCount();
  response.WriteU8(uint8_t(secondary));
  area.assign(size_t(secondary + 2) * index_descriptor::kSize, 0);
  for (int slot = 0; slot <= secondary + 1; ++slot)
    cursor.FieldsIndexDescriptor(slot <= secondary ? slot : kTextIndexSlot)
        .Encode(area.data() + size_t(slot) * index_descriptor::kSize);
  response.WriteField(area.data(), uint32_t(area.size()));
}

void InstallCursorHandlers(TDataServer& server) {
  InstallCursorRequests(server);
  InstallModificationRequests(server);
  InstallSearchRequests(server);
  InstallLockRequests(server);
  InstallRecordBlockRequests(server);
  InstallBlobRequests(server);
  InstallFilterRequests(server);
}

}  // namespace varsek
