// The server side of the whole-table requests: create, alter, verify and repair, upgrade,
// empty, delete, rename, optimize, copy, import and export, record streams, index changes,
// the table size, the text indexing parameters and the deletion of in-memory tables. The
// progress, log and data-loss events of an operation reach the client as callbacks.
#pragma once

namespace varsek {

class TDataServer;

// Fills the server's dispatch table with the maintenance handlers.
void InstallMaintenanceHandlers(TDataServer& server);

}  // namespace varsek
