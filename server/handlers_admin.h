// The admin listener's administration requests: users, databases and their users, procedures
// and their users, scheduled events, the configuration values, the log, the server's name,
// description, listeners, uptime, memory, ports and addresses, the data sessions, and the
// server's date and time. Every change of the configuration is saved at once.
#pragma once

namespace varsek {

class TDataServer;

void InstallAdminHandlers(TDataServer& server);

}  // namespace varsek
