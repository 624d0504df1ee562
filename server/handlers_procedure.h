// The server's handler of REQUEST_PROCEDURE: a data session calls a server procedure.
#pragma once

#include <string>
#include <string_view>

namespace varsek {

class TConfiguration;
class TDataServer;

// Whether the user may call the procedure: administrators may call every configured
// procedure, other users those whose first matching procedure-user entry (in name order, the
// name read as a "*" pattern) has bit 0 set. False for a procedure that is not configured.
// `configured_name`, when given, receives the procedure's name as configured.
bool ProcedureCallAllowed(const TConfiguration& configuration, std::string_view user_name,
                          std::string_view procedure_name, std::string* configured_name = nullptr);

void InstallProcedureHandlers(TDataServer& server);

}  // namespace varsek
