// The remote form of a session's own operations.
#include "engine/core/data_session.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"

namespace varsek {

void TDataSession::SendPasswordChange(uint16_t code, std::string_view text) {
  // Nothing is sent unless the session is remote and its link exists and is logged in.
  if (!remote_ || !remote_link_ || !remote_link_->LoggedIn()) return;
  // The lock is held for the request and its answer.
  TRemoteRequestLock lock(*remote_link_);
  TWireWriter& request = remote_link_->BeginRequest(code);
  // The delete-all request carries no text.
  if (code != REQUEST_DELALLPASSWORDS) request.WriteString(text);
  remote_link_->ExchangeRequest();
}

void TDataSession::SendRemoteState() {
  SendSessionParams();
  // Every active password is sent again, in list order, after the session values.
  for (const auto& password : active_passwords_)
    SendPasswordChange(REQUEST_ADDPASSWORD, password->Text());
}

void WriteProcedureParams(TWireWriter& writer, const TProcedureParams& params) {
  // The layout is a 2-byte little-endian count, then the descriptors, then the values.
  std::vector<uint8_t> block(2);
  le::PutU16(block.data(), uint16_t(params.Count()));
  block.insert(block.end(), params.Descriptors.begin(), params.Descriptors.end());
  block.insert(block.end(), params.Values.begin(), params.Values.end());
  writer.WriteField(block);
}

bool ReadProcedureParams(TWireReader& reader, TProcedureParams& params) {
  const std::span<const uint8_t> block = reader.ReadField();
  // params are cleared first, so a failed read leaves them empty.
  params.Clear();
  if (block.size() < 2) return false;
  const size_t descriptors = size_t(le::GetU16(block.data())) * TProcedureParams::kDescriptorSize;
  // Example: a count of 3 needs 3 times kDescriptorSize bytes after the 2 count bytes; a shorter
  // block fails, and any remaining bytes become the values.
  if (block.size() - 2 < descriptors) return false;
  params.Descriptors.assign(block.begin() + 2, block.begin() + long(2 + descriptors));
  params.Values.assign(block.begin() + long(2 + descriptors), block.end());
  return true;
}

void TDataSession::CallRemoteProcedure(std::string_view procedure_name, TProcedureParams& params) {
  if (!remote_ || !remote_link_) engine_.RaiseEngineError(VARSEK_REMOTECOMMLOST);
  // The descriptors must form whole entries, and the count must fit the 16-bit field.
  if (params.Descriptors.size() % TProcedureParams::kDescriptorSize != 0 || params.Count() > 0xFFFF)
    engine_.RaiseEngineError(VARSEK_REMOTEINVREQUEST, {.ProcedureName = procedure_name});
  TRemoteRequestLock lock(*remote_link_);
  TWireWriter& request = remote_link_->BeginRequest(REQUEST_PROCEDURE);
  request.WriteString(CutShortText(procedure_name));
  WriteProcedureParams(request, params);
  // The server's answer overwrites params with the procedure's results.
  if (!ReadProcedureParams(remote_link_->ExchangeRequest(), params))
    engine_.RaiseEngineError(VARSEK_REMOTEINVREQUEST, {.ProcedureName = procedure_name});
}

}  // namespace varsek
