/*
 * Implements TDataSocket on POSIX sockets. Open resolves the host with getaddrinfo and hands each
 * address in turn to ConnectTo, which connects without blocking so that poll can bound the wait,
 * then puts the descriptor back into blocking mode. Once StartTls has succeeded, the transfer
 * calls go through the TLS channel; otherwise they use send and recv directly, retried on EINTR. A
 * closed or reset peer is reported as a transfer of 0 bytes, and other failures are raised through
 * SetSocketError. Close frees the TLS channel and its context before closing the descriptor.
 */
#include "engine/remote/remote_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "engine/util/engine_error.h"

namespace varsek {

namespace {

// Lookup failures have their own numbers; they are kept negated beside errno's.
[[noreturn]] void RaiseLookupError(int code) { SetSocketError(code == EAI_SYSTEM ? errno : -code); }

// Connects one candidate address, waiting at most timeout_ms; the descriptor, or -1 with errno.
int ConnectTo(const addrinfo& address, int timeout_ms) {
  // SOCK_NONBLOCK makes connect return at once with EINPROGRESS, so the wait can be bounded by
  // poll below. SOCK_CLOEXEC keeps the descriptor out of any program started by exec.
  int handle = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        address.ai_protocol);
  if (handle < 0) return -1;
  int result = ::connect(handle, address.ai_addr, address.ai_addrlen);
  if (result != 0 && errno == EINPROGRESS) {
    pollfd waiting{handle, POLLOUT, 0};
    do {
      // A timeout of 0 means no limit and maps to poll's -1.
      result = ::poll(&waiting, 1, timeout_ms > 0 ? timeout_ms : -1);
    } while (result < 0 && errno == EINTR);
    // A poll result of 0 means the time ran out before the connection completed.
    if (result == 0) {
      errno = ETIMEDOUT;
      result = -1;
    } else if (result > 0) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size);
      errno = error;
      result = error == 0 ? 0 : -1;
    }
  }
  if (result != 0) {
    // close may overwrite errno, so the connect error is saved for Open to read.
    const int saved = errno;
    ::close(handle);
    errno = saved;
    return -1;
  }
  // Blocking from here on; requests are small and answered at once, so no delay.
  ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK);
  int on = 1;
  ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return handle;
}

}  // namespace

void TDataSocket::Open(std::string_view host, int32_t port, std::string_view service,
                       int timeout_ms) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string host_text(host);
  // Without a service name, the port is sent as decimal text (port 5432 becomes "5432"), and
  // AI_NUMERICSERV stops getaddrinfo from treating it as a service name.
  const std::string service_text = service.empty() ? std::to_string(port) : std::string(service);
  if (service.empty()) hints.ai_flags |= AI_NUMERICSERV;
  if (port < 0 || port > 65535) SetSocketError(EINVAL);
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(host_text.c_str(), service_text.c_str(), &hints, &found);
  if (lookup != 0) RaiseLookupError(lookup);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Raised only if the address list yields nothing to try; otherwise the error of the last address
  // tried is raised.
  int error = ECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    handle_ = ConnectTo(*address, timeout_ms);
    if (handle_ >= 0) return;
    error = errno;
  }
  SetSocketError(error);
}

TDataSocket::TDataSocket() = default;
TDataSocket::TDataSocket(int handle) : handle_(handle) {}
TDataSocket::~TDataSocket() { Close(); }

void TDataSocket::StartTls(std::unique_ptr<TTlsContext> context, std::string_view host,
                           int timeout_ms) {
  if (handle_ < 0) SetSocketError(ENOTCONN);
  // The handshake runs before either field is set, so if Connect throws, the socket stays plain
  // and the context is freed. The channel is built on *context, which is why the context is kept
  // in tls_context_ for as long as the channel lives.
  auto channel = std::make_unique<TTlsChannel>(*context, handle_);
  channel->Connect(host, timeout_ms);
  tls_context_ = std::move(context);
  tls_ = std::move(channel);
}

void TDataSocket::Close() {
  // The channel is closed and freed while the descriptor it was built on is still open.
  if (tls_) {
    tls_->Close();
    tls_.reset();
  }
  // The context is freed only after the channel, which refers to it.
  tls_context_.reset();
  if (handle_ < 0) return;
  ::close(handle_);
  handle_ = -1;
}

bool TDataSocket::WaitReadable(int timeout_ms) {
  if (handle_ < 0) SetSocketError(ENOTCONN);
  // Deciphered bytes may wait inside TLS while the socket itself has nothing.
  if (tls_ && tls_->HasPending()) return true;
  pollfd waiting{handle_, POLLIN, 0};
  int result;
  do {
    // A negative timeout waits without limit; 0 polls once and returns at once.
    result = ::poll(&waiting, 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (result < 0 && errno == EINTR);
  if (result < 0) SetSocketError(errno);
  // poll also counts a hang-up or error event, so true can mean the peer closed; the next read
  // then returns 0.
  return result > 0;
}

size_t TDataSocket::Send(const uint8_t* data, size_t length) {
  if (handle_ < 0) SetSocketError(ENOTCONN);
  if (tls_) {
    const size_t chunk = std::min(length, kMaxTransfer);
    // The TLS write either sends the whole chunk or fails, so the result is the chunk size or 0.
    return tls_->Write(data, chunk) ? chunk : 0;
  }
  ssize_t sent;
  do {
    sent = ::send(handle_, data, std::min(length, kMaxTransfer), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; EPIPE and
    // ECONNRESET are reported as the 0 of a gone peer.
    if (errno == EPIPE || errno == ECONNRESET) return 0;
    SetSocketError(errno);
  }
  return size_t(sent);
}

namespace {

size_t ReceiveOnce(int handle, uint8_t* data, size_t length, int flags) {
  if (handle < 0) SetSocketError(ENOTCONN);
  ssize_t received;
  do {
    received = ::recv(handle, data, std::min(length, TDataSocket::kMaxTransfer), flags);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    if (errno == ECONNRESET) return 0;
    if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK))
      return TDataSocket::kNothingYet;
    SetSocketError(errno);
  }
  return size_t(received);
}

}  // namespace

size_t TDataSocket::Receive(uint8_t* data, size_t length) {
  if (!tls_) return ReceiveOnce(handle_, data, length, 0);
  for (;;) {
    const size_t received = tls_->Read(data, std::min(length, kMaxTransfer));
    // The TLS channel may have no whole record yet; the loop waits for more bytes on the socket
    // and tries again.
    if (received != TTlsChannel::kNothingYet) return received;
    WaitReadable(-1);
  }
}

size_t TDataSocket::ReceiveAvailable(uint8_t* data, size_t length) {
  if (!tls_) return ReceiveOnce(handle_, data, length, MSG_DONTWAIT);
  const size_t received = tls_->Read(data, std::min(length, kMaxTransfer));
  // Maps the channel's own marker onto this class's kNothingYet.
  return received == TTlsChannel::kNothingYet ? kNothingYet : received;
}

}  // namespace varsek
