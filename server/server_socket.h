// The server's TCP sockets: a listener bound to one address or to all, and the blocking
// connection socket of one client with timed reads. Another thread may Shutdown a connection or
// a listener to wake the thread blocked on it; only the owning thread closes the descriptor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  // Reads exactly `length` bytes in chunks, waiting at most `timeout_ms` for each chunk.
  TReadResult ReadExact(uint8_t* buffer, size_t length, int timeout_ms);
  // Writes everything in chunks; false when the peer is gone.
  bool WriteAll(const uint8_t* buffer, size_t length);
  // Ends both directions, waking a thread that waits on the socket. Safe from any thread.
  void Shutdown();

 private:
  int fd_;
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
