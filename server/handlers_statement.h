// The server side of the SQL statement requests: create, prepare, execute (with its parameter
// block, the callbacks of the statement's hooks and, for a SELECT, the result cursor handed to
// the client as a cursor handle) and free.
#pragma once

namespace varsek {

class TDataServer;

void InstallStatementHandlers(TDataServer& server);

}  // namespace varsek
