// A server on the loopback interface with system-chosen ports, and a bare client that speaks
// the wire protocol message by message (or sends any bytes at all), for the server tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/wire_message.h"
#include "engine/util/request_codes.h"
#include "server/data_server.h"

namespace varsek::testing {

namespace fs = std::filesystem;

class TempDirectory {
 public:
  TempDirectory() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("varsek-server-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The log records a server wrote.
class LogCapture {
 public:
  void Add(const TServerLogRecord& record) {
    std::lock_guard<std::mutex> guard(lock_);
    records_.push_back(record);
  }
  bool Contains(std::string_view text, int32_t event_code = -1) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& record : records_)
      if (record.Text == text && (event_code < 0 || record.EventCode == event_code)) return true;
    return false;
  }
  // Waits a little for a record written by a connection thread after its answer.
  bool WaitFor(std::string_view text, int32_t event_code = -1) const {
    for (int i = 0; i < 200; ++i) {
      if (Contains(text, event_code)) return true;
      ::usleep(10 * 1000);
    }
    return false;
  }
  std::vector<TServerLogRecord> Records() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<TServerLogRecord> records_;
};

// An engine and a server on 127.0.0.1 with ports the system chose; the configuration file
// lives in a temporary directory. `settings_hook` may change the server settings (TLS) first.
// Failed logins cost next to nothing here and lock nothing out unless `limits_hook` says so
// (the tests of that throttle set it).
class ServerFixture {
 public:
  explicit ServerFixture(bool encrypted_only = false,
                         const std::function<void(TConfigData&)>& configure = {},
                         const std::function<void(TServerSettings&)>& settings_hook = {},
                         const std::function<void(TServerLimits&)>& limits_hook = {}) {
    engine_.OnServerLogEvent = [this](const TServerLogRecord& record) { log_.Add(record); };
    TServerSettings settings;
    settings.ServerMainAddress = "127.0.0.1";
    settings.ServerAdminAddress = "127.0.0.1";
    settings.ServerMainPort = 0;
    settings.ServerAdminPort = 0;
    settings.ServerEncryptedOnly = encrypted_only;
    settings.ServerConfigFileName = dir_.File("keltor.scf");
    if (settings_hook) settings_hook(settings);
    server_ = std::make_unique<TDataServer>(engine_, settings);
    server_->Configuration().Change([&](TConfigData& data) {
      data.TempDirectory = dir_.Path().string();
      if (configure) configure(data);
    });
    TServerLimits limits;
    limits.FailureDelayMs = 1;
    limits.MaxFailureDelayMs = 10;
    limits.LockoutFailures = 1000;
    if (limits_hook) limits_hook(limits);
    server_->SetLimits(limits);
    server_->StartServer();
    server_->StartAdminServer();
  }
  ~ServerFixture() { server_.reset(); }

  TDataEngine& Engine() { return engine_; }
  TDataServer& Server() { return *server_; }
  LogCapture& Log() { return log_; }
  const TempDirectory& Dir() const { return dir_; }
  uint16_t Port() const { return server_->MainPort(); }
  uint16_t AdminPort() const { return server_->AdminPort(); }

 private:
  TempDirectory dir_;
  TDataEngine engine_;
  LogCapture log_;
  std::unique_ptr<TDataServer> server_;
};

// A response: its result code and its payload.
struct Response {
  uint16_t Code = 0;
  std::vector<uint8_t> Payload;
  TWireReader Reader() const { return TWireReader(Payload.data(), Payload.size()); }
};

class WireClient {
 public:
  // `source`: another loopback address to connect from (127.0.0.2 and so on), so that a test
  // has clients of several addresses.
  explicit WireClient(uint16_t port, std::string_view password = "quilmarsode",
                      const char* source = nullptr)
      : cipher_(password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~WireClient() { Close(); }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Settings of the messages sent.
  bool Encrypted = false;
  uint8_t Compression = 0;
  int64_t Version = kEngineVersion;
  std::string Identity = "TESTHOST1234";
  uint32_t ThreadId = 77;
  int32_t SessionId = 0;
  std::string Secret;  // the reconnect secret of the last accepted login

  bool SendRaw(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }

  // A finished message of that code and payload (enciphered once the connection is).
  std::vector<uint8_t> Build(uint16_t code, const std::function<void(TWireWriter&)>& fields,
                             bool in_clear = false) {
    TWireWriter writer(kWireHeaderSize);
    if (fields) fields(writer);
    TWireFraming framing;
    framing.Cipher = (Encrypted && !in_clear) ? &cipher_ : nullptr;
    std::vector<uint8_t> scratch;
    uint32_t total = FinishMessage(writer, code, Compression, kEngineVersion, framing, scratch);
    return std::vector<uint8_t>(writer.Data(), writer.Data() + total);
  }

  bool Send(uint16_t code, const std::function<void(TWireWriter&)>& fields = {},
            bool in_clear = false) {
    return SendRaw(Build(code, fields, in_clear));
  }

  // The next response, or none when the server closed the connection (or sent nothing).
  std::optional<Response> Receive() {
    std::vector<uint8_t> message(kWirePrefixSize);
    if (!ReadExact(message.data(), kWirePrefixSize)) return std::nullopt;
    TWireFraming framing;
    framing.Cipher = (Encrypted && !clear_reply_) ? &cipher_ : nullptr;
    uint32_t total = CheckMessagePrefix(message.data(), framing);
    message.resize(total);
    if (!ReadExact(message.data() + kWirePrefixSize, total - kWirePrefixSize)) return std::nullopt;
    std::vector<uint8_t> scratch;
    TWireMessageInfo info = OpenMessage(message, total, framing, scratch);
    Response response;
    response.Code = info.Code;
    response.Payload.assign(message.begin() + kWireHeaderSize,
                            message.begin() + kWireHeaderSize + info.PayloadLength);
    return response;
  }

  std::optional<Response> Exchange(uint16_t code,
                                   const std::function<void(TWireWriter&)>& fields = {}) {
    if (!Send(code, fields)) return std::nullopt;
    return Receive();
  }

  // True when the server closed the connection: a read sees its end (or its reset, when the
  // client had sent what the server no longer read).
  bool ClosedByServer() {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 5000) <= 0) return false;
    uint8_t byte;
    ssize_t got = ::recv(fd_, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }

  // REQUEST_CONNECTPARAMS; the session id of an accepted connect is kept.
  std::optional<Response> Connect() { return ConnectOrReconnect(false); }
  std::optional<Response> Reconnect() { return ConnectOrReconnect(true); }

  std::optional<Response> Login(std::string_view user, std::string_view password) {
    std::vector<uint8_t> block = BuildLoginBlock(user, password, cipher_);
    auto response = Exchange(REQUEST_LOGIN, [&](TWireWriter& w) { w.WriteField(block); });
    if (response && response->Code == 0 && !response->Payload.empty()) {
      TWireReader reader = response->Reader();
      std::span<const uint8_t> secret = reader.ReadField();
      Secret.assign(secret.begin(), secret.end());
    }
    return response;
  }

  // Connect and log in as the default administrator; false on any failure.
  bool Open(std::string_view user = "Admin", std::string_view password = "TwHelmo") {
    auto connected = Connect();
    if (!connected || connected->Code != 0) return false;
    auto logged_in = Login(user, password);
    return logged_in && logged_in->Code == 0;
  }

 private:
  std::optional<Response> ConnectOrReconnect(bool reconnect) {
    TWireConnectRequest fields;
    fields.Version = Version;
    fields.SessionId = SessionId;
    fields.Encrypted = Encrypted;
    fields.Identity = Identity;
    fields.ThreadId = ThreadId;
    if (reconnect) fields.Secret = Secret;
    if (!Send(
            reconnect ? REQUEST_RECONNECT : REQUEST_CONNECTPARAMS,
            [&](TWireWriter& w) { WriteConnectRequest(w, fields, reconnect); }, true))
      return std::nullopt;
    clear_reply_ = true;
    auto response = Receive();
    clear_reply_ = false;
    if (response && response->Code == 0 && !reconnect) {
      TWireReader reader = response->Reader();
      TWireConnectResponse answer = ReadConnectResponse(reader);
      SessionId = answer.SessionId;
      EXPECT_EQ(answer.ServerVersion, kEngineVersion);
    }
    return response;
  }

  bool ReadExact(uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
      ssize_t got = ::recv(fd_, buffer + done, length - done, 0);
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool clear_reply_ = false;
  TWireCipher cipher_;
};

// The code of a response, or -1 when there was none.
inline int CodeOf(const std::optional<Response>& response) {
  return response ? int(response->Code) : -1;
}

}  // namespace varsek::testing
