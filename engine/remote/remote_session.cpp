/*
 * Drives the client's side of a remote session. Connect opens the socket and runs the clear-text
 * CONNECTPARAMS exchange, and Login sends the credentials and starts pinging. Each request then
 * follows the same order: LockRequests, BeginRequest, write the fields, ExchangeRequest or
 * SendRequest, then UnlockRequests. FinishMessage frames messages in request_ or control_,
 * SendMessage sends them and ReceiveMessage reads replies into response_, with reader_ pointing
 * into it, so a reader is valid only until the next receive or the outermost unlock. A lost
 * connection closes the socket and raises VARSEK_REMOTECOMMLOST, and ExchangeRequest retries once
 * through Reconnect. A separate ping thread takes the same recursive request lock.
 */
#include "engine/remote/remote_session.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "engine/util/error_codes.h"
#include "engine/util/error_messages.h"
#include "engine/util/little_endian.h"
#include "platform/date_time.h"
#include "platform/sync.h"

namespace varsek {

namespace {

// Compression levels from the settings are clamped to this before framing.
constexpr uint8_t kMaxCompressionLevel = 9;

// Cuts a buffer back only when it has grown past capacity, and releases the memory. For example, a
// 1 MB response buffer drops to capacity bytes, while a smaller buffer is untouched. Bytes beyond
// capacity are lost.
void ShrinkBuffer(std::vector<uint8_t>& buffer, size_t capacity) {
  if (buffer.size() <= capacity) return;
  buffer.resize(capacity);
  buffer.shrink_to_fit();
}

}  // namespace

TRemoteSession::TRemoteSession(TRemoteDataSession& session) : session_(session) {}

// StopPing runs after Disconnect so the ping thread is joined before the members it uses are
// destroyed, whether or not Disconnect stopped it.
TRemoteSession::~TRemoteSession() {
  Disconnect();
  StopPing();
}

std::string TRemoteSession::ServerAddressText() const {
  const TRemoteSettings& settings = session_.RemoteSettings();
  return settings.Host.empty() ? settings.Address : settings.Host;
}

void TRemoteSession::Raise(uint16_t code) {
  session_.Engine().RaiseEngineError(code, {.ServerAddress = ServerAddressText()});
}

void TRemoteSession::RaiseCommLost() {
  // Closing first leaves connected_ false, which is what makes ExchangeRequest's retry and
  // EnsureConnected go through Reconnect.
  CloseConnection();
  Raise(VARSEK_REMOTECOMMLOST);
}

TWireFraming TRemoteSession::Framing() {
  TWireFraming framing;
  framing.SignatureDigest = session_.Engine().EngineSignatureDigest();
  framing.Compression = &session_.Engine().Compression;
  // The cipher is left out during connect and reconnect exchanges (connecting_), and also when
  // encryption was off at connect time.
  if (encrypted_ && !connecting_) framing.Cipher = cipher_.get();
  return framing;
}

TWireConnectRequest TRemoteSession::ConnectFields() const {
  TWireConnectRequest fields;
  fields.Version = kEngineVersion;
  fields.SessionId = session_id_;
  fields.Encrypted = encrypted_;
  // The identity is the computer name cut to 15 characters followed by the process id; for
  // example, "BUILDHOST" with pid 4120 gives "BUILDHOST4120".
  fields.Identity = platform::ComputerName().substr(0, kIdentityNameLength) +
                    std::to_string(platform::CurrentProcessId());
  fields.ThreadId = platform::CurrentThreadId();
  // This is empty until a login hands out a secret, since Connect clears it.
  fields.Secret = reconnect_secret_;
  return fields;
}

// --- hooks ---

void TRemoteSession::Trace(TTraceEventKind kind, uint64_t started_ms, uint16_t request_code,
                           uint32_t request_size, uint16_t result_code, uint32_t response_size) {
  const TRemoteSettings& settings = session_.RemoteSettings();
  const auto& hook = session_.Callbacks.OnRemoteTrace;
  // Nothing is built unless tracing is on and a hook is set.
  if (!settings.Trace || !hook) return;
  try {
    TTraceRecord record;
    record.EventTime = platform::NowLocal();
    record.EventKind = kind;
    // The duration runs from started_ms, which the caller takes before the traced step.
    record.Duration = uint32_t(platform::TickCount() - started_ms);
    record.Encrypted = settings.Encryption;
    record.Compression = settings.Compression;
    record.Host = settings.Host;
    record.Address = settings.Address;
    record.Port = settings.Port;
    record.Service = settings.Service;
    record.UserName = settings.User;
    record.RequestCode = request_code;
    if (kind == TTraceEventKind::tkSend) record.RequestName = RequestName(request_code);
    record.RequestSize = request_size;
    record.ResultCode = result_code;
    if (kind == TTraceEventKind::tkReceive) record.ResultName = GetErrorName(result_code);
    record.ResponseSize = response_size;
    hook(record);
  } catch (...) {
    // The application's trace hook never ends an exchange.
  }
}

void TRemoteSession::ReportSendProgress(uint32_t bytes, uint8_t percent) {
  if (session_.Callbacks.OnRemoteSendProgress)
    session_.Callbacks.OnRemoteSendProgress(bytes, percent);
}

void TRemoteSession::ReportReceiveProgress(uint32_t bytes, uint8_t percent) {
  if (session_.Callbacks.OnRemoteReceiveProgress)
    session_.Callbacks.OnRemoteReceiveProgress(bytes, percent);
}

// --- connection ---

void TRemoteSession::OpenSocket() {
  const TRemoteSettings& settings = session_.RemoteSettings();
  auto socket = std::make_unique<TDataSocket>();
  const std::string host = ServerAddressText();
  // The timeout setting is in seconds; the socket takes milliseconds.
  socket->Open(host, settings.Port, settings.Service, int(settings.Timeout) * 1000);
  if (settings.TLS) {
    try {
      socket->StartTls(TTlsContext::MakeClient(settings.TLSCAFile, settings.TLSVerify), host,
                       int(settings.Timeout) * 1000);
    } catch (const ETlsError& error) {
      // The reason (no TLS on the server, an untrusted certificate) goes with the error.
      session_.Engine().RaiseEngineError(VARSEK_REMOTECONNECT,
                                         {.DetailMessage = error.what(), .ServerAddress = host});
    }
  }
  // socket_ and connected_ change only after the open and any TLS handshake succeed. If either
  // throws, the local socket is destroyed.
  socket_ = std::move(socket);
  connected_ = true;
}

void TRemoteSession::Connect() {
  if (connected_) return;
  // A fresh connect clears the reconnect hook's earlier "stop asking" choice.
  stop_asking_ = false;
  encrypted_ = session_.RemoteSettings().Encryption;
  const uint64_t started = platform::TickCount();
  try {
    OpenSocket();
    Trace(TTraceEventKind::tkConnect, started);
    // The cipher is built from the encryption password after the socket opens, and a failure here
    // also ends in VARSEK_REMOTECONNECT.
    cipher_ = std::make_unique<TWireCipher>(session_.RemoteSettings().EncryptionPassword,
                                            &session_.Engine().Crypto);
  } catch (const EVARSEKEngineError& error) {
    CloseConnection();
    if (error.ErrorCode() == VARSEK_REMOTECONNECT) throw;  // carries its TLS reason
    Raise(VARSEK_REMOTECONNECT);
  } catch (...) {
    CloseConnection();
    Raise(VARSEK_REMOTECONNECT);
  }
  TRemoteRequestLock lock(*this);
  ExchangeControl(REQUEST_CONNECTPARAMS);
  // A non-zero code is the server refusing the connection, so the socket is closed and that code
  // is raised.
  if (response_info_.Code != 0) {
    const uint16_t code = response_info_.Code;
    CloseConnection();
    Raise(code);
  }
  try {
    const TWireConnectResponse fields = ReadConnectResponse(reader_);
    session_id_ = fields.SessionId;
    // A new connection starts without a reconnect secret; SendLogin may store one.
    reconnect_secret_.clear();
    server_version_ = fields.ServerVersion;
  } catch (...) {
    CloseConnection();  // not a server of this protocol
    throw;
  }
}

void TRemoteSession::ExchangeControl(uint16_t code) {
  // connecting_ keeps the cipher out of Framing, and it is cleared on both the normal and the
  // throwing path.
  connecting_ = true;
  try {
    control_.Reset(kWireHeaderSize);
    WriteConnectRequest(control_, ConnectFields(), code == REQUEST_RECONNECT);
    // Connect and reconnect travel in clear and uncompressed: the server learns the
    // client's version only from them.
    FinishMessage(control_, code, 0, server_version_, Framing(), scratch_);
    SendMessage(control_.Data(), control_.Size(), code);
    ReceiveMessage();
  } catch (...) {
    connecting_ = false;
    throw;
  }
  connecting_ = false;
}

void TRemoteSession::EnsureConnected() {
  if (connected_) return;
  // A session with no session id that never logged in has nothing on the server to resume, so it
  // connects from scratch; any other session reconnects.
  if (session_id_ == 0 && !logged_in_)
    Connect();
  else
    Reconnect();
}

void TRemoteSession::Reconnect() {
  // stop_asking_ stays set only after the hook declined and asked not to be asked again. Every
  // later reconnect then aborts at once until Connect clears the flag.
  if (stop_asking_) throw ERemoteAbort();
  if (const auto& hook = session_.Callbacks.OnRemoteReconnect) {
    bool continue_trying = true;
    bool stop_asking = stop_asking_;
    hook(continue_trying, stop_asking);
    stop_asking_ = stop_asking;
    if (!continue_trying) throw ERemoteAbort();
    stop_asking_ = false;
  }
  // An open socket is reused; only a closed one is reopened.
  if (!connected_) {
    const uint64_t started = platform::TickCount();
    try {
      OpenSocket();
    } catch (const EVARSEKEngineError& error) {
      CloseConnection();
      if (error.ErrorCode() == VARSEK_REMOTECONNECT) throw;  // carries its TLS reason
      Raise(VARSEK_REMOTECONNECT);
    } catch (...) {
      CloseConnection();
      Raise(VARSEK_REMOTECONNECT);
    }
    Trace(TTraceEventKind::tkReconnect, started);
  }
  // The interrupted request stays untouched in its own buffer; the cipher key and the login
  // remain those of the first connection.
  TRemoteRequestLock lock(*this);
  ExchangeControl(REQUEST_RECONNECT);
  if (response_info_.Code != 0) {
    const uint16_t code = response_info_.Code;
    CloseConnection();
    Raise(code);
  }
  try {
    // A reconnect reply may carry no fields, and the server version changes only when fields
    // follow.
    if (!reader_.AtEnd()) server_version_ = ReadConnectResponse(reader_).ServerVersion;
  } catch (...) {
    CloseConnection();
    throw;
  }
}

void TRemoteSession::CloseConnection() {
  ahead_.clear();  // the rest of a message of the old connection
  if (connected_) {
    const uint64_t started = platform::TickCount();
    if (socket_) socket_->Close();
    connected_ = false;
    Trace(TTraceEventKind::tkDisconnect, started);
  }
  // socket_ is released even when connected_ was already false.
  socket_.reset();
}

void TRemoteSession::Disconnect() {
  if (logged_in_) {
    // Pinging stops first so the ping thread cannot use the connection during the logout.
    StopPing();
    try {
      TRemoteRequestLock lock(*this);
      BeginRequest(REQUEST_LOGOUT);
      FinishRequest();
      try {
        // No reply is awaited. If the send fails, one reconnect and a second send are tried.
        SendRequest();
      } catch (const EVARSEKEngineError&) {
        Reconnect();
        SendRequest();
      }
    } catch (...) {
      // Logging out is a courtesy to the server; it never fails the caller.
    }
    logged_in_ = false;
  }
  CloseConnection();
}

// --- login ---

void TRemoteSession::Login() {
  std::string user_name = session_.RemoteSettings().User;
  std::string password = session_.RemoteSettings().Password;
  // The credentials from the settings are tried first. An empty user or password, or a refused
  // pair, makes the next attempt ask the login hook, and a missing or declining hook ends the
  // login with VARSEK_REMOTEINVLOGIN.
  for (int attempt = 1;; ++attempt) {
    if (user_name.empty() || password.empty()) {
      bool go_on = false;
      if (const auto& hook = session_.Callbacks.OnRemoteLogin) go_on = hook(user_name, password);
      if (!go_on) {
        CloseConnection();
        Raise(VARSEK_REMOTEINVLOGIN);
      }
      // The hook's answers are cut to 255 characters each.
      user_name.resize(std::min<size_t>(user_name.size(), 255));
      password.resize(std::min<size_t>(password.size(), 255));
    }
    const uint16_t code = SendLogin(user_name, password);
    if (code == 0) {
      logged_in_ = true;
      StartPing();
      return;
    }
    // Only an invalid login is retried, up to kLoginAttempts tries. For example, if the settings'
    // password is wrong, attempt 1 fails, attempts 2 and 3 use the hook's answers, and a third
    // refusal closes the connection and raises.
    if (code != VARSEK_REMOTEINVLOGIN || attempt >= kLoginAttempts) {
      CloseConnection();
      // A user refused on an admin listener is named in the message.
      if (code == VARSEK_REMOTENOTADMIN)
        session_.Engine().RaiseEngineError(
            code, {.UserName = user_name, .ServerAddress = ServerAddressText()});
      Raise(code);
    }
    // Clearing both forces the next attempt through the hook.
    user_name.clear();
    password.clear();
  }
}

uint16_t TRemoteSession::SendLogin(const std::string& user_name, const std::string& password) {
  TRemoteRequestLock lock(*this);
  if (!connected_) Raise(VARSEK_REMOTECONNECT);
  TWireWriter& request = BeginRequest(REQUEST_LOGIN);
  // The block is built with cipher_, which Connect creates, so Connect must have succeeded first.
  const std::vector<uint8_t> block = BuildLoginBlock(user_name, password, *cipher_);
  request.WriteField(block.data(), uint32_t(block.size()));
  SendRequest();
  ReceiveMessage();
  // A server that ties reconnects to the login hands out their secret with it.
  if (response_info_.Code == 0 && !reader_.AtEnd()) {
    std::span<const uint8_t> secret = reader_.ReadField();
    reconnect_secret_.assign(secret.begin(), secret.end());
  }
  return response_info_.Code;
}

// --- the request lock and the request ---

void TRemoteSession::LockRequests() {
  // The mutex is recursive so one thread can nest holds, for example a reconnect inside a request;
  // lock_depth_ counts them.
  request_lock_.lock();
  ++lock_depth_;
}

void TRemoteSession::UnlockRequests() {
  // Only the outermost unlock resets and shrinks the buffers, so nested holders leave an
  // interrupted request intact.
  if (--lock_depth_ == 0) {
    // The exchange is over: nothing in the buffers is needed any more.
    request_.Reset(kWireHeaderSize);
    request_finished_ = false;
    control_.Reset(kWireHeaderSize);
    reader_.Reset(nullptr, 0);
    request_.Shrink(kBufferShrinkSize);
    control_.Shrink(kBufferShrinkSize);
    ShrinkBuffer(response_, kBufferShrinkSize);
    ShrinkBuffer(scratch_, kBufferShrinkSize);
  }
  request_lock_.unlock();
}

TWireWriter& TRemoteSession::BeginRequest(uint16_t code) {
  EnsureConnected();
  request_.Reset(kWireHeaderSize);
  request_code_ = code;
  request_finished_ = false;
  return request_;
}

void TRemoteSession::FinishRequest() {
  if (request_finished_) return;
  // An out-of-range level such as 12 is sent as 9.
  const uint8_t level = std::min(session_.RemoteSettings().Compression, kMaxCompressionLevel);
  // request_finished_ makes a resend after a reconnect reuse the bytes already framed, instead of
  // framing them again.
  FinishMessage(request_, request_code_, level, server_version_, Framing(), scratch_);
  request_finished_ = true;
}

TWireReader& TRemoteSession::ExchangeRequest() {
  for (int attempt = 0;; ++attempt) {
    try {
      SendRequest();
      // ReceiveResponse returns a callback kind only for callbacks it does not answer itself, and
      // such a callback is an error during a plain exchange.
      if (ReceiveResponse()) Raise(VARSEK_REMOTECALLBACKERR);
      break;
    } catch (const EVARSEKEngineError&) {
      // Only a lost connection is worth one reconnect and a second try.
      if (attempt > 0 || connected_) throw;
      Reconnect();
    }
  }
  // A non-zero result code becomes an engine error here; otherwise the reader is returned
  // positioned at the first payload field.
  CheckResponse();
  return reader_;
}

void TRemoteSession::SendRequest() {
  FinishRequest();
  SendMessage(request_.Data(), request_.Size(), request_code_);
}

void TRemoteSession::SendMessage(const uint8_t* data, size_t total, uint16_t code) {
  const uint64_t started = platform::TickCount();
  const uint16_t step = session_.ProgressStep();
  ++messages_sent_;  // also when it fails: the server may have got part of it
  ReportSendProgress(0, 0);
  // Sending on a closed connection raises at once.
  if (!connected_ || !socket_) RaiseCommLost();
  size_t written = 0;
  unsigned last_percent = 0;
  bool failed = false;
  try {
    while (written < total) {
      const size_t sent = socket_->Send(data + written, total - written);
      // A send that moves no bytes counts as a lost connection.
      if (sent == 0) {
        failed = true;
        break;
      }
      written += sent;
      // Progress is reported each time it rises by at least the session's step. For example, with
      // step 10 and 1000 bytes sent in 250-byte chunks, 25, 50 and 75 are reported, and 100 is
      // left to the final call.
      const unsigned percent = unsigned(uint64_t(written) * 100 / total);
      if (percent < 100 && percent >= last_percent + step) {
        ReportSendProgress(uint32_t(written), uint8_t(percent));
        last_percent = percent;
      }
    }
  } catch (const ESocketError&) {
    failed = true;
  }
  if (failed) RaiseCommLost();
  ReportSendProgress(uint32_t(total), 100);
  Trace(TTraceEventKind::tkSend, started, code, uint32_t(total));
}

// --- receiving ---

void TRemoteSession::WaitForData() {
  const uint16_t timeout = session_.RemoteSettings().Timeout;
  // A timeout of 0 waits forever, which the socket takes as -1.
  const int timeout_ms = timeout == 0 ? -1 : int(timeout) * 1000;
  for (;;) {
    if (!connected_ || !socket_) RaiseCommLost();
    bool ready = false;
    try {
      ready = socket_->WaitReadable(timeout_ms);
    } catch (const ESocketError&) {
      RaiseCommLost();
    }
    if (ready) return;
    const auto& hook = session_.Callbacks.OnRemoteTimeout;
    // Without a timeout hook, a timeout counts as a lost connection. A hook that returns false
    // closes the connection and aborts silently, and one that returns true waits again.
    if (!hook) RaiseCommLost();
    if (!hook()) {
      CloseConnection();
      throw ERemoteAbort();
    }
  }
}

size_t TRemoteSession::ReadAtLeast(size_t offset, size_t end, size_t limit, size_t total,
                                   uint8_t& last_percent) {
  const uint16_t step = session_.ProgressStep();
  while (offset < end) {
    // Take what has arrived; wait (with the timeout and its hook) only when nothing has, so
    // that a message already in the socket costs no extra system call.
    size_t received = 0;
    try {
      // Up to limit bytes are taken, so one read can run past end into the following message's
      // bytes.
      received = socket_->ReceiveAvailable(response_.data() + offset, limit - offset);
    } catch (const ESocketError&) {
      RaiseCommLost();
    }
    if (received == TDataSocket::kNothingYet) {
      WaitForData();
      continue;
    }
    // Zero bytes means the peer closed the connection.
    if (received == 0) RaiseCommLost();
    offset += received;
    // A total of 0 is the prefix read, which reports no progress.
    if (total == 0) continue;
    const unsigned percent = unsigned(uint64_t(offset) * 100 / total);
    if (percent < 100 && percent >= unsigned(last_percent) + step) {
      ReportReceiveProgress(uint32_t(offset), uint8_t(percent));
      last_percent = uint8_t(percent);
    }
  }
  return offset;
}

void TRemoteSession::ReceiveMessage() {
  // The buffer is kept at least kBufferShrinkSize long, so the first read can take a whole message
  // of ordinary size.
  if (response_.size() < kBufferShrinkSize) response_.resize(kBufferShrinkSize);
  // What came after the last message belongs to this one.
  size_t filled = ahead_.size();
  if (response_.size() < filled) response_.resize(filled);
  std::copy(ahead_.begin(), ahead_.end(), response_.begin());
  ahead_.clear();
  // Leftover bytes mean a message has already started arriving, so the wait is skipped.
  if (filled == 0) WaitForData();
  const uint64_t started = platform::TickCount();
  ReportReceiveProgress(0, 0);
  uint8_t last_percent = 0;
  // The first read takes whatever has arrived, usually the whole message with its prefix.
  if (filled < kWirePrefixSize)
    filled = ReadAtLeast(filled, kWirePrefixSize, response_.size(), 0, last_percent);
  const TWireFraming framing = Framing();
  uint32_t total = 0;
  try {
    // The prefix gives the message's full length.
    total = CheckMessagePrefix(response_.data(), framing);
  } catch (const EVARSEKEngineError&) {
    RaiseCommLost();  // a wrong signature or length: the stream cannot be trusted any more
  }
  if (response_.size() < total) response_.resize(total);
  // The rest is read with limit set to total, so no bytes beyond this message are taken; extra
  // bytes can only come from the first read.
  if (filled < total) filled = ReadAtLeast(filled, total, total, total, last_percent);
  // The server may send the next message (a callback that needs no answer) at once.
  if (filled > total)
    ahead_.assign(response_.begin() + std::ptrdiff_t(total),
                  response_.begin() + std::ptrdiff_t(filled));
  ReportReceiveProgress(total, 100);
  // OpenMessage yields the code and payload length, and the reader then covers the payload that
  // follows the header.
  response_info_ = OpenMessage(response_, total, framing, scratch_);
  reader_.Reset(response_.data() + kWireHeaderSize, response_info_.PayloadLength);
  Trace(TTraceEventKind::tkReceive, started, 0, 0, response_info_.Code, total);
}

std::optional<TCallbackKind> TRemoteSession::ReceiveResponse() {
  for (;;) {
    ReceiveMessage();
    if (response_info_.Code != VARSEK_REMOTECALLBACK) return std::nullopt;
    const uint16_t kind = reader_.ReadU16();
    bool answer;
    if (kind == uint16_t(TCallbackKind::ckPassword)) {
      // The hook may send requests of its own (adding a password); the interrupted request
      // is kept aside so that a reconnect can still resend it.
      TWireWriter saved(0);
      std::swap(saved, request_);
      const uint16_t saved_code = request_code_;
      const bool saved_finished = request_finished_;
      try {
        answer = session_.RequestPassword();
      } catch (...) {
        std::swap(saved, request_);
        request_code_ = saved_code;
        request_finished_ = saved_finished;
        throw;
      }
      // The interrupted request is restored on both paths before the callback is answered.
      std::swap(saved, request_);
      request_code_ = saved_code;
      request_finished_ = saved_finished;
    } else if (kind == uint16_t(TCallbackKind::ckProcedureProgress)) {
      // The progress fields are read in this order: status, percent, then the flag the hook may
      // change before it is sent back.
      const std::string status = reader_.ReadString();
      const uint16_t percent = reader_.ReadU16();
      answer = reader_.ReadBool();
      if (const auto& hook = session_.Callbacks.OnRemoteProcedureProgress)
        hook(status, percent, answer);
    } else {
      // Any other callback kind is handed back unanswered.
      return TCallbackKind(kind);
    }
    // After answering, the loop waits again for the real response.
    AnswerCallback(answer);
  }
}

void TRemoteSession::AnswerCallback(bool answer) {
  // The answer is built in control_, so request_ keeps the interrupted request.
  control_.Reset(kWireHeaderSize);
  control_.WriteBool(answer);
  const uint8_t level = std::min(session_.RemoteSettings().Compression, kMaxCompressionLevel);
  FinishMessage(control_, REQUEST_CALLBACKRESPONSE, level, server_version_, Framing(), scratch_);
  SendMessage(control_.Data(), control_.Size(), REQUEST_CALLBACKRESPONSE);
}

void TRemoteSession::CheckResponse() {
  const uint16_t code = response_info_.Code;
  if (code == 0) return;
  RaiseErrorFields(code, reader_);
}

void TRemoteSession::RaiseErrorFields(uint16_t code, TWireReader& fields) {
  TWireError error;
  try {
    // The error fields are read according to the server version.
    error = ReadErrorResponse(fields, server_version_);
  } catch (const EVARSEKEngineError&) {
    error = TWireError{};  // short error fields still raise their code
  }
  session_.Engine().RaiseEngineError(code, error.Slots(ServerAddressText()));
}

// --- ping ---

void TRemoteSession::StartPing() {
  const TRemoteSettings& settings = session_.RemoteSettings();
  if (!logged_in_ || !settings.Ping) return;
  // The thread is made once, and each call re-arms the timer with the current interval.
  if (!ping_thread_.joinable()) {
    {
      std::lock_guard guard(ping_mutex_);
      ping_stop_ = false;
      ping_wanted_ = false;
    }
    ping_running_ = false;
    ping_thread_ = std::thread([this] { PingLoop(); });
  }
  ping_timer_.SetEnabled(false);
  ping_timer_.SetOnTimer([this] {
    // ping_running_ drops timer ticks while a ping is still being sent, so pings never pile up.
    if (ping_running_.exchange(true)) return;
    std::lock_guard guard(ping_mutex_);
    ping_wanted_ = true;
    ping_wake_.notify_one();
  });
  ping_timer_.SetInterval(uint32_t(settings.PingInterval) * 1000);
  ping_timer_.SetEnabled(true);
}

void TRemoteSession::StopPing() {
  ping_timer_.SetEnabled(false);
  if (!ping_thread_.joinable()) return;
  {
    std::lock_guard guard(ping_mutex_);
    ping_stop_ = true;
    ping_wake_.notify_one();
  }
  // The join waits for any ping being sent.
  ping_thread_.join();
}

void TRemoteSession::PingSettingsChanged() {
  const TRemoteSettings& settings = session_.RemoteSettings();
  if (!settings.Ping)
    StopPing();
  else if (ping_thread_.joinable())
    ping_timer_.SetInterval(uint32_t(settings.PingInterval) * 1000);
  else
    StartPing();
}

void TRemoteSession::PingLoop() {
  for (;;) {
    {
      std::unique_lock guard(ping_mutex_);
      // Stopping wins over a pending ping.
      ping_wake_.wait(guard, [this] { return ping_wanted_ || ping_stop_; });
      if (ping_stop_) return;
      ping_wanted_ = false;
    }
    SendPing();
    // Clearing the flag lets the next timer tick request a ping.
    ping_running_ = false;
  }
}

void TRemoteSession::SendPing() {
  try {
    TRemoteRequestLock lock(*this);
    BeginRequest(REQUEST_PING);
    FinishRequest();
    try {
      SendRequest();  // a ping has no response
    } catch (const EVARSEKEngineError&) {
      Reconnect();
      SendRequest();
    }
  } catch (...) {
    // A failed ping is noticed by the next request.
  }
}

// Connect and Login run before the session takes the link. If either throws, the unique_ptr
// destroys the link, and its destructor disconnects and stops pinging.
TRemoteSession& ConnectRemoteSession(TRemoteDataSession& session) {
  auto link = std::make_unique<TRemoteSession>(session);
  TRemoteSession& remote = *link;
  remote.Connect();
  remote.Login();
  session.SetRemoteLink(std::move(link));
  session.SendRemoteState();
  return remote;
}

}  // namespace varsek
