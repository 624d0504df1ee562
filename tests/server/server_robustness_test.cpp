// Malformed input ends at most its own connection: after each case the server still serves the
// next client.
#include <gtest/gtest.h>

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
  std::vector<uint8_t> valid = builder.Build(REQUEST_GETSERVERNAME, [](TWireWriter& w) {
    w.WriteString(std::string(100, 'x'));
  });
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
  for (std::vector<uint8_t> block : {std::vector<uint8_t>{}, std::vector<uint8_t>(5, 1),
                                     std::vector<uint8_t>(8, 200)}) {
    auto response =
        second.Exchange(REQUEST_LOGIN, [&](TWireWriter& w) { w.WriteField(block); });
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
