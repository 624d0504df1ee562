// TCustomConnection: the base of connection components (databases, sessions). It keeps the
// datasets that use it and runs the connect and disconnect events around DoConnect and
// DoDisconnect. A Connected value read from the form applies when loading ends.
#pragma once

#include <functional>
#include <vector>

#include "framework/component.h"

namespace varsek {

class TDataSet;

class TCustomConnection : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TCustomConnection&)>;

  explicit TCustomConnection(TComponent* owner = nullptr) : TComponent(owner) {}
  ~TCustomConnection() override = default;

  bool Connected() const { return GetConnected(); }
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  bool LoginPrompt() const { return login_prompt_; }
  void SetLoginPrompt(bool v) { login_prompt_ = v; }

  int DataSetCount() const { return static_cast<int>(clients_.size()); }
  TDataSet* DataSets(int index) const { return clients_.at(index); }
  virtual void RegisterClient(TDataSet* dataset);
  virtual void UnRegisterClient(TDataSet* dataset);

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

 protected:
  virtual bool GetConnected() const = 0;
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  void Loaded() override;
  bool StreamedConnected() const { return streamed_connected_; }

 private:
  std::vector<TDataSet*> clients_;
  bool login_prompt_ = false;
  bool streamed_connected_ = false;
};

}  // namespace varsek
