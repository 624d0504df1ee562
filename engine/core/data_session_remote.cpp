// The remote form of a session's own operations.
#include "engine/core/data_session.h"

namespace varsek {

void TDataSession::SendPasswordChange(uint16_t code, std::string_view text) {
  if (!remote_ || !remote_link_ || !remote_link_->LoggedIn()) return;
  TRemoteRequestLock lock(*remote_link_);
  TWireWriter& request = remote_link_->BeginRequest(code);
  if (code != REQUEST_DELALLPASSWORDS) request.WriteString(text);
  remote_link_->ExchangeRequest();
}

void TDataSession::SendRemoteState() {
  SendSessionParams();
  for (const auto& password : active_passwords_)
    SendPasswordChange(REQUEST_ADDPASSWORD, password->Text());
}

}  // namespace varsek
