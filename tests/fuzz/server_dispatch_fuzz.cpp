// Fuzzes the database server's message decoding and request dispatch over a real loopback
// connection. The first input byte chooses the form: raw bytes straight onto the socket (bit 2
// clear), or a sequence of well-framed requests (bit 2 set), each "code (2 bytes), length
// (2 bytes), fields", sent after a connect (bit 1) and a login (bit 0 of the connect's answer
// being used, bit 3) on a plain or encrypted (bit 4) connection. Whatever arrives, the server
// answers or ends that connection: never a crash, a hang, a leak or a sanitizer report, and it
// still serves the next connection. Without bit 3 every request arrives before login, where the
// server holds messages to a small size (4 KiB here, so that inputs reach the limit) and pays
// failed logins and reconnects with no delay (the throttle would only slow the fuzzer).
//
//   build/fuzz/server_dispatch_fuzz
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/wire_message.h"
#include "engine/util/little_endian.h"
#include "engine/util/request_codes.h"
#include "server/data_server.h"

using namespace varsek;

namespace {

constexpr int kAnswerWaitMs = 2000;
// The check that the server still serves a fresh connection: generous, so that a machine busy
// with other work is not taken for a hanging server.
constexpr int kServesNextWaitMs = 15000;

struct Server {
  Server() {
    dir = std::filesystem::temp_directory_path() /
          ("varsek-server-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "db");
    TServerSettings settings;
    settings.ServerMainAddress = "127.0.0.1";
    settings.ServerAdminAddress = "127.0.0.1";
    settings.ServerMainPort = 0;
    settings.ServerAdminPort = 0;
    settings.ServerConfigFileName = (dir / "keltor.scf").string();
    server = std::make_unique<TDataServer>(engine, settings);
    server->SetMaxMessageSize(1 << 20);
    TServerLimits limits;
    limits.MaxMessageBeforeLogin = 4096;
    limits.FailureDelayMs = 0;
    limits.MaxFailureDelayMs = 0;
    limits.LockoutFailures = 0;
    server->SetLimits(limits);
    server->Configuration().Change([&](TConfigData& data) {
      data.TempDirectory = dir.string();
      data.MaxDeadSessions = 4;
    });
    server->Configuration().SetDatabase("Data", (dir / "db").string());
    server->StartServer();
  }
  ~Server() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  TDataEngine engine;
  std::unique_ptr<TDataServer> server;
};

class Connection {
 public:
  explicit Connection(uint16_t port, int answer_wait_ms = kAnswerWaitMs)
      : answer_wait_ms_(answer_wait_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  }
  ~Connection() { ::close(fd_); }

  bool Send(const uint8_t* data, size_t size) {
    return size == 0 || ::send(fd_, data, size, MSG_NOSIGNAL) == ssize_t(size);
  }
  void EndWriting() { ::shutdown(fd_, SHUT_WR); }

  // One whole response, undeciphered; false when the server closed the connection.
  bool Receive(std::vector<uint8_t>& message) {
    message.resize(kWirePrefixSize);
    if (!Read(message.data(), kWirePrefixSize)) return false;
    uint32_t total = le::GetU32(message.data() + kWireOffsetTotalLength);
    if (total < kWirePrefixSize || total > (64u << 20)) std::abort();  // the server's own framing
    message.resize(total);
    return Read(message.data() + kWirePrefixSize, total - kWirePrefixSize);
  }

  // Reads until the server closes the connection (it must, once the client stops writing).
  void Drain() {
    uint8_t buffer[4096];
    for (;;) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, kAnswerWaitMs * 5) <= 0) std::abort();  // the server hangs
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

 private:
  bool Read(uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, answer_wait_ms_) <= 0) return false;
      ssize_t got = ::recv(fd_, data + done, size - done, 0);
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  }
  int answer_wait_ms_;
  int fd_ = -1;
};

std::vector<uint8_t> Frame(uint16_t code, const std::function<void(TWireWriter&)>& fields,
                           TWireCipher* cipher, uint8_t level) {
  TWireWriter writer(kWireHeaderSize);
  fields(writer);
  TWireFraming framing;
  framing.Cipher = cipher;
  std::vector<uint8_t> scratch;
  uint32_t total = FinishMessage(writer, code, level, kEngineVersion, framing, scratch);
  return std::vector<uint8_t>(writer.Data(), writer.Data() + total);
}

// Sends one message and waits for its answer (a ping gets none); false once the connection
// ended.
bool Exchange(Connection& connection, const std::vector<uint8_t>& message, uint16_t code) {
  if (!connection.Send(message.data(), message.size())) return false;
  if (code == REQUEST_PING) return true;
  std::vector<uint8_t> response;
  return connection.Receive(response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  Connection connection(server.server->MainPort());
  if ((mode & 4) == 0) {
    connection.Send(data, size);
    connection.EndWriting();
    connection.Drain();
  } else {
    const bool encrypted = (mode & 16) != 0;
    const uint8_t level = uint8_t((mode >> 5) % 10);
    TWireCipher cipher("quilmarsode");
    bool open = true;
    if (mode & 2) {
      TWireConnectRequest fields;
      fields.Version = kEngineVersion;
      fields.Encrypted = encrypted;
      fields.Identity = "FUZZHOST1";
      fields.ThreadId = 1;
      open =
          Exchange(connection,
                   Frame(
                       REQUEST_CONNECTPARAMS,
                       [&](TWireWriter& w) { WriteConnectRequest(w, fields, false); }, nullptr, 0),
                   REQUEST_CONNECTPARAMS);
      if (open && (mode & 8)) {
        std::vector<uint8_t> block = BuildLoginBlock("Admin", "TwHelmo", cipher);
        open = Exchange(connection,
                        Frame(
                            REQUEST_LOGIN, [&](TWireWriter& w) { w.WriteField(block); },
                            encrypted ? &cipher : nullptr, level),
                        REQUEST_LOGIN);
      }
    }
    size_t at = 0;
    while (open && at + 4 <= size) {
      uint16_t code = le::GetU16(data + at);
      size_t length = std::min<size_t>(le::GetU16(data + at + 2), size - at - 4);
      const uint8_t* fields = data + at + 4;
      at += 4 + length;
      // The fields go in as given: a sequence of length-prefixed fields or anything else.
      std::vector<uint8_t> message = Frame(
          code,
          [&](TWireWriter& w) {
            w.Resize(kWireHeaderSize + length);
            std::copy(fields, fields + length, w.Data() + kWireHeaderSize);
          },
          (encrypted && (mode & 2)) ? &cipher : nullptr, level);
      open = Exchange(connection, message, code);
    }
    connection.EndWriting();
    connection.Drain();
  }
  // The server still serves the next connection.
  Connection next(server.server->MainPort(), kServesNextWaitMs);
  TWireConnectRequest fields;
  fields.Version = kEngineVersion;
  fields.Identity = "FUZZHOST2";
  std::vector<uint8_t> connect = Frame(
      REQUEST_CONNECTPARAMS, [&](TWireWriter& w) { WriteConnectRequest(w, fields, false); },
      nullptr, 0);
  if (!Exchange(next, connect, REQUEST_CONNECTPARAMS)) std::abort();
  // Logged-in sessions stay when their connection ends: keep only a few.
  static unsigned runs = 0;
  if (++runs % 64 == 0) server.server->RemoveDeadSessions();
  return 0;
}
