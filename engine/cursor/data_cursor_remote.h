// What a remote cursor keeps on the client: the server cursor's handle, the state of the last
// reply, and the records read ahead in one record block for GetNextRecord and GetPriorRecord.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "engine/core/remote_link.h"
#include "engine/cursor/data_cursor.h"

namespace varsek {

struct TDataCursor::TRemoteCursor {
  static constexpr size_t kMaxBookmarkSize = std::max(kMaxKeyLength, kPhysicalBookmarkSize);
  // The first block of a run of steps is small (a caller may look at one record only); each
  // further block doubles up to about kAheadBytes.
  static constexpr uint32_t kFirstAheadCount = 16;
  static constexpr size_t kAheadBytes = 256 * 1024;

  explicit TRemoteCursor(TRemoteLink& link) : Link(link) {}

  TRemoteLink& Link;
  uint64_t Handle = 0;

  // The cursor state of the last reply (position flags and physical number live in the cursor).
  uint32_t RecordNumber = 0;
  uint32_t RecordCount = 0;
  std::array<uint8_t, kMaxBookmarkSize> Bookmark{};
  uint32_t BookmarkLength = 0;

  // Records read ahead: the server cursor stands on the last one (or at the end the status
  // tells), the client on slot Next - 1.
  std::vector<uint8_t> AheadRecords, AheadBookmarks;
  bool AheadHeld = false;  // a block was read and not dropped (it may hold no records)
  uint32_t AheadFilled = 0;
  uint32_t AheadNext = 0;
  bool AheadForward = true;
  uint16_t AheadStatus = 0;
  uint32_t AheadLastNumber = 0;  // record number of the last slot filled
  uint32_t AheadCount = kFirstAheadCount;
  // The state the block's reply carried, taken when the client reaches the block's end.
  struct TEnd {
    uint32_t RecordNumber = 0, Physical = 0, RecordCount = 0, BookmarkLength = 0;
    std::array<uint8_t, kMaxBookmarkSize> Bookmark{};
    bool Bof = true, Eof = true;
  } AheadEnd;

  // Callback filters answer the server's filter callbacks (kind 1) during any request.
  size_t CallbackFilters = 0;
};

}  // namespace varsek
