/*
 * Carries a remote session's setting changes, password changes and procedure calls to the server.
 * Each one is a single request, built and exchanged while holding the link's request lock.
 */
#include "engine/remote/remote_data_session.h"

#include "engine/remote/procedure_wire.h"
#include "engine/remote/remote_directory.h"
#include "engine/remote/remote_table_operations.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"

namespace varsek {

TRemoteDataSession::TRemoteDataSession(TDataEngine& engine) : TDataSession(engine, true) {
  // The form of the whole-table operations this session's cursors take.
  InstallRemoteTableOperations();
}

TRemoteDataSession::~TRemoteDataSession() { link_.reset(); }

// Null both when there is no link and when the link is not logged in, so change hooks fired at
// those times send nothing.
TRemoteLink* TRemoteDataSession::LoggedInLink() const {
  return link_ && link_->LoggedIn() ? link_.get() : nullptr;
}

std::unique_ptr<TDataDirectory> TRemoteDataSession::MakeDirectory(
    std::string_view database_name, std::string_view /*directory_path*/, bool keep_tables_open) {
  auto made = std::make_unique<TRemoteDataDirectory>(*this, database_name);
  made->OpenOnServer(keep_tables_open);  // a failure frees it: nothing is open on the server
  return made;
}

void TRemoteDataSession::SessionParamsChanged() {
  TRemoteLink* link = LoggedInLink();
  if (!link) return;
  TRemoteRequestLock lock(*link);
  // The six values go in a fixed order and width, and the receiving side must read them the same
  // way.
  TWireWriter& request = link->BeginRequest(REQUEST_SESSIONPARAMS);
  request.WriteBool(ForceBufferFlush());
  request.WriteBool(StrictChangeDetection());
  request.WriteU8(LockRetryCount());
  request.WriteU16(LockWaitTime());
  request.WriteU8(uint8_t(LockProtocol()));
  request.WriteU16(ProgressSteps());
  link->ExchangeRequest();
}

void TRemoteDataSession::PasswordChanged(uint16_t code, std::string_view text) {
  TRemoteLink* link = LoggedInLink();
  if (!link) return;
  TRemoteRequestLock lock(*link);
  TWireWriter& request = link->BeginRequest(code);
  // Deleting all passwords needs no text, so that request carries none.
  if (code != REQUEST_DELALLPASSWORDS) request.WriteString(text);
  link->ExchangeRequest();
}

void TRemoteDataSession::SendRemoteState() {
  // Changes made before login were skipped by the hooks' logged-in check. This replays them:
  // settings first, then one add request per active password.
  SessionParamsChanged();
  for (const auto& password : ActivePasswords())
    PasswordChanged(REQUEST_ADDPASSWORD, password->Text());
}

void TRemoteDataSession::CallRemoteProcedure(std::string_view procedure_name,
                                             TProcedureParams& params) {
  if (!link_) Engine().RaiseEngineError(VARSEK_REMOTECOMMLOST);
  // The count is sent in 16 bits and the descriptors must be whole, so a block that cannot be
  // written as it is gets refused before anything is sent.
  if (params.Descriptors.size() % TProcedureParams::kDescriptorSize != 0 || params.Count() > 0xFFFF)
    Engine().RaiseEngineError(VARSEK_REMOTEINVREQUEST, {.ProcedureName = procedure_name});
  TRemoteRequestLock lock(*link_);
  TWireWriter& request = link_->BeginRequest(REQUEST_PROCEDURE);
  request.WriteString(CutShortText(procedure_name));
  WriteProcedureParams(request, params);
  // The answer overwrites params in place; a malformed answer leaves them empty and raises.
  if (!ReadProcedureParams(link_->ExchangeRequest(), params))
    Engine().RaiseEngineError(VARSEK_REMOTEINVREQUEST, {.ProcedureName = procedure_name});
}

TRemoteDataSession* CreateRemoteSession(TDataEngine& engine) {
  // The engine takes ownership, and the cast holds because the object was made as a
  // TRemoteDataSession.
  return static_cast<TRemoteDataSession*>(
      engine.AddSession(std::make_unique<TRemoteDataSession>(engine)));
}

}  // namespace varsek
