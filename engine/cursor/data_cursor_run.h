// The frame every cursor operation runs in, shared by the cursor's source files.
#pragma once

#include <type_traits>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_file.h"
#include "engine/storage/record_image.h"

namespace varsek {

// Runs an operation: the change check, the body, a restart after a read found the table changed,
// and the read lock released at the end (also on error).
template <class Body>
auto TDataCursor::Run(Body&& body) {
  RequireOpen();
  try {
    for (;;) {
      const TSnapshot snapshot = Snap();
      try {
        CheckForChanges(force_strict_check_ || directory_.Session().StrictChangeDetection());
        if constexpr (std::is_void_v<decltype(body())>) {
          body();
          ReleaseReadLock(false);
          return;
        } else {
          auto result = body();
          ReleaseReadLock(false);
          return result;
        }
      } catch (const TRestart&) {
        // A read found the table changed: the caches were emptied and the read lock is held,
        // so the refresh and the second pass see a stable table.
        Restore(snapshot);
        refresh_pending_ = true;
      }
    }
  } catch (...) {
    ReleaseReadLock(true);
    throw;
  }
}

}  // namespace varsek
