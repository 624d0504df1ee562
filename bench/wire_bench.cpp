// The wire protocol's costs: framing and opening one message (compression, cipher), and one
// whole request/response exchange of a remote session over loopback TCP against an echo
// server thread, with the heap allocations per exchange.
//
//   build/release/bench/wire_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/remote_socket.h"
#include "engine/remote/wire_message.h"
#include "engine/util/request_codes.h"

using namespace varsek;

namespace {

// Fills `size` bytes with lowercase letters from (7i + i/13) mod 26, so the text shifts its
// pattern every 13 bytes; for example i=0 gives 'a', i=1 gives 'h' and i=13 gives (91+1) mod 26 =
// 14, which is 'o'.
std::vector<uint8_t> Text(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t('a' + (i * 7 + i / 13) % 26);
  return bytes;
}

// Args: payload size, compression level, encrypted.
void BM_FrameAndOpen(benchmark::State& state) {
  // The payload is built once, outside the timed loop, so only framing and opening are measured.
  const std::vector<uint8_t> payload = Text(size_t(state.range(0)));
  const uint8_t level = uint8_t(state.range(1));
  TWireCipher cipher("quilmarsode");
  TWireFraming framing;
  // A nonzero third argument sets the framing's cipher, so FinishMessage and OpenMessage both run
  // through it; with zero the pointer stays unset.
  if (state.range(2) != 0) framing.Cipher = &cipher;
  TWireWriter writer(kWireHeaderSize);
  std::vector<uint8_t> received;
  std::vector<uint8_t> scratch;
  for (auto _ : state) {
    // Resetting to kWireHeaderSize leaves room for the header that FinishMessage fills in, so the
    // field is written just after it.
    writer.Reset(kWireHeaderSize);
    writer.WriteField(payload.data(), uint32_t(payload.size()));
    const uint32_t total =
        FinishMessage(writer, REQUEST_APPENDRECORD, level, kEngineVersion, framing, scratch);
    // Opening works on a separate copy of the finished message; `received` only grows, so after
    // the first iteration no resize happens inside the loop.
    if (received.size() < total) received.resize(total);
    std::memcpy(received.data(), writer.Data(), total);
    benchmark::DoNotOptimize(OpenMessage(received, total, framing, scratch));
  }
  // Only the payload counts as processed, once per iteration, whatever the header, compression or
  // cipher add.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
// The product gives 3 sizes × 3 levels × 2 cipher settings = 18 runs.
BENCHMARK(BM_FrameAndOpen)
    ->ArgsProduct({{16, 1024, 65536}, {0, 1, 6}, {0, 1}})
    ->ArgNames({"bytes", "level", "encrypted"});

// One connection at a time: connect and login are accepted, logout and ping ignored, every
// other request echoed.
class TEchoServer {
 public:
  // The zeroed address leaves port 0, so the system picks a free loopback port; getsockname reads
  // it back into port_ before the thread starts, so Port() is set once the constructor returns.
  TEchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting down the listener makes the blocked accept4 fail, so Run returns and the join can
  // finish; the socket is closed only after that.
  ~TEchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int32_t Port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      // A failed accept, as after the destructor's shutdown, ends the server thread.
      const int handle = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (handle < 0) return;
      TDataSocket socket(handle);
      Serve(socket);
    }
  }
  // Receive may return fewer bytes than asked, so this loops until `length` is met; a zero return
  // (peer closed) gives false.
  static bool ReadExactly(TDataSocket& socket, uint8_t* at, size_t length) {
    while (length > 0) {
      const size_t n = socket.Receive(at, length);
      if (n == 0) return false;
      at += n;
      length -= n;
    }
    return true;
  }
  void Serve(TDataSocket& socket) {
    TWireFraming framing;
    std::vector<uint8_t> message(kWirePrefixSize), scratch;
    TWireWriter response(kWireHeaderSize);
    try {
      for (;;) {
        if (!ReadExactly(socket, message.data(), kWirePrefixSize)) return;
        // The fixed-size prefix yields the whole message's length, and the buffer grows to hold it
        // before the rest is read in.
        const uint32_t total = CheckMessagePrefix(message.data(), framing);
        if (message.size() < total) message.resize(total);
        if (!ReadExactly(socket, message.data() + kWirePrefixSize, total - kWirePrefixSize)) return;
        const TWireMessageInfo info = OpenMessage(message, total, framing, scratch);
        response.Reset(kWireHeaderSize);
        // Logout and ping get no reply at all, so the client must not wait for one.
        if (info.Code == REQUEST_LOGOUT || info.Code == REQUEST_PING) continue;
        if (info.Code == REQUEST_CONNECTPARAMS) {
          // Login falls through both branches with only the header reserved, so it is answered
          // with an empty payload.
          WriteConnectResponse(response, {1, kEngineVersion});
        } else if (info.Code != REQUEST_LOGIN) {
          // Any other request's payload is copied back byte for byte after the header.
          response.Resize(kWireHeaderSize + info.PayloadLength);
          std::memcpy(response.Data() + kWireHeaderSize, message.data() + kWireHeaderSize,
                      info.PayloadLength);
        }
        // The reply carries code 0 and a compression level derived from the request's compression
        // byte.
        const uint32_t out = FinishMessage(response, 0, WireReplyLevel(info.CompressionByte),
                                           kEngineVersion, framing, scratch);
        // Sends until all `out` bytes are gone; a zero return drops the connection.
        for (size_t written = 0; written < out;) {
          const size_t n = socket.Send(response.Data() + written, out - written);
          if (n == 0) return;
          written += n;
        }
      }
    } catch (const std::exception&) {
    }
  }

  int listener_ = -1;
  int32_t port_ = 0;
  std::thread thread_;
};

// Args: payload size. One request with one field, echoed back and read.
void BM_RemoteExchange(benchmark::State& state) {
  // The server is declared first, so it is destroyed last, after the engine.
  TEchoServer server;
  TDataEngine engine;
  TRemoteDataSession& session = *CreateRemoteSession(engine);
  session.RemoteSettings().Port = server.Port();
  session.RemoteSettings().User = "Admin";
  session.RemoteSettings().Password = "secret";
  TRemoteSession& link = ConnectRemoteSession(session);
  const std::vector<uint8_t> payload = Text(size_t(state.range(0)));
  // Counted after connecting, so allocations made by setup and login are left out of
  // allocs/exchange.
  const uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    // The lock is taken and released on each iteration, so its cost is part of every exchange.
    TRemoteRequestLock lock(link);
    link.BeginRequest(REQUEST_GETTABLENAMES).WriteField(payload.data(), uint32_t(payload.size()));
    benchmark::DoNotOptimize(link.ExchangeRequest().ReadField());
  }
  state.counters["allocs/exchange"] =
      benchmark::Counter(double(g_allocations.load() - allocations) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  // The payload crosses the socket twice, once out and once echoed back.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()) * 2);
  // The session is freed before the engine goes out of scope.
  engine.FreeSession(&session);
}
// Real time is used because the exchange spends its time waiting on the server thread, not on this
// thread's CPU.
BENCHMARK(BM_RemoteExchange)->Arg(16)->Arg(4096)->Arg(65000)->Arg(200000)->UseRealTime();

}  // namespace
