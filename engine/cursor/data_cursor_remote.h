// What a remote cursor keeps on the client: the server cursor's handle, the state of the last
// reply, and the steps GetNextRecord and GetPriorRecord read ahead.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/remote_link.h"
#include "engine/cursor/data_cursor.h"

namespace varsek {

// The client's copy of an open BLOB buffer of the server cursor, named by the field and the
// buffer's (negative) reference the server put into the record. A small value is read once and
// served here; writes to it stay here until the record is posted, when they travel with the
// APPENDRECORD or MODIFYRECORD request. A larger value works on the server's buffer.
struct TDataCursor::TRemoteBlobCopy {
  static constexpr uint32_t kLocalBytes = 256 * 1024;
  int16_t Field = 0;
  int32_t Reference = 0;
  TBlobOpenMode Mode = TBlobOpenMode::Read;
  bool AutoFree = false;
  uint32_t OpenCount = 1;
  uint32_t Size = 0;
  int32_t StoredFirst = 0;  // the record's first block before the open
  bool Loaded = false;      // Data holds the value (else the server's buffer does)
  bool Modified = false;    // Data changed and the server's buffer has not got it yet
  std::vector<uint8_t> Data;
};

struct TDataCursor::TRemoteCursor {
  static constexpr size_t kMaxBookmarkSize = std::max(kMaxKeyLength, kPhysicalBookmarkSize);
  // The first step of a run reads nothing ahead (a caller that opens a cursor or moves it often
  // looks at one record only, and the server would step on for nothing); the second reads
  // kRunAheadCount records and each further one doubles up to about kAheadBytes.
  static constexpr uint32_t kFirstAheadCount = 1;
  static constexpr uint32_t kRunAheadCount = 16;
  static constexpr size_t kAheadBytes = 256 * 1024;

  explicit TRemoteCursor(TRemoteLink& link) : Link(link) {}

  TRemoteLink& Link;
  uint32_t Handle = 0;
  // The handle came from CREATECURSOR (or a spare of the directory), not from a statement, and
  // the server cursor is open: a closed one may serve the directory's next cursor.
  bool OwnHandle = false;
  bool ServerOpen = false;
  // The link's message count when a reply left the cursor at the beginning (OPENCURSOR,
  // SETTOBEGIN): while it is unchanged, SETTOBEGIN would answer the same.
  uint64_t BeginSerial = UINT64_MAX;

  // The cursor state of the last reply (position flags and physical number live in the cursor).
  uint32_t RecordNumber = 0;
  uint32_t RecordCount = 0;
  std::array<uint8_t, kMaxBookmarkSize> Bookmark{};
  uint32_t BookmarkLength = 0;

  // Steps read ahead: the triples (status, cursor state, record) of the last GETNEXTRECORD or
  // GETPRIORRECORD reply that the client has not consumed yet. The server cursor stands on the
  // last one; the client on the one it consumed last.
  std::vector<uint8_t> AheadReply;
  TWireReader AheadTriples;
  bool AheadHeld = false;  // a reply was read and not dropped
  bool AheadForward = true;
  uint32_t AheadCount = kFirstAheadCount;

  // The current record came with the last reply (or from the block read ahead): reading it
  // again without a lock needs no request.
  bool CurrentHeld = false;

  // Callback filters answer the server's filter callbacks (kind 1) during any request.
  size_t CallbackFilters = 0;

  // The server cursor's open BLOB buffers as the client knows them.
  std::vector<TRemoteBlobCopy> Blobs;

  // Read buffers the client freed and the server not yet: the FREEBLOB requests (field and
  // the record image that named the buffer) go before the cursor's next request, unless that
  // one is a post, which leaves them alone, or frees every buffer itself.
  std::vector<int16_t> PendingFreeFields;
  std::vector<uint8_t> PendingFreeRecords;
  void SettlePendingFrees(TDataCursor& cursor, uint16_t code);
  TRemoteBlobCopy* FindBlob(int field, int32_t reference) {
    for (TRemoteBlobCopy& blob : Blobs)
      if (blob.Field == field && blob.Reference == reference) return &blob;
    return nullptr;
  }
};

// The requests of a remote cursor, for the remote form of the whole-table operations
// (engine/remote), which works through the cursor's server handle and keeps its state in step.
class TRemoteCursorRequests {
 public:
  static TRemoteLink& Link(const TDataCursor& cursor) { return cursor.Link(); }
  // The server cursor's handle, CREATECURSOR the first time; Held: as it stands (0: none).
  static uint32_t Handle(TDataCursor& cursor) { return cursor.RemoteHandle(); }
  static uint32_t HeldHandle(const TDataCursor& cursor) { return cursor.remote_->Handle; }
  // A request on the server cursor; AtPosition: with the client's position written first.
  static TWireWriter& Begin(TDataCursor& cursor, uint16_t code) { return cursor.BeginRemote(code); }
  static TWireWriter& BeginAtPosition(TDataCursor& cursor, uint16_t code) {
    TWireWriter& request = cursor.BeginRemote(code);
    cursor.WriteClientPosition(request);
    return request;
  }
  static void DropReadAhead(TDataCursor& cursor) { cursor.DropReadAhead(); }
  static TWireReader& Exchange(TDataCursor& cursor) { return cursor.ExchangeRemote(); }
  // The cursor state a reply carries.
  static void ReadState(TDataCursor& cursor, TWireReader& response) {
    cursor.ReadRemoteState(response);
  }
  static void SelectIndex(TDataCursor& cursor, uint8_t index) { cursor.SelectIndex(index); }
  // Judges a record for the cursor's callback filters (a callback of kind 1).
  static bool Judge(TDataCursor& cursor, std::span<const uint8_t> record, uint32_t number) {
    return cursor.RemoteJudge(record, number);
  }
  // Opens the server cursor again in the mode it had, taking the table description anew.
  static void Reopen(TDataCursor& cursor) {
    cursor.RemoteOpenCursor({.Exclusive = cursor.exclusive_, .ReadOnly = cursor.read_only_});
  }
};

}  // namespace varsek
