// The remote form of a session's database, password, transaction and backup operations against
// a real server over loopback: each operation run remotely gives what it gives locally on the
// same database, errors arrive with their codes, and a handle the session was not given is
// refused.
#include "engine/remote/remote_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/storage/field_types.h"
#include "engine/util/error_codes.h"
#include "schema_test_support.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

// A test request that answers how many passwords the server session holds and its lock retry
// count.
constexpr uint16_t kServerState = 847;

TTableDefinition TwoFields() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 10)};
  return definition;
}

uint16_t ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// A server with the database "Shop" (tables alpha and beta), a local session on the same
// directory for comparison, and remote client sessions logged in as the administrator.
class RemoteSessionTest : public ::testing::Test {
 protected:
  RemoteSessionTest()
      : fixture_(false, [this](TConfigData& data) {
          fs::create_directories(ShopPath());
          data.Databases.push_back({"Shop", "the test database", ShopPath(), {}});
        }) {
    fixture_.Server().SetRequestHandler(kServerState, [](TRequestContext& c) {
      c.Response.WriteU32(uint32_t(c.Session.Local().ActivePasswords().size()));
      c.Response.WriteU8(c.Session.Local().LockRetryCount());
    });
    local_ = local_engine_.CreateSession();
    TDataDirectory& shop = LocalShop();
    shop.CreateTable("alpha", false, TwoFields());
    shop.CreateTable("beta", false, TwoFields());
  }
  ~RemoteSessionTest() override {
    for (TDataSession* session : clients_) client_engine_.FreeSession(session);
    local_engine_.FreeSession(local_);
  }

  std::string ShopPath() const { return fixture_.Dir().File("shop"); }
  TDataDirectory& LocalShop() { return local_->OpenDataDirectory("Shop", ShopPath(), false); }

  // before_connect runs on the session before it connects.
  TDataSession& NewClient(const std::function<void(TDataSession&)>& before_connect = {}) {
    TRemoteDataSession* session = CreateRemoteSession(client_engine_);
    clients_.push_back(session);
    if (before_connect) before_connect(*session);
    TRemoteSettings& settings = session->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = fixture_.Port();
    settings.User = "Admin";
    settings.Password = "TwHelmo";
    settings.Timeout = 20;
    ConnectRemoteSession(*session);
    return *session;
  }

  // A request with a directory handle and one Boolean, as a forger would send it.
  static uint16_t RawTableNames(TDataSession& session, uint32_t handle) {
    return ErrorCodeOf([&] {
      TRemoteRequestLock lock(*session.RemoteLink());
      TWireWriter& request = session.RemoteLink()->BeginRequest(REQUEST_GETTABLENAMES);
      request.WriteU32(handle);
      request.WriteBool(false);
      session.RemoteLink()->ExchangeRequest();
    });
  }

  static uint32_t ServerPasswordCount(TDataSession& session) {
    TRemoteRequestLock lock(*session.RemoteLink());
    session.RemoteLink()->BeginRequest(kServerState);
    return session.RemoteLink()->ExchangeRequest().ReadU32();
  }
  static uint8_t ServerLockRetryCount(TDataSession& session) {
    TRemoteRequestLock lock(*session.RemoteLink());
    session.RemoteLink()->BeginRequest(kServerState);
    TWireReader& response = session.RemoteLink()->ExchangeRequest();
    response.ReadU32();
    return response.ReadU8();
  }

  ServerFixture fixture_;
  TDataEngine local_engine_;
  TDataSession* local_ = nullptr;
  TDataEngine client_engine_;
  std::vector<TDataSession*> clients_;
};

TEST_F(RemoteSessionTest, DatabaseRequestsGiveTheLocalResults) {
  TDataSession& client = NewClient();
  TDataDirectory& remote = client.OpenDataDirectory("shop", "", false);
  EXPECT_NE(remote.RemoteHandle(), 0u);
  EXPECT_FALSE(remote.InMemory());
  // A second open of the same database adds a use to the same directory.
  EXPECT_EQ(&client.OpenDataDirectory("SHOP", "", false), &remote);
  EXPECT_EQ(remote.UseCount(), 2u);

  for (bool with_extensions : {false, true}) {
    std::vector<std::string> remote_names, local_names;
    remote.TableNames(remote_names, with_extensions);
    LocalShop().TableNames(local_names, with_extensions);
    std::sort(remote_names.begin(), remote_names.end());
    std::sort(local_names.begin(), local_names.end());
    EXPECT_EQ(remote_names, local_names) << "with extensions " << with_extensions;
    EXPECT_EQ(remote_names.size(), 2u);
  }
  for (const char* name : {"alpha", "BETA", "alpha.dat", " beta ", "gamma", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(remote.TableExists(name), LocalShop().TableExists(name));
  }

  // The handle goes with the last use: the server refuses it afterwards.
  uint32_t handle = remote.RemoteHandle();
  client.CloseDataDirectory(&remote);
  EXPECT_EQ(RawTableNames(client, handle), 0);
  client.CloseDataDirectory(&remote);
  EXPECT_TRUE(client.Directories().empty());
  EXPECT_EQ(RawTableNames(client, handle), VARSEK_REMOTEINVREQUEST);
  // The connection still serves the next request.
  EXPECT_TRUE(client.OpenDataDirectory("Shop", "", false).TableExists("alpha"));
}

// The server cuts the connection in the middle of a request: the client reconnects to its
// session, whose open database and running transaction are still there.
TEST_F(RemoteSessionTest, DatabaseAndTransactionOutliveALostConnection) {
  constexpr uint16_t kCut = 848;
  std::atomic<int> cuts{0};
  fixture_.Server().SetRequestHandler(kCut, [&](TRequestContext& c) {
    if (cuts++ == 0) c.Thread.CloseConnection();
  });
  TDataSession& client = NewClient();
  TDataDirectory& remote = client.OpenDataDirectory("Shop", "", false);
  remote.StartTransaction({"alpha"});
  {
    TRemoteRequestLock lock(*client.RemoteLink());
    client.RemoteLink()->BeginRequest(kCut);
    client.RemoteLink()->ExchangeRequest();
  }
  EXPECT_EQ(cuts.load(), 2);  // sent again after the reconnect
  std::vector<std::string> names;
  remote.TableNames(names, false);
  EXPECT_EQ(names.size(), 2u);
  // The transaction still holds its table: another session cannot take it until the commit.
  fixture_.Engine().SetTableTransLockRetryCount(2);
  fixture_.Engine().SetTableTransLockWaitTime(1);
  TDataDirectory& others = NewClient().OpenDataDirectory("Shop", "", false);
  EXPECT_NE(ErrorCodeOf([&] { others.StartTransaction({"alpha"}); }), 0);
  remote.Commit();
  EXPECT_FALSE(remote.InTransaction);
  others.StartTransaction({"alpha"});
  EXPECT_TRUE(others.InTransaction);
  others.Rollback();
}

TEST_F(RemoteSessionTest, UnknownDatabaseAndForeignHandlesAreRefused) {
  TDataSession& client = NewClient();
  EXPECT_EQ(ErrorCodeOf([&] { client.OpenDataDirectory("Nowhere", "", false); }),
            VARSEK_REMOTENODB);
  EXPECT_TRUE(client.Directories().empty());

  // Each session numbers its own handles: the other session's number must be one this session
  // never gave out (its first open is closed, so its second open has a number of its own).
  TDataSession& other = NewClient();
  other.CloseDataDirectory(&other.OpenDataDirectory("Shop", "", false));
  uint32_t others_handle = other.OpenDataDirectory("Shop", "", false).RemoteHandle();
  uint32_t own_handle = client.OpenDataDirectory("Shop", "", false).RemoteHandle();
  ASSERT_NE(others_handle, own_handle);
  struct Case {
    const char* what;
    uint32_t handle;
    uint16_t code;
  } cases[] = {
      {"own", own_handle, 0},
      {"another session's", others_handle, VARSEK_REMOTEINVREQUEST},
      {"forged", own_handle + 1000, VARSEK_REMOTEINVREQUEST},
      {"zero", 0, VARSEK_REMOTEINVREQUEST},
  };
  for (const Case& c : cases) EXPECT_EQ(RawTableNames(client, c.handle), c.code) << c.what;
  // A request whose fields end early is refused too, and the session goes on.
  EXPECT_NE(ErrorCodeOf([&] {
              TRemoteRequestLock lock(*client.RemoteLink());
              client.RemoteLink()->BeginRequest(REQUEST_STARTTRANS).WriteU32(own_handle);
              client.RemoteLink()->ExchangeRequest();
            }),
            0);
  EXPECT_TRUE(client.Directories().front()->TableExists("beta"));
}

TEST_F(RemoteSessionTest, PasswordsReachTheServerSession) {
  TDataSession& client = NewClient();
  struct Step {
    std::function<void()> change;
    uint32_t server_count;
  } steps[] = {
      {[&] { client.AddPassword("first"); }, 1},    {[&] { client.AddPassword("second"); }, 2},
      {[&] { client.AddPassword("first"); }, 2},  // already active
      {[&] { client.AddPassword(""); }, 2},  // empty: nothing
      {[&] { client.RemovePassword("first"); }, 1}, {[&] { client.RemovePassword("unknown"); }, 1},
      {[&] { client.RemoveAllPasswords(); }, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    EXPECT_EQ(ServerPasswordCount(client), steps[i].server_count) << "step " << i;
    EXPECT_EQ(client.ActivePasswords().size(), steps[i].server_count) << "step " << i;
  }
}

// What a session was given before it connected reaches the server with the login.
TEST_F(RemoteSessionTest, SettingsAndPasswordsGivenBeforeConnectingReachTheServer) {
  TDataSession& client = NewClient([](TDataSession& session) {
    session.AddPassword("early");
    session.AddPassword("later");
    session.SetLockRetryCount(3);
  });
  EXPECT_EQ(ServerPasswordCount(client), 2u);
  EXPECT_EQ(ServerLockRetryCount(client), 3);
  client.SetLockRetryCount(7);
  EXPECT_EQ(ServerLockRetryCount(client), 7);
}

TEST_F(RemoteSessionTest, TransactionsRunOnTheServer) {
  TDataSession& client = NewClient();
  TDataDirectory& remote = client.OpenDataDirectory("Shop", "", false);

  remote.StartTransaction();
  EXPECT_TRUE(remote.InTransaction);
  EXPECT_FALSE(remote.RestrictedTransaction);
  // The whole-database transaction holds the transaction region: another session's waits out
  // the server engine's retries and fails.
  fixture_.Engine().SetTableTransLockRetryCount(2);
  fixture_.Engine().SetTableTransLockWaitTime(1);
  TDataSession& other = NewClient();
  TDataDirectory& others = other.OpenDataDirectory("Shop", "", false);
  EXPECT_EQ(ErrorCodeOf([&] { others.StartTransaction(); }), VARSEK_TRANSLOCK);
  EXPECT_FALSE(others.InTransaction);

  remote.Commit(false, false);  // keeps running
  EXPECT_TRUE(remote.InTransaction);
  remote.Commit();
  EXPECT_FALSE(remote.InTransaction);
  others.StartTransaction({"alpha"});
  EXPECT_TRUE(others.InTransaction);
  EXPECT_TRUE(others.RestrictedTransaction);
  others.Rollback();
  EXPECT_FALSE(others.InTransaction);
  // Outside a transaction commit and rollback send nothing and change nothing.
  others.Commit();
  others.Rollback();
  EXPECT_FALSE(others.InTransaction);
  remote.StartTransaction();
  EXPECT_TRUE(remote.InTransaction);
  remote.Rollback();
  EXPECT_FALSE(remote.InTransaction);
}

TEST_F(RemoteSessionTest, BackupInfoAndRestoreThroughTheServer) {
  TDataSession& client = NewClient();
  TDataDirectory& remote = client.OpenDataDirectory("Shop", "", false);
  ASSERT_TRUE(remote.Backup("shop.bak", "nightly", 6, {"alpha", "beta"}));
  EXPECT_TRUE(fs::exists(fs::path(ShopPath()) / "shop.bak"));

  std::string description, local_description;
  double created = 0, local_created = 0;
  std::vector<std::string> tables, local_tables;
  ASSERT_TRUE(remote.GetBackupInfo("shop.bak", description, created, tables));
  ASSERT_TRUE(LocalShop().GetBackupInfo(ShopPath() + "/shop.bak", local_description, local_created,
                                        local_tables));
  EXPECT_EQ(description, "nightly");
  EXPECT_EQ(description, local_description);
  EXPECT_EQ(created, local_created);
  EXPECT_EQ(tables, local_tables);
  EXPECT_FALSE(remote.GetBackupInfo("none.bak", description, created, tables));

  LocalShop().DeleteTable("beta");
  EXPECT_FALSE(remote.TableExists("beta"));
  EXPECT_TRUE(remote.Restore("shop.bak", {"beta"}));
  EXPECT_TRUE(remote.TableExists("beta"));
  EXPECT_TRUE(LocalShop().TableExists("beta"));
}

// A client names a backup file only within its database's directory.
TEST_F(RemoteSessionTest, BackupFileNamesOutsideTheDatabaseAreRefused) {
  TDataSession& client = NewClient();
  TDataDirectory& remote = client.OpenDataDirectory("Shop", "", false);
  const std::string outside = fixture_.Dir().File("outside.bak");
  for (const std::string& name :
       {std::string("../outside.bak"), outside, std::string("..\\outside.bak"),
        std::string("sub/x.bak"), std::string(".."), std::string()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorCodeOf([&] { remote.Backup(name, "", 0, {"alpha"}); }), VARSEK_REMOTEINVREQUEST);
    std::string description;
    double created = 0;
    std::vector<std::string> tables;
    EXPECT_EQ(ErrorCodeOf([&] { remote.GetBackupInfo(name, description, created, tables); }),
              VARSEK_REMOTEINVREQUEST);
    EXPECT_EQ(ErrorCodeOf([&] { remote.Restore(name, {"alpha"}); }), VARSEK_REMOTEINVREQUEST);
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(remote.TableExists("alpha"));
}

}  // namespace
}  // namespace varsek::testing
