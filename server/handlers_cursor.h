// The server side of the cursor requests: cursors, records, record blocks and BLOBs. Each
// request begins with the cursor's handle; a handle the session did not give out is refused.
#pragma once

namespace varsek {

class TDataCursor;
class TDataServer;
class TWireWriter;
struct TRequestContext;

// The cursor state every reply about a cursor carries (described in handlers_cursor.cpp).
void WriteCursorState(TWireWriter& response, const TDataCursor& cursor);

// Reads the client's bookmark, BOF and EOF a request carries and, unless the cursor is in step
// with the client, first moves it to the client's position.
void FollowClient(TRequestContext& c, TDataCursor& cursor);

// Fills the server's dispatch table with the cursor handlers.
void InstallCursorHandlers(TDataServer& server);

// What an OPENCURSOR reply tells the client of an open cursor (its table's read-only flags,
// data header, the cursor state and index number); a statement's result cursor is described
// the same way.
void WriteOpenCursorReply(TWireWriter& response, TDataCursor& cursor);

}  // namespace varsek
