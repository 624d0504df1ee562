// The remote session against a small protocol server on a loopback port: connect, login with
// and without the login hook, exchanges in every encryption and compression combination, a
// connection cut in mid-request, timeouts, callbacks, progress, trace records and the ping.
#include "engine/remote/remote_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "platform/sync.h"
#include "remote/test_wire_server.h"

namespace varsek {
namespace {

using testing_support::TTestConnection;
using testing_support::TTestWireServer;

// Returns the code of an EVARSEKEngineError thrown by action, or 0 if it returns normally; any
// other exception passes through to the test.
uint16_t EngineCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// The form is chosen when the session is made: a remote session before it connects has its
// settings' defaults and no connection, refuses what needs one and sends nothing; a local
// session has no server to call.
TEST(SessionForms, ARemoteSessionBeforeItConnectsAndALocalSessionHaveNoServer) {
  TDataEngine engine;
  // The engine owns both sessions, so SessionCount counts the remote and the local one and
  // FreeSession later drops it to one.
  TRemoteDataSession& remote = *CreateRemoteSession(engine);
  TDataSession& local = *engine.CreateSession();
  EXPECT_EQ(engine.SessionCount(), 2u);
  EXPECT_TRUE(remote.IsRemote());
  EXPECT_FALSE(local.IsRemote());
  const TRemoteSettings& settings = remote.RemoteSettings();
  EXPECT_FALSE(settings.Encryption);
  // The expected values are the defaults the remote settings start with; the tests below change
  // them per test.
  EXPECT_EQ(settings.EncryptionPassword, "quilmarsode");
  EXPECT_EQ(settings.Compression, 0);
  EXPECT_EQ(settings.Address, "127.0.0.1");
  EXPECT_EQ(settings.Port, 12005);
  EXPECT_EQ(settings.Timeout, 300);
  EXPECT_EQ(settings.PingInterval, 60);
  EXPECT_EQ(remote.RemoteLink(), nullptr);
  EXPECT_EQ(local.RemoteLink(), nullptr);

  // Settings and passwords wait for the login (SendRemoteState) without a connection.
  remote.SetLockRetryCount(3);
  remote.AddPassword("secret");
  EXPECT_EQ(remote.LockRetryCount(), 3);
  ASSERT_EQ(remote.ActivePasswords().size(), 1u);
  // Without a link this is expected to return without throwing, as nothing is sent.
  remote.SendRemoteState();

  // A database of a remote session is the server's: nothing opens without a connection.
  EXPECT_THROW(remote.OpenDataDirectory("Shop", "", false), ERemoteAbort);
  EXPECT_TRUE(remote.Directories().empty());
  TProcedureParams params;
  // The remote session without a link and the local session both end a procedure call with the
  // same lost-communication code.
  EXPECT_EQ(EngineCodeOf([&] { remote.CallRemoteProcedure("Greet", params); }),
            VARSEK_REMOTECOMMLOST);
  EXPECT_EQ(EngineCodeOf([&] { local.CallRemoteProcedure("Greet", params); }),
            VARSEK_REMOTECOMMLOST);
  engine.FreeSession(&remote);
  EXPECT_EQ(engine.SessionCount(), 1u);
}

class RemoteSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every test runs against the fixture's server port with a 5 second timeout and these
    // credentials; the server itself is started by each test.
    session_ = CreateRemoteSession(engine_);
    TRemoteSettings& settings = session_->RemoteSettings();
    settings.Port = server_.Port();
    settings.User = "Admin";
    settings.Password = "secret";
    settings.Timeout = 5;
  }
  void TearDown() override {
    // The hooks capture the test body's locals by reference, so they are cleared before anything
    // can call them after the body has returned.
    session_->Callbacks = {};  // they refer to the finished test body's variables
    link_.reset();
    server_.Stop();
  }

  // Creates the link on first use; a test that resets link_ gets a fresh, unconnected one on the
  // next call.
  TRemoteSession& Link() {
    if (!link_) link_ = std::make_unique<TRemoteSession>(*session_);
    return *link_;
  }
  // The server must be listening before Connect, and Login needs the connection Connect made.
  TRemoteSession& ConnectAndLogin() {
    server_.Start();
    Link().Connect();
    Link().Login();
    return Link();
  }
  // Sends one echo request with a string field and returns what came back.
  std::string Echo(const std::string& text) {
    // The lock is held from BeginRequest through ExchangeRequest; the test server answers this
    // request with the string it was sent, which Echo reads back.
    TRemoteRequestLock lock(Link());
    Link().BeginRequest(REQUEST_GETTABLENAMES).WriteString(text);
    return Link().ExchangeRequest().ReadString();
  }

  static uint16_t CodeOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const EVARSEKEngineError& error) {
      return error.ErrorCode();
    }
    return 0;
  }

  // Members are destroyed in reverse order, so link_, which refers to the session, goes before
  // engine_, which owns it, and server_ goes last.
  TTestWireServer server_;
  TDataEngine engine_;
  // Owned by engine_, not by the fixture.
  TRemoteDataSession* session_ = nullptr;
  std::unique_ptr<TRemoteSession> link_;
};

TEST_F(RemoteSessionTest, ConnectsLogsInExchangesAndLogsOut) {
  // The server does not listen on Address, so the connection succeeds only if Host is used in its
  // place.
  session_->RemoteSettings().Host = "localhost";  // a name, used instead of the address
  session_->RemoteSettings().Address = "192.0.2.1";
  TRemoteSession& link = ConnectAndLogin();
  EXPECT_TRUE(link.Connected());
  EXPECT_TRUE(link.LoggedIn());
  EXPECT_EQ(link.SessionId(), TTestWireServer::kSessionId);
  EXPECT_EQ(link.PeerVersion(), kEngineVersion);
  EXPECT_EQ(Echo("vorgang"), "vorgang");

  // The connect request: version, encryption flag, identity (name of at most 15 + pid), thread.
  std::vector<uint8_t> connect = server_.LastPayload(REQUEST_CONNECTPARAMS);
  TWireReader reader(connect.data(), connect.size());
  // false reads the plain connect form; the reconnect form, read with true, also carries the
  // session id.
  const TWireConnectRequest fields = ReadConnectRequest(reader, false);
  EXPECT_EQ(fields.Version, kEngineVersion);
  EXPECT_FALSE(fields.Encrypted);
  EXPECT_TRUE(fields.Identity.ends_with(std::to_string(platform::CurrentProcessId())));
  // The identity is a name cut to at most 15 characters followed by the process id.
  EXPECT_LE(fields.Identity.size(), 15 + std::to_string(platform::CurrentProcessId()).size());

  link.Disconnect();
  EXPECT_FALSE(link.Connected());
  EXPECT_FALSE(link.LoggedIn());
  // Polls for up to one second (100 × 10 ms), since the server may record the logout after
  // Disconnect has returned.
  for (int i = 0; i < 100 && server_.Count(REQUEST_LOGOUT) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_.Codes(), (std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN,
                                                    REQUEST_GETTABLENAMES, REQUEST_LOGOUT}));
}

TEST_F(RemoteSessionTest, ExchangesInEveryEncryptionAndCompressionCombination) {
  // Starting with encryption on makes the first combination, unencrypted, force a reconnect, and
  // the switch to encrypted forces another.
  session_->RemoteSettings().Encryption = true;
  TRemoteSession& link = ConnectAndLogin();
  for (bool encrypted : {false, true}) {
    for (uint8_t level : {0, 1, 9}) {
      for (size_t size : {size_t(0), size_t(17), size_t(1025), size_t(70000)}) {
        SCOPED_TRACE(testing::Message()
                     << "encrypted " << encrypted << " level " << int(level) << " size " << size);
        if (encrypted != session_->RemoteSettings().Encryption) {
          // The connection's encryption is agreed at connect: a fresh connection.
          link.Disconnect();
          session_->RemoteSettings().Encryption = encrypted;
          link.Connect();
          link.Login();
        }
        // The compression level changes between requests on the same connection, without a
        // reconnect.
        session_->RemoteSettings().Compression = level;
        std::string text(size, 'x');
        // The letters vary so compression gets uneven input; the sizes cover an empty string, a
        // small one and ones larger than a single read.
        for (size_t i = 0; i < size; ++i) text[i] = char('a' + (i * 7 + i / 13) % 26);
        // EXPECT_NO_THROW turns an exception into a failure of this combination, so the loop goes
        // on with the others.
        EXPECT_NO_THROW(EXPECT_EQ(Echo(text), text));
      }
    }
  }
}

TEST_F(RemoteSessionTest, WrongPasswordWithoutHookFailsAfterOneAttempt) {
  session_->RemoteSettings().Password = "wrong";
  server_.Start();
  Link().Connect();
  EXPECT_EQ(CodeOf([&] { Link().Login(); }), VARSEK_REMOTEINVLOGIN);
  // Without an OnRemoteLogin hook the refused attempt is the only one, and the connection is
  // closed.
  EXPECT_EQ(server_.Count(REQUEST_LOGIN), 1);
  EXPECT_FALSE(Link().Connected());
  EXPECT_FALSE(Link().LoggedIn());
}

TEST_F(RemoteSessionTest, LoginHookIsAskedUntilThreeAttempts) {
  struct Case {
    const char* name;
    std::vector<std::string> passwords;  // what the hook supplies, in turn; "" declines
    uint16_t code;
    int attempts;
  };
  // The first attempt uses the settings' password, so the hook is asked only after a refusal:
  // "always wrong" makes 3 attempts with bad1 and bad2, "right at the last attempt" succeeds on
  // the third with secret, and "declines" stops after the first.
  const Case cases[] = {
      {"always wrong", {"bad1", "bad2", "bad3"}, VARSEK_REMOTEINVLOGIN, 3},
      {"right at the last attempt", {"bad1", "secret"}, 0, 3},
      {"declines", {""}, VARSEK_REMOTEINVLOGIN, 1},
  };
  server_.Start();
  // The server keeps running across cases, so its login count is checked against a running total.
  int total_attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_->RemoteSettings().Password = "wrong";
    size_t asked = 0;
    session_->Callbacks.OnRemoteLogin = [&](std::string& user, std::string& password) {
      EXPECT_TRUE(user.empty());  // cleared after a refused attempt
      const std::string next = c.passwords.at(asked++);
      if (next.empty()) return false;
      user = "Admin";
      password = next;
      return true;
    };
    // A fresh link per case, since a refused login leaves the connection closed.
    link_.reset();
    Link().Connect();
    EXPECT_EQ(CodeOf([&] { Link().Login(); }), c.code);
    EXPECT_EQ(Link().LoggedIn(), c.code == 0);
    total_attempts += c.attempts;
    EXPECT_EQ(server_.Count(REQUEST_LOGIN), total_attempts);
  }
}

TEST_F(RemoteSessionTest, ConnectFailuresRaiseTheirCodes) {
  // The server answers the connect request with this code, and Connect raises it as an engine
  // error.
  server_.connect_result = VARSEK_REMOTEENCRYPTREQ;
  server_.Start();
  EXPECT_EQ(CodeOf([&] { Link().Connect(); }), VARSEK_REMOTEENCRYPTREQ);
  EXPECT_FALSE(Link().Connected());

  // Names that do not resolve.
  for (auto [host, service] :
       {std::pair{"", "no-such-service-here"}, std::pair{"no-such-host.invalid", ""}}) {
    server_.connect_result = 0;
    session_->RemoteSettings().Host = host;
    session_->RemoteSettings().Service = service;
    link_.reset();
    EXPECT_EQ(CodeOf([&] { Link().Connect(); }), VARSEK_REMOTECONNECT) << host << service;
  }
  // Cleared so the last connect uses the numeric Address, which the error then reports.
  session_->RemoteSettings().Host.clear();
  session_->RemoteSettings().Service.clear();

  server_.Stop();  // nothing listens on the port any more
  link_.reset();
  try {
    Link().Connect();
    ADD_FAILURE() << "connected to a closed port";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_REMOTECONNECT);
    EXPECT_EQ(error.ServerAddress(), "127.0.0.1");
  }
}

TEST_F(RemoteSessionTest, DroppedConnectionReconnectsAndResendsTheRequest) {
  ConnectAndLogin();
  // The server cuts the connection when this request arrives; the session asks the reconnect hook,
  // which leaves go_on true, then reconnects and resends.
  server_.drop_on_code = REQUEST_GETTABLENAMES;
  int hook_calls = 0;
  session_->Callbacks.OnRemoteReconnect = [&](bool& go_on, bool&) {
    ++hook_calls;
    EXPECT_TRUE(go_on);
  };
  EXPECT_EQ(Echo("after the cut"), "after the cut");
  EXPECT_EQ(hook_calls, 1);
  // The resend arrives on a second connection, preceded by a reconnect request rather than a new
  // login.
  EXPECT_EQ(server_.Connections(), 2);
  EXPECT_EQ(server_.Codes(),
            (std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_GETTABLENAMES,
                                   REQUEST_RECONNECT, REQUEST_GETTABLENAMES}));
  // The reconnect names the session; no second login.
  std::vector<uint8_t> reconnect = server_.LastPayload(REQUEST_RECONNECT);
  TWireReader reader(reconnect.data(), reconnect.size());
  EXPECT_EQ(ReadConnectRequest(reader, true).SessionId, TTestWireServer::kSessionId);
  EXPECT_TRUE(Link().LoggedIn());
}

TEST_F(RemoteSessionTest, ReconnectHookThatStopsAskingAbortsLaterLossesSilently) {
  ConnectAndLogin();
  int hook_calls = 0;
  // stop_asking set here means the hook is not asked on later losses, and go_on false abandons the
  // request.
  session_->Callbacks.OnRemoteReconnect = [&](bool& go_on, bool& stop_asking) {
    ++hook_calls;
    go_on = false;
    stop_asking = true;
  };
  for (int round = 0; round < 2; ++round) {
    server_.drop_on_code = REQUEST_GETTABLENAMES;
    EXPECT_THROW(Echo("x"), ERemoteAbort);
    EXPECT_FALSE(Link().Connected());
    // The server waits for the next connection: let the session reach it once more.
    if (round == 0) {
      EXPECT_THROW(Echo("y"), ERemoteAbort);  // not asked again, not even reconnecting
    }
  }
  EXPECT_EQ(hook_calls, 1);
  // Only the first connection is ever made: after the hook gave up, no reconnect is attempted in
  // either round.
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(RemoteSessionTest, TimeoutWithAndWithoutTheHook) {
  // One second against the server's 1500 ms delay, so each delayed answer misses one full wait.
  session_->RemoteSettings().Timeout = 1;
  ConnectAndLogin();
  server_.delay_ms = 1500;

  // No hook: the wait fails, the session reconnects once and the request completes.
  server_.delay_on_code = REQUEST_GETTABLENAMES;
  EXPECT_EQ(Echo("late"), "late");
  // Without a hook the timed-out exchange is retried on a new connection, recorded as one
  // reconnect.
  EXPECT_EQ(server_.Count(REQUEST_RECONNECT), 1);

  // A hook that keeps the connection: one more full period on the same connection.
  int asked = 0;
  // Returns true only on its first call: the first delayed exchange waits again on the same
  // connection, the next one is given up.
  session_->Callbacks.OnRemoteTimeout = [&] { return ++asked == 1; };
  server_.delay_on_code = REQUEST_GETTABLENAMES;
  EXPECT_EQ(Echo("waited"), "waited");
  EXPECT_EQ(asked, 1);
  // Still one reconnect: the extra wait needed no new connection.
  EXPECT_EQ(server_.Count(REQUEST_RECONNECT), 1);

  // A hook that declines: the operation ends silently and the connection is closed.
  server_.delay_on_code = REQUEST_GETTABLENAMES;
  // A declining hook ends the operation with ERemoteAbort rather than an engine error, and the
  // connection is closed.
  EXPECT_THROW(Echo("given up"), ERemoteAbort);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(Link().Connected());
}

TEST_F(RemoteSessionTest, MalformedResponsesEndTheConnectionWithoutTrustingTheirLengths) {
  // Each bad answer comes twice: to the request and to its resend after the reconnect.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // A prefix of kWirePrefixSize bytes: the 16-byte digest first, then a little-endian length in
  // bytes 16 to 19.
  std::vector<uint8_t> huge(kWirePrefixSize, 0);
  const Md5Digest digest = Md5Of("QZXNGZ_OAC");
  std::copy(digest.begin(), digest.end(), huge.begin());
  huge[16] = 0xF8, huge[17] = 0xFF, huge[18] = 0xFF, huge[19] = 0xFF;  // 4 GiB - 8
  std::vector<uint8_t> cut = huge;
  cut[16] = 64, cut[17] = cut[18] = cut[19] = 0;  // 64 bytes announced, 20 sent, then closed
  const Case cases[] = {
      {"wrong signature", std::vector<uint8_t>(32, 0x41)},
      {"length claiming gigabytes", huge},
      {"closed in mid-message", cut},
  };
  // Atomic because the handler runs on the server's thread while the test body writes it.
  std::atomic<size_t> which{0};
  server_.handlers[REQUEST_GETTABLENAMES] = [&](TTestConnection& connection) {
    // Sends the case's bytes, then shuts the socket both ways, so the session reads end of stream
    // after them.
    connection.SendRaw(cases[which].bytes);
    ::shutdown(connection.Handle(), SHUT_RDWR);
  };
  ConnectAndLogin();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    which = i;
    const int connections = server_.Connections();
    // Each case ends in lost communication, not in an attempt to read the announced length.
    EXPECT_EQ(CodeOf([&] { Echo("x"); }), VARSEK_REMOTECOMMLOST);
    EXPECT_FALSE(Link().Connected());
    // One reconnect for the resend, then given up; from the second case on the session also
    // reconnects before it sends, having lost the connection in the case before.
    EXPECT_EQ(server_.Connections(), connections + (i == 0 ? 1 : 2));
  }
  server_.Stop();  // its thread may still be writing the last case's bytes
}

TEST_F(RemoteSessionTest, ErrorResponsesRaiseWithTheServerTexts) {
  // Answers with an error code and a database name and line, which the session must copy into the
  // exception.
  server_.handlers[REQUEST_OPENDATADIR] = [](TTestConnection& connection) {
    TWireError error;
    error.DatabaseName = "Kunden";
    error.Line = 4;
    connection.SendError(VARSEK_REMOTENODB, error);
  };
  ConnectAndLogin();
  // Set after the connection is made, so it affects only the address text the error reports.
  session_->RemoteSettings().Host = "localhost";  // the address text prefers the host
  TRemoteRequestLock lock(Link());
  Link().BeginRequest(REQUEST_OPENDATADIR).WriteString("Kunden");
  try {
    Link().ExchangeRequest();
    ADD_FAILURE() << "no error raised";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_REMOTENODB);
    EXPECT_EQ(error.DatabaseName(), "Kunden");
    EXPECT_EQ(error.Line(), 4);
    EXPECT_EQ(error.ServerAddress(), "localhost");
  }
  EXPECT_TRUE(Link().Connected());  // an error response is no lost connection
}

TEST_F(RemoteSessionTest, PasswordAndProcedureCallbacksAreAnsweredInsideTheReceive) {
  // The server asks for a password, then reports procedure progress, then answers with what
  // the two answers were.
  server_.handlers[REQUEST_PROCEDURE] = [](TTestConnection& connection) {
    TWireWriter callback(kWireHeaderSize);
    callback.WriteU16(uint16_t(TCallbackKind::ckPassword));
    // Sends a callback in place of the answer; the session must handle it inside its receive and
    // reply before the final answer comes.
    connection.Send(VARSEK_REMOTECALLBACK, callback);
    // The hook sends a request of its own before the answer.
    EXPECT_TRUE(connection.Read());
    EXPECT_EQ(connection.Code(), REQUEST_ADDPASSWORD);
    const std::string added = connection.Request().ReadString();
    TWireWriter added_ok(kWireHeaderSize);
    connection.Send(0, added_ok);
    EXPECT_TRUE(connection.Read());
    EXPECT_EQ(connection.Code(), REQUEST_CALLBACKRESPONSE);
    // The hook's return value, sent back in the callback response.
    const bool try_again = connection.Request().ReadBool();

    callback.Reset(kWireHeaderSize);
    callback.WriteU16(uint16_t(TCallbackKind::ckProcedureProgress));
    callback.WriteString("halfway");
    callback.WriteU16(50);
    callback.WriteBool(true);
    connection.Send(VARSEK_REMOTECALLBACK, callback);
    EXPECT_TRUE(connection.Read());
    EXPECT_EQ(connection.Code(), REQUEST_CALLBACKRESPONSE);
    // The progress hook set go_on to false, and that is what the session sends back.
    const bool go_on = connection.Request().ReadBool();

    TWireWriter result(kWireHeaderSize);
    result.WriteString(added);
    result.WriteBool(try_again);
    result.WriteBool(go_on);
    // The final answer reports what the server got, so the test body can check it.
    connection.Send(0, result);
  };
  ConnectAndLogin();
  session_->Callbacks.OnPasswordRequest = [&] {
    // The outer request's lock is held on this same thread, so taking it again here must not
    // block.
    TRemoteRequestLock nested(Link());
    Link().BeginRequest(REQUEST_ADDPASSWORD).WriteString("tablepw");
    Link().ExchangeRequest();
    return true;
  };
  std::string status;
  session_->Callbacks.OnRemoteProcedureProgress = [&](std::string_view text, uint16_t percent,
                                                      bool& go_on) {
    status = std::string(text) + " " + std::to_string(percent);
    go_on = false;
  };
  TRemoteRequestLock lock(Link());
  Link().BeginRequest(REQUEST_PROCEDURE).WriteString("proc");
  TWireReader& result = Link().ExchangeRequest();
  EXPECT_EQ(result.ReadString(), "tablepw");
  EXPECT_TRUE(result.ReadBool());
  EXPECT_FALSE(result.ReadBool());
  EXPECT_EQ(status, "halfway 50");
}

TEST_F(RemoteSessionTest, OtherCallbacksReturnToTheCaller) {
  server_.handlers[REQUEST_OPTIMIZETABLE] = [](TTestConnection& connection) {
    for (uint16_t percent : {40, 80}) {
      TWireWriter callback(kWireHeaderSize);
      callback.WriteU16(uint16_t(TCallbackKind::ckProgress));
      callback.WriteU16(percent);
      connection.Send(VARSEK_REMOTECALLBACK, callback);
    }
    TWireWriter done(kWireHeaderSize);
    done.WriteU32(12);
    connection.Send(0, done);
  };
  ConnectAndLogin();
  TRemoteRequestLock lock(Link());
  Link().BeginRequest(REQUEST_OPTIMIZETABLE);
  // Sending and receiving apart lets the caller see callbacks: ReceiveResponse returns a callback
  // kind for each one and an empty result at the final answer.
  Link().SendRequest();
  std::vector<uint16_t> seen;
  while (auto kind = Link().ReceiveResponse()) {
    EXPECT_EQ(*kind, TCallbackKind::ckProgress);
    seen.push_back(Link().Response().ReadU16());
  }
  // Called once the final answer has arrived and before its fields are read.
  Link().CheckResponse();
  EXPECT_EQ(Link().Response().ReadU32(), 12u);
  EXPECT_EQ(seen, (std::vector<uint16_t>{40, 80}));

  // Through ExchangeRequest, which expects none, a callback is an error.
  Link().BeginRequest(REQUEST_OPTIMIZETABLE);
  EXPECT_EQ(CodeOf([&] { Link().ExchangeRequest(); }), VARSEK_REMOTECALLBACKERR);
}

TEST_F(RemoteSessionTest, ProgressIsReportedInSteps) {
  ConnectAndLogin();
  // 200000 bytes, so both the send and the receive take several socket calls and report progress
  // in between.
  const std::string big(200000, 'p');  // several socket calls each way
  struct Case {
    uint16_t steps;
    unsigned step;
  };
  // With 0 steps only a start and an end report are expected; with 10 each report in between must
  // be at least 10 percent above the one before it.
  for (const Case& c : {Case{0, 100}, Case{10, 10}}) {
    SCOPED_TRACE(c.steps);
    session_->SetProgressSteps(c.steps);
    std::vector<std::pair<uint32_t, uint8_t>> sent, received;
    session_->Callbacks.OnRemoteSendProgress = [&](uint32_t bytes, uint8_t percent) {
      sent.emplace_back(bytes, percent);
    };
    session_->Callbacks.OnRemoteReceiveProgress = [&](uint32_t bytes, uint8_t percent) {
      received.emplace_back(bytes, percent);
    };
    EXPECT_EQ(Echo(big), big);
    // Grown for the exchange, shrunk back after it.
    EXPECT_LE(Link().BufferCapacity(), 2 * TRemoteSession::kBufferShrinkSize);
    for (auto* reports : {&sent, &received}) {
      ASSERT_GE(reports->size(), 2u);
      EXPECT_EQ(reports->front(), (std::pair<uint32_t, uint8_t>{0, 0}));
      EXPECT_EQ(reports->back().second, 100);
      // The byte count at 100 percent exceeds the string's length, as it counts the whole message.
      EXPECT_GT(reports->back().first, big.size());
      for (size_t i = 1; i + 1 < reports->size(); ++i)
        EXPECT_GE((*reports)[i].second, (*reports)[i - 1].second + c.step);
      if (c.steps == 0) {
        EXPECT_EQ(reports->size(), 2u);
      }
    }
    // Cleared so the next case starts with empty hooks.
    session_->Callbacks.OnRemoteSendProgress = nullptr;
    session_->Callbacks.OnRemoteReceiveProgress = nullptr;
  }
}

TEST_F(RemoteSessionTest, TraceRecordsDescribeEachStep) {
  session_->RemoteSettings().Trace = true;
  std::vector<TTraceRecord> records;
  session_->Callbacks.OnRemoteTrace = [&](const TTraceRecord& record) {
    records.push_back(record);
    // The hook throws on every record; Echo and the other steps still succeed, so the session must
    // contain the exception.
    throw std::runtime_error("a failing trace hook changes nothing");
  };
  server_.handlers[REQUEST_TABLEEXISTS] = [](TTestConnection& connection) {
    connection.SendError(VARSEK_REMOTENODB);
  };
  ConnectAndLogin();
  // Drops the records of the connect and the login, so only the echo's send and receive are
  // counted.
  records.clear();
  EXPECT_EQ(Echo("t"), "t");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].EventKind, TTraceEventKind::tkSend);
  EXPECT_EQ(records[0].RequestCode, REQUEST_GETTABLENAMES);
  EXPECT_EQ(records[0].RequestName, "REQUEST_GETTABLENAMES");
  EXPECT_EQ(records[0].RequestSize % 8, 0u);
  EXPECT_EQ(records[0].ResultCode, 0);
  EXPECT_EQ(records[1].EventKind, TTraceEventKind::tkReceive);
  // A receive record has no request code; the request is on the send record.
  EXPECT_EQ(records[1].RequestCode, 0);
  EXPECT_EQ(records[1].ResultCode, 0);
  EXPECT_GE(records[1].ResponseSize, 32u);
  EXPECT_EQ(records[1].Port, server_.Port());
  EXPECT_EQ(records[1].UserName, "Admin");

  records.clear();
  {
    TRemoteRequestLock lock(Link());
    Link().BeginRequest(REQUEST_TABLEEXISTS);
    EXPECT_EQ(CodeOf([&] { Link().ExchangeRequest(); }), VARSEK_REMOTENODB);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].ResultCode, VARSEK_REMOTENODB);
  EXPECT_EQ(records[1].ResultName, "VARSEK_REMOTENODB");

  records.clear();
  Link().Disconnect();
  ASSERT_FALSE(records.empty());
  // Disconnect's last record is a disconnect record.
  EXPECT_EQ(records.back().EventKind, TTraceEventKind::tkDisconnect);

  records.clear();
  Link().Connect();
  ASSERT_FALSE(records.empty());
  // The first record of a connect carries no request or result code and no sizes.
  EXPECT_EQ(records.front().EventKind, TTraceEventKind::tkConnect);
  EXPECT_EQ(records.front().RequestCode, 0);
  EXPECT_EQ(records.front().RequestSize, 0u);
  EXPECT_EQ(records.front().ResultCode, 0);
  EXPECT_EQ(records.front().ResponseSize, 0u);
}

TEST_F(RemoteSessionTest, PingRunsOnItsOwnThreadWithoutWaitingForAnAnswer) {
  session_->RemoteSettings().Ping = true;
  // One-second interval; the test then polls for up to three seconds (300 × 10 ms) for the first
  // ping.
  session_->RemoteSettings().PingInterval = 1;
  TRemoteSession& link = ConnectAndLogin();
  EXPECT_TRUE(link.PingThreadRunning());
  for (int i = 0; i < 300 && server_.Count(REQUEST_PING) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(server_.Count(REQUEST_PING), 1);
  // Requests still pair with their own responses while pings go out.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Echo(std::to_string(i)), std::to_string(i));

  // A new interval re-arms the timer and keeps the one thread.
  session_->RemoteSettings().PingInterval = 2;
  // Each call re-reads the settings: a changed interval keeps the ping thread, and Ping false
  // stops it.
  link.PingSettingsChanged();
  EXPECT_TRUE(link.PingThreadRunning());
  session_->RemoteSettings().Ping = false;
  link.PingSettingsChanged();
  EXPECT_FALSE(link.PingThreadRunning());
  const int pings = server_.Count(REQUEST_PING);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // After the thread stopped, no ping arrives during the 1300 ms wait.
  EXPECT_EQ(server_.Count(REQUEST_PING), pings);
}

TEST_F(RemoteSessionTest, SessionParamsGoToTheServerWhenLoggedIn) {
  server_.handlers[REQUEST_SESSIONPARAMS] = [](TTestConnection& connection) {
    TWireWriter ok(kWireHeaderSize);
    connection.Send(0, ok);
  };
  server_.Start();
  // There is no link yet, so the value is only kept and reaches the server later, in the
  // parameters sent after the login.
  session_->SetLockWaitTime(250);  // no link yet: nothing sent
  session_->SetRemoteLink(std::make_unique<TRemoteSession>(*session_));
  auto& remote = static_cast<TRemoteSession&>(*session_->RemoteLink());
  remote.Connect();
  remote.Login();
  session_->SetLockProtocol(TLockProtocol::lpOptimistic);
  // One message after the login: the login itself sent none, and this SetLockProtocol call sent
  // all parameters at once.
  EXPECT_EQ(server_.Count(REQUEST_SESSIONPARAMS), 1);
  const std::vector<uint8_t> payload = server_.LastPayload(REQUEST_SESSIONPARAMS);
  TWireReader reader(payload.data(), payload.size());
  // Fields in order: two flags, the retry count as one byte, the wait time as two, the protocol as
  // one and the progress steps as two; AtEnd shows nothing follows.
  EXPECT_EQ(reader.ReadBool(), session_->ForceBufferFlush());
  EXPECT_EQ(reader.ReadBool(), session_->StrictChangeDetection());
  EXPECT_EQ(reader.ReadU8(), session_->LockRetryCount());
  EXPECT_EQ(reader.ReadU16(), 250);
  EXPECT_EQ(reader.ReadU8(), uint8_t(TLockProtocol::lpOptimistic));
  EXPECT_EQ(reader.ReadU16(), session_->ProgressSteps());
  EXPECT_TRUE(reader.AtEnd());
}

}  // namespace
}  // namespace varsek
