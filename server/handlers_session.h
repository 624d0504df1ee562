// The server's handlers for the requests of a data session's own operations, its databases,
// transactions and backups.
#pragma once

namespace varsek {

class TDataServer;

void InstallSessionHandlers(TDataServer& server);

}  // namespace varsek
