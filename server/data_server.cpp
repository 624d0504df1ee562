/*
 * Runs the remote data server: a listener thread per port accepts sockets, and each connection
 * gets a TBaseThread that reads framed requests, dispatches them to handlers by request code and
 * writes the responses. A TServerSession holds the client's engine session, its handles and its
 * query results; it is created on connect, given a user and a reconnect secret on login, and can
 * outlive its connection as a dead session that a reconnect from the same address resumes until it
 * expires. TDataServer owns the listeners, threads, sessions, the failed-login table and the log:
 * session_lock_ guards the session lists and the logged-in count, threads_lock_ the threads and
 * the before-login counters, failures_lock_ the failure table, and control_lock_ the main
 * listener's start and stop.
 */
#include "server/data_server.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/wire_message.h"
#include "engine/sql/query_result.h"
#include "engine/storage/blowfish.h"
#include "engine/storage/md5.h"
#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"
#include "engine/util/request_codes.h"
#include "engine/util/short_text.h"
#include "engine/util/wire_fields.h"
#include "platform/date_time.h"
#include "server/handlers_admin.h"
#include "server/handlers_cursor.h"
#include "server/handlers_maintenance.h"
#include "server/handlers_procedure.h"
#include "server/handlers_session.h"
#include "server/handlers_statement.h"
#include "server/server_rights.h"

namespace varsek {

namespace {

// A connection keeps buffers up to this size between requests: large record blocks are sent
// without two allocations each, and an idle connection still holds little memory.
constexpr size_t kShrinkSize = size_t(1) << 20;
// Together with kReconnectTries this gives 50 waits of 200 ms, 10 seconds in all.
constexpr int kReconnectWaitMs = 200;
constexpr int kReconnectTries = 50;  // 10 seconds for an old connection to let go
// A data user changes its own password (user name and new password).
constexpr uint16_t kRequestChangeOwnPassword = 840;

// The kernel's thread id of the calling thread, recorded in each log record.
uint64_t CurrentThreadId() { return uint64_t(::syscall(SYS_gettid)); }

std::string Cut(std::string_view text, size_t limit) { return std::string(text.substr(0, limit)); }

// Unpredictable bytes (session ids and reconnect secrets must not be guessable).
void RandomBytes(void* target, size_t length) {
  auto* out = static_cast<uint8_t*>(target);
  size_t done = 0;
  while (done < length) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop asks again for
    // the rest; on EINTR it simply retries.
    ssize_t got = ::getrandom(out + done, length - done, 0);
    if (got > 0) {
      done += size_t(got);
    } else if (errno != EINTR) {
      // Any other failure fills the remaining bytes from std::random_device instead, which ends
      // the loop.
      std::random_device device;  // the system's source through another door
      for (; done < length; ++done) out[done] = uint8_t(device());
    }
  }
}

// Equal secrets, compared in a time that does not tell how much of a guess was right.
bool SameSecret(std::string_view a, std::string_view b) {
  // Different lengths fail at once; an empty secret never matches, so a session that holds no
  // secret cannot be resumed with an empty one.
  if (a.size() != b.size() || a.empty()) return false;
  uint8_t difference = 0;
  // Every byte is compared whatever the earlier ones gave, so the time depends only on the length.
  for (size_t i = 0; i < a.size(); ++i) difference |= uint8_t(a[i] ^ b[i]);
  return difference == 0;
}

// Requests that give out a new handle: refused while the session holds its maximum.
bool MakesHandle(uint16_t code) {
  // Checked in Dispatch before the handler runs, through CheckHandleRoom.
  switch (code) {
    case REQUEST_OPENDATADIR:
    case REQUEST_CREATECURSOR:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_CREATESTMT:
    case REQUEST_EXECUTESTMT:
      return true;
    default:
      return false;
  }
}

// 0 seconds maps to -1, and any other value to milliseconds: 30 gives 30000.
int TimeoutMs(uint16_t seconds) { return seconds == 0 ? -1 : int(seconds) * 1000; }

// The listeners' TLS context from the certificate and key files; none without a certificate.
// The key may sit in the certificate's own file.
std::unique_ptr<TTlsContext> MakeServerTls(const TServerSettings& settings) {
  // Without a certificate the server runs without TLS, unless TLS-only is configured, which cannot
  // start.
  if (settings.ServerTLSCertificateFile.empty()) {
    if (settings.ServerTLSOnly)
      throw EDatabaseError("Cannot start the server: TLS only needs a TLS certificate");
    return nullptr;
  }
  try {
    // An empty key file name means the key is read from the certificate file.
    return TTlsContext::MakeServer(settings.ServerTLSCertificateFile,
                                   settings.ServerTLSKeyFile.empty()
                                       ? settings.ServerTLSCertificateFile
                                       : settings.ServerTLSKeyFile);
  } catch (const ETlsError& error) {
    // A TLS setup failure is reported as the same kind of error as the server's other start
    // failures.
    throw EDatabaseError(std::string("Cannot start the server: ") + error.what());
  }
}

}  // namespace

// --- sessions ------------------------------------------------------------------------------------

TBaseSession::TBaseSession(TDataServer& server, uint32_t id)
    : Created(std::chrono::steady_clock::now()), LastAttach(Created), server_(server), id_(id) {}

TBaseSession::~TBaseSession() = default;

TServerSession::TServerSession(TDataServer& server, uint32_t id, TDataEngine& engine,
                               const std::string& private_dir)
    : TBaseSession(server, id), engine_(engine), local_(engine.CreateSession()) {
  // Each session's local engine session gets the configured private directory and its own
  // in-memory directory.
  local_->SetPrivateDir(private_dir);
  // Each client has an in-memory database of its own, under a directory no other session
  // names (a table name holds no delimiter, so none reaches another's), and files only inside
  // its databases.
  static std::atomic<uint64_t> memory_serial{0};
  // The counter is shared by every session and atomic because sessions are created from several
  // connection threads; the first session gets Memory-1.
  local_->SetMemoryDirectory("Memory-" + std::to_string(++memory_serial));
  local_->ConfinedToDatabases = true;
  // Database names are resolved and rights checked by the server for this session's user; the
  // callbacks capture this, and the destructor frees the local session before the object goes.
  local_->OnResolveDatabase = [this](std::string_view name) {
    return Server().ResolveDatabase(name, UserName);
  };
  local_->OnCheckRights = [this](const TDataDirectory& directory, uint32_t rights) {
    CheckDatabaseRights(*this, directory, rights);
  };
}

TServerSession::~TServerSession() {
  results_.clear();  // they use the local session's tables
  handles_.clear();
  // The name is copied before FreeSession, since the local session is no longer usable afterwards.
  const std::string memory = local_->MemoryDirectory();
  engine_.FreeSession(local_);
  // The session's in-memory tables go with it: no other session can reach them.
  std::vector<std::string> files;
  // Every file under the session's in-memory directory is listed and deleted.
  engine_.GetFileNames(true, memory + "*", files, true);
  for (const std::string& file : files) engine_.DeleteFile(memory + file, true);
}

uint32_t TServerSession::AddHandle(TSafeObject* object) {
  // An object already given a handle gets the same one back, so opening the same directory twice
  // returns one handle.
  const uint64_t serial = object->SafeSerial();
  if (auto known = handle_of_serial_.find(serial); known != handle_of_serial_.end())
    return known->second;
  // Objects freed with their directory or cursor leave entries behind: dropped now and then,
  // so the table stays as large as what the client holds.
  if (handles_.size() >= sweep_at_) {
    // The next sweep waits until the table doubles, at least 64 entries: 40 entries left after a
    // sweep set the next one at 64, 100 at 200.
    DropStaleHandles();
    sweep_at_ = std::max<size_t>(64, handles_.size() * 2);
  }
  // A number is given once; only after the count wraps may one come again, and never one that
  // is still held (live or stale, so a stale handle does not come back to life).
  while (next_handle_ == 0 || handles_.contains(next_handle_)) ++next_handle_;
  // The number after this one is the first tried next time, so numbers are not reused before the
  // count comes round again.
  const uint32_t handle = next_handle_++;
  handles_[handle] = {object, serial};
  handle_of_serial_[serial] = handle;
  return handle;
}

void TServerSession::CheckHandleRoom() {
  // Sweeps only when the table is full, so the usual case costs one comparison.
  const size_t limit = Server().Limits().MaxHandlesPerSession;
  if (handles_.size() < limit) return;
  DropStaleHandles();
  if (handles_.size() >= limit)
    engine_.RaiseEngineError(VARSEK_OSENOMEM,
                             {.DetailMessage = "The session holds the most handles it may (" +
                                               std::to_string(limit) + ")"});
}

uint64_t TServerSession::BlobMemory() const {
  uint64_t bytes = 0;
  for (const auto& [handle, entry] : handles_) {
    // Entries whose object is gone are skipped, and only cursors count toward BLOB memory.
    if (!TSafeObject::IsLiveObject(entry.Object, entry.Serial)) continue;
    if (auto* cursor = dynamic_cast<TDataCursor*>(entry.Object)) bytes += cursor->OpenBlobMemory();
  }
  return bytes;
}

void TServerSession::ReserveBlobMemory(uint64_t growth) const {
  if (growth == 0) return;
  const uint64_t limit = Server().Limits().MaxBlobMemoryPerSession;
  // With a limit of 100, 80 bytes held and a growth of 30, the sum 110 exceeds the limit and the
  // request is refused.
  if (BlobMemory() + growth > limit)
    engine_.RaiseEngineError(VARSEK_OSENOMEM,
                             {.DetailMessage = "The session's BLOB buffers would exceed " +
                                               std::to_string(limit) + " bytes"});
}

void TServerSession::RemoveHandle(uint32_t handle) {
  auto found = handles_.find(handle);
  if (found == handles_.end()) return;
  // The serial map is kept in step, so AddHandle never returns a removed number.
  handle_of_serial_.erase(found->second.Serial);
  handles_.erase(found);
}

void TServerSession::DropStaleHandles() {
  for (auto entry = handles_.begin(); entry != handles_.end();) {
    if (TSafeObject::IsLiveObject(entry->second.Object, entry->second.Serial)) {
      ++entry;
      continue;
    }
    handle_of_serial_.erase(entry->second.Serial);
    // erase returns the next entry, so the loop goes on from there.
    entry = handles_.erase(entry);
  }
}

void TServerSession::KeepResult(uint32_t cursor_handle, std::unique_ptr<TQueryResult> result) {
  // A second result for the same cursor handle replaces and frees the first.
  results_[cursor_handle] = std::move(result);
}

bool TServerSession::FreeResult(uint32_t cursor_handle) {
  auto found = results_.find(cursor_handle);
  if (found == results_.end()) return false;
  // The handle is removed along with the result it stood for.
  RemoveHandle(cursor_handle);
  results_.erase(found);
  return true;
}

TSafeObject* TServerSession::FindHandle(uint32_t handle) const {
  auto found = handles_.find(handle);
  // A handle whose object was freed, or whose memory now holds another object, answers as unknown:
  // the stored serial must still match.
  if (found == handles_.end() ||
      !TSafeObject::IsLiveObject(found->second.Object, found->second.Serial))
    return nullptr;
  return found->second.Object;
}

void TServerSession::MarkCursorsOutOfStep() {
  for (const auto& [handle, entry] : handles_) {
    if (!TSafeObject::IsLiveObject(entry.Object, entry.Serial)) continue;
    // Called on reconnect: every live cursor of the session gets ServerInStep set to false.
    if (auto* cursor = dynamic_cast<TDataCursor*>(entry.Object)) cursor->ServerInStep = false;
  }
}

// --- connection thread -------------------------------------------------------------------------

TBaseThread::TBaseThread(TDataServer& server, int fd, std::string address, bool admin)
    : server_(server),
      socket_(fd),
      address_(Cut(address, 60)),
      admin_(admin),
      cipher_(server.EncryptionPassword(), &server.Engine().Crypto),
      response_(kWireHeaderSize) {
  framing_.SignatureDigest = server.Engine().EngineSignatureDigest();
  framing_.Compression = &server.Engine().Compression;
  framing_.MaxMessageSize = server.MaxMessageSize();
  // The login deadline runs from the thread object's creation, that is from accept, not from the
  // first request.
  login_deadline_ =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(server.Limits().LoginTimeoutMs);
  socket_.SetSendTimeout(server.Limits().SendTimeoutMs);
}

bool TBaseThread::StartConnection() {
  const TTlsContext* tls = server_.TlsContext();
  // Without a TLS context nothing precedes the first request.
  if (!tls) return true;
  // Before login nothing waits beyond the login deadline.
  int timeout_ms = server_.Limits().LoginTimeoutMs;
  const int configured = TimeoutMs(server_.Configuration().ConnectionTimeout());
  // A connection timeout of 0 maps to -1 and leaves the login timeout in force; a positive one can
  // only shorten it.
  if (configured > 0) timeout_ms = std::min(timeout_ms, configured);
  uint8_t first = 0;
  // The first byte is peeked, not consumed, so a plain client's message is read whole afterwards.
  if (socket_.PeekFirstByte(first, timeout_ms) != TServerConnectionSocket::TReadResult::Ok)
    return false;
  if (first != kTlsHandshakeRecord) {
    // A plain client: its connect is answered in plain, with a refusal on a TLS-only server.
    plain_refused_ = server_.TlsOnly();
    return true;
  }
  try {
    socket_.StartTls(*tls, timeout_ms);
  } catch (const ETlsError& error) {
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                std::string("Connection rejected, ") + error.what(), this);
    return false;
  }
  return true;
}

void TBaseThread::Run() {
  // StartConnection decides once whether the loop runs at all; every break below ends the
  // connection.
  for (bool open = StartConnection(); open;) {
    bool received = false;
    try {
      received = ReceiveRequest();
    } catch (const std::exception& error) {
      server_.Log(TServerLogKind::Error, server_event::kInternalError,
                  std::string("Internal error receiving request [") + error.what() + "]", this,
                  session_);
    }
    // A failed read, a closed socket or a read that raised ends the connection.
    if (!received) break;
    // A ping keeps a logged-in session's connection; before login it has nothing to keep.
    if (request_code_ == REQUEST_PING && !LoggedIn()) {
      server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                  "Connection closed, ping before login", this);
      break;
    }
    try {
      // Dispatch answers its own request failures with an error reply; what escapes it ends the
      // connection without one.
      Dispatch();
    } catch (const std::exception& error) {
      server_.Log(TServerLogKind::Error, server_event::kInternalError,
                  std::string("Internal error processing request [") + error.what() + "]", this,
                  session_);
      break;
    }
    // A ping gets no reply.
    if (request_code_ == REQUEST_PING) continue;
    bool sent = false;
    try {
      sent = SendResponse();
    } catch (const std::exception& error) {
      server_.Log(TServerLogKind::Error, server_event::kInternalError,
                  std::string("Internal error [") + error.what() + "]", this, session_);
    }
    // A client that stopped reading ends its connection: its session goes on as after a
    // lost connection.
    if (!sent && socket_.Stalled())
      server_.Log(TServerLogKind::Warning, server_event::kConnectionClosed,
                  "Connection closed, reply not taken in the time allowed", this, session_);
    // Logout and a refused connect set close_after_response_, so their answer is sent before the
    // connection closes.
    if (!sent || close_after_response_) break;
  }
  socket_.Shutdown();
  server_.Log(TServerLogKind::Information, server_event::kConnectionClosed,
              admin_ ? "Admin connection closed" : "Connection closed", this, session_);
  // The session is detached or removed before the counters are given back and before the thread is
  // marked finished.
  ReleaseSession();
  server_.ConnectionEnded(*this);
  // Set last: ReapThreads frees a finished thread's object, so nothing of it may be used after
  // this.
  finished_ = true;
}

bool TBaseThread::ReadMessage(std::vector<uint8_t>& buffer, TWireMessageInfo& info) {
  using R = TServerConnectionSocket::TReadResult;
  using Clock = std::chrono::steady_clock;
  const TServerLimits& limits = server_.Limits();
  const bool logged_in = LoggedIn();
  // Before login the message limit is the smaller of the server's and the before-login one, set
  // again for each message.
  framing_.MaxMessageSize = logged_in
                                ? server_.MaxMessageSize()
                                : std::min(server_.MaxMessageSize(), limits.MaxMessageBeforeLogin);
  // The digest and the total length first: nothing is allocated for the rest until the
  // length is known to be sound (CheckMessagePrefix raises otherwise). Each part waits the
  // configured connection timeout; before login nothing waits beyond the login deadline, and
  // from its first byte on the whole message must arrive by its deadline.
  const int part_ms = TimeoutMs(server_.Configuration().ConnectionTimeout());
  if (buffer.size() < kWirePrefixSize) buffer.resize(kWirePrefixSize);
  // The first byte of a message may take as long as the connection timeout allows, and before
  // login no longer than the login deadline.
  R result = logged_in ? socket_.ReadExact(buffer.data(), 1, part_ms)
                       : socket_.ReadExactBy(buffer.data(), 1, login_deadline_, part_ms);
  // A socket's receive timeout may end a tick before the deadline it was set from.
  constexpr auto kTimerSlack = std::chrono::milliseconds(20);
  // Only a timeout at the login deadline is logged; an earlier timeout ends the connection
  // quietly.
  if (result == R::Timeout && !logged_in && Clock::now() + kTimerSlack >= login_deadline_) {
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                "Connection closed, no login within the time allowed", this);
    return false;
  }
  if (result != R::Ok) return false;
  // From the first byte on, the rest of the message has its own deadline, which before login
  // cannot pass the login deadline either.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.MessageTimeoutMs);
  if (!logged_in) deadline = std::min(deadline, login_deadline_);
  auto unfinished = [&] {
    // Logged only when the message deadline has actually passed, not when a single read timed out
    // first.
    if (Clock::now() + kTimerSlack >= deadline)
      server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                  "Connection closed, message not received in the time allowed", this, session_);
    return false;
  };
  result = socket_.ReadExactBy(buffer.data() + 1, kWirePrefixSize - 1, deadline, part_ms);
  if (result == R::Timeout) return unfinished();
  if (result != R::Ok) return false;
  uint32_t total = 0;
  try {
    // Returns the message's total length; raises when the prefix is not sound.
    total = CheckMessagePrefix(buffer.data(), framing_);
  } catch (const EVARSEKEngineError&) {
    // A TLS client at a server without TLS: said plainly in the log, not as an internal error.
    if (!server_.TlsContext() && buffer[0] == kTlsHandshakeRecord && buffer[1] == 0x03) {
      server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                  "Connection rejected, TLS client at a server without TLS", this);
      return false;
    }
    // An oversized message before login is logged as a refusal and ends the connection instead of
    // reaching Run's internal-error log.
    if (!logged_in &&
        le::GetU32(buffer.data() + kWireOffsetTotalLength) > framing_.MaxMessageSize) {
      server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                  "Connection closed, message too large before login", this);
      return false;
    }
    // Any other bad prefix goes on to Run, which logs it as an internal error and closes.
    throw;
  }
  // The buffer grows only with what has arrived: a claimed length costs nothing until its bytes
  // come.
  size_t done = kWirePrefixSize;
  while (done < total) {
    // Each read asks for at most the larger of kSocketChunkSize and what has already arrived, so
    // the buffer at most doubles ahead of the data received, whatever total claims.
    const size_t step = std::min<size_t>(total - done, std::max(kSocketChunkSize, done));
    if (buffer.size() < done + step) buffer.resize(done + step);
    result = socket_.ReadExactBy(buffer.data() + done, step, deadline, part_ms);
    if (result == R::Timeout) return unfinished();
    if (result != R::Ok) return false;
    done += step;
  }
  // Connect and reconnect travel in clear; an encrypted connection enciphers everything after.
  framing_.Cipher = (session_ && encrypted_) ? &cipher_ : nullptr;
  info = OpenMessage(buffer, total, framing_, scratch_);
  return true;
}

bool TBaseThread::ReceiveRequest() {
  TWireMessageInfo info;
  if (!ReadMessage(message_, info)) return false;
  request_code_ = info.Code;
  compression_ = WireReplyLevel(info.CompressionByte);
  // request_ reads from message_, so it must not be used after SendResponse, which may free that
  // buffer.
  request_.Reset(message_.data() + kWireHeaderSize, info.PayloadLength);
  return true;
}

TWireReader& TBaseThread::Callback(TCallbackKind kind,
                                   const std::function<void(TWireWriter&)>& fill, bool answer) {
  // The callback goes out and its answer comes back in buffers of its own, so the request being
  // handled stays readable in message_.
  callback_.Reset(kWireHeaderSize);
  callback_.WriteU16(uint16_t(kind));
  if (fill) fill(callback_);
  framing_.Cipher = (session_ && encrypted_) ? &cipher_ : nullptr;
  uint32_t total = FinishMessage(callback_, VARSEK_REMOTECALLBACK, compression_, client_version_,
                                 framing_, scratch_);
  if (!socket_.WriteAll(callback_.Data(), total))
    server_.Engine().RaiseEngineError(VARSEK_REMOTECOMMLOST);
  answer_reader_.Reset(nullptr, 0);
  // Without an expected answer the reader returned is empty.
  if (!answer) return answer_reader_;
  TWireMessageInfo info;
  if (!ReadMessage(answer_, info)) server_.Engine().RaiseEngineError(VARSEK_REMOTECOMMLOST);
  // Any message other than a callback response at this point is an error of the request in
  // progress.
  if (info.Code != REQUEST_CALLBACKRESPONSE)
    server_.Engine().RaiseEngineError(VARSEK_REMOTECALLBACKERR);
  answer_reader_.Reset(answer_.data() + kWireHeaderSize, info.PayloadLength);
  return answer_reader_;
}

bool TBaseThread::SendResponse() {
  // Connect and reconnect replies stay in clear even though session_ is already set when they are
  // sent, since the client reads them before it enciphers.
  framing_.Cipher = (session_ && encrypted_ && request_code_ != REQUEST_CONNECTPARAMS &&
                     request_code_ != REQUEST_RECONNECT)
                        ? &cipher_
                        : nullptr;
  uint32_t total =
      FinishMessage(response_, result_code_, compression_, client_version_, framing_, scratch_);
  bool sent = socket_.WriteAll(response_.Data(), total);
  // Buffers grown by an unusually large request or response are given back.
  response_.Shrink(kShrinkSize);
  if (message_.capacity() > kShrinkSize) {
    message_.clear();
    message_.shrink_to_fit();
  }
  if (scratch_.capacity() > kShrinkSize) {
    scratch_.clear();
    scratch_.shrink_to_fit();
  }
  return sent;
}

void TBaseThread::Reject(uint16_t code, const TWireError& error) {
  result_code_ = code;
  // The response is cleared, so whatever a handler wrote before it failed is not sent.
  response_.Reset(kWireHeaderSize);
  // Before a connect the client's version is unknown: answer in this engine's form.
  WriteErrorResponse(response_, error, client_version_ != 0 ? client_version_ : kEngineVersion);
}

void TBaseThread::Dispatch() {
  // Each request starts with an empty response and result code 0.
  response_.Reset(kWireHeaderSize);
  result_code_ = 0;
  try {
    switch (request_code_) {
      case REQUEST_PING:
        return;
      case REQUEST_CONNECTPARAMS:
        HandleConnect();
        return;
      case REQUEST_RECONNECT:
        HandleReconnect();
        return;
      default:
        break;
    }
    // Everything else needs an attached session; everything but login a logged-in one.
    if (!session_) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    // Login is the only request accepted from a connected session without a user.
    if (request_code_ == REQUEST_LOGIN) {
      HandleLogin();
      return;
    }
    if (session_->UserName.empty()) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    switch (request_code_) {
      case REQUEST_LOGOUT:
        HandleLogout();
        return;
      case REQUEST_SESSIONPARAMS:
        HandleSessionParams();
        return;
      default:
        break;
    }
    const TRequestHandler* handler = server_.FindHandler(request_code_, admin_);
    if (!handler) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    // Rights are checked before the handle limit and before the handler reads anything.
    CheckRequestRights(*session_, request_code_, request_);
    if (MakesHandle(request_code_)) session_->CheckHandleRoom();
    TRequestContext context{*this, *session_, request_, response_};
    (*handler)(context);
  } catch (const ERemoteRejected& rejected) {
    // A plain rejection sends only its code, with an empty error.
    Reject(rejected.code, {});
  } catch (const EVARSEKEngineError& error) {
    Reject(error.ErrorCode(), TWireError::From(error));
  } catch (const std::exception& error) {
    // Not an engine error: its message travels in the detail position.
    TWireError wire;
    wire.DetailMessage = Cut(error.what(), kMaxShortText);
    Reject(VARSEK_REMOTEUNKNOWN, wire);
  }
}

void TBaseThread::ReadConnect(bool reconnect) {
  // Connect and reconnect share one field layout; the reconnect form also carries the session id
  // and the secret.
  TWireConnectRequest fields = ReadConnectRequest(request_, reconnect);
  client_version_ = fields.Version;
  encrypted_ = fields.Encrypted;
  identity_ = Cut(fields.Identity, kMaxShortText);
  client_thread_id_ = fields.ThreadId;
  requested_session_ = uint32_t(fields.SessionId);
  reconnect_secret_ = fields.Secret;
}

void TBaseThread::HandleConnect() {
  // Every rejection below is answered and then ends the connection; only a created session clears
  // this.
  close_after_response_ = true;                                  // until accepted
  if (session_) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};  // one session per connection
  ReadConnect(false);
  // Only clients of major version 4 are accepted: 41700 / 10000 gives 4.
  if (client_version_ / 10000 != 4) {
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                "Connection rejected, incorrect client version", this);
    throw ERemoteRejected{VARSEK_REMOTEVERSION};
  }
  if (plain_refused_) {
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                "Connection rejected, TLS connection required", this);
    throw ERemoteRejected{VARSEK_REMOTEENCRYPTREQ};
  }
  if (server_.EncryptedOnly() && !encrypted_) {
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                "Connection rejected, encrypted connection required", this);
    throw ERemoteRejected{VARSEK_REMOTEENCRYPTREQ};
  }
  if (server_.LockedOut(address_)) {
    server_.Log(TServerLogKind::Warning, server_event::kAddressBlocked,
                "Connection rejected, address locked out after failed logins", this);
    throw ERemoteRejected{VARSEK_REMOTEADDRESSBLOCK};
  }
  TServerSession* session = nullptr;
  // 0 means created; any code other than the connection limit reads as a blocked address.
  switch (server_.CreateSession(*this, session)) {
    case 0:
      break;
    case VARSEK_REMOTEMAXCONNECT:
      server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                  "Connection rejected, max connections reached", this);
      throw ERemoteRejected{VARSEK_REMOTEMAXCONNECT};
    default:
      server_.Log(TServerLogKind::Warning, server_event::kAddressBlocked,
                  "Connection rejected, address is blocked", this);
      throw ERemoteRejected{VARSEK_REMOTEADDRESSBLOCK};
  }
  session_ = session;
  close_after_response_ = false;
  TDataEngine& engine = server_.Engine();
  if (engine.OnServerConnect) engine.OnServerConnect(encrypted_, address_, session->UserData);
  server_.Log(TServerLogKind::Information, server_event::kConnectionAccepted, "Connection accepted",
              this, session_);
  // The client gets its session id and the server's engine version.
  WriteConnectResponse(response_, {int32_t(session->Id()), kEngineVersion});
}

void TBaseThread::HandleReconnect() {
  close_after_response_ = true;
  if (session_) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  ReadConnect(true);
  if (client_version_ / 10000 != 4) {
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                "Re-connection rejected, incorrect client version", this);
    throw ERemoteRejected{VARSEK_REMOTEVERSION};
  }
  if (plain_refused_) {
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                "Re-connection rejected, TLS connection required", this);
    throw ERemoteRejected{VARSEK_REMOTEENCRYPTREQ};
  }
  if (server_.EncryptedOnly() && !encrypted_) {
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                "Re-connection rejected, encrypted connection required", this);
    throw ERemoteRejected{VARSEK_REMOTEENCRYPTREQ};
  }
  if (server_.LockedOut(address_)) {
    server_.Log(TServerLogKind::Warning, server_event::kAddressBlocked,
                "Re-connection rejected, address locked out after failed logins", this);
    throw ERemoteRejected{VARSEK_REMOTEADDRESSBLOCK};
  }
  TServerSession* session = nullptr;
  uint16_t rejection =
      admin_ ? VARSEK_REMOTECONNECT : server_.AttachSession(*this, requested_session_, session);
  switch (rejection) {
    case 0:
      break;
    case VARSEK_REMOTEMAXCONNECT:
      server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                  "Re-connection rejected, max connections reached", this);
      throw ERemoteRejected{rejection};
    case VARSEK_REMOTEADDRESSBLOCK:
      server_.Log(TServerLogKind::Warning, server_event::kAddressBlocked,
                  "Re-connection rejected, address is blocked", this);
      throw ERemoteRejected{rejection};
    default:
      // Unknown id, another address or a wrong secret: said alike, and paid for like a
      // failed login.
      server_.Log(TServerLogKind::Warning, server_event::kReconnectionRejected,
                  "Re-connection rejected, session not found", this);
      // Failed sleeps for the failure delay and may lock the address out, as a wrong password
      // does.
      Failed();
      throw ERemoteRejected{VARSEK_REMOTECONNECT};
  }
  session_ = session;
  session->MarkCursorsOutOfStep();
  // The user's own limit: the reconnect counts as one of its connections again.
  if (!session->UserName.empty() && !server_.Configuration().AcquireConnection(session->UserName)) {
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                "Connection rejected, max user connections reached", this, session_);
    // Undone without the logout hook: the session stays as a dead one for another reconnect.
    server_.DetachSession(*this, false);
    session_ = nullptr;
    throw ERemoteRejected{VARSEK_REMOTEMAXCONNECT};
  }
  // The resumed session is logged in, so this connection no longer counts as one before login.
  server_.LeaveBeforeLogin(*this);
  close_after_response_ = false;
  TDataEngine& engine = server_.Engine();
  if (engine.OnServerReconnect) engine.OnServerReconnect(encrypted_, address_, session->UserData);
  server_.Log(TServerLogKind::Information, server_event::kReconnectionAccepted,
              "Re-connection accepted", this, session_);
}

void TBaseThread::HandleLogin() {
  // A second login on a logged-in session is refused.
  if (!session_->UserName.empty()) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};  // logged in
  if (server_.LockedOut(address_)) {
    server_.Log(TServerLogKind::Warning, server_event::kAddressBlocked,
                "Login rejected, address locked out after failed logins", this, session_);
    // A locked-out address loses its connection after the refusal.
    close_after_response_ = true;
    throw ERemoteRejected{VARSEK_REMOTEADDRESSBLOCK};
  }
  std::span<const uint8_t> block = request_.ReadField();
  std::string user_name, password;
  // The credentials travel in a block opened with the connection's cipher; a block that does not
  // open is refused as an invalid request.
  if (!OpenLoginBlock(block, cipher_, user_name, password))
    throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  // Only the log uses the cut name; the full name is checked and stored.
  std::string logged_user = Cut(user_name, 30);
  switch (server_.Configuration().Login(user_name, password, admin_)) {
    case TLoginResult::Accepted:
      break;
    case TLoginResult::Denied:
      server_.Log(TServerLogKind::Warning, server_event::kLoginDenied, "Login denied", this,
                  session_, logged_user);
      throw ERemoteRejected{VARSEK_REMOTENOLOGIN};
    case TLoginResult::Invalid:
      server_.Log(TServerLogKind::Warning, server_event::kInvalidLogin,
                  admin_ ? "Invalid admin login" : "Invalid login", this, session_, logged_user);
      Failed();
      throw ERemoteRejected{VARSEK_REMOTEINVLOGIN};
    case TLoginResult::NotAdministrator:
      server_.Log(TServerLogKind::Warning, server_event::kInvalidLogin, "Invalid admin login", this,
                  session_, logged_user);
      Failed();
      // The message names the user that is no administrator.
      server_.Engine().RaiseEngineError(VARSEK_REMOTENOTADMIN, {.UserName = logged_user});
    case TLoginResult::MaxConnections:
      server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                  "Connection rejected, max user connections reached", this, session_, logged_user);
      throw ERemoteRejected{VARSEK_REMOTEMAXCONNECT};
  }
  // The server's own limit counts logged-in connections only.
  if (!server_.SetSessionUser(*session_, user_name)) {
    server_.Configuration().ReleaseConnection(user_name);
    server_.Log(TServerLogKind::Warning, server_event::kConnectionRejected,
                "Connection rejected, max connections reached", this, session_, logged_user);
    throw ERemoteRejected{VARSEK_REMOTEMAXCONNECT};
  }
  server_.LeaveBeforeLogin(*this);
  // The local session is named after the user and the session id, for example for user Ann and
  // session 17, Ann_17.
  session_->Local().SetName(user_name + "_" + std::to_string(session_->Id()));
  TDataEngine& engine = server_.Engine();
  if (engine.OnServerLogin) engine.OnServerLogin(user_name, session_->UserData);
  server_.Log(TServerLogKind::Information, server_event::kLogin, admin_ ? "Admin login" : "Login",
              this, session_);
  // The reconnect secret: only this address may resume the session, and only with it.
  if (!admin_)
    response_.WriteField(reinterpret_cast<const uint8_t*>(session_->ReconnectSecret.data()),
                         uint32_t(session_->ReconnectSecret.size()));
}

void TBaseThread::Failed() {
  // The delay is slept outside the server's failure lock, holding only this connection.
  const int delay_ms = server_.RecordFailure(address_);
  if (delay_ms > 0) platform::SleepMs(uint32_t(delay_ms));
}

void TBaseThread::HandleLogout() {
  server_.Log(TServerLogKind::Information, server_event::kLogout, "Logout", this, session_);
  server_.Configuration().ReleaseConnection(session_->UserName);
  TServerSession* session = session_;
  // Cleared before RemoveSession, so ReleaseSession at the end of Run finds no session to release
  // again.
  session_ = nullptr;
  close_after_response_ = true;  // the client closes the socket after the answer
  server_.RemoveSession(session, true);
}

void TBaseThread::HandleSessionParams() {
  // Every field is read, and the lock protocol checked, before any setting changes, so a refused
  // request changes nothing.
  bool force_buffer_flush = request_.ReadBool();
  bool strict_change_detection = request_.ReadBool();
  uint8_t lock_retry_count = request_.ReadU8();
  uint16_t lock_wait_time = request_.ReadU16();
  uint8_t lock_protocol = request_.ReadU8();
  uint16_t progress_steps = request_.ReadU16();
  if (lock_protocol > uint8_t(TLockProtocol::lpOptimistic))
    throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  TDataSession& local = session_->Local();
  local.SetForceBufferFlush(force_buffer_flush);
  local.SetStrictChangeDetection(strict_change_detection);
  local.SetLockRetryCount(lock_retry_count);
  local.SetLockWaitTime(lock_wait_time);
  local.SetLockProtocol(TLockProtocol(lock_protocol));
  local.SetProgressSteps(progress_steps);
}

void TBaseThread::ReleaseSession() {
  if (!session_) return;
  TServerSession* session = session_;
  session_ = nullptr;
  // A logged-in data session stays as a dead session that a reconnect can resume; an admin session
  // or one never logged in is removed.
  if (!session->UserName.empty() && !session->Admin) {
    server_.Configuration().ReleaseConnection(session->UserName);
    server_.DetachSession(*this, true);  // stays as a dead session for a reconnect
  } else {
    if (!session->UserName.empty()) server_.Configuration().ReleaseConnection(session->UserName);
    server_.RemoveSession(session, false);
  }
}

// --- the server ----------------------------------------------------------------------------------

TDataServer::TDataServer(TDataEngine& engine, const TServerSettings& settings)
    : engine_(engine),
      settings_(settings),
      tls_(MakeServerTls(settings)),
      configuration_(settings.ServerConfigFileName.empty() ? std::string(kDefaultConfigFileName)
                                                           : settings.ServerConfigFileName,
                     settings.ServerConfigPassword) {
  // Set before Load, so errors while loading the configuration reach the log.
  configuration_.OnError = [this](int32_t event_code, const std::string& text) {
    Log(TServerLogKind::Error, event_code, text);
  };
  configuration_.Load();
  InstallDefaultHandlers();
  InstallSessionHandlers(*this);
  InstallAdminHandlers(*this);
  // The configured interval is in seconds; the timer takes milliseconds.
  dead_session_timer_.SetInterval(uint32_t(configuration_.DeadSessionInterval()) * 1000);
  dead_session_timer_.SetOnTimer([this] { RemoveDeadSessions(); });
  scheduled_events_ = std::make_unique<TScheduledEvents>(*this);
}

TDataServer::~TDataServer() {
  // The timer's action and the scheduled events are cleared first, so neither runs while the
  // server is taken apart.
  dead_session_timer_.SetOnTimer({});
  scheduled_events_.reset();  // no event starts or runs while the server goes
  StopAdminServer();
  StopServer();
  // Both listeners are stopped, so every connection thread has ended and can be freed.
  ReapThreads(TReap::AllMain);
  ReapThreads(TReap::AllAdmin);
  std::vector<std::unique_ptr<TServerSession>> sessions;
  {
    std::lock_guard<std::mutex> guard(session_lock_);
    // The sessions are moved out under the lock and destroyed after it, since destroying one works
    // on the engine and may take long.
    sessions.swap(sessions_);
    for (auto& session : admin_sessions_) sessions.push_back(std::move(session));
    admin_sessions_.clear();
    connected_count_ = 0;
  }
  for (auto& session : sessions) {
    try {
      session.reset();
    } catch (const std::exception& error) {
      Log(TServerLogKind::Error, server_event::kConnectionClosed,
          std::string("Internal error removing session [") + error.what() + "]");
    }
  }
  // Saved last, after every session is gone.
  configuration_.Save();
}

// The admin listener's requests may start and stop the main listener at any time. The admin
// listener itself is started and stopped by the server's owner only; stopping it waits for the
// admin connections, which may wait for this lock, so it does not take it.
void TDataServer::StartServer() {
  // Shared with StopServer and UptimeSeconds, so an admin request cannot start or stop the main
  // listener while another does.
  std::lock_guard<std::mutex> guard(control_lock_);
  StartListener(main_, false);
}
void TDataServer::StopServer() {
  std::lock_guard<std::mutex> guard(control_lock_);
  StopListener(main_, false);
}
void TDataServer::StartAdminServer() { StartListener(admin_, true); }
void TDataServer::StopAdminServer() { StopListener(admin_, true); }

int64_t TDataServer::UptimeSeconds() {
  std::lock_guard<std::mutex> guard(control_lock_);
  // -1 means the main listener is not running.
  if (!main_.active) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          start_time_)
      .count();
}

void TDataServer::StartListener(Listener& listener, bool admin) {
  // Starting an active listener does nothing.
  if (listener.active) return;
  const std::string& address = admin ? settings_.ServerAdminAddress : settings_.ServerMainAddress;
  int32_t port = admin ? settings_.ServerAdminPort : settings_.ServerMainPort;
  std::string what = admin ? "admin server" : "server";
  Log(TServerLogKind::Information, server_event::kServerStarting,
      address.empty()
          ? "Starting " + what + " on all addresses and port " + std::to_string(port)
          : "Starting " + what + " on address " + address + " and port " + std::to_string(port));
  std::string error;
  // A port outside 0 .. 65535 fails before any socket is opened.
  if (port < 0 || port > 65535) error = "invalid port " + std::to_string(port);
  if (error.empty() && !listener.socket.Open(address, uint16_t(port), error)) {
    // error set by Open
  }
  if (!error.empty()) {
    Log(TServerLogKind::Error, server_event::kInternalError,
        "Internal error starting " + what + " [" + error + "]");
    throw EDatabaseError("Cannot start the " + what + ": " + error);
  }
  listener.address = address;
  // The port is read back from the socket instead of the setting.
  listener.port = listener.socket.Port();
  listener.active = true;
  int32_t cache_size =
      admin ? settings_.ServerAdminThreadCacheSize : settings_.ServerMainThreadCacheSize;
  // A negative cache size counts as 0.
  listener.threads = std::make_unique<TThreadCache>(size_t(std::max(cache_size, 0)));
  // The accept thread keeps a reference to the listener, a member of the server, and is joined in
  // StopListener before the listener changes.
  listener.accept_thread = std::thread([this, &listener, admin] { AcceptLoop(listener, admin); });
  if (!admin) {
    start_time_ = std::chrono::steady_clock::now();
    if (DefaultAdminPassword())
      Log(TServerLogKind::Warning, server_event::kServerStarting,
          "The user Admin still has the default password: change it before clients connect");
    if (engine_.OnServerStart) engine_.OnServerStart();
  }
}

void TDataServer::StopListener(Listener& listener, bool admin) {
  if (!listener.active) return;
  std::string what = admin ? "admin server" : "server";
  Log(TServerLogKind::Information, server_event::kServerStopping,
      listener.address.empty()
          ? "Stopping " + what + " on all addresses and port " + std::to_string(listener.port)
          : "Stopping " + what + " on address " + listener.address + " and port " +
                std::to_string(listener.port));
  // Shutting the listening socket makes Accept return a negative descriptor, which ends
  // AcceptLoop; the socket is closed only after the thread has been joined.
  listener.socket.Shutdown();
  if (listener.accept_thread.joinable()) listener.accept_thread.join();
  listener.socket.Close();
  listener.active = false;
  // The listener's connections end with it; their sessions stay for a reconnect.
  {
    std::lock_guard<std::mutex> guard(threads_lock_);
    // Only this listener's connections are closed; their sessions stay for a reconnect.
    for (auto& thread : threads_)
      if (thread->admin_ == admin) thread->CloseConnection();
  }
  listener.threads->Stop();  // every connection of the listener has ended
  ReapThreads(admin ? TReap::AllAdmin : TReap::AllMain);
  if (!admin && engine_.OnServerStop) engine_.OnServerStop();
}

void TDataServer::AcceptLoop(Listener& listener, bool admin) {
  std::chrono::steady_clock::time_point last_refusal_logged;
  uint64_t refusals_not_logged = 0;
  for (;;) {
    std::string peer;
    int fd = listener.socket.Accept(peer);
    if (fd < 0) return;
    // Finished connections are freed on each accept, so the thread list stays as long as the open
    // connections.
    ReapThreads(TReap::Finished);
    // Refused without a thread: a locked-out address, or a full listener. A flood of them is
    // logged once a second, with the count of those not logged.
    const bool locked_out = LockedOut(peer);
    if (locked_out || !AdmitConnection(peer, admin)) {
      const auto now = std::chrono::steady_clock::now();
      // The first refusal is always logged, since the last logging time starts at the clock's
      // epoch.
      if (now - last_refusal_logged >= std::chrono::seconds(1)) {
        std::string text = locked_out ? "Connection rejected, address locked out after failed "
                                        "logins ["
                           : admin    ? "Connection rejected, max admin connections reached ["
                                      : "Connection rejected, too many connections before login [";
        text += Cut(peer, 60) + "]";
        if (refusals_not_logged > 0)
          text += " (" + std::to_string(refusals_not_logged) + " more refused before)";
        Log(TServerLogKind::Warning,
            locked_out ? server_event::kAddressBlocked : server_event::kConnectionRejected, text);
        last_refusal_logged = now;
        refusals_not_logged = 0;
      } else {
        ++refusals_not_logged;
      }
      // The refused socket gets a plain error answer and is closed without a connection thread.
      Refuse(fd, locked_out ? VARSEK_REMOTEADDRESSBLOCK : VARSEK_REMOTEMAXCONNECT);
      continue;
    }
    TBaseThread* connection;
    {
      std::lock_guard<std::mutex> guard(threads_lock_);
      threads_.push_back(std::make_unique<TBaseThread>(*this, fd, peer, admin));
      connection = threads_.back().get();
      // Only main connections are counted before login; admin connections have their own count,
      // taken in AdmitConnection.
      connection->before_login_ = !admin;
    }
    listener.threads->Run([connection] { connection->Run(); });
  }
}

bool TDataServer::AdmitConnection(const std::string& address, bool admin) {
  std::lock_guard<std::mutex> guard(threads_lock_);
  if (admin) {
    if (admin_count_ >= limits_.MaxAdminConnections) return false;
    ++admin_count_;
    return true;
  }
  // Looking up an address adds it with count 0; a refusal removes an entry it just created, so
  // refused addresses do not fill the table.
  size_t& from_address = before_login_by_address_[address];
  if (before_login_count_ >= limits_.MaxConnectionsBeforeLogin ||
      from_address >= limits_.MaxConnectionsBeforeLoginPerAddress) {
    if (from_address == 0) before_login_by_address_.erase(address);
    return false;
  }
  ++before_login_count_;
  ++from_address;
  return true;
}

void TDataServer::LeaveBeforeLogin(TBaseThread& thread) {
  std::lock_guard<std::mutex> guard(threads_lock_);
  // The flag makes this safe to reach from login, reconnect and connection end alike: only the
  // first call lowers the counts.
  if (!thread.before_login_) return;
  thread.before_login_ = false;
  if (before_login_count_ > 0) --before_login_count_;
  auto found = before_login_by_address_.find(thread.address_);
  if (found != before_login_by_address_.end() && --found->second == 0)
    before_login_by_address_.erase(found);
}

void TDataServer::ConnectionEnded(TBaseThread& thread) {
  LeaveBeforeLogin(thread);
  // Main connections have nothing more to give back; admin connections free their place in the
  // admin count.
  if (!thread.admin_) return;
  std::lock_guard<std::mutex> guard(threads_lock_);
  if (admin_count_ > 0) --admin_count_;
}

size_t TDataServer::ConnectionsBeforeLogin() {
  std::lock_guard<std::mutex> guard(threads_lock_);
  return before_login_count_;
}

size_t TDataServer::AdminConnections() {
  std::lock_guard<std::mutex> guard(threads_lock_);
  return admin_count_;
}

void TDataServer::Refuse(int fd, uint16_t code) {
  // A plain error answer, as a refused connect gets; sent without waiting (a fresh socket's
  // buffer takes it), then the socket closes. The client's own first message is read away
  // first when it is there, so that the close does not reset the answer on its way.
  TWireWriter answer(kWireHeaderSize);
  // The answer carries no error text, only the code given in FinishMessage, and the connection's
  // version is unknown, so this engine's form is used.
  WriteErrorResponse(answer, {}, kEngineVersion);
  TWireFraming framing;
  framing.SignatureDigest = engine_.EngineSignatureDigest();
  std::vector<uint8_t> scratch;
  uint32_t total = FinishMessage(answer, code, 0, kEngineVersion, framing, scratch);
  ::send(fd, answer.Data(), total, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  uint8_t drain[512];
  // Reads whatever the client already sent until nothing is waiting, so the close does not reset
  // the answer.
  while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

int TDataServer::RecordFailure(const std::string& address) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto lockout = std::chrono::milliseconds(limits_.LockoutMs);
  bool locked = false;
  int delay_ms = 0;
  {
    std::lock_guard<std::mutex> guard(failures_lock_);
    // Addresses that stopped failing long ago are forgotten, so the table stays small.
    if (failures_.size() > 4096)
      std::erase_if(failures_, [&](const auto& entry) {
        return now - entry.second.Last > lockout && entry.second.LockedUntil < now;
      });
    TFailures& failures = failures_[address];
    // Failures spaced more than the lockout time apart do not add up: the run starts again.
    if (now - failures.Last > lockout) failures.InARow = 0;
    failures.Last = now;
    ++failures.InARow;
    // Reaching the failure limit locks the address and starts the next run from 0; a limit of 0
    // never locks.
    if (limits_.LockoutFailures > 0 && failures.InARow >= limits_.LockoutFailures) {
      failures.LockedUntil = now + lockout;
      failures.InARow = 0;
      locked = true;
    }
    // The delay doubles with each failure in a row, at most 20 times, capped by MaxFailureDelayMs:
    // with a base of 100 ms the first three failures wait 100, 200 and 400 ms, and the failure
    // that locks waits 100.
    const uint32_t doublings =
        std::min<uint32_t>(failures.InARow > 0 ? failures.InARow - 1 : 0, 20);
    delay_ms = int(
        std::min<int64_t>(int64_t(limits_.FailureDelayMs) << doublings, limits_.MaxFailureDelayMs));
  }
  if (locked)
    Log(TServerLogKind::Warning, server_event::kAddressBlocked,
        "Address locked out after repeated failed logins [" + Cut(address, 60) + "]");
  return delay_ms;
}

bool TDataServer::LockedOut(const std::string& address) {
  std::lock_guard<std::mutex> guard(failures_lock_);
  auto found = failures_.find(address);
  // An address with failures but no lockout in force is not locked out.
  return found != failures_.end() && found->second.LockedUntil > std::chrono::steady_clock::now();
}

bool TDataServer::DefaultAdminPassword() {
  bool still_default = false;
  configuration_.Inspect([&](const TConfigData& data) {
    // The name is matched with SameName, the password exactly.
    for (const TConfigUser& user : data.Users)
      if (SameName(user.Name, "Admin") && user.Password == kDefaultAdminPassword)
        still_default = true;
  });
  return still_default;
}

void TDataServer::ReapThreads(TReap which) {
  std::list<std::unique_ptr<TBaseThread>> done;
  {
    std::lock_guard<std::mutex> guard(threads_lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Finished reaps only ended threads; AllMain and AllAdmin reap every thread of that kind,
      // whether ended or not.
      bool reap = which == TReap::Finished ? (*it)->Finished()
                                           : (*it)->admin_ == (which == TReap::AllAdmin);
      if (reap) {
        done.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Freeing a thread object may wait for its thread, so it happens after threads_lock_ is let go.
  done.clear();  // freed outside the lock
}

size_t TDataServer::SessionCount() {
  std::lock_guard<std::mutex> guard(session_lock_);
  return sessions_.size();
}

size_t TDataServer::ConnectedSessionCount() {
  std::lock_guard<std::mutex> guard(session_lock_);
  return connected_count_;
}

uint16_t TDataServer::CreateSession(TBaseThread& thread, TServerSession*& created) {
  // The temp directory is made absolute when possible; on error the configured path is used as it
  // is.
  std::string private_dir = configuration_.TempDirectory();
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(private_dir, error);
  if (!error) private_dir = full.string();
  // The configuration is read before session_lock_ is taken.
  uint16_t max_connections = configuration_.MaxConnections();
  bool allowed = configuration_.AddressAllowed(thread.Address());
  std::lock_guard<std::mutex> guard(session_lock_);
  // Refused early when the logged-in connections are at the maximum (the login counts).
  if (!thread.admin_ && connected_count_ >= max_connections) return VARSEK_REMOTEMAXCONNECT;
  if (!allowed) return VARSEK_REMOTEADDRESSBLOCK;
  // Ids are random (a guessed id is worth nothing) and unique among the living sessions; 31
  // bits, since the client reads the id as a signed number.
  uint32_t id = 0;
  // 0 is never an id; the mask keeps 31 bits, and an id already held by a live session is drawn
  // again.
  while (id == 0 || FindSessionLocked(id) != nullptr) {
    RandomBytes(&id, sizeof id);
    id &= 0x7FFFFFFFu;
  }
  auto session = std::make_unique<TServerSession>(*this, id, engine_, private_dir);
  // The new session is attached to the connecting thread, but counted in connected_count_ only on
  // login.
  AttachLocked(*session, thread);
  session->Admin = thread.admin_;
  created = session.get();
  if (thread.admin_) {
    admin_sessions_.push_back(std::move(session));
  } else {
    sessions_.push_back(std::move(session));
  }
  return 0;
}

// Requires session_lock_; searches data and admin sessions alike, so a new id differs from both.
TServerSession* TDataServer::FindSessionLocked(uint32_t id) const {
  for (const auto& session : sessions_)
    if (session->Id() == id) return session.get();
  for (const auto& session : admin_sessions_)
    if (session->Id() == id) return session.get();
  return nullptr;
}

// Requires session_lock_; copies the connection's details into the session and restarts its time
// since attach.
void TDataServer::AttachLocked(TServerSession& session, TBaseThread& thread) {
  session.Thread = &thread;
  session.Address = thread.Address();
  session.Identity = thread.identity_;
  session.ClientThreadId = thread.client_thread_id_;
  session.Encrypted = thread.encrypted_;
  session.LastAttach = std::chrono::steady_clock::now();
}

uint16_t TDataServer::AttachSession(TBaseThread& thread, uint32_t id, TServerSession*& attached) {
  uint16_t max_connections = configuration_.MaxConnections();
  {
    std::lock_guard<std::mutex> guard(session_lock_);
    // A quick refusal at the limit before the session is looked up; the count is checked again
    // under the same lock as the attach.
    if (connected_count_ >= max_connections) return VARSEK_REMOTEMAXCONNECT;
  }
  if (!configuration_.AddressAllowed(thread.Address())) return VARSEK_REMOTEADDRESSBLOCK;
  // Each pass either attaches the session, refuses, or closes the connection still attached to it
  // and waits 200 ms, up to 10 seconds.
  for (int attempt = 0; attempt < kReconnectTries; ++attempt) {
    {
      std::lock_guard<std::mutex> guard(session_lock_);
      TServerSession* session = nullptr;
      // Only data sessions are searched; admin sessions cannot be resumed.
      for (const auto& entry : sessions_)
        if (entry->Id() == id) session = entry.get();
      // Only a logged-in session, from the address that logged in, with its secret.
      if (!session || session->UserName.empty() || session->LoginAddress != thread.Address() ||
          !SameSecret(session->ReconnectSecret, thread.reconnect_secret_) ||
          !SameName(session->Identity, thread.identity_) ||
          session->ClientThreadId != thread.client_thread_id_)
        return VARSEK_REMOTECONNECT;
      if (!session->Thread) {
        if (connected_count_ >= max_connections) return VARSEK_REMOTEMAXCONNECT;
        AttachLocked(*session, thread);
        // A detached session was uncounted in DetachSession, so the resumed one is counted again.
        ++connected_count_;
        attached = session;
        return 0;
      }
      // Still attached to an older connection: close it and let it detach.
      session->Thread->CloseConnection();
    }
    platform::SleepMs(kReconnectWaitMs);
  }
  return VARSEK_REMOTECONNECT;
}

void TDataServer::DetachSession(TBaseThread& thread, bool notify) {
  TServerSession* session = nullptr;
  {
    std::lock_guard<std::mutex> guard(session_lock_);
    for (const auto& entry : sessions_)
      if (entry->Thread == &thread) session = entry.get();
    if (!session) return;
    session->Thread = nullptr;
    session->LastAttach = std::chrono::steady_clock::now();
    if (connected_count_ > 0) --connected_count_;
  }
  // The logout hook runs after session_lock_ is let go.
  if (notify && engine_.OnServerLogout) engine_.OnServerLogout(session->UserData);
}

bool TDataServer::SetSessionUser(TServerSession& session, std::string_view user_name) {
  // The secret is drawn before session_lock_ is taken.
  std::string secret(kReconnectSecretSize, '\0');
  RandomBytes(secret.data(), secret.size());
  const uint16_t max_connections = configuration_.MaxConnections();
  std::lock_guard<std::mutex> guard(session_lock_);
  // Admin sessions are not counted, so they are never refused here.
  if (!session.Admin) {
    if (connected_count_ >= max_connections) return false;
    ++connected_count_;
  }
  session.UserName = CutShortText(user_name);
  // The address that logged in is the only one AttachSession accepts for a reconnect.
  session.LoginAddress = session.Address;
  session.ReconnectSecret = std::move(secret);
  return true;
}

void TDataServer::RemoveSession(TServerSession* session, bool logout) {
  std::unique_ptr<TServerSession> owned;
  {
    std::lock_guard<std::mutex> guard(session_lock_);
    auto& list = session->Admin ? admin_sessions_ : sessions_;
    auto found = std::find_if(list.begin(), list.end(),
                              [session](const auto& entry) { return entry.get() == session; });
    if (found == list.end()) return;
    // Uncounted only when it was counted: a data session attached to a connection and logged in.
    if (session->Thread && !session->Admin && !session->UserName.empty() && connected_count_ > 0)
      --connected_count_;
    owned = std::move(*found);
    list.erase(found);
  }
  try {
    if (logout && engine_.OnServerLogout) {
      engine_.OnServerLogout(owned->UserData);
    } else if (engine_.OnServerDisconnect) {
      engine_.OnServerDisconnect(owned->UserData, owned->Address);
    }
    // The session is destroyed outside session_lock_, and a failure while destroying it is logged,
    // not passed on.
    owned.reset();
  } catch (const std::exception& error) {
    Log(TServerLogKind::Error, server_event::kConnectionClosed,
        std::string("Internal error removing session [") + error.what() + "]");
  }
}

void TDataServer::RemoveDeadSessions() {
  uint16_t max_dead = configuration_.MaxDeadSessions();
  auto expiry = std::chrono::seconds(configuration_.DeadSessionExpiry());
  // One session is removed per pass, outside the lock, and the scan starts again until nothing
  // more is due.
  for (;;) {
    std::unique_ptr<TServerSession> removed;
    {
      std::lock_guard<std::mutex> guard(session_lock_);
      auto now = std::chrono::steady_clock::now();
      size_t dead = 0;
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if ((*it)->Thread) continue;
        ++dead;
        // Dead sessions count in list order: with a maximum of 2 and three dead sessions, the
        // third is removed; an expiry of 0 seconds means dead sessions do not expire.
        if (dead > max_dead || (expiry.count() != 0 && now - (*it)->LastAttach > expiry)) {
          removed = std::move(*it);
          sessions_.erase(it);
          break;
        }
      }
    }
    if (!removed) return;
    try {
      if (engine_.OnServerDisconnect)
        engine_.OnServerDisconnect(removed->UserData, removed->Address);
      Log(TServerLogKind::Warning, server_event::kDeadSessionRemoved, "Dead session removed",
          nullptr, removed.get());
      removed.reset();
    } catch (const std::exception& error) {
      Log(TServerLogKind::Error, server_event::kDeadSessionRemoved,
          std::string("Internal error removing dead session [") + error.what() + "]");
    }
  }
}

void TDataServer::Log(TServerLogKind kind, int32_t event_code, std::string_view text,
                      const TBaseThread* thread, const TBaseSession* session,
                      std::string_view user_name) {
  TServerLogRecord record;
  record.Time = platform::NowLocal();
  record.Kind = kind;
  record.EventCode = event_code;
  record.ThreadId = CurrentThreadId();
  record.ServerVersion = kEngineVersion;
  record.Text = std::string(text);
  if (thread) {
    record.Address = Cut(thread->Address(), 60);
    record.Encrypted = thread->encrypted_;
    record.ClientVersion = thread->client_version_;
    record.RequestCode = thread->request_code_;
    record.RequestName = Cut(RequestName(thread->request_code_), 30);
  }
  if (session) {
    record.SessionId = session->Id();
    record.UserName = Cut(session->UserName, 30);
  }
  // A user name given explicitly replaces the session's, as for a failed login on a session
  // without a user.
  if (!user_name.empty()) record.UserName = Cut(user_name, 30);
  // log_lock_ also serialises calls to the log hook.
  std::lock_guard<std::mutex> guard(log_lock_);
  log_history_.Add(record);
  if (!engine_.OnServerLogEvent) return;
  try {
    engine_.OnServerLogEvent(record);
  } catch (...) {
    // A failing log hook must not end the connection that logs.
  }
}

std::string TDataServer::ResolveDatabase(std::string_view name, std::string_view user_name) {
  if (SameName(name, "Memory")) return {};  // the session's own in-memory database
  std::string directory;
  uint32_t rights = 0;
  // A database the user may not read answers as one the server does not publish.
  if (!configuration_.DatabaseDirectory(name, directory) ||
      !configuration_.DatabaseRights(user_name, name, rights) || (rights & kRightRead) == 0)
    engine_.RaiseEngineError(VARSEK_REMOTENODB, {.DatabaseName = name});
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(directory, error);
  // The path is made absolute when possible, otherwise returned as configured.
  return error ? directory : full.string();
}

void TDataServer::SetRequestHandler(uint16_t code, TRequestHandler handler) {
  // A second handler for the same code replaces the first.
  handlers_[code] = std::move(handler);
}

void TDataServer::SetAdminRequestHandler(uint16_t code, TRequestHandler handler) {
  admin_handlers_[code] = std::move(handler);
}

const TRequestHandler* TDataServer::FindHandler(uint16_t code, bool admin) const {
  const auto& table = admin ? admin_handlers_ : handlers_;
  auto found = table.find(code);
  // The pointer stays valid only while no handler is added to that table.
  return found == table.end() ? nullptr : &found->second;
}

// --- what the administration requests read and do ------------------------------------------

int32_t TDataServer::LogCount() {
  std::lock_guard<std::mutex> guard(log_lock_);
  // Both log hooks must be set for the log to be read through them; otherwise the in-memory
  // history answers.
  if (engine_.OnServerLogCount && engine_.OnServerLogRecord) {
    int32_t count = 0;
    engine_.OnServerLogCount(count);
    return count;
  }
  return int32_t(log_history_.Count());
}

bool TDataServer::LogRecord(int32_t number, TServerLogRecord& record) {
  std::lock_guard<std::mutex> guard(log_lock_);
  if (engine_.OnServerLogCount && engine_.OnServerLogRecord) {
    int32_t count = 0;
    engine_.OnServerLogCount(count);
    // Record numbers start at 1 and run to the hook's count.
    if (number < 1 || number > count) return false;
    engine_.OnServerLogRecord(number, record);
    return true;
  }
  return log_history_.Get(number, record);
}

bool TDataServer::SessionInfo(size_t index, TSessionInfo& info) {
  std::lock_guard<std::mutex> guard(session_lock_);
  // The index starts at 1 and covers data sessions only, in list order.
  if (index < 1 || index > sessions_.size()) return false;
  const TServerSession& session = *sessions_[index - 1];
  info.Id = session.Id();
  info.Created = session.Created;
  info.LastAttach = session.LastAttach;
  info.UserName = session.UserName;
  info.Address = session.Address;
  info.Identity = session.Identity;
  info.Encrypted = session.Encrypted;
  info.Connected = session.Thread != nullptr;
  return true;
}

bool TDataServer::DisconnectSession(uint32_t id) {
  std::lock_guard<std::mutex> guard(session_lock_);
  for (const auto& session : sessions_) {
    if (session->Id() != id) continue;
    // An unattached session is found too and counts as done; the session itself stays.
    if (session->Thread) session->Thread->CloseConnection();
    return true;
  }
  return false;
}

bool TDataServer::FreeSession(uint32_t id) {
  // A session still used by its connection is freed only once that connection let go of it,
  // waiting 200 ms per try for up to 10 seconds.
  for (int attempt = 0; attempt < kReconnectTries; ++attempt) {
    std::unique_ptr<TServerSession> removed;
    {
      std::lock_guard<std::mutex> guard(session_lock_);
      auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                [id](const auto& entry) { return entry->Id() == id; });
      if (found == sessions_.end()) return attempt > 0;  // its connection freed it meanwhile
      // A session in use by its connection thread is freed only once the thread let it go;
      // taken from the list under the lock, no reconnect can attach it in between.
      if ((*found)->Thread) {
        (*found)->Thread->CloseConnection();
      } else {
        removed = std::move(*found);
        sessions_.erase(found);
      }
    }
    if (removed) {
      try {
        if (engine_.OnServerDisconnect)
          engine_.OnServerDisconnect(removed->UserData, removed->Address);
        removed.reset();
      } catch (const std::exception& error) {
        Log(TServerLogKind::Error, server_event::kConnectionClosed,
            std::string("Internal error removing session [") + error.what() + "]");
      }
      return true;
    }
    platform::SleepMs(kReconnectWaitMs);
  }
  // Raised when the connection did not let go within the tries.
  throw std::runtime_error("The session " + std::to_string(id) +
                           " did not let go of its connection");
}

// --- the requests of the session frame beyond connect and login ---------------------------------

void TDataServer::InstallDefaultHandlers() {
  SetRequestHandler(REQUEST_GETSERVERNAME, [this](TRequestContext& c) {
    c.Response.WriteString(CutShortText(settings_.ServerName));
  });
  SetRequestHandler(REQUEST_GETSERVERDESC, [this](TRequestContext& c) {
    c.Response.WriteString(CutShortText(settings_.ServerDescription));
  });
  SetRequestHandler(REQUEST_GETDATETIME,
                    [](TRequestContext& c) { c.Response.WriteDouble(platform::NowLocal()); });
  SetRequestHandler(REQUEST_GETUTCDATETIME,
                    [](TRequestContext& c) { c.Response.WriteDouble(platform::NowUtc()); });
  // Databases by name: the server resolves the name to its configured directory.
  SetRequestHandler(REQUEST_OPENDATADIR, [](TRequestContext& c) {
    std::string name = CutShortText(c.Request.ReadString());
    // Clients from version 41700 on send a flag to keep the tables open; older ones get false.
    bool keep_tables_open = c.Thread.ClientVersion() >= 41700 ? c.Request.ReadBool() : false;
    bool in_memory = SameName(name, "Memory");
    // The name goes through the same resolution and rights check as any database the session
    // opens.
    std::string directory = c.Session.Local().OnResolveDatabase(name);
    TDataDirectory& opened = c.Session.Local().OpenDataDirectory(name, directory, keep_tables_open);
    // One handle per directory: a second open of the same database adds a use, not a handle.
    uint32_t handle = c.Session.AddHandle(&opened);
    c.Response.WriteU32(handle);
    // The client learns the database's name, not where the server keeps it.
    c.Response.WriteString(in_memory ? std::string() : opened.DatabaseName());
    c.Response.WriteBool(in_memory);
  });
  SetRequestHandler(kRequestChangeOwnPassword, [this](TRequestContext& c) {
    std::string user_name = c.Request.ReadShortString();
    std::string password = c.Request.ReadShortString();
    // A data user may change only its own password.
    if (!SameName(user_name, c.Session.UserName)) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    if (!configuration_.ChangePassword(user_name, password))
      engine_.RaiseEngineError(VARSEK_REMOTENOUSER, {.UserName = user_name});
  });
  // A data session reads its own rights on a database.
  SetRequestHandler(REQUEST_GETDBUSER, [this](TRequestContext& c) {
    std::string database_name = c.Request.ReadShortString();
    std::string user_name = c.Request.ReadShortString();
    // A session may read only its own user's rights.
    if (!SameName(user_name, c.Session.UserName)) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    uint32_t rights = 0;
    // A database the user holds no right on answers as one the server does not publish.
    if (!configuration_.DatabaseRights(user_name, database_name, rights) || rights == 0)
      engine_.RaiseEngineError(VARSEK_REMOTENODB, {.DatabaseName = database_name});
    c.Response.WriteU32(rights);
  });
  SetRequestHandler(REQUEST_CLOSEDATADIR, [](TRequestContext& c) {
    uint32_t handle = c.Request.ReadU32();
    TDataDirectory& directory = c.Session.Handle<TDataDirectory>(handle);
    TDataSession& local = c.Session.Local();
    local.CloseDataDirectory(&directory);
    // The handle goes with the directory's last use, before anything could reuse its memory.
    const auto& open = local.Directories();
    // A directory opened more than once stays in the list until its last close, and so does its
    // handle.
    if (std::none_of(open.begin(), open.end(),
                     [&](const auto& entry) { return entry.get() == &directory; }))
      c.Session.RemoveHandle(handle);
  });
  InstallCursorHandlers(*this);
  InstallProcedureHandlers(*this);
  InstallMaintenanceHandlers(*this);
  InstallStatementHandlers(*this);
}

void InstallDataServer(TDataEngine& engine) {
  engine.OnCreateServer = [](TDataEngine& owner, const TServerSettings& settings) {
    // The engine builds its server through this factory.
    return std::unique_ptr<TDataServerBase>(std::make_unique<TDataServer>(owner, settings));
  };
}

}  // namespace varsek
