// A plain connection's reads: a request that arrives in pieces is read whole, and a client that
// stalls before or inside a request is dropped once the connection timeout has passed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

// A connect request as a client sends it, in clear.
std::vector<uint8_t> ConnectMessage(WireClient& client) {
  TWireConnectRequest fields;
  fields.Version = client.Version;
  fields.Identity = client.Identity;
  fields.ThreadId = client.ThreadId;
  return client.Build(
      REQUEST_CONNECTPARAMS, [&](TWireWriter& w) { WriteConnectRequest(w, fields, false); }, true);
}

TEST(ServerSocket, RequestsInPiecesAreReadWhole) {
  ServerFixture fixture;
  WireClient client(fixture.Port());
  ASSERT_TRUE(client.Connected());
  const std::vector<uint8_t> connect = ConnectMessage(client);
  // Each cut: inside the length prefix, at its end, inside the payload.
  for (size_t cut : {size_t(3), kWirePrefixSize, connect.size() - 5}) {
    SCOPED_TRACE(cut);
    WireClient piecewise(fixture.Port());
    ASSERT_TRUE(piecewise.SendRaw({connect.begin(), connect.begin() + std::ptrdiff_t(cut)}));
    ::usleep(50 * 1000);
    ASSERT_TRUE(piecewise.SendRaw({connect.begin() + std::ptrdiff_t(cut), connect.end()}));
    const std::optional<Response> response = piecewise.Receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->Code, 0);
  }
}

// A read takes what has arrived: a second request sent right behind the first is kept for the
// next read, not lost, and each gets its own answer.
TEST(ServerSocket, RequestsSentTogetherAreAnsweredInTurn) {
  ServerFixture fixture;
  WireClient client(fixture.Port());
  ASSERT_TRUE(client.Connected());
  std::vector<uint8_t> both = ConnectMessage(client);
  const std::vector<uint8_t> unknown = client.Build(9999, {}, true);
  both.insert(both.end(), unknown.begin(), unknown.end());
  both.insert(both.end(), unknown.begin(), unknown.end());
  ASSERT_TRUE(client.SendRaw(both));
  const std::optional<Response> connected = client.Receive();
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->Code, 0);
  for (int i = 0; i < 2; ++i) {
    const std::optional<Response> refused = client.Receive();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->Code, VARSEK_REMOTEINVREQUEST);
  }
}

TEST(ServerSocket, StalledClientsAreDroppedAfterTheTimeout) {
  ServerFixture fixture(false, [](TConfigData& data) { data.ConnectionTimeout = 1; });
  WireClient probe(fixture.Port());
  const std::vector<uint8_t> connect = ConnectMessage(probe);
  // Nothing sent at all, part of the prefix, the prefix without the rest.
  for (size_t sent : {size_t(0), size_t(3), kWirePrefixSize + 4}) {
    SCOPED_TRACE(sent);
    WireClient stalled(fixture.Port());
    ASSERT_TRUE(stalled.Connected());
    if (sent > 0) {
      ASSERT_TRUE(stalled.SendRaw({connect.begin(), connect.begin() + std::ptrdiff_t(sent)}));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stalled.ClosedByServer());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

}  // namespace
}  // namespace varsek::testing
