// TRemoteSession: the client end of a remote session's connection to its server. It owns the
// socket, the request and response buffers and the connection key, runs the connect, login,
// reconnect and logout exchanges, wraps every exchange in one automatic reconnect, pings the
// server from a thread of its own and reports progress and trace records through the
// session's hooks. The engine's objects reach it as the session's TRemoteLink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/remote_link.h"
#include "engine/remote/remote_data_session.h"
#include "engine/remote/remote_socket.h"
#include "engine/remote/wire_message.h"
#include "engine/util/thread_timer.h"

namespace varsek {

class TRemoteSession final : public TRemoteLink {
 public:
  // Buffers that grew beyond this are shrunk back after an exchange.
  static constexpr size_t kBufferShrinkSize = 65528;
  static constexpr int kLoginAttempts = 3;
  static constexpr size_t kIdentityNameLength = 15;

  // Reads its settings and hooks from the session whenever it needs them.
  explicit TRemoteSession(TRemoteDataSession& session);
  // Disconnects (logging out when logged in); errors are swallowed.
  ~TRemoteSession() override;
  TRemoteSession(const TRemoteSession&) = delete;
  TRemoteSession& operator=(const TRemoteSession&) = delete;

  // Opens the connection and exchanges REQUEST_CONNECTPARAMS; nothing when connected.
  void Connect();
  // Logs in with the session's user and password, asking the login hook when they are
  // missing or wrong (at most three attempts); starts pinging.
  void Login();
  // Resumes the server session on a new connection (through the reconnect hook).
  void Reconnect();
  // Logs out (without waiting for an answer) and closes the connection; never raises.
  void Disconnect();
  void CloseConnection();
  // Connects again when the connection was lost.
  void EnsureConnected();

  void StartPing();
  void StopPing();
  // The session's ping flag or interval changed: start, stop or re-arm the timer.
  void PingSettingsChanged();
  bool PingThreadRunning() const { return ping_thread_.joinable(); }

  bool Connected() const { return connected_; }
  // What the request and response buffers hold on to between exchanges.
  size_t BufferCapacity() const { return request_.Capacity() + response_.capacity(); }
  int32_t SessionId() const { return session_id_; }
  int64_t ServerVersion() const { return server_version_; }
  // The host when it is set, else the address: the server address of remote errors.
  std::string ServerAddressText() const;

  // --- TRemoteLink ---
  void LockRequests() override;
  void UnlockRequests() override;
  TWireWriter& BeginRequest(uint16_t code) override;
  TWireReader& ExchangeRequest() override;
  void SendRequest() override;
  std::optional<TCallbackKind> ReceiveResponse() override;
  void AnswerCallback(bool answer) override;
  void CheckResponse() override;
  void RaiseErrorFields(uint16_t code, TWireReader& fields) override;
  uint16_t ResultCode() const override { return response_info_.Code; }
  TWireReader& Response() override { return reader_; }
  bool LoggedIn() const override { return logged_in_; }
  int64_t PeerVersion() const override { return server_version_; }
  uint64_t MessagesSent() const override { return messages_sent_; }

 private:
  // Compresses, frames and enciphers the request buffer (once per request).
  void FinishRequest();
  // Sends `message` (total bytes) with progress; closes and raises VARSEK_REMOTECOMMLOST.
  void SendMessage(const uint8_t* data, size_t total, uint16_t code);
  // Receives one whole message into the response buffer and opens it.
  void ReceiveMessage();
  // Waits for data with the session's timeout and the timeout hook.
  void WaitForData();
  // Reads into the response buffer from `offset` until it holds `end` bytes, taking what has
  // arrived up to `limit`; reports progress against `total` (0: none). Returns the bytes held.
  size_t ReadAtLeast(size_t offset, size_t end, size_t limit, size_t total, uint8_t& last_percent);
  // A connect or reconnect exchange on the control buffer (in clear).
  void ExchangeControl(uint16_t code);
  // A login attempt; the result code.
  uint16_t SendLogin(const std::string& user_name, const std::string& password);
  void OpenSocket();
  [[noreturn]] void Raise(uint16_t code);
  [[noreturn]] void RaiseCommLost();
  void Trace(TTraceEventKind kind, uint64_t started_ms, uint16_t request_code = 0,
             uint32_t request_size = 0, uint16_t result_code = 0, uint32_t response_size = 0);
  void ReportSendProgress(uint32_t bytes, uint8_t percent);
  void ReportReceiveProgress(uint32_t bytes, uint8_t percent);
  TWireConnectRequest ConnectFields() const;
  TWireFraming Framing();
  void PingLoop();
  void SendPing();

  TRemoteDataSession& session_;
  std::unique_ptr<TDataSocket> socket_;
  bool connected_ = false;
  bool connecting_ = false;
  std::atomic<bool> logged_in_{false};
  int32_t session_id_ = 0;
  std::string reconnect_secret_;  // the login's: a reconnect shows it to the server
  int64_t server_version_ = 0;
  uint64_t messages_sent_ = 0;
  std::unique_ptr<TWireCipher> cipher_;
  bool encrypted_ = false;  // the session's encryption flag when it connected
  bool stop_asking_ = false;

  // The request being built; its code; whether it has been framed for sending.
  TWireWriter request_{kWireHeaderSize};
  uint16_t request_code_ = 0;
  bool request_finished_ = false;
  TWireWriter control_{kWireHeaderSize};  // connect, reconnect, callback answers
  std::vector<uint8_t> response_;
  std::vector<uint8_t> ahead_;  // bytes received beyond the last message
  TWireMessageInfo response_info_;
  TWireReader reader_;
  std::vector<uint8_t> scratch_;

  std::recursive_mutex request_lock_;
  int lock_depth_ = 0;  // holds of the request lock by its owner

  // Ping: the timer wakes the thread, which sends a ping under the request lock.
  TThreadTimer ping_timer_{{}, 1000, false};
  std::thread ping_thread_;
  std::mutex ping_mutex_;
  std::condition_variable ping_wake_;
  bool ping_wanted_ = false;
  bool ping_stop_ = false;
  std::atomic<bool> ping_running_{false};
};

// Makes the session's remote link, connects and logs in; the session owns the link after.
TRemoteSession& ConnectRemoteSession(TRemoteDataSession& session);

}  // namespace varsek
