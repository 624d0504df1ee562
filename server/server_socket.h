// The server's TCP sockets: a listener bound to one address or to all, and the blocking
// connection socket of one client with timed reads. Another thread may Shutdown a connection or
// a listener to wake the thread blocked on it; only the owning thread closes the descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/remote/tls_channel.h"

namespace varsek {

// The most bytes one socket call moves.
inline constexpr size_t kSocketChunkSize = 65536;

class TServerConnectionSocket {
 public:
  explicit TServerConnectionSocket(int fd) : fd_(fd) {}
  ~TServerConnectionSocket();
  TServerConnectionSocket(const TServerConnectionSocket&) = delete;
  TServerConnectionSocket& operator=(const TServerConnectionSocket&) = delete;

  enum class TReadResult : uint8_t { Ok, Timeout, Closed };
  using TDeadline = std::chrono::steady_clock::time_point;
  // The first byte the client sent, left in the socket; waits at most timeout_ms.
  TReadResult PeekFirstByte(uint8_t& byte, int timeout_ms);
  // Runs the server's TLS handshake, taking at most timeout_ms; every read and write goes
  // through TLS after. Throws ETlsError.
  void StartTls(const TTlsContext& context, int timeout_ms);
  bool Tls() const { return tls_ != nullptr; }
  // Reads exactly `length` bytes in chunks, waiting at most `timeout_ms` for each chunk.
  TReadResult ReadExact(uint8_t* buffer, size_t length, int timeout_ms);
  // Reads exactly `length` bytes, all of them by the deadline (and each chunk within
  // `timeout_ms` when that is positive).
  TReadResult ReadExactBy(uint8_t* buffer, size_t length, TDeadline deadline, int timeout_ms = 0);
  // Writes everything in chunks; false when the peer is gone or took nothing for the send
  // timeout.
  bool WriteAll(const uint8_t* buffer, size_t length);
  // The longest a write may make no progress (<= 0: no limit); set once, before writing.
  void SetSendTimeout(int timeout_ms);
  // Whether a write failed because the peer took nothing for the send timeout.
  bool Stalled() const { return stalled_; }
  // Ends both directions, waking a thread that waits on the socket. Safe from any thread.
  void Shutdown();

 private:
  // Waits until the socket has data (or its end) to read: false on timeout.
  bool WaitReadable(int timeout_ms, bool& failed);
  // The receive timeout of a plain socket, set only when it changes.
  void SetReceiveTimeout(int timeout_ms);
  // Both reads: each chunk waits timeout_ms, and no longer than the deadline when given.
  TReadResult Read(uint8_t* buffer, size_t length, int timeout_ms, const TDeadline* deadline);

  int fd_;
  int receive_timeout_ms_ = -1;  // the system's default: none
  int send_timeout_ms_ = -1;     // none
  bool stalled_ = false;
  // A plain socket's short reads take what has arrived, up to kReadAhead bytes: the rest of a
  // message comes with its length prefix. Bytes [ahead_begin_, ahead_end_) are not read yet.
  static constexpr size_t kReadAhead = 16 * 1024;
  std::vector<uint8_t> ahead_;
  size_t ahead_begin_ = 0, ahead_end_ = 0;
  std::unique_ptr<TTlsChannel> tls_;
};

class TListenSocket {
 public:
  TListenSocket() = default;
  ~TListenSocket();
  TListenSocket(const TListenSocket&) = delete;
  TListenSocket& operator=(const TListenSocket&) = delete;

  // Binds to the address (empty: all addresses) and port (0: one the system chooses) and
  // listens. On failure returns false with a message.
  bool Open(std::string_view address, uint16_t port, std::string& error);
  // The port actually bound.
  uint16_t Port() const { return port_; }
  // Waits for the next client: its descriptor and address, or -1 once the listener is shut
  // down or failed.
  int Accept(std::string& peer_address);
  // Wakes Accept for good. Safe from any thread.
  void Shutdown();
  void Close();

 private:
  std::atomic<int> fd_{-1};
  std::atomic<bool> shut_down_{false};
  uint16_t port_ = 0;
};

}  // namespace varsek
