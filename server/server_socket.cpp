/*
 * Wraps POSIX sockets for the server: a listener that resolves an address, binds and accepts
 * clients, and a per-client connection socket that reads and writes either on the descriptor
 * itself or through a TLS channel once StartTls has run. Plain reads first drain a read-ahead
 * buffer that short reads fill, and their timeouts are kernel receive and send timeouts set only
 * when they change. TLS reads poll before each chunk instead. Shutdown may come from another
 * thread and only wakes the blocked one; the descriptor is closed by the destructor or by Close.
 */
#include "server/server_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace varsek {

// The TLS channel is closed and freed while the descriptor it was built on is still open; the
// descriptor is closed last, and only when it is valid.
TServerConnectionSocket::~TServerConnectionSocket() {
  if (tls_) tls_->Close();
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Retries only when a signal interrupts poll. It returns true when data or the end is ready, and
// sets failed when poll itself errs, so callers can tell a timeout (false, failed false) from a
// broken socket. A negative timeout_ms waits without end; 0 returns at once.
bool TServerConnectionSocket::WaitReadable(int timeout_ms, bool& failed) {
  failed = false;
  for (;;) {
    pollfd wait{fd_, POLLIN, 0};
    int ready = ::poll(&wait, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    failed = ready < 0;
    return ready > 0;
  }
}

TServerConnectionSocket::TReadResult TServerConnectionSocket::PeekFirstByte(uint8_t& byte,
                                                                            int timeout_ms) {
  for (;;) {
    bool failed = false;
    if (!WaitReadable(timeout_ms, failed))
      return failed ? TReadResult::Closed : TReadResult::Timeout;
    // MSG_PEEK leaves the byte queued for the reads that follow; 0 bytes means the peer closed
    // before sending anything.
    ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 ? TReadResult::Ok : TReadResult::Closed;
  }
}

void TServerConnectionSocket::StartTls(const TTlsContext& context, int timeout_ms) {
  auto channel = std::make_unique<TTlsChannel>(context, fd_);
  channel->Accept(timeout_ms);
  tls_ = std::move(channel);
}

void TServerConnectionSocket::SetReceiveTimeout(int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;  // 0: wait without end
  if (timeout_ms == receive_timeout_ms_) return;
  // Split into seconds and microseconds: 1250 ms becomes {1, 250000}. A zero timeval means no
  // timeout to the kernel.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  receive_timeout_ms_ = timeout_ms;
}

namespace {

// What is left until the deadline, rounded up to a quarter second so that the receive timeout
// changes (one system call) rarely; 0 once the deadline has passed.
int LeftUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return 0;
  // 1 ms left gives 250 and 251 ms gives 500; the cap keeps a far deadline within int.
  return int(std::min<int64_t>((left + 249) / 250 * 250, INT32_MAX));
}

}  // namespace

TServerConnectionSocket::TReadResult TServerConnectionSocket::ReadExact(uint8_t* buffer,
                                                                        size_t length,
                                                                        int timeout_ms) {
  return Read(buffer, length, timeout_ms, nullptr);
}

TServerConnectionSocket::TReadResult TServerConnectionSocket::ReadExactBy(uint8_t* buffer,
                                                                          size_t length,
                                                                          TDeadline deadline,
                                                                          int timeout_ms) {
  return Read(buffer, length, timeout_ms, &deadline);
}

TServerConnectionSocket::TReadResult TServerConnectionSocket::Read(uint8_t* buffer, size_t length,
                                                                   int timeout_ms,
                                                                   const TDeadline* deadline) {
  const int chunk_timeout_ms = timeout_ms;
  size_t done = 0;
  if (!tls_) {
    // What the last read took beyond its bytes comes first.
    done = std::min(length, ahead_end_ - ahead_begin_);
    if (done > 0) std::memcpy(buffer, ahead_.data() + ahead_begin_, done);
    ahead_begin_ += done;
    while (done < length) {
      // A plain socket waits inside recv with its receive timeout: one system call per chunk
      // instead of a poll before each.
      if (deadline) {
        // Each chunk waits the lesser of the time left and the per-chunk limit; a per-chunk limit
        // of 0 or less lets only the deadline count.
        timeout_ms = LeftUntil(*deadline);
        if (timeout_ms == 0) return TReadResult::Timeout;
        if (chunk_timeout_ms > 0) timeout_ms = std::min(timeout_ms, chunk_timeout_ms);
      }
      SetReceiveTimeout(timeout_ms);
      const size_t wanted = length - done;
      // A request smaller than kReadAhead reads through ahead_ and asks for a full kReadAhead, so
      // one recv may also pick up the next message. Larger requests land straight in the caller's
      // buffer, at most kSocketChunkSize at a time.
      const bool short_read = wanted < kReadAhead;  // the read-ahead buffer is empty here
      if (short_read && ahead_.empty()) ahead_.resize(kReadAhead);
      uint8_t* target = short_read ? ahead_.data() : buffer + done;
      ssize_t got =
          ::recv(fd_, target, short_read ? kReadAhead : std::min(wanted, kSocketChunkSize), 0);
      if (got < 0 && errno == EINTR) continue;
      // With SO_RCVTIMEO set, a recv that waited out the receive timeout fails with EAGAIN or
      // EWOULDBLOCK; that is a timeout, not a closed connection.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TReadResult::Timeout;
      if (got <= 0) return TReadResult::Closed;
      if (!short_read) {
        done += size_t(got);
        continue;
      }
      // Only what the caller asked for is copied; [used, got) stays in ahead_ for the next Read.
      // Example: wanted 10 and got 300 leaves bytes 10 to 299 ahead.
      const size_t used = std::min(size_t(got), wanted);
      std::memcpy(buffer + done, ahead_.data(), used);
      done += used;
      ahead_begin_ = used;
      ahead_end_ = size_t(got);
    }
    return TReadResult::Ok;
  }
  while (done < length) {
    if (deadline) {
      timeout_ms = LeftUntil(*deadline);
      if (timeout_ms == 0) return TReadResult::Timeout;
      if (chunk_timeout_ms > 0) timeout_ms = std::min(timeout_ms, chunk_timeout_ms);
    }
    // Deciphered bytes may wait inside TLS while the socket itself has nothing.
    if (!tls_->HasPending()) {
      bool failed = false;
      if (!WaitReadable(timeout_ms, failed))
        return failed ? TReadResult::Closed : TReadResult::Timeout;
    }
    size_t got = tls_->Read(buffer + done, std::min(length - done, kSocketChunkSize));
    // The socket had bytes but not a whole record, so the loop waits again instead of reporting
    // the end.
    if (got == TTlsChannel::kNothingYet) continue;  // only part of a record so far
    if (got == 0) return TReadResult::Closed;
    done += got;
  }
  return TReadResult::Ok;
}

void TServerConnectionSocket::SetSendTimeout(int timeout_ms) {
  if (timeout_ms <= 0) timeout_ms = 0;  // 0: wait without end
  if (timeout_ms == send_timeout_ms_) return;
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  send_timeout_ms_ = timeout_ms;
}

bool TServerConnectionSocket::WriteAll(const uint8_t* buffer, size_t length) {
  // A send that moved nothing for the send timeout fails with EAGAIN: the peer stopped reading.
  if (tls_) return tls_->Write(buffer, length, send_timeout_ms_ > 0 ? send_timeout_ms_ : -1);
  size_t done = 0;
  while (done < length) {
    size_t chunk = std::min(length - done, kSocketChunkSize);
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE.
    ssize_t sent = ::send(fd_, buffer + done, chunk, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // Set before the failure return, so Stalled() can tell a peer that stopped reading from one
    // that went away.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) stalled_ = true;
    if (sent <= 0) return false;
    done += size_t(sent);
  }
  return true;
}

// The descriptor stays open until the destructor, so a thread blocked on it wakes with an end or
// an error while its descriptor number is still its own.
void TServerConnectionSocket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

TListenSocket::~TListenSocket() { Close(); }

bool TListenSocket::Open(std::string_view address, uint16_t port, std::string& error) {
  // Reopening closes any earlier descriptor and clears the shut-down state, so the listener can be
  // opened again after Shutdown.
  Close();
  shut_down_ = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string host(address);
  std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = ::gai_strerror(rc);
    return false;
  }
  // All addresses: prefer the IPv4 wildcard, which the clients' default address reaches.
  addrinfo* chosen = found;
  // Falls back to the first result when none is IPv4.
  for (addrinfo* entry = found; entry; entry = entry->ai_next)
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  int fd = ::socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC, chosen->ai_protocol);
  if (fd < 0) {
    error = std::strerror(errno);
    ::freeaddrinfo(found);
    return false;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    ::freeaddrinfo(found);
    return false;
  }
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  // Read back from the socket, so a requested port of 0 yields the port the system chose.
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  fd_ = fd;
  return true;
}

int TListenSocket::Accept(std::string& peer_address) {
  for (;;) {
    int listen_fd = fd_;
    if (listen_fd < 0 || shut_down_) return -1;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up before being accepted, is no listener failure: try
      // again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (shut_down_) return -1;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::usleep(50 * 1000);  // out of descriptors for now: wait rather than spin
        continue;
      }
      return -1;
    }
    // A connection accepted just as Shutdown ran is closed instead of being handed out.
    if (shut_down_) {
      ::close(fd);
      return -1;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    }
    peer_address = text;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
}

void TListenSocket::Shutdown() {
  shut_down_ = true;
  int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes a blocked accept
}

void TListenSocket::Close() {
  // The exchange closes the descriptor only once, even when Close and the destructor both run.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace varsek
