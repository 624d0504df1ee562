// A small server for the remote client's tests: one connection at a time on a loopback port
// chosen by the system, speaking the protocol through the engine's own framing. It answers
// connect, reconnect and login like a real server, ignores logout and ping, echoes any other
// request unless a handler is installed for its code, and can drop or delay a request once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/remote/remote_socket.h"
#include "engine/remote/wire_message.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"

namespace varsek::testing_support {

class TTestConnection {
 public:
  explicit TTestConnection(int handle) : socket_(handle), cipher_("quilmarsode") {}

  // The next whole message; false when the client closed the connection or sent garbage.
  bool Read() {
    // The buffer only grows and is reused for every message, so it must hold at least the prefix
    // before the first read into it.
    if (message_.size() < kWirePrefixSize) message_.resize(kWirePrefixSize);
    // The prefix is read on its own because CheckMessagePrefix needs it to learn the total length
    // before the rest of the message can be received.
    if (!ReadExactly(0, kWirePrefixSize)) return false;
    // messages_read_ is still 0 for the first message of a connection, so the connect or reconnect
    // request is always read in clear, whatever encrypted says.
    TWireFraming framing = Framing(messages_read_ == 0);
    try {
      // A bad signature or an oversized length throws here, before any further bytes are received.
      const uint32_t total = CheckMessagePrefix(message_.data(), framing);
      if (message_.size() < total) message_.resize(total);
      if (!ReadExactly(kWirePrefixSize, total - kWirePrefixSize)) return false;
      // OpenMessage deciphers and decompresses in place, leaving the payload right after the
      // header, where reader_ and Payload look for it.
      info_ = OpenMessage(message_, total, framing, scratch_);
    } catch (const EVARSEKEngineError&) {
      // Any framing error ends the connection through Serve, the same as a closed socket.
      return false;
    }
    reader_.Reset(message_.data() + kWireHeaderSize, info_.PayloadLength);
    // The count rises only after a successful read, and the Framing choice in Send depends on it.
    ++messages_read_;
    return true;
  }

  uint16_t Code() const { return info_.Code; }
  TWireReader& Request() { return reader_; }
  // This is a copy, so it stays valid after the next Read overwrites message_.
  std::vector<uint8_t> Payload() const {
    return std::vector<uint8_t>(message_.begin() + kWireHeaderSize,
                                message_.begin() + kWireHeaderSize + info_.PayloadLength);
  }

  // Sends a response at the level the request asked for.
  void Send(uint16_t result, TWireWriter& payload) {
    std::vector<uint8_t> scratch;
    // messages_read_ is 1 while the first request is answered, so the connect reply goes out in
    // clear; from the login on (count 2) replies are enciphered if the client asked.
    // WireReplyLevel turns the request's compression byte back into the level it was sent at.
    FinishMessage(payload, result, WireReplyLevel(info_.CompressionByte), kEngineVersion,
                  Framing(messages_read_ <= 1), scratch);
    size_t written = 0;
    while (written < payload.Size()) {
      const size_t sent = socket_.Send(payload.Data() + written, payload.Size() - written);
      // A send that moves no bytes abandons the rest of the reply without an error.
      if (sent == 0) return;
      written += sent;
    }
  }
  // This is unframed and uses a single Send call, so tests can put arbitrary or truncated bytes on
  // the wire.
  void SendRaw(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) socket_.Send(bytes.data(), bytes.size());
  }
  void SendError(uint16_t result, const TWireError& error = {}) {
    TWireWriter payload(kWireHeaderSize);
    WriteErrorResponse(payload, error, kEngineVersion);
    Send(result, payload);
  }

  // Answer sets this from the connect request.
  bool encrypted = false;
  TWireCipher& Cipher() { return cipher_; }
  int Handle() const { return socket_.Handle(); }

 private:
  // The connect or reconnect exchange opens a connection and is never enciphered.
  TWireFraming Framing(bool opening_exchange) {
    TWireFraming framing;
    if (encrypted && !opening_exchange) framing.Cipher = &cipher_;
    return framing;
  }
  bool ReadExactly(size_t offset, size_t length) {
    while (length > 0) {
      size_t received = 0;
      try {
        received = socket_.Receive(message_.data() + offset, length);
      } catch (const ESocketError&) {
        return false;
      }
      // Zero bytes means the peer closed the connection, so a message cut off midway reads as
      // false.
      if (received == 0) return false;
      offset += received;
      length -= received;
    }
    return true;
  }

  TDataSocket socket_;
  TWireCipher cipher_;
  int messages_read_ = 0;
  std::vector<uint8_t> message_;
  std::vector<uint8_t> scratch_;
  TWireMessageInfo info_;
  TWireReader reader_;
};

class TTestWireServer {
 public:
  // Connect hands out this session id, and reconnect refuses any other.
  static constexpr int32_t kSessionId = 7;
  using Handler = std::function<void(TTestConnection& connection)>;

  TTestWireServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname then reads back into port_.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~TTestWireServer() { Stop(); }

  // Configure first (handlers, user, results), then start.
  void Start() {
    // Run serves one connection at a time, so a second client waits in the listen backlog of 8
    // until the first one ends.
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    // stopping_ is set first so that Run and Serve leave their loops once the shutdowns below wake
    // them.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    const int active = active_.load();
    // This unblocks a Read waiting on the active connection so that the join can finish.
    if (active >= 0) ::shutdown(active, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // The listener is closed only after the join, so the server thread never touches a closed
    // descriptor.
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  int32_t Port() const { return port_; }

  std::string user_name = "Admin";
  std::string password = "secret";
  uint16_t connect_result = 0;
  std::map<uint16_t, Handler> handlers;
  std::atomic<int> drop_on_code{-1};   // close instead of answering this code, once
  std::atomic<int> delay_on_code{-1};  // answer this code late, once
  // This is the sleep length, used only for the request picked by delay_on_code.
  std::atomic<int> delay_ms{0};

  // The server thread appends under the same mutex, so callers get a consistent copy.
  std::vector<uint16_t> Codes() {
    std::lock_guard guard(mutex_);
    return codes_;
  }
  int Count(uint16_t code) {
    std::lock_guard guard(mutex_);
    return int(std::count(codes_.begin(), codes_.end(), code));
  }
  int Connections() const { return connections_; }
  std::vector<uint8_t> LastPayload(uint16_t code) {
    std::lock_guard guard(mutex_);
    // Through operator[], a code never received yields an empty vector.
    return payloads_[code];
  }

 private:
  void Run() {
    while (!stopping_) {
      const int handle = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (handle < 0) return;
      ++connections_;
      // The handle is published so that Stop can shut this connection down from another thread.
      active_ = handle;
      TTestConnection connection(handle);
      Serve(connection);
      active_ = -1;
    }
  }

  void Serve(TTestConnection& connection) {
    while (!stopping_ && connection.Read()) {
      const uint16_t code = connection.Code();
      {
        std::lock_guard guard(mutex_);
        // The request is recorded before the drop or delay check, so Codes and Count include
        // requests that are never answered; payloads_ keeps only the last payload for each code.
        codes_.push_back(code);
        payloads_[code] = connection.Payload();
      }
      int expected = code;
      // The exchange only succeeds when the stored code matches, and it resets the value to -1,
      // which makes the drop happen once; returning leaves Serve without replying, and Run goes on
      // to the next accept.
      if (drop_on_code.compare_exchange_strong(expected, -1)) return;
      expected = code;
      if (delay_on_code.compare_exchange_strong(expected, -1))
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
      Answer(connection, code);
    }
  }

  void Answer(TTestConnection& connection, uint16_t code) {
    TWireWriter response(kWireHeaderSize);
    switch (code) {
      case REQUEST_CONNECTPARAMS:
      case REQUEST_RECONNECT: {
        const TWireConnectRequest fields =
            ReadConnectRequest(connection.Request(), code == REQUEST_RECONNECT);
        // This is set before the result checks, but the reply to this first message is still sent
        // in clear.
        connection.encrypted = fields.Encrypted;
        // Any non-zero connect_result makes every connect and reconnect fail with that code.
        if (connect_result != 0) return connection.SendError(connect_result);
        if (code == REQUEST_RECONNECT && fields.SessionId != kSessionId)
          return connection.SendError(VARSEK_REMOTECONNECT);
        WriteConnectResponse(response, {kSessionId, kEngineVersion});
        return connection.Send(0, response);
      }
      case REQUEST_LOGIN: {
        std::string user, pass;
        // The block is deciphered with this connection's cipher; a malformed block, a wrong user
        // or a wrong password all produce the same error.
        const auto block = connection.Request().ReadField();
        if (!OpenLoginBlock(block, connection.Cipher(), user, pass) || user != user_name ||
            pass != password)
          return connection.SendError(VARSEK_REMOTEINVLOGIN);
        // A successful login is answered with an empty payload.
        return connection.Send(0, response);
      }
      case REQUEST_LOGOUT:
      case REQUEST_PING:
        return;  // no response
      default:
        break;
    }
    // The cases above all return, so handlers installed for connect, reconnect, login, logout or
    // ping are never called.
    if (auto handler = handlers.find(code); handler != handlers.end())
      return handler->second(connection);
    const std::vector<uint8_t> payload = connection.Payload();
    // The echo copies the request payload behind the header, and Send replies at the request's
    // compression level.
    response.Resize(kWireHeaderSize + payload.size());
    std::copy(payload.begin(), payload.end(), response.Data() + kWireHeaderSize);
    connection.Send(0, response);
  }

  int listener_ = -1;
  int32_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{-1};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<uint16_t> codes_;
  std::map<uint16_t, std::vector<uint8_t>> payloads_;
};

}  // namespace varsek::testing_support
