// TDataSocket: the blocking TCP client socket of a remote session. Failures of the system
// calls go through SetSocketError (ESocketError, "Socket Error"); a peer that closed the
// connection shows as a transfer of 0 bytes. Once StartTls has run, the same calls move the
// bytes through TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/remote/tls_channel.h"

namespace varsek {

class TDataSocket {
 public:
  // Socket calls move at most this many bytes each.
  static constexpr size_t kMaxTransfer = 65536;

  TDataSocket();
  // Takes over a connected descriptor (an accepted connection).
  explicit TDataSocket(int handle);
  ~TDataSocket();
  TDataSocket(const TDataSocket&) = delete;
  TDataSocket& operator=(const TDataSocket&) = delete;

  // Connects to the host (a name or an address) at the named TCP service when one is given,
  // else at the port; gives up after timeout_ms (0: no limit).
  void Open(std::string_view host, int32_t port, std::string_view service, int timeout_ms);
  // Runs the client's TLS handshake on the open connection, taking at most timeout_ms (0: no
  // limit); host is the name the server's certificate must carry. Throws ETlsError.
  void StartTls(std::unique_ptr<TTlsContext> context, std::string_view host, int timeout_ms);
  bool Tls() const { return tls_ != nullptr; }
  void Close();
  bool Connected() const { return handle_ >= 0; }
  int Handle() const { return handle_; }

  // Whether data (or the peer's close) can be read within timeout_ms (negative: no limit).
  bool WaitReadable(int timeout_ms);
  // One send of at most kMaxTransfer bytes; the bytes written (0 when the peer has gone).
  size_t Send(const uint8_t* data, size_t length);
  // One receive of at most kMaxTransfer bytes; 0 when the peer closed the connection.
  size_t Receive(uint8_t* data, size_t length);
  // The same without waiting: kNothingYet when no data has arrived.
  static constexpr size_t kNothingYet = SIZE_MAX;
  size_t ReceiveAvailable(uint8_t* data, size_t length);

 private:
  int handle_ = -1;
  std::unique_ptr<TTlsContext> tls_context_;
  std::unique_ptr<TTlsChannel> tls_;
};

}  // namespace varsek
