// Malformed input ends at most its own connection: after each case the server still serves the
// next client.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>

#include "engine/storage/compression.h"
#include "engine/util/little_endian.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

// The next client connects, logs in and is served.
void ExpectServerServes(ServerFixture& fixture) {
  WireClient client(fixture.Port());
  ASSERT_TRUE(client.Open());
  auto name = client.Exchange(REQUEST_GETSERVERNAME);
  ASSERT_EQ(CodeOf(name), 0);
  EXPECT_EQ(name->Reader().ReadString(), "KELTOR");
  EXPECT_EQ(CodeOf(client.Exchange(REQUEST_LOGOUT)), 0);
}

// A message whose total and payload lengths are set by hand (the header stays readable).
std::vector<uint8_t> WithLengths(std::vector<uint8_t> message, uint32_t total, uint32_t payload) {
  le::PutU32(message.data() + kWireOffsetTotalLength, total);
  le::PutU32(message.data() + kWireOffsetPayloadLength, payload);
  return message;
}

TEST(ServerRobustness, MalformedMessagesEndOnlyTheirConnection) {
  ServerFixture fixture;
  constexpr uint32_t kLimit = 1 << 20;
  fixture.Server().SetMaxMessageSize(kLimit);  // applies to connections made from now on

  WireClient builder(fixture.Port());
  std::vector<uint8_t> valid = builder.Build(
      REQUEST_GETSERVERNAME, [](TWireWriter& w) { w.WriteString(std::string(100, 'x')); });
  std::vector<uint8_t> wrong_signature = valid;
  wrong_signature[3] ^= 0x55;
  std::vector<uint8_t> random_bytes(4096);
  std::mt19937 random(14);
  for (uint8_t& byte : random_bytes) byte = uint8_t(random());
  // A payload flagged as compressed at level 6 that is no zlib stream.
  std::vector<uint8_t> bad_stream = valid;
  bad_stream[kWireOffsetCompression] = 6;
  // A small stream that inflates beyond the limit.
  std::vector<uint8_t> bomb;
  {
    std::vector<uint8_t> zeros(size_t(kLimit) * 4);
    std::vector<uint8_t> packed;
    ASSERT_TRUE(DefaultCompress(zeros.data(), zeros.size(), 9, packed));
    uint32_t payload = uint32_t(packed.size());
    uint32_t total = (kWireHeaderSize + payload + 7) / 8 * 8;
    bomb.assign(total, 0);
    std::copy(valid.begin(), valid.begin() + kWireHeaderSize, bomb.begin());
    std::copy(packed.begin(), packed.end(), bomb.begin() + kWireHeaderSize);
    bomb = WithLengths(bomb, total, payload);
    bomb[kWireOffsetCompression] = 9;
  }

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool client_closes;  // the client hangs up itself after sending
  };
  std::vector<Case> cases = {
      {"truncated header", std::vector<uint8_t>(valid.begin(), valid.begin() + 10), true},
      {"header without payload", std::vector<uint8_t>(valid.begin(), valid.begin() + 27), true},
      {"wrong signature", wrong_signature, false},
      {"length claiming gigabytes", WithLengths(valid, 0xFFFFFFF8u, 100), false},
      {"length above the limit", WithLengths(valid, kLimit + 8, 100), false},
      {"length not a multiple of 8", WithLengths(valid, uint32_t(valid.size()) - 3, 100), false},
      {"length below the header", WithLengths(valid, 16, 0), false},
      {"payload longer than the message", WithLengths(valid, uint32_t(valid.size()), 5000), false},
      {"not a zlib stream", bad_stream, false},
      {"stream inflating beyond the limit", bomb, false},
      {"random bytes", random_bytes, false},
      {"disconnect mid-message", std::vector<uint8_t>(valid.begin(), valid.begin() + 60), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      WireClient attacker(fixture.Port());
      ASSERT_TRUE(attacker.Connected());
      ASSERT_TRUE(attacker.SendRaw(c.bytes));
      if (!c.client_closes) {
        EXPECT_TRUE(attacker.ClosedByServer());
      }
    }
    ExpectServerServes(fixture);
  }
  // The same inside a logged-in session: the session stays for a reconnect, the server serves.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("logged in: ") + c.what);
    WireClient attacker(fixture.Port());
    ASSERT_TRUE(attacker.Open());
    ASSERT_TRUE(attacker.SendRaw(c.bytes));
    if (!c.client_closes) {
      EXPECT_TRUE(attacker.ClosedByServer());
    }
    attacker.Close();
    ExpectServerServes(fixture);
  }
  EXPECT_TRUE(fixture.Log().Contains("Connection closed", 5));
  // Only the logged-in attackers' sessions are left, detached.
  for (int i = 0; i < 200 && fixture.Server().ConnectedSessionCount() != 0; ++i) ::usleep(10000);
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 0u);
  EXPECT_EQ(fixture.Server().SessionCount(), cases.size());
}

// Fields that do not read as their request says: an error answer, and the connection goes on.
TEST(ServerRobustness, MalformedFieldsAreAnsweredNotFatal) {
  ServerFixture fixture;
  WireClient client(fixture.Port());
  // A connect without fields, and one whose identity field claims more than the payload.
  auto empty_connect = client.Exchange(REQUEST_CONNECTPARAMS);
  EXPECT_EQ(CodeOf(empty_connect), VARSEK_UNCOMPRESS);
  EXPECT_TRUE(client.ClosedByServer());

  WireClient second(fixture.Port());
  ASSERT_EQ(CodeOf(second.Connect()), 0);
  // Login blocks that are no login block: empty, not a multiple of 8, strings past the end.
  for (std::vector<uint8_t> block :
       {std::vector<uint8_t>{}, std::vector<uint8_t>(5, 1), std::vector<uint8_t>(8, 200)}) {
    auto response = second.Exchange(REQUEST_LOGIN, [&](TWireWriter& w) { w.WriteField(block); });
    EXPECT_NE(CodeOf(response), 0);
    EXPECT_NE(CodeOf(response), -1);
  }
  EXPECT_EQ(CodeOf(second.Login("Admin", "TwHelmo")), 0);
  // A handle field of the wrong width.
  EXPECT_EQ(CodeOf(second.Exchange(REQUEST_CLOSEDATADIR, [](TWireWriter& w) { w.WriteU16(1); })),
            VARSEK_UNCOMPRESS);
  EXPECT_EQ(CodeOf(second.Exchange(REQUEST_GETSERVERNAME)), 0);
  ExpectServerServes(fixture);
}

}  // namespace
}  // namespace varsek::testing

namespace varsek::testing {
namespace {

// The threads of this process, the in-process server's among them.
size_t ProcessThreads() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The first bytes of a message that claims `total` bytes and never sends the rest.
std::vector<uint8_t> Announcing(WireClient& builder, uint32_t total) {
  std::vector<uint8_t> message = builder.Build(REQUEST_CONNECTPARAMS, {}, true);
  message.resize(kWirePrefixSize);
  le::PutU32(message.data() + kWireOffsetTotalLength, total);
  return message;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Before login a connection may send only small messages, each whole within its deadline, and
// must log in by its own deadline; a ping does not keep it. Each case ends only its connection
// and the logged-in client is served throughout.
TEST(ServerRobustness, WorkBeforeLoginIsBounded) {
  ServerFixture fixture(false, {}, {}, [](TServerLimits& limits) {
    limits.LoginTimeoutMs = 1200;
    limits.MessageTimeoutMs = 500;
  });
  WireClient regular(fixture.Port());
  ASSERT_TRUE(regular.Open());
  auto serves = [&] {
    auto name = regular.Exchange(REQUEST_GETSERVERNAME);
    return CodeOf(name) == 0 && name->Reader().ReadString() == "KELTOR";
  };

  struct Case {
    const char* what;
    bool logged_in;  // the attacker logs in first
    std::function<void(WireClient&)> act;
    const char* log_text;
    double at_most_seconds;  // until the server closed the connection
  };
  const std::vector<Case> cases = {
      {"message above 64 KiB before login", false,
       [](WireClient& c) { c.SendRaw(Announcing(c, 64 * 1024 + 8)); },
       "Connection closed, message too large before login", 2.0},
      {"message of 64 MiB announced before login", false,
       [](WireClient& c) { c.SendRaw(Announcing(c, 64u << 20)); },
       "Connection closed, message too large before login", 2.0},
      {"message trickling in before login", false,
       [](WireClient& c) {
         c.SendRaw(Announcing(c, 4096));
         for (int i = 0; i < 30 && c.SendRaw({0}); ++i) ::usleep(100 * 1000);
       },
       "Connection closed, message not received in the time allowed", 2.5},
      {"message trickling in after login", true,
       [](WireClient& c) {
         c.SendRaw(Announcing(c, 4096));
         for (int i = 0; i < 30 && c.SendRaw({0}); ++i) ::usleep(100 * 1000);
       },
       "Connection closed, message not received in the time allowed", 2.5},
      {"connected, never logging in", false,
       [](WireClient& c) { ASSERT_EQ(CodeOf(c.Connect()), 0); },
       "Connection closed, no login within the time allowed", 3.0},
      {"silent socket", false, [](WireClient&) {},
       "Connection closed, no login within the time allowed", 3.0},
      {"ping before login", false, [](WireClient& c) { c.Send(REQUEST_PING); },
       "Connection closed, ping before login", 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireClient attacker(fixture.Port());
    if (c.logged_in) {
      ASSERT_TRUE(attacker.Open());
    }
    const auto start = std::chrono::steady_clock::now();
    c.act(attacker);
    EXPECT_TRUE(attacker.ClosedByServer());
    EXPECT_LE(SecondsSince(start), c.at_most_seconds);
    EXPECT_TRUE(fixture.Log().WaitFor(c.log_text));
    EXPECT_TRUE(serves());
  }
  // The limit is a pre-login one: a logged-in client sends a message of 100 KiB.
  auto large = regular.Exchange(REQUEST_GETSERVERNAME,
                                [](TWireWriter& w) { w.WriteString(std::string(100000, 'x')); });
  EXPECT_EQ(CodeOf(large), 0);
  EXPECT_EQ(fixture.Server().ConnectionsBeforeLogin(), 0u);
}

// Connections without a logged-in session are capped in all and per address, refused without a
// thread, and leave the users' connection maximum alone; the admin listener has its own cap.
TEST(ServerRobustness, ConnectionsBeforeLoginAreCapped) {
  ServerFixture fixture(
      false, [](TConfigData& data) { data.MaxConnections = 1; }, {},
      [](TServerLimits& limits) {
        limits.MaxConnectionsBeforeLogin = 6;
        limits.MaxConnectionsBeforeLoginPerAddress = 3;
        limits.MaxAdminConnections = 2;
      });
  const size_t threads_before = ProcessThreads();
  std::vector<std::unique_ptr<WireClient>> held;
  auto connect_from = [&](const char* source, uint16_t port) {
    held.push_back(std::make_unique<WireClient>(port, "quilmarsode", source));
    return CodeOf(held.back()->Connect());
  };
  struct Step {
    const char* source;
    int code;
  } steps[] = {{"127.0.0.2", 0}, {"127.0.0.2", 0},
               {"127.0.0.2", 0}, {"127.0.0.2", VARSEK_REMOTEMAXCONNECT},  // the address's cap
               {"127.0.0.3", 0}, {"127.0.0.3", 0},
               {"127.0.0.3", 0}, {"127.0.0.4", VARSEK_REMOTEMAXCONNECT}};  // the cap in all
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.source) + " after " + std::to_string(held.size()));
    EXPECT_EQ(connect_from(step.source, fixture.Port()), step.code);
    if (step.code != 0) {
      EXPECT_TRUE(held.back()->ClosedByServer());
    }
  }
  EXPECT_TRUE(
      fixture.Log().WaitFor("Connection rejected, too many connections before login "
                            "[127.0.0.2]"));
  EXPECT_EQ(fixture.Server().ConnectionsBeforeLogin(), 6u);
  // A flood of raw sockets costs no thread beyond the cap.
  std::vector<std::unique_ptr<WireClient>> flood;
  for (int i = 0; i < 100; ++i)
    flood.push_back(std::make_unique<WireClient>(fixture.Port(), "quilmarsode", "127.0.0.5"));
  ::usleep(300 * 1000);
  EXPECT_LE(ProcessThreads(), threads_before + 6);
  flood.clear();

  // Six connections stand before login although the maximum connections is 1: they do not
  // count against it. One logs in and leaves the pre-login count; then the maximum is reached.
  ASSERT_EQ(CodeOf(held[0]->Login("Admin", "TwHelmo")), 0);
  EXPECT_EQ(fixture.Server().ConnectionsBeforeLogin(), 5u);
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 1u);
  EXPECT_EQ(CodeOf(held[1]->Login("Admin", "TwHelmo")), VARSEK_REMOTEMAXCONNECT);
  EXPECT_EQ(connect_from("127.0.0.6", fixture.Port()), VARSEK_REMOTEMAXCONNECT);

  // The admin listener: two connections, the third refused.
  EXPECT_EQ(connect_from(nullptr, fixture.AdminPort()), 0);
  EXPECT_EQ(connect_from(nullptr, fixture.AdminPort()), 0);
  EXPECT_EQ(connect_from(nullptr, fixture.AdminPort()), VARSEK_REMOTEMAXCONNECT);
  EXPECT_TRUE(
      fixture.Log().WaitFor("Connection rejected, max admin connections reached "
                            "[127.0.0.1]"));
  EXPECT_EQ(fixture.Server().AdminConnections(), 2u);
}

// Wrong passwords and wrong reconnects cost each address a growing delay; repeated failures
// lock the address out for a while (logged), other addresses go on being served.
TEST(ServerRobustness, GuessingIsSlowedThenLockedOut) {
  ServerFixture fixture(false, {}, {}, [](TServerLimits& limits) {
    limits.FailureDelayMs = 40;
    limits.MaxFailureDelayMs = 160;
    limits.LockoutFailures = 6;
    limits.LockoutMs = 1500;
  });
  WireClient guesser(fixture.Port(), "quilmarsode", "127.0.0.2");
  ASSERT_EQ(CodeOf(guesser.Connect()), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(CodeOf(guesser.Login("Admin", "guess" + std::to_string(i))), VARSEK_REMOTEINVLOGIN);
  // 40 + 80 + 160 + 160 + 160 milliseconds at least.
  EXPECT_GE(SecondsSince(start), 0.6);
  EXPECT_EQ(CodeOf(guesser.Login("Admin", "guess5")), VARSEK_REMOTEINVLOGIN);
  EXPECT_TRUE(
      fixture.Log().WaitFor("Address locked out after repeated failed logins "
                            "[127.0.0.2]"));
  // Locked out: even the right password, on this connection or a new one.
  EXPECT_EQ(CodeOf(guesser.Login("Admin", "TwHelmo")), VARSEK_REMOTEADDRESSBLOCK);
  EXPECT_TRUE(guesser.ClosedByServer());
  WireClient again(fixture.Port(), "quilmarsode", "127.0.0.2");
  EXPECT_EQ(CodeOf(again.Connect()), VARSEK_REMOTEADDRESSBLOCK);
  // Another address is served meanwhile.
  WireClient regular(fixture.Port(), "quilmarsode", "127.0.0.3");
  ASSERT_TRUE(regular.Open());
  const std::string secret = regular.Secret;
  const int32_t session_id = regular.SessionId;
  regular.Close();

  // Wrong reconnects count alike: a guessed secret from the right address.
  for (int i = 0; i < 6; ++i) {
    WireClient taker(fixture.Port(), "quilmarsode", "127.0.0.4");
    taker.SessionId = session_id;
    taker.Secret = std::string(kReconnectSecretSize, char('a' + i));
    EXPECT_EQ(CodeOf(taker.Reconnect()), VARSEK_REMOTECONNECT);
  }
  EXPECT_TRUE(
      fixture.Log().WaitFor("Address locked out after repeated failed logins "
                            "[127.0.0.4]"));
  // The owner reconnects with its secret.
  WireClient owner(fixture.Port(), "quilmarsode", "127.0.0.3");
  owner.SessionId = session_id;
  owner.Secret = secret;
  EXPECT_EQ(CodeOf(owner.Reconnect()), 0);
  EXPECT_EQ(CodeOf(owner.Exchange(REQUEST_GETSERVERNAME)), 0);

  // The lockout ends.
  ::usleep(1600 * 1000);
  WireClient later(fixture.Port(), "quilmarsode", "127.0.0.2");
  EXPECT_TRUE(later.Open());
}

}  // namespace
}  // namespace varsek::testing
