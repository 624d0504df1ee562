/*
 * Runs the connect and disconnect event pairs around DoConnect and DoDisconnect, holds back a
 * Connected value set while loading, and keeps a list of client datasets without duplicates.
 */
#include "framework/connection.h"

#include <algorithm>

namespace varsek {

void TCustomConnection::SetConnected(bool value) {
  if (Loading()) {
    streamed_connected_ = value;
    return;
  }
  // Setting the current state again fires no events.
  if (value == GetConnected()) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    if (AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

void TCustomConnection::Loaded() {
  TComponent::Loaded();
  if (streamed_connected_) {
    // EndLoading has already cleared csLoading, so this SetConnected call really connects instead
    // of being stored again.
    streamed_connected_ = false;
    SetConnected(true);
  }
}

void TCustomConnection::RegisterClient(TDataSet* dataset) {
  if (std::find(clients_.begin(), clients_.end(), dataset) == clients_.end())
    clients_.push_back(dataset);
}

void TCustomConnection::UnRegisterClient(TDataSet* dataset) {
  clients_.erase(std::remove(clients_.begin(), clients_.end(), dataset), clients_.end());
}

}  // namespace varsek
