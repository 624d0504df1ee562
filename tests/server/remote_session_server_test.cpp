// The remote client session against the real server over loopback TCP: login attempts with and
// without the login hook, every encryption and compression combination with payloads around
// the compression limits, a connection the server cuts in the middle of a request, which the
// client resumes and completes, and an encrypted-only server refusing a plain client.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/core/data_session.h"
#include "engine/remote/remote_session.h"
#include "engine/util/error_codes.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

// A client engine with one remote session aimed at the fixture's main port.
class RemoteClient {
 public:
  RemoteClient(ServerFixture& fixture, std::string user = "Admin",
               std::string password = "TwHelmo") {
    session_ = CreateRemoteSession(engine_);
    TRemoteSettings& settings = session_->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = fixture.Port();
    settings.User = std::move(user);
    settings.Password = std::move(password);
    settings.Timeout = 20;
  }
  ~RemoteClient() {
    remote_.reset();
    engine_.FreeSession(session_);
  }
  TRemoteDataSession& Session() { return *session_; }
  TRemoteSession& Remote() {
    if (!remote_) remote_ = std::make_unique<TRemoteSession>(*session_);
    return *remote_;
  }
  // One request with a string field; the response's first string.
  std::string Echo(uint16_t code, const std::string& text) {
    TRemoteSession& remote = Remote();
    remote.LockRequests();
    try {
      remote.BeginRequest(code).WriteString(text);
      std::string answer = remote.ExchangeRequest().ReadString();
      remote.UnlockRequests();
      return answer;
    } catch (...) {
      remote.UnlockRequests();
      throw;
    }
  }

 private:
  TDataEngine engine_;
  TRemoteDataSession* session_ = nullptr;
  std::unique_ptr<TRemoteSession> remote_;
};

uint16_t ErrorCodeOfCall(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

size_t CountLog(ServerFixture& fixture, std::string_view text) {
  size_t count = 0;
  for (const auto& record : fixture.Log().Records()) count += record.Text == text;
  return count;
}

// A test handler that answers a request with its own string field.
constexpr uint16_t kEcho = 846;

TEST(RemoteSessionWithServer, LoginAttempts) {
  ServerFixture fixture;
  {
    RemoteClient client(fixture);
    client.Remote().Connect();
    client.Remote().Login();
    EXPECT_TRUE(client.Remote().LoggedIn());
    client.Remote().Disconnect();
  }
  EXPECT_TRUE(fixture.Log().WaitFor("Logout", 7));
  {
    // Without a hook a wrong password is tried once.
    RemoteClient client(fixture, "Admin", "wrong");
    client.Remote().Connect();
    EXPECT_EQ(ErrorCodeOfCall([&] { client.Remote().Login(); }), VARSEK_REMOTEINVLOGIN);
    EXPECT_EQ(CountLog(fixture, "Invalid login"), 1u);
  }
  {
    // With a hook that keeps answering wrongly: three attempts in all.
    RemoteClient client(fixture, "Admin", "wrong");
    int asked = 0;
    client.Session().Callbacks.OnRemoteLogin = [&](std::string& user, std::string& password) {
      ++asked;
      user = "Admin";
      password = "still wrong";
      return true;
    };
    client.Remote().Connect();
    EXPECT_EQ(ErrorCodeOfCall([&] { client.Remote().Login(); }), VARSEK_REMOTEINVLOGIN);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(CountLog(fixture, "Invalid login"), 4u);
  }
  {
    // A hook that answers rightly at the second attempt.
    RemoteClient client(fixture, "Admin", "wrong");
    client.Session().Callbacks.OnRemoteLogin = [](std::string& user, std::string& password) {
      user = "Admin";
      password = "TwHelmo";
      return true;
    };
    client.Remote().Connect();
    client.Remote().Login();
    EXPECT_TRUE(client.Remote().LoggedIn());
  }
}

TEST(RemoteSessionWithServer, EncryptionAndCompressionCombinations) {
  ServerFixture fixture;
  fixture.Server().SetRequestHandler(
      kEcho, [](TRequestContext& c) { c.Response.WriteString(c.Request.ReadString()); });
  std::string sizes[] = {std::string(10, 'a'), std::string(17, 'b'), std::string(1500, 'c'),
                         std::string(70000, 'd')};
  for (bool encrypted : {false, true}) {
    for (uint8_t level : {0, 1, 6, 9}) {
      SCOPED_TRACE(std::string(encrypted ? "encrypted" : "plain") + " level " +
                   std::to_string(level));
      RemoteClient client(fixture);
      client.Session().RemoteSettings().Encryption = encrypted;
      client.Session().RemoteSettings().Compression = level;
      client.Remote().Connect();
      client.Remote().Login();
      for (const std::string& text : sizes) EXPECT_EQ(client.Echo(kEcho, text), text);
    }
  }
}

// The server side closes the socket in the middle of a request: the client reconnects to its
// session and sends the request again, which then completes.
TEST(RemoteSessionWithServer, CutConnectionIsResumedAndTheRequestCompleted) {
  ServerFixture fixture;
  std::atomic<int> calls{0};
  fixture.Server().SetRequestHandler(kEcho, [&](TRequestContext& c) {
    std::string text = c.Request.ReadString();
    if (calls++ == 0) c.Thread.CloseConnection();  // the answer cannot reach the client
    c.Response.WriteString(text);
  });
  RemoteClient client(fixture);
  client.Remote().Connect();
  client.Remote().Login();
  int32_t session_id = client.Remote().SessionId();
  EXPECT_EQ(client.Echo(kEcho, "resent"), "resent");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(client.Remote().SessionId(), session_id);
  EXPECT_TRUE(fixture.Log().Contains("Re-connection accepted", 4));
  EXPECT_EQ(fixture.Server().SessionCount(), 1u);
  EXPECT_EQ(client.Echo(kEcho, "after"), "after");
}

TEST(RemoteSessionWithServer, EncryptedOnlyServerRefusesAPlainClient) {
  ServerFixture fixture(true);
  RemoteClient plain(fixture);
  EXPECT_EQ(ErrorCodeOfCall([&] { plain.Remote().Connect(); }), VARSEK_REMOTEENCRYPTREQ);
  RemoteClient encrypted(fixture);
  encrypted.Session().RemoteSettings().Encryption = true;
  encrypted.Remote().Connect();
  encrypted.Remote().Login();
  EXPECT_TRUE(encrypted.Remote().LoggedIn());
  // A client with another encryption password cannot log in.
  RemoteClient stranger(fixture);
  stranger.Session().RemoteSettings().Encryption = true;
  stranger.Session().RemoteSettings().EncryptionPassword = "not the server's";
  stranger.Remote().Connect();
  EXPECT_NE(ErrorCodeOfCall([&] { stranger.Remote().Login(); }), 0);
  RemoteClient after(fixture);
  after.Session().RemoteSettings().Encryption = true;
  after.Remote().Connect();
  after.Remote().Login();
  EXPECT_TRUE(after.Remote().LoggedIn());
}

}  // namespace
}  // namespace varsek::testing
