// TLS underneath the wire protocol: a context holding certificates and trust, and a channel
// that runs the handshake on a connected socket and then moves the very same messages a plain
// connection carries. Both the client socket and the server's connection socket use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

namespace varsek {

// A TLS set-up or handshake failure, with the reason in words.
class ETlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first byte of every TLS handshake record. The wire protocol's messages begin with a
// signature digest instead, so a server that takes both kinds of client tells them apart by
// the first byte a client sends.
inline constexpr uint8_t kTlsHandshakeRecord = 0x16;

class TTlsContext {
 public:
  // A client context. With verify, the server's certificate must chain to one of the PEM
  // certificates of ca_file (the system's trusted certificates when ca_file is empty) and name
  // the host the client connected to; without it, any certificate is taken. Throws ETlsError.
  static std::unique_ptr<TTlsContext> MakeClient(const std::string& ca_file, bool verify);
  // A server context with its PEM certificate (chain) and private key. Throws ETlsError.
  static std::unique_ptr<TTlsContext> MakeServer(const std::string& certificate_file,
                                                 const std::string& key_file);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  ssl_ctx_st* Native() const { return context_; }
  bool Verify() const { return verify_; }

 private:
  TTlsContext(ssl_ctx_st* context, bool verify) : context_(context), verify_(verify) {}
  ssl_ctx_st* context_;
  bool verify_;
};

// One TLS connection over a connected socket. The socket is switched to non-blocking mode so
// that every wait has a limit; the descriptor stays the caller's to close. Used by one thread at
// a time, except that another thread may shut the socket itself down to wake it.
class TTlsChannel {
 public:
  TTlsChannel(const TTlsContext& context, int fd);
  ~TTlsChannel();
  TTlsChannel(const TTlsChannel&) = delete;
  TTlsChannel& operator=(const TTlsChannel&) = delete;

  // The client's handshake; host is checked against the certificate when the context verifies.
  // Waits at most timeout_ms in all (not positive: no limit). Throws ETlsError.
  void Connect(std::string_view host, int timeout_ms);
  // The server's handshake, with the same limit. Throws ETlsError.
  void Accept(int timeout_ms);

  // Whether deciphered bytes are waiting, which a poll of the socket would not show.
  bool HasPending() const;
  static constexpr size_t kNothingYet = SIZE_MAX;
  // What has arrived, at most length bytes: the count, 0 when the peer closed the connection,
  // kNothingYet when nothing has arrived yet. Throws ETlsError on a broken record.
  size_t Read(uint8_t* data, size_t length);
  // Writes all of it, waiting for the socket as needed; false when the peer has gone or, with a
  // stall timeout, when the socket took nothing for that long.
  bool Write(const uint8_t* data, size_t length, int stall_timeout_ms = -1);
  // Tells the peer the connection ends (close_notify), without waiting for its answer.
  void Close();

 private:
  // Waits for what OpenSSL asked for (read or write readiness); false on timeout.
  bool WaitFor(int ssl_error, int timeout_ms);
  void Handshake(bool client, int timeout_ms);

  ssl_st* ssl_ = nullptr;
  int fd_;
  bool closed_ = false;
};

}  // namespace varsek
