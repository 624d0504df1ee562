// REQUEST_PROCEDURE. Request: the procedure name (string) and the parameters (one field in the
// wire form of a parameter block, see WriteProcedureParams). Response: the result parameters
// in the same form. While the procedure runs, each progress report it makes reaches the client
// as a callback of kind 7 (status text, percentage, continue), whose answer tells whether to go
// on; once the client said stop, further reports answer false without asking again.
#include "server/handlers_procedure.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_session.h"
#include "engine/remote/procedure_wire.h"
#include "engine/sql/parameter_block.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"
#include "server/data_server.h"
#include "server/server_config.h"
#include "server/server_rights.h"

namespace varsek {

namespace {

// "The procedure '%s' does not exist on the database server at '%s'": also the answer to a
// caller without the right, who learns nothing more about the procedure.
constexpr uint16_t kUnknownProcedure = 11300;

// Clears the session's progress reporter when the call ends, however it ends.
class TProgressScope {
 public:
  TProgressScope(TDataSession& session, TServerSession& server_session) : session_(session) {
    session_.OnProcedureProgress = [&server_session, stopped = false](std::string_view status,
                                                                      uint16_t percent) mutable {
      if (stopped) return false;
      // The thread the session is attached to now: a reconnect may have changed it.
      TBaseThread* thread = server_session.Thread;
      if (!thread) server_session.Server().Engine().RaiseEngineError(VARSEK_REMOTECOMMLOST);
      TWireReader& answer = thread->Callback(
          TCallbackKind::ckProcedureProgress,
          [&](TWireWriter& w) {
            w.WriteString(CutShortText(status));
            w.WriteU16(std::min<uint16_t>(percent, 100));
            w.WriteBool(true);
          },
          true);
      stopped = !answer.ReadBool();
      return !stopped;
    };
  }
  ~TProgressScope() { session_.OnProcedureProgress = nullptr; }
  TProgressScope(const TProgressScope&) = delete;
  TProgressScope& operator=(const TProgressScope&) = delete;

 private:
  TDataSession& session_;
};

}  // namespace

bool ProcedureCallAllowed(const TConfiguration& configuration, std::string_view user_name,
                          std::string_view procedure_name, std::string* configured_name) {
  bool allowed = false;
  configuration.Inspect([&](const TConfigData& data) {
    uint32_t rights = 0;
    if (!ProcedureRightsOf(data, user_name, procedure_name, rights)) return;
    allowed = (rights & kRightRead) != 0;
    if (!configured_name) return;
    for (const TConfigProcedure& procedure : data.Procedures)
      if (SameName(procedure.Name, procedure_name)) *configured_name = procedure.Name;
  });
  return allowed;
}

void InstallProcedureHandlers(TDataServer& server) {
  server.SetRequestHandler(REQUEST_PROCEDURE, [&server](TRequestContext& c) {
    const std::string requested = CutShortText(c.Request.ReadString());
    TProcedureParams params;
    TParameterBlock block;
    if (!ReadProcedureParams(c.Request, params) || !FromProcedureParams(params, block))
      throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    // The handler sees the name as configured, whatever case the client used.
    std::string name;
    if (requested.empty() ||
        !ProcedureCallAllowed(server.Configuration(), c.Session.UserName, requested, &name))
      server.Engine().RaiseEngineError(kUnknownProcedure, {.ProcedureName = requested});
    TDataSession& session = c.Session.Local();
    {
      TProgressScope progress(session, c.Session);
      server.Engine().CallServerProcedure(session, name, params);
    }
    // The handler's results go back only when they are a sound parameter block.
    if (params.Count() > 0xFFFF || !FromProcedureParams(params, block))
      throw std::runtime_error("The result parameters of the procedure '" + name + "' are damaged");
    WriteProcedureParams(c.Response, params);
  });
}

}  // namespace varsek
