// The database server over real TCP on the loopback interface: connect, login and logout with
// their rejections and log texts, requests before login, unknown codes, handles, reconnects to
// a surviving session, dead-session removal and the session parameters.
#include <gtest/gtest.h>

#include "engine/core/data_session.h"
#include "engine/util/error_codes.h"
#include "platform/date_time.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

// An error response: eight empty texts, then line and column 0 for clients of 4.09 and later.
void ExpectEmptyError(const Response& response, int64_t client_version = kEngineVersion) {
  TWireReader reader = response.Reader();
  TWireError error = ReadErrorResponse(reader, client_version);
  for (const std::string* text :
       {&error.UserName, &error.DatabaseName, &error.TableName, &error.FieldName, &error.IndexName,
        &error.DetailMessage, &error.ProcedureName, &error.EventName})
    EXPECT_EQ(*text, "");
  EXPECT_EQ(error.Line, 0);
  EXPECT_EQ(error.Column, 0);
  EXPECT_TRUE(reader.AtEnd());
}

TEST(DataServer, ConnectLoginServeAndLogout) {
  ServerFixture fixture;
  WireClient client(fixture.Port());
  ASSERT_TRUE(client.Connected());
  auto connected = client.Connect();
  ASSERT_EQ(CodeOf(connected), 0);
  EXPECT_NE(client.SessionId, 0);
  EXPECT_EQ(fixture.Server().SessionCount(), 1u);
  // Only logged-in sessions count as connected (against the maximum connections).
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 0u);
  EXPECT_EQ(fixture.Server().ConnectionsBeforeLogin(), 1u);

  // A wrong password is refused and the client may try again on the same connection.
  EXPECT_EQ(CodeOf(client.Login("Admin", "twhelmo")), VARSEK_REMOTEINVLOGIN);
  EXPECT_EQ(CodeOf(client.Login("Nobody", "TwHelmo")), VARSEK_REMOTEINVLOGIN);
  ASSERT_EQ(CodeOf(client.Login("Admin", "TwHelmo")), 0);
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 1u);
  EXPECT_EQ(fixture.Server().ConnectionsBeforeLogin(), 0u);
  EXPECT_EQ(client.Secret.size(), kReconnectSecretSize);
  // A second login on a logged-in session is not a request it may make.
  EXPECT_EQ(CodeOf(client.Login("Admin", "TwHelmo")), VARSEK_REMOTEINVREQUEST);

  auto name = client.Exchange(REQUEST_GETSERVERNAME);
  ASSERT_EQ(CodeOf(name), 0);
  EXPECT_EQ(name->Reader().ReadString(), "KELTOR");
  auto description = client.Exchange(REQUEST_GETSERVERDESC);
  ASSERT_EQ(CodeOf(description), 0);
  EXPECT_EQ(description->Reader().ReadString(), "VARSEK Database Server");
  auto utc = client.Exchange(REQUEST_GETUTCDATETIME);
  ASSERT_EQ(CodeOf(utc), 0);
  double now = platform::NowUtc();
  EXPECT_NEAR(utc->Reader().ReadDouble(), now, 1.0 / 24 / 60);  // within a minute
  ASSERT_EQ(CodeOf(client.Exchange(REQUEST_GETDATETIME)), 0);

  ASSERT_EQ(CodeOf(client.Exchange(REQUEST_LOGOUT)), 0);
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_TRUE(fixture.Log().WaitFor("Connection closed", 5));
  EXPECT_EQ(fixture.Server().SessionCount(), 0u);
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 0u);

  LogCapture& log = fixture.Log();
  EXPECT_TRUE(log.Contains("Connection accepted", 3));
  EXPECT_TRUE(log.Contains("Invalid login", 12));
  EXPECT_TRUE(log.Contains("Login", 6));
  EXPECT_TRUE(log.Contains("Logout", 7));
  for (const auto& record : log.Records()) {
    if (record.Text != "Login") continue;
    EXPECT_EQ(record.UserName, "Admin");
    EXPECT_EQ(record.Address, "127.0.0.1");
    EXPECT_EQ(record.SessionId, uint32_t(client.SessionId));
    EXPECT_EQ(record.ServerVersion, kEngineVersion);
    EXPECT_EQ(record.RequestName, "REQUEST_LOGIN");
  }
}

// Every rejection of a connect: its code, its log text, and the connection closed after it.
TEST(DataServer, ConnectRejections) {
  struct Case {
    const char* what;
    bool encrypted_only;
    std::function<void(TConfigData&)> configure;
    int64_t version;
    bool encrypted;
    int occupied;  // clients connected first
    uint16_t code;
    const char* log_text;
    int32_t event_code;
  };
  std::vector<Case> cases = {
      {"client version 3",
       false,
       {},
       39999,
       false,
       0,
       VARSEK_REMOTEVERSION,
       "Connection rejected, incorrect client version",
       11},
      {"client version 5",
       false,
       {},
       50000,
       false,
       0,
       VARSEK_REMOTEVERSION,
       "Connection rejected, incorrect client version",
       11},
      {"plain client, encrypted-only server",
       true,
       {},
       kEngineVersion,
       false,
       0,
       VARSEK_REMOTEENCRYPTREQ,
       "Connection rejected, encrypted connection required",
       11},
      {"maximum connections", false, [](TConfigData& d) { d.MaxConnections = 2; }, kEngineVersion,
       false, 2, VARSEK_REMOTEMAXCONNECT, "Connection rejected, max connections reached", 11},
      {"address blocked", false, [](TConfigData& d) { d.BlockedAddresses = {"127.0.*"}; },
       kEngineVersion, false, 0, VARSEK_REMOTEADDRESSBLOCK,
       "Connection rejected, address is blocked", 10},
      {"address not authorized", false, [](TConfigData& d) { d.AuthorizedAddresses = {"10.*"}; },
       kEngineVersion, false, 0, VARSEK_REMOTEADDRESSBLOCK,
       "Connection rejected, address is blocked", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture fixture(c.encrypted_only, c.configure);
    // Logged in: connections before login do not count against the maximum.
    std::vector<std::unique_ptr<WireClient>> occupying;
    for (int i = 0; i < c.occupied; ++i) {
      occupying.push_back(std::make_unique<WireClient>(fixture.Port()));
      ASSERT_TRUE(occupying.back()->Open());
    }
    WireClient client(fixture.Port());
    client.Version = c.version;
    client.Encrypted = c.encrypted;
    auto response = client.Connect();
    ASSERT_EQ(CodeOf(response), c.code);
    ExpectEmptyError(*response, c.version);
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_TRUE(fixture.Log().WaitFor(c.log_text, c.event_code));
    EXPECT_EQ(fixture.Server().SessionCount(), size_t(c.occupied));
  }
}

TEST(DataServer, EncryptedOnlyServerServesEncryptedClients) {
  for (uint8_t compression : {0, 1, 9}) {
    SCOPED_TRACE(int(compression));
    ServerFixture fixture(true);
    WireClient client(fixture.Port());
    client.Encrypted = true;
    client.Compression = compression;
    ASSERT_TRUE(client.Open());
    auto name = client.Exchange(REQUEST_GETSERVERNAME);
    ASSERT_EQ(CodeOf(name), 0);
    EXPECT_EQ(name->Reader().ReadString(), "KELTOR");
    // A request enciphered with another key reads as garbage: the connection ends.
    WireClient stranger(fixture.Port(), "another password");
    stranger.Encrypted = true;
    ASSERT_EQ(CodeOf(stranger.Connect()), 0);
    EXPECT_NE(CodeOf(stranger.Login("Admin", "TwHelmo")), 0);
  }
}

TEST(DataServer, LoginDeniedAndUserConnectionLimit) {
  ServerFixture fixture(false, [](TConfigData& data) {
    TConfigUser user;
    user.Name = "bert";
    user.Password = "pw";
    user.MaxConnections = 1;
    data.Users.push_back(user);
  });
  WireClient first(fixture.Port());
  ASSERT_TRUE(first.Open("bert", "pw"));
  WireClient second(fixture.Port());
  ASSERT_EQ(CodeOf(second.Connect()), 0);
  EXPECT_EQ(CodeOf(second.Login("bert", "pw")), VARSEK_REMOTEMAXCONNECT);
  EXPECT_TRUE(fixture.Log().Contains("Connection rejected, max user connections reached", 11));
  ASSERT_EQ(CodeOf(first.Exchange(REQUEST_LOGOUT)), 0);
  EXPECT_EQ(CodeOf(second.Login("bert", "pw")), 0);

  fixture.Server().Configuration().Change([](TConfigData& data) { data.DenyLogins = true; });
  WireClient third(fixture.Port());
  ASSERT_EQ(CodeOf(third.Connect()), 0);
  EXPECT_EQ(CodeOf(third.Login("Admin", "TwHelmo")), VARSEK_REMOTENOLOGIN);
  EXPECT_TRUE(fixture.Log().Contains("Login denied", 13));
}

// Before login only connect, reconnect and login are served; a ping is never answered; an
// unknown code gets the invalid-request answer with empty error fields.
TEST(DataServer, RequestsBeforeLoginAndUnknownCodes) {
  ServerFixture fixture;
  WireClient client(fixture.Port());
  // No session yet.
  auto before_connect = client.Exchange(REQUEST_GETSERVERNAME);
  ASSERT_EQ(CodeOf(before_connect), VARSEK_REMOTEINVREQUEST);
  ExpectEmptyError(*before_connect);
  ASSERT_EQ(CodeOf(client.Connect()), 0);
  for (uint16_t code : {REQUEST_GETSERVERNAME, REQUEST_SESSIONPARAMS, REQUEST_LOGOUT,
                        REQUEST_OPENDATADIR, REQUEST_GETDATETIME}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CodeOf(client.Exchange(code)), VARSEK_REMOTEINVREQUEST);
  }
  // A ping before login gets no answer either: it ends the connection (a ping keeps nothing
  // alive before login).
  ASSERT_TRUE(client.Send(REQUEST_PING));
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_TRUE(fixture.Log().WaitFor("Connection closed, ping before login", 11));
  WireClient logged_in(fixture.Port());
  ASSERT_TRUE(logged_in.Open());
  // After login a ping gets no answer: the next answer is the next request's.
  ASSERT_TRUE(logged_in.Send(REQUEST_PING));
  auto name = logged_in.Exchange(REQUEST_GETSERVERNAME);
  ASSERT_EQ(CodeOf(name), 0);
  EXPECT_EQ(name->Reader().ReadString(), "KELTOR");
  // Unknown codes and codes of requests that this listener does not serve.
  for (uint16_t code : {uint16_t(2), uint16_t(845), uint16_t(65535), REQUEST_GETUSERNAMES,
                        REQUEST_CALLBACKRESPONSE, REQUEST_CONNECTPARAMS}) {
    SCOPED_TRACE(code);
    auto response = logged_in.Exchange(code);
    ASSERT_EQ(CodeOf(response), VARSEK_REMOTEINVREQUEST);
    ExpectEmptyError(*response);
    if (code == REQUEST_CONNECTPARAMS) break;  // a second connect ends the connection
  }
}

TEST(DataServer, SessionParamsReachTheLocalSession) {
  ServerFixture fixture;
  // A handler of the dispatch table that shows the local session: name and the six values.
  constexpr uint16_t kShowSession = 845;
  fixture.Server().SetRequestHandler(kShowSession, [](TRequestContext& c) {
    TDataSession& local = c.Session.Local();
    c.Response.WriteString(local.Name());
    c.Response.WriteBool(local.ForceBufferFlush());
    c.Response.WriteBool(local.StrictChangeDetection());
    c.Response.WriteU8(local.LockRetryCount());
    c.Response.WriteU16(local.LockWaitTime());
    c.Response.WriteU8(uint8_t(local.LockProtocol()));
    c.Response.WriteU16(local.ProgressSteps());
  });
  WireClient client(fixture.Port());
  ASSERT_TRUE(client.Open());
  auto params = [](uint8_t protocol) {
    return [protocol](TWireWriter& w) {
      w.WriteBool(true);
      w.WriteBool(true);
      w.WriteU8(3);
      w.WriteU16(250);
      w.WriteU8(protocol);
      w.WriteU16(50);
    };
  };
  ASSERT_EQ(CodeOf(client.Exchange(REQUEST_SESSIONPARAMS, params(1))), 0);
  auto shown = client.Exchange(kShowSession);
  ASSERT_EQ(CodeOf(shown), 0);
  TWireReader reader = shown->Reader();
  EXPECT_EQ(reader.ReadString(), "Admin_" + std::to_string(client.SessionId));
  EXPECT_TRUE(reader.ReadBool());
  EXPECT_TRUE(reader.ReadBool());
  EXPECT_EQ(reader.ReadU8(), 3);
  EXPECT_EQ(reader.ReadU16(), 250);
  EXPECT_EQ(reader.ReadU8(), 1);
  EXPECT_EQ(reader.ReadU16(), 50);
  // A protocol that does not exist, and a field of the wrong width.
  EXPECT_EQ(CodeOf(client.Exchange(REQUEST_SESSIONPARAMS, params(7))), VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(CodeOf(client.Exchange(REQUEST_SESSIONPARAMS, [](TWireWriter& w) { w.WriteU32(1); })),
            VARSEK_UNCOMPRESS);
  // A handler failing with something other than an engine error: its message as the detail.
  fixture.Server().SetRequestHandler(
      kShowSession, [](TRequestContext&) { throw std::runtime_error("handler broke"); });
  auto broken = client.Exchange(kShowSession);
  ASSERT_EQ(CodeOf(broken), VARSEK_REMOTEUNKNOWN);
  TWireReader broken_reader = broken->Reader();
  EXPECT_EQ(ReadErrorResponse(broken_reader, kEngineVersion).DetailMessage, "handler broke");
  EXPECT_EQ(CodeOf(client.Exchange(REQUEST_GETSERVERNAME)), 0);
}

// Handles: a directory handle works in its own session only, and not after its last close.
TEST(DataServer, HandlesAreCheckedBeforeUse) {
  ServerFixture fixture;
  fixture.Server().Configuration().SetDatabase("Data", fixture.Dir().Path().string());
  WireClient owner(fixture.Port());
  ASSERT_TRUE(owner.Open());
  auto open_data = [](TWireWriter& w) {
    w.WriteString("Data");
    w.WriteBool(false);
  };
  auto opened = owner.Exchange(REQUEST_OPENDATADIR, open_data);
  ASSERT_EQ(CodeOf(opened), 0);
  TWireReader reader = opened->Reader();
  uint32_t handle = reader.ReadU32();
  EXPECT_FALSE(reader.ReadString().empty());
  EXPECT_FALSE(reader.ReadBool());
  // A second open adds a use under the same handle.
  auto again = owner.Exchange(REQUEST_OPENDATADIR, open_data);
  ASSERT_EQ(CodeOf(again), 0);
  EXPECT_EQ(again->Reader().ReadU32(), handle);

  auto close = [](uint32_t h) { return [h](TWireWriter& w) { w.WriteU32(h); }; };
  WireClient other(fixture.Port());
  ASSERT_TRUE(other.Open());
  EXPECT_EQ(CodeOf(other.Exchange(REQUEST_CLOSEDATADIR, close(handle))), VARSEK_REMOTEINVREQUEST);
  for (uint32_t forged : {uint32_t(0), handle + 1, ~uint32_t(0), uint32_t(0x7F001000)}) {
    auto response = owner.Exchange(REQUEST_CLOSEDATADIR, close(forged));
    ASSERT_EQ(CodeOf(response), VARSEK_REMOTEINVREQUEST);
    ExpectEmptyError(*response);
  }
  // A handle is a 4-byte field: the former 8-byte form is no handle at all.
  EXPECT_NE(
      CodeOf(owner.Exchange(REQUEST_CLOSEDATADIR, [&](TWireWriter& w) { w.WriteU64(handle); })), 0);
  EXPECT_EQ(CodeOf(owner.Exchange(REQUEST_CLOSEDATADIR, close(handle))), 0);
  EXPECT_EQ(CodeOf(owner.Exchange(REQUEST_CLOSEDATADIR, close(handle))), 0);
  // Both uses closed: the handle is stale now.
  EXPECT_EQ(CodeOf(owner.Exchange(REQUEST_CLOSEDATADIR, close(handle))), VARSEK_REMOTEINVREQUEST);
  // Opened anew, the database gets a number of its own: the stale one stays stale.
  auto reopened = owner.Exchange(REQUEST_OPENDATADIR, open_data);
  ASSERT_EQ(CodeOf(reopened), 0);
  const uint32_t fresh = reopened->Reader().ReadU32();
  EXPECT_NE(fresh, handle);
  EXPECT_EQ(CodeOf(owner.Exchange(REQUEST_CLOSEDATADIR, close(handle))), VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(CodeOf(owner.Exchange(REQUEST_CLOSEDATADIR, close(fresh))), 0);

  // A database that is not configured is an engine error with its name.
  auto unknown = owner.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
    w.WriteString("Nowhere");
    w.WriteBool(false);
  });
  ASSERT_EQ(CodeOf(unknown), VARSEK_REMOTENODB);
  TWireReader error_reader = unknown->Reader();
  EXPECT_EQ(ReadErrorResponse(error_reader, kEngineVersion).DatabaseName, "Nowhere");
}

// A logged-in session outlives its connection: the client reconnects to it with its handles.
// Handle numbers are the session's own: never 0, never one still held, also once the count
// wraps past 2^32 - 1.
TEST(DataServer, HandleNumbersSkipHeldOnesAndWrap) {
  ServerFixture fixture;
  fixture.Server().Configuration().SetDatabase("Data", fixture.Dir().Path().string());
  constexpr uint16_t kSetNextHandle = 846;
  fixture.Server().SetRequestHandler(
      kSetNextHandle, [](TRequestContext& c) { c.Session.SetNextHandle(c.Request.ReadU32()); });
  WireClient client(fixture.Port());
  ASSERT_TRUE(client.Open());
  auto opened = client.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
    w.WriteString("Data");
    w.WriteBool(false);
  });
  ASSERT_EQ(CodeOf(opened), 0);
  const uint32_t directory = opened->Reader().ReadU32();
  ASSERT_NE(directory, 0u);
  auto set_next = [&](uint32_t next) {
    ASSERT_EQ(CodeOf(client.Exchange(kSetNextHandle, [&](TWireWriter& w) { w.WriteU32(next); })),
              0);
  };
  auto create = [&] {
    auto created =
        client.Exchange(REQUEST_CREATECURSOR, [&](TWireWriter& w) { w.WriteU32(directory); });
    EXPECT_EQ(CodeOf(created), 0);
    return CodeOf(created) == 0 ? created->Reader().ReadU32() : 0u;
  };
  set_next(directory);
  const uint32_t after_held = create();
  EXPECT_EQ(after_held, directory + 1);
  set_next(0xFFFFFFFFu);
  const uint32_t last = create();
  EXPECT_EQ(last, 0xFFFFFFFFu);
  const uint32_t wrapped = create();
  for (uint32_t taken : {0u, directory, after_held, last}) EXPECT_NE(wrapped, taken);
  // Each names its own cursor: freed once, then stale.
  for (uint32_t cursor : {after_held, last, wrapped}) {
    auto code = [&] {
      return CodeOf(
          client.Exchange(REQUEST_FREECURSOR, [&](TWireWriter& w) { w.WriteU32(cursor); }));
    };
    EXPECT_EQ(code(), 0) << cursor;
    EXPECT_EQ(code(), VARSEK_REMOTEINVREQUEST) << cursor;
  }
  EXPECT_EQ(
      CodeOf(client.Exchange(REQUEST_CLOSEDATADIR, [&](TWireWriter& w) { w.WriteU32(directory); })),
      0);
}

TEST(DataServer, ReconnectResumesTheSurvivingSession) {
  ServerFixture fixture;
  auto client = std::make_unique<WireClient>(fixture.Port());
  ASSERT_TRUE(client->Open());
  auto opened = client->Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
    w.WriteString("Memory");
    w.WriteBool(false);
  });
  ASSERT_EQ(CodeOf(opened), 0);
  uint32_t handle = opened->Reader().ReadU32();
  int32_t session_id = client->SessionId;
  const std::string secret = client->Secret;
  client->Close();  // the connection is lost
  ASSERT_TRUE(fixture.Log().WaitFor("Connection closed", 5));
  for (int i = 0; i < 100 && fixture.Server().ConnectedSessionCount() != 0; ++i) ::usleep(10000);
  EXPECT_EQ(fixture.Server().SessionCount(), 1u);
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 0u);

  // Another identity, thread id, session id or secret, or another address, does not get the
  // session.
  std::string wrong_secret = secret;
  wrong_secret[5] ^= 1;
  struct Wrong {
    const char* what;
    std::string identity;
    uint32_t thread_id;
    int32_t session_id;
    std::string secret;
    const char* source;
  } wrongs[] = {{"identity", "OTHERHOST99", 77, session_id, secret, nullptr},
                {"thread id", "TESTHOST1234", 78, session_id, secret, nullptr},
                {"session id", "TESTHOST1234", 77, session_id + 1000, secret, nullptr},
                {"no secret", "TESTHOST1234", 77, session_id, "", nullptr},
                {"wrong secret", "TESTHOST1234", 77, session_id, wrong_secret, nullptr},
                {"short secret", "TESTHOST1234", 77, session_id, secret.substr(0, 8), nullptr},
                {"another address", "TESTHOST1234", 77, session_id, secret, "127.0.0.2"}};
  for (const Wrong& wrong : wrongs) {
    SCOPED_TRACE(wrong.what);
    WireClient stranger(fixture.Port(), "quilmarsode", wrong.source);
    stranger.Identity = wrong.identity;
    stranger.ThreadId = wrong.thread_id;
    stranger.SessionId = wrong.session_id;
    stranger.Secret = wrong.secret;
    ASSERT_EQ(CodeOf(stranger.Reconnect()), VARSEK_REMOTECONNECT);
    EXPECT_TRUE(stranger.ClosedByServer());
  }
  EXPECT_TRUE(fixture.Log().Contains("Re-connection rejected, session not found", 9));

  // The connect checks hold for a reconnect too: the address lists and the maximum.
  struct Rejection {
    const char* what;
    std::function<void(TConfigData&)> configure;
    int occupied;
    uint16_t code;
    const char* log_text;
  } rejections[] = {
      {"address", [](TConfigData& d) { d.BlockedAddresses = {"127.0.0.1"}; }, 0,
       VARSEK_REMOTEADDRESSBLOCK, "Re-connection rejected, address is blocked"},
      {"maximum", [](TConfigData& d) { d.MaxConnections = 1; }, 1, VARSEK_REMOTEMAXCONNECT,
       "Re-connection rejected, max connections reached"},
  };
  for (const Rejection& rejection : rejections) {
    SCOPED_TRACE(rejection.what);
    std::unique_ptr<WireClient> occupying;
    if (rejection.occupied) {
      occupying = std::make_unique<WireClient>(fixture.Port());
      ASSERT_TRUE(occupying->Open());
    }
    TConfigData saved = fixture.Server().Configuration().Snapshot();
    fixture.Server().Configuration().Change(rejection.configure);
    WireClient refused(fixture.Port());
    refused.SessionId = session_id;
    refused.Secret = secret;
    ASSERT_EQ(CodeOf(refused.Reconnect()), rejection.code);
    EXPECT_TRUE(fixture.Log().Contains(rejection.log_text));
    fixture.Server().Configuration().Change([&](TConfigData& d) {
      d.BlockedAddresses = saved.BlockedAddresses;
      d.MaxConnections = saved.MaxConnections;
    });
    if (occupying) {
      EXPECT_EQ(CodeOf(occupying->Exchange(REQUEST_LOGOUT)), 0);
    }
  }
  for (int i = 0; i < 100 && fixture.Server().ConnectedSessionCount() != 0; ++i) ::usleep(10000);

  WireClient resumed(fixture.Port());
  resumed.Identity = "testhost1234";  // identities compare without regard to case
  resumed.SessionId = session_id;
  resumed.Secret = secret;
  ASSERT_EQ(CodeOf(resumed.Reconnect()), 0);
  EXPECT_TRUE(fixture.Log().Contains("Re-connection accepted", 4));
  // Logged in still, with the directory it had open.
  EXPECT_EQ(
      CodeOf(resumed.Exchange(REQUEST_CLOSEDATADIR, [&](TWireWriter& w) { w.WriteU32(handle); })),
      0);
  EXPECT_EQ(fixture.Server().ConnectedSessionCount(), 1u);

  // A reconnect while the old connection still looks alive closes the old one.
  WireClient takeover(fixture.Port());
  takeover.SessionId = session_id;
  takeover.Secret = secret;
  ASSERT_EQ(CodeOf(takeover.Reconnect()), 0);
  EXPECT_TRUE(resumed.ClosedByServer());
  EXPECT_EQ(CodeOf(takeover.Exchange(REQUEST_GETSERVERNAME)), 0);
  EXPECT_EQ(fixture.Server().SessionCount(), 1u);
}

// A session that never logged in is freed with its connection; logged-in ones stay dead until
// the limit or the expiry removes them, oldest first.
TEST(DataServer, DeadSessionsBeyondTheLimitAreRemoved) {
  ServerFixture fixture(false, [](TConfigData& data) { data.MaxDeadSessions = 1; });
  {
    WireClient anonymous(fixture.Port());
    ASSERT_EQ(CodeOf(anonymous.Connect()), 0);
  }
  std::vector<int32_t> ids;
  std::vector<std::string> secrets;
  for (int i = 0; i < 3; ++i) {
    WireClient client(fixture.Port());
    client.ThreadId = uint32_t(100 + i);
    ASSERT_TRUE(client.Open());
    ids.push_back(client.SessionId);
    secrets.push_back(client.Secret);
  }
  for (int i = 0; i < 200 && fixture.Server().ConnectedSessionCount() != 0; ++i) ::usleep(10000);
  ASSERT_EQ(fixture.Server().ConnectedSessionCount(), 0u);
  EXPECT_EQ(fixture.Server().SessionCount(), 3u);
  fixture.Server().RemoveDeadSessions();
  EXPECT_EQ(fixture.Server().SessionCount(), 1u);
  EXPECT_TRUE(fixture.Log().Contains("Dead session removed", 8));
  // The first dead session in list order is kept; the ones beyond the limit went.
  WireClient kept(fixture.Port());
  kept.ThreadId = 100;
  kept.SessionId = ids[0];
  kept.Secret = secrets[0];
  EXPECT_EQ(CodeOf(kept.Reconnect()), 0);
  WireClient gone(fixture.Port());
  gone.ThreadId = 102;
  gone.SessionId = ids[2];
  gone.Secret = secrets[2];
  EXPECT_EQ(CodeOf(gone.Reconnect()), VARSEK_REMOTECONNECT);

  // The expiry removes every dead session however few.
  fixture.Server().Configuration().Change([](TConfigData& data) {
    data.MaxDeadSessions = 64;
    data.DeadSessionExpiry = 1;
  });
  kept.Close();
  for (int i = 0; i < 200 && fixture.Server().ConnectedSessionCount() != 0; ++i) ::usleep(10000);
  ::usleep(1100 * 1000);
  fixture.Server().RemoveDeadSessions();
  EXPECT_EQ(fixture.Server().SessionCount(), 0u);
}

}  // namespace
}  // namespace varsek::testing

namespace varsek::testing {
namespace {

// The admin listener takes administrators only; stopping the main listener ends its
// connections (the sessions stay) and leaves the admin connections alone.
TEST(DataServer, AdminListenerAndStopStart) {
  ServerFixture fixture(false, [](TConfigData& data) {
    TConfigUser user;
    user.Name = "bert";
    user.Password = "pw";
    data.Users.push_back(user);
  });
  WireClient not_admin(fixture.AdminPort());
  ASSERT_EQ(CodeOf(not_admin.Connect()), 0);
  EXPECT_EQ(CodeOf(not_admin.Login("bert", "pw")), VARSEK_REMOTENOTADMIN);
  EXPECT_TRUE(fixture.Log().Contains("Invalid admin login", 12));
  WireClient admin(fixture.AdminPort());
  ASSERT_TRUE(admin.Open());
  EXPECT_TRUE(fixture.Log().Contains("Admin login", 6));
  // Data requests are not served on the admin listener.
  EXPECT_EQ(CodeOf(admin.Exchange(REQUEST_OPENDATADIR,
                                  [](TWireWriter& w) {
                                    w.WriteString("Memory");
                                    w.WriteBool(false);
                                  })),
            VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(fixture.Server().SessionCount(), 0u);  // admin sessions are not data sessions

  WireClient data(fixture.Port());
  ASSERT_TRUE(data.Open("bert", "pw"));
  uint16_t port = fixture.Port();
  fixture.Server().StopServer();
  EXPECT_FALSE(fixture.Server().MainActive());
  EXPECT_TRUE(data.ClosedByServer());
  EXPECT_TRUE(fixture.Log().Contains("Stopping server on address 127.0.0.1 and port " +
                                     std::to_string(port)));
  EXPECT_EQ(fixture.Server().SessionCount(), 1u);
  // The admin connection goes on.
  EXPECT_EQ(CodeOf(admin.Exchange(REQUEST_SESSIONPARAMS,
                                  [](TWireWriter& w) {
                                    w.WriteBool(false);
                                    w.WriteBool(false);
                                    w.WriteU8(15);
                                    w.WriteU16(100);
                                    w.WriteU8(0);
                                    w.WriteU16(20);
                                  })),
            0);
  fixture.Server().StartServer();
  WireClient resumed(fixture.Port());
  resumed.SessionId = data.SessionId;
  resumed.Secret = data.Secret;
  ASSERT_EQ(CodeOf(resumed.Reconnect()), 0);
  EXPECT_EQ(CodeOf(resumed.Exchange(REQUEST_GETSERVERNAME)), 0);
  EXPECT_EQ(CodeOf(admin.Exchange(REQUEST_LOGOUT)), 0);
}

}  // namespace
}  // namespace varsek::testing

namespace varsek::testing {
namespace {

// A data user may change its own password and read its own rights, nobody else's.
TEST(DataServer, OwnPasswordAndOwnRights) {
  ServerFixture fixture(false, [](TConfigData& data) {
    data.Users.push_back({"bert", "", "pw", "", false, 100, 0});
    data.Databases.push_back({"Sales", "", "/srv/sales", {{"bert", 0x5}}});
  });
  WireClient client(fixture.Port());
  ASSERT_TRUE(client.Open("bert", "pw"));
  auto rights = [&](const char* database, const char* user) {
    return client.Exchange(REQUEST_GETDBUSER, [&](TWireWriter& w) {
      w.WriteString(database);
      w.WriteString(user);
    });
  };
  auto own = rights("Sales", "bert");
  ASSERT_EQ(CodeOf(own), 0);
  EXPECT_EQ(own->Reader().ReadU32(), 0x5u);
  EXPECT_EQ(CodeOf(rights("Sales", "Admin")), VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(CodeOf(rights("Nowhere", "bert")), VARSEK_REMOTENODB);

  auto change = [&](const char* user, const char* password) {
    return client.Exchange(840, [&](TWireWriter& w) {
      w.WriteString(user);
      w.WriteString(password);
    });
  };
  EXPECT_EQ(CodeOf(change("Admin", "taken over")), VARSEK_REMOTEINVREQUEST);
  ASSERT_EQ(CodeOf(change("BERT", "pw2")), 0);
  WireClient old_password(fixture.Port());
  ASSERT_EQ(CodeOf(old_password.Connect()), 0);
  EXPECT_EQ(CodeOf(old_password.Login("bert", "pw")), VARSEK_REMOTEINVLOGIN);
  EXPECT_EQ(CodeOf(old_password.Login("bert", "pw2")), 0);
  WireClient admin(fixture.Port());
  EXPECT_TRUE(admin.Open());  // the administrator's password is untouched
}

}  // namespace
}  // namespace varsek::testing
