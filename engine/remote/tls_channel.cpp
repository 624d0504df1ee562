/*
 * Runs TLS over an already connected socket through a custom OpenSSL BIO that reads and writes the
 * descriptor directly and reports EAGAIN as a retry. TTlsContext holds the client or server
 * settings, and each TTlsChannel makes its SSL object from one. A channel is used in order:
 * construct it, run Connect or Accept, then Read and Write, then Close. Waits go through WaitFor,
 * which polls the socket for whatever direction OpenSSL last asked for. The closed_ flag is set
 * when a handshake, read or write fails, and Close checks it so it sends no close_notify on a
 * broken connection.
 */
#include "engine/remote/tls_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace varsek {

namespace {

// The socket BIO of OpenSSL writes with write(), which raises SIGPIPE when the peer has gone;
// this one sends with MSG_NOSIGNAL like the plain connections do.
int SocketWrite(BIO* bio, const char* data, int length) {
  // Clearing the retry flags first keeps a stale flag from an earlier call from turning a real
  // error into "try again".
  BIO_clear_retry_flags(bio);
  // The constructor stores the descriptor itself as the BIO's data pointer.
  const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t sent;
  do {
    sent = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // On the non-blocking socket EAGAIN sets the retry flag, so SSL_get_error reports WANT_WRITE and
  // the callers poll instead of failing.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return int(sent);
}

int SocketRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t received;
  do {
    received = ::recv(fd, data, size_t(length), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return int(received);
}

// Only a flush succeeds, since nothing is buffered here; OpenSSL flushes after writing handshake
// messages and would take 0 as a failure.
long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* SocketMethod() {
  // Built once, on first use, with thread-safe static initialisation; every channel shares it and
  // it is never freed.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varsek socket");
    BIO_meth_set_write(made, SocketWrite);
    BIO_meth_set_read(made, SocketRead);
    BIO_meth_set_ctrl(made, SocketControl);
    return made;
  }();
  return method;
}

// The oldest error OpenSSL queued on this thread, in words; the queue is emptied.
std::string QueuedReason(unsigned long code = ERR_get_error()) {
  ERR_clear_error();
  if (code == 0) return {};
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// inet_pton returns 1 only for a complete textual address, and 16 bytes fit either family.
bool IsAddress(const std::string& host) {
  uint8_t address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// A steady clock keeps handshake deadlines unaffected by changes to the wall clock.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- context -------------------------------------------------------------------------------

std::unique_ptr<TTlsContext> TTlsContext::MakeClient(const std::string& ca_file, bool verify) {
  // Clearing first makes QueuedReason report only what this call queued.
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) throw ETlsError("cannot make a TLS context: " + QueuedReason());
  // Owned at once, so each throw below frees the SSL_CTX through the destructor.
  std::unique_ptr<TTlsContext> made(new TTlsContext(context, verify));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (verify) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const int loaded = ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(context)
                           : SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr);
    if (loaded != 1)
      throw ETlsError("cannot read the trusted certificates" +
                      (ca_file.empty() ? std::string() : " of '" + ca_file + "'") + ": " +
                      QueuedReason());
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  return made;
}

std::unique_ptr<TTlsContext> TTlsContext::MakeServer(const std::string& certificate_file,
                                                     const std::string& key_file) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) throw ETlsError("cannot make a TLS context: " + QueuedReason());
  // Server contexts never verify client certificates.
  std::unique_ptr<TTlsContext> made(new TTlsContext(context, false));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A client reconnects with the wire protocol's own session id; TLS session resumption
  // would only add messages after the handshake.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Zero tickets stops TLS 1.3 from sending session tickets after the handshake.
  SSL_CTX_set_num_tickets(context, 0);
  if (SSL_CTX_use_certificate_chain_file(context, certificate_file.c_str()) != 1)
    throw ETlsError("cannot read the TLS certificate '" + certificate_file +
                    "': " + QueuedReason());
  if (SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    // A mismatch between key and certificate, or a failure with no queued error, gets the clearer
    // message below; any other code is reported as a read failure.
    const unsigned long code = ERR_get_error();
    if (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH || code == 0) {
      ERR_clear_error();
      throw ETlsError("the TLS key '" + key_file + "' does not belong to the certificate '" +
                      certificate_file + "'");
    }
    throw ETlsError("cannot read the TLS key '" + key_file + "': " + QueuedReason(code));
  }
  return made;
}

TTlsContext::~TTlsContext() { SSL_CTX_free(context_); }

// --- channel -------------------------------------------------------------------------------

TTlsChannel::TTlsChannel(const TTlsContext& context, int fd) : fd_(fd) {
  ERR_clear_error();
  ssl_ = SSL_new(context.Native());
  // The BIO is only made when SSL_new succeeded, so one check covers both failures.
  BIO* bio = ssl_ ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    throw ETlsError("cannot make a TLS connection: " + QueuedReason());
  }
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
  BIO_set_init(bio, 1);
  // Passing the same BIO for both directions hands it to ssl_, and the destructor's SSL_free
  // releases it.
  SSL_set_bio(ssl_, bio, bio);
  // A peer that drops the connection without close_notify is a closed connection, as on a
  // plain socket; the wire protocol's lengths catch a message cut short.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

TTlsChannel::~TTlsChannel() { SSL_free(ssl_); }

bool TTlsChannel::WaitFor(int ssl_error, int timeout_ms) {
  // Only a WANT_WRITE waits for POLLOUT; everything else waits to read.
  pollfd waiting{fd_, short(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  int ready;
  do {
    // A timeout that is not positive waits without limit.
    ready = ::poll(&waiting, 1, timeout_ms > 0 ? timeout_ms : -1);
  } while (ready < 0 && errno == EINTR);
  // An error or hang-up counts as ready: the next call on the connection reports it.
  return ready != 0;
}

void TTlsChannel::Handshake(bool client, int timeout_ms) {
  // The deadline covers every round together: with 5000 ms and 3200 ms already spent, the next
  // poll gets at most 1800.
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    ERR_clear_error();
    const int result = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
    if (result == 1) return;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // With no limit, left is 0, and WaitFor turns it into an unbounded poll.
      const int64_t left = timeout_ms > 0 ? deadline - NowMs() : 0;
      if ((timeout_ms > 0 && left <= 0) || !WaitFor(error, int(std::min<int64_t>(left, INT_MAX))))
        throw ETlsError("TLS handshake timed out");
      continue;
    }
    closed_ = true;  // no close_notify after a failed handshake
    std::string reason = QueuedReason();
    const long verified = SSL_get_verify_result(ssl_);
    // For a client, a failed certificate check explains more than the queued error, so it takes
    // precedence.
    if (client && verified != X509_V_OK)
      reason = "certificate verify failed (" +
               std::string(X509_verify_cert_error_string(verified)) + ")";
    else if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && reason.empty()) ||
             reason == "unexpected eof while reading")
      reason = "the connection was closed during the handshake (the peer may not speak TLS)";
    else if (reason.empty())
      reason = "error " + std::to_string(error);
    throw ETlsError("TLS handshake failed: " + reason);
  }
}

void TTlsChannel::Connect(std::string_view host, int timeout_ms) {
  const std::string name(host);
  // Host checking is set up only when the context verifies peers.
  if (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) {
    // The certificate must name the host the client asked for: a DNS name or an address.
    const int named = IsAddress(name)
                          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str())
                          : SSL_set1_host(ssl_, name.c_str());
    if (named != 1) throw ETlsError("cannot check the certificate for '" + name + "'");
  }
  // SNI carries host names only, so an address is not sent.
  if (!name.empty() && !IsAddress(name)) SSL_set_tlsext_host_name(ssl_, name.c_str());
  Handshake(true, timeout_ms);
}

void TTlsChannel::Accept(int timeout_ms) { Handshake(false, timeout_ms); }

bool TTlsChannel::HasPending() const { return SSL_pending(ssl_) > 0; }

size_t TTlsChannel::Read(uint8_t* data, size_t length) {
  for (;;) {
    ERR_clear_error();
    const int got = SSL_read(ssl_, data, int(std::min<size_t>(length, INT_MAX)));
    if (got > 0) return size_t(got);
    const int error = SSL_get_error(ssl_, got);
    // The caller polls the socket and HasPending before reading again.
    if (error == SSL_ERROR_WANT_READ) return kNothingYet;
    // OpenSSL can need to write while reading, so this waits without limit and tries again.
    if (error == SSL_ERROR_WANT_WRITE) {
      WaitFor(error, -1);
      continue;
    }
    // Closed, reset or a broken record: the connection is of no further use either way.
    if (error != SSL_ERROR_ZERO_RETURN) closed_ = true;
    ERR_clear_error();
    return 0;
  }
}

// The stall timeout bounds each wait on its own, not the whole write.
bool TTlsChannel::Write(const uint8_t* data, size_t length, int stall_timeout_ms) {
  size_t done = 0;
  while (done < length) {
    ERR_clear_error();
    // SSL_write takes an int, so longer data goes out in pieces of at most INT_MAX bytes.
    const int chunk = int(std::min<size_t>(length - done, INT_MAX));
    const int sent = SSL_write(ssl_, data + done, chunk);
    if (sent > 0) {
      done += size_t(sent);
      continue;
    }
    const int error = SSL_get_error(ssl_, sent);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
        WaitFor(error, stall_timeout_ms))
      continue;
    // A failed write marks the channel closed so Close skips the shutdown.
    closed_ = true;
    ERR_clear_error();
    return false;
  }
  return true;
}

void TTlsChannel::Close() {
  if (closed_) return;
  closed_ = true;
  // Before a finished handshake there is no session to send close_notify on.
  if (!SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // one try: the peer's answer is not awaited
  ERR_clear_error();
}

}  // namespace varsek
