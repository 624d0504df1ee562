// The engine component as a database server: activation starts the admin listener and then the
// main listener, a listener that cannot start leaves the engine inactive, and trigger events
// run on several server connections at once, each with the record wrapper of its own cursor.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component_test_support.h"
#include "components/record_wrapper.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_session.h"
#include "engine/util/little_endian.h"
#include "framework/field.h"
#include "server/data_server.h"

namespace varsek {
namespace {

using testing::MakeField;

class EngineServerTest : public testing::ComponentTest {
 protected:
  void SetUp() override {
    InstallRecordWrapperBinder();
    TVARSEKEngine& e = engine();
    e.SetEngineType(TEngineType::etServer);
    e.SetServerMainAddress("127.0.0.1");
    e.SetServerAdminAddress("127.0.0.1");
    e.SetServerMainPort(0);  // the system chooses
    e.SetServerAdminPort(0);
    e.SetServerConfigFileName(scratch_.path() + "/keltor.scf");
    // The lock lets Log() copy the list while this handler appends to it from whichever thread
    // raises the log event.
    e.OnServerLogEvent = [this](TVARSEKEngine&, const TServerLogRecord& record) {
      std::lock_guard<std::mutex> guard(log_lock_);
      log_.push_back(record.Text);
    };
  }
  void TearDown() override {
    engine().ResetToDefaults();  // inactive again, a client engine without events
    ComponentTest::TearDown();
  }
  static TVARSEKEngine& engine() { return TVARSEKEngine::Global(); }
  // Returns the engine's server as a TDataServer, so it is meaningful only while the engine is
  // active; after SetActive(false) the engine's Server() is nullptr, as the first test checks.
  static TDataServer& Server() {
    auto* server = dynamic_cast<TDataServer*>(engine().DataEngine().Server());
    EXPECT_NE(server, nullptr);
    return *server;
  }
  // Returns a copy taken under the lock, so callers can iterate without holding log_lock_ while
  // the handler keeps appending.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(log_lock_);
    return log_;
  }

  std::mutex log_lock_;
  std::vector<std::string> log_;
};

// A client engine of its own with one remote session logged in to the component's server.
class Client {
 public:
  // Each Client owns a separate TDataEngine, so its session is a true remote connection to the
  // component's server and not a session of the global engine.
  explicit Client(uint16_t port) {
    session_ = CreateRemoteSession(engine_);
    TRemoteSettings& settings = session_->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = port;
    settings.User = "Admin";
    settings.Password = "TwHelmo";
    settings.Timeout = 20;
    ConnectRemoteSession(*session_);
  }
  // The session is freed through the same engine that created it; engine_ is destroyed only after
  // this body runs.
  ~Client() { engine_.FreeSession(session_); }
  TRemoteDataSession& Session() { return *session_; }

 private:
  // Declared before session_ so it is constructed before the constructor body uses it and outlives
  // the session.
  TDataEngine engine_;
  TRemoteDataSession* session_ = nullptr;
};

TEST_F(EngineServerTest, ActivationStartsTheAdminListenerThenTheMainListener) {
  int started = 0, stopped = 0;
  engine().OnServerStart = [&](TVARSEKEngine&) { ++started; };
  engine().OnServerStop = [&](TVARSEKEngine&) { ++stopped; };
  engine().SetActive(true);
  ASSERT_TRUE(engine().Active());
  TDataServer& server = Server();
  EXPECT_TRUE(server.AdminActive());
  EXPECT_TRUE(server.MainActive());
  EXPECT_EQ(started, 1);
  std::vector<std::string> starts;
  // Only the "Starting " lines are compared, and their order shows the admin listener starts
  // before the main one; both report the configured port 0, not the port the system picked.
  for (const std::string& text : Log())
    if (text.starts_with("Starting ")) starts.push_back(text);
  EXPECT_EQ(starts,
            (std::vector<std::string>{"Starting admin server on address 127.0.0.1 and port 0",
                                      "Starting server on address 127.0.0.1 and port 0"}));
  {
    // A client logs in on the main port.
    Client client(server.MainPort());
    EXPECT_TRUE(client.Session().IsRemote());
    // The client lives in this block so it has disconnected before the engine is deactivated
    // below.
    EXPECT_EQ(server.ConnectedSessionCount(), 1u);
  }
  engine().SetActive(false);
  EXPECT_EQ(engine().DataEngine().Server(), nullptr);
  EXPECT_EQ(stopped, 1);
}

TEST_F(EngineServerTest, AMainListenerThatCannotStartLeavesTheEngineInactive) {
  // 70000 exceeds the 16-bit TCP port range, so the main listener fails after the admin listener
  // has already started.
  engine().SetServerMainPort(70000);
  EXPECT_EQ(testing::DatabaseErrorOf([] { engine().SetActive(true); }),
            "Cannot start the server: invalid port 70000");
  EXPECT_FALSE(engine().Active());
  EXPECT_EQ(engine().DataEngine().Server(), nullptr);
  // The admin listener that had started is gone with the server: the engine starts again.
  engine().SetServerMainPort(0);
  engine().SetActive(true);
  EXPECT_TRUE(Server().MainActive());
}

// Triggers on several connections at once: each connection's session inserts through its own
// cursor; the before trigger changes the record, the after trigger reads the written one.
TEST_F(EngineServerTest, TriggersRunOnSeveralConnectionsAtOnce) {
  // The database is created by a local engine that is freed before the server is activated, so the
  // server's sessions are the only ones using the files.
  const std::string shop = scratch_.path() + "/shop";
  std::filesystem::create_directories(shop);
  {
    TDataEngine local_engine;
    TDataSession* local = local_engine.CreateSession();
    local->OpenDataDirectory("Shop", shop, false)
        .CreateTable("orders", false,
                     testing::MakeDefinition(
                         {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 16)},
                         {"", {1}}));
    local_engine.FreeSession(local);
  }
  // Atomics because the triggers run on the server's connection threads, several at a time.
  std::atomic<int> before{0}, after{0}, wrong{0};
  engine().BeforeInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                     const std::string&, TVARSEKRecord* record) {
    TField* name = record->FieldByName("Name");
    // Appends "+", e.g. for id 2003 the name "n2003" becomes "n2003+", which the after trigger
    // then expects to read back.
    name->SetAsString(name->AsString() + "+");
    ++before;
  };
  engine().AfterInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                    const std::string& table, TVARSEKRecord* record) {
    const int32_t id = record->FieldByName("ID")->AsInteger();
    if (table != "orders" ||
        record->FieldByName("Name")->AsString() != "n" + std::to_string(id) + "+")
      ++wrong;
    ++after;
  };
  engine().SetActive(true);
  Server().Configuration().SetDatabase("Shop", shop);

  constexpr int kClients = 4;
  constexpr int kInserts = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, c] {
      try {
        Client client(Server().MainPort());
        TDataCursor* cursor =
            TDataCursor::CreateCursor(client.Session().OpenDataDirectory("Shop", "", false));
        cursor->SetTableName("orders");
        cursor->OpenCursor();
        std::vector<uint8_t> record(cursor->RecordSize());
        for (int i = 0; i < kInserts; ++i) {
          // With i below 25 and a stride of 1000, the ids never collide across clients; client 3
          // writes 3000 to 3024.
          const int32_t id = c * 1000 + i;
          const std::string name = "n" + std::to_string(id);
          cursor->InitRecord(record.data());
          uint8_t value[4];
          // The integer is stored in little-endian byte order, four bytes wide.
          le::PutI32(value, id);
          cursor->PutField(1, record.data(), value, 4);
          cursor->PutField(2, record.data(), reinterpret_cast<const uint8_t*>(name.data()),
                           name.size());
          cursor->AppendRecord(record.data());
        }
        TDataCursor::FreeCursor(cursor);
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // 4 clients times 25 inserts gives 100 firings of each trigger.
  EXPECT_EQ(before, kClients * kInserts);
  EXPECT_EQ(after, kClients * kInserts);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace varsek
