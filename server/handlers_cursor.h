// The server side of the cursor requests: cursors, records, record blocks and BLOBs. Each
// request begins with the cursor's handle; a handle the session did not give out is refused.
#pragma once

namespace varsek {

class TDataCursor;
class TDataServer;
class TWireWriter;

// The cursor state every reply about a cursor carries (described in handlers_cursor.cpp).
void WriteCursorState(TWireWriter& response, const TDataCursor& cursor);

// Fills the server's dispatch table with the cursor handlers.
void InstallCursorHandlers(TDataServer& server);

}  // namespace varsek
