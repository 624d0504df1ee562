// Session components: the default session, names, activation with the settings handed to the
// engine session, automatic sessions, passwords and the remote settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "engine/core/data_session.h"
#include "engine/util/error_codes.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::DatabaseErrorOf;
using testing::EngineCodeOf;

// Message that setters of inactive-only settings throw while the session is active.
const char* const kSessionActive = "Cannot perform this operation on an active session";

class SessionComponentTest : public ComponentTest {
 protected:
  // The base teardown runs first, then the global engine's settings are reset so that later tests
  // start from the defaults (the remote test switches it to the server type).
  void TearDown() override {
    ComponentTest::TearDown();
    TVARSEKEngine::Global().ResetToDefaults();
  }
  static TVARSEKEngine& engine() { return TVARSEKEngine::Global(); }
};

TEST_F(SessionComponentTest, DefaultSessionAndDefaults) {
  TVARSEKSession& session = engine().DefaultSession();
  EXPECT_EQ(session.SessionName(), "Default");
  // With no owner and no name, the component starts inactive and local, with the defaults checked
  // below.
  auto fresh = std::make_unique<TVARSEKSession>(nullptr);
  EXPECT_EQ(fresh->SessionName(), "");
  EXPECT_FALSE(fresh->Active());
  EXPECT_FALSE(fresh->AutoSessionName());
  EXPECT_EQ(fresh->SessionType(), TSessionType::stLocal);
  EXPECT_TRUE(fresh->KeepConnections());
  EXPECT_EQ(fresh->ProgressSteps(), 20);
  EXPECT_EQ(fresh->LockRetryCount(), 15);
  EXPECT_EQ(fresh->LockWaitTime(), 100);
  EXPECT_EQ(fresh->LockProtocol(), TLockProtocol::lpPessimistic);
  EXPECT_EQ(fresh->RemoteEncryptionPassword(), "quilmarsode");
  EXPECT_EQ(fresh->RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(fresh->RemotePort(), 12005);
  EXPECT_EQ(fresh->RemoteTimeout(), 300);
  EXPECT_EQ(fresh->RemotePingInterval(), 60);
  EXPECT_EQ(fresh->EngineVersion(), "4.22 Build 6");
}

// Out-of-range values: a timeout below 60 is raised to 60 and a ping interval of 5 to 30. A
// progress step count of 150 is refused and leaves 50 in place, and compression 12 is capped at 9.
TEST_F(SessionComponentTest, ValueRules) {
  TVARSEKSession session(nullptr);
  session.SetRemoteTimeout(10);
  EXPECT_EQ(session.RemoteTimeout(), 60);
  session.SetRemoteTimeout(90);
  EXPECT_EQ(session.RemoteTimeout(), 90);
  session.SetRemotePingInterval(5);
  EXPECT_EQ(session.RemotePingInterval(), 30);
  session.SetProgressSteps(50);
  session.SetProgressSteps(150);
  EXPECT_EQ(session.ProgressSteps(), 50);
  session.SetRemoteCompression(12);
  EXPECT_EQ(session.RemoteCompression(), 9);
}

// "A" clashes with "a" and "default" with the default session, because names compare without
// regard to case; a refused name leaves the old one in place.
TEST_F(SessionComponentTest, NamesAreUniqueWithoutRegardToCase) {
  TVARSEKSession a(nullptr);
  TVARSEKSession b(nullptr);
  a.SetSessionName("a");
  EXPECT_EQ(DatabaseErrorOf([&] { b.SetSessionName("A"); }), "Session name 'A' already exists");
  EXPECT_EQ(b.SessionName(), "");
  EXPECT_EQ(DatabaseErrorOf([&] { b.SetSessionName("default"); }),
            "Session name 'default' already exists");
  a.SetSessionName("A");  // its own name in other letters
  EXPECT_EQ(a.SessionName(), "A");
}

TEST_F(SessionComponentTest, ActivationHandsTheSettingsToTheEngineSession) {
  TVARSEKSession session(nullptr);
  std::vector<std::string> calls;
  session.OnStartup = [&](TVARSEKSession&) { calls.push_back("startup"); };
  session.OnShutdown = [&](TVARSEKSession&) { calls.push_back("shutdown"); };
  // Without a name activation fails after the startup event and leaves it inactive.
  EXPECT_EQ(DatabaseErrorOf([&] { session.SetActive(true); }), "Session name is missing");
  EXPECT_FALSE(session.Active());
  // The failed attempt has still left the engine itself active.
  EXPECT_TRUE(engine().Active());

  session.SetSessionName("Work");
  session.SetPrivateDir(scratch_.path());
  session.SetProgressSteps(10);
  session.SetForceBufferFlush(true);
  session.SetStrictChangeDetection(true);
  session.SetLockRetryCount(3);
  session.SetLockWaitTime(7);
  session.SetLockProtocol(TLockProtocol::lpOptimistic);
  // The engine is switched off, so activating the session has to start the engine and its default
  // session again.
  engine().SetActive(false);
  session.SetActive(true);
  EXPECT_TRUE(engine().Active());
  EXPECT_TRUE(engine().DefaultSession().Active());
  TDataSession* es = session.EngineSession();
  ASSERT_NE(es, nullptr);
  // The engine session's name is the component's name, an underscore and a suffix, and it differs
  // from the default session's.
  EXPECT_EQ(es->Name().rfind("Work_", 0), 0u) << es->Name();
  EXPECT_GT(es->Name().size(), 5u);
  EXPECT_NE(es->Name(), engine().DefaultSession().EngineSession()->Name());
  EXPECT_EQ(es->ProgressSteps(), 10);
  EXPECT_TRUE(es->ForceBufferFlush());
  EXPECT_TRUE(es->StrictChangeDetection());
  EXPECT_EQ(es->LockRetryCount(), 3);
  EXPECT_EQ(es->LockWaitTime(), 7);
  EXPECT_EQ(es->LockProtocol(), TLockProtocol::lpOptimistic);
  EXPECT_TRUE(es->LocalCallbacks());
  std::string private_dir = es->GetPrivateDir();
  // The private directory comes back with a trailing backslash.
  EXPECT_EQ(private_dir.back(), '\\');

  // Settings that may change while active reach the engine session at once.
  session.SetLockWaitTime(9);
  session.SetProgressSteps(4);
  session.SetLockProtocol(TLockProtocol::lpPessimistic);
  // The remote timeout can change while active, even on a local session.
  session.SetRemoteTimeout(120);
  EXPECT_EQ(es->LockWaitTime(), 9);
  EXPECT_EQ(es->ProgressSteps(), 4);
  EXPECT_EQ(es->LockProtocol(), TLockProtocol::lpPessimistic);
  EXPECT_EQ(session.RemoteTimeout(), 120);

  // Inactive-only settings are fixed; the same value passes.
  EXPECT_EQ(DatabaseErrorOf([&] { session.SetSessionName("Other"); }), kSessionActive);
  EXPECT_EQ(DatabaseErrorOf([&] { session.SetSessionType(TSessionType::stRemote); }),
            kSessionActive);
  EXPECT_EQ(DatabaseErrorOf([&] { session.SetRemoteAddress("10.0.0.1"); }), kSessionActive);
  EXPECT_EQ(DatabaseErrorOf([&] { session.SetRemoteUser("u"); }), kSessionActive);
  EXPECT_EQ(DatabaseErrorOf([&] { session.SetAutoSessionName(true); }), kSessionActive);
  // Giving the address it already has raises no error, even while active.
  EXPECT_EQ(DatabaseErrorOf([&] { session.SetRemoteAddress("127.0.0.1"); }), "");

  // Deactivating frees exactly one engine session, the one behind this component.
  const size_t sessions = engine().DataEngine().SessionCount();
  session.SetActive(false);
  EXPECT_EQ(session.EngineSession(), nullptr);
  EXPECT_EQ(engine().DataEngine().SessionCount(), sessions - 1);
  // Two startup events, one for the failed attempt and one for the successful one, and one
  // shutdown.
  EXPECT_EQ(calls, (std::vector<std::string>{"startup", "startup", "shutdown"}));
  session.SetSessionName("Other");
  EXPECT_EQ(session.SessionName(), "Other");
}

TEST_F(SessionComponentTest, ActiveReadFromAStreamAppliesAfterLoading) {
  // The form owns the session and frees it, so the raw new does not leak.
  TComponent form(nullptr);
  auto* session = new TVARSEKSession(&form);
  form.BeginLoading();
  // While loading, Active is only recorded and is applied at EndLoading, after the name read later
  // has been set; applied at once, it would fail for the missing name.
  session->SetActive(true);
  session->SetSessionName("Streamed");
  EXPECT_FALSE(session->Active());
  form.EndLoading();
  EXPECT_TRUE(session->Active());
  EXPECT_EQ(session->EngineSession()->Name().rfind("Streamed_", 0), 0u);
}

TEST_F(SessionComponentTest, PasswordsNeedAnActiveSession) {
  TVARSEKSession session(nullptr);
  session.SetSessionName("Secrets");
  const char* const inactive = "Cannot perform this operation on an inactive session";
  EXPECT_EQ(DatabaseErrorOf([&] { session.AddPassword("x"); }), inactive);
  EXPECT_EQ(DatabaseErrorOf([&] { session.RemovePassword("x"); }), inactive);
  EXPECT_EQ(DatabaseErrorOf([&] { session.RemoveAllPasswords(); }), inactive);
  session.SetActive(true);
  session.AddPassword("one");
  session.AddPassword("two");
  // Adding "one" a second time does not make another entry, so three adds leave two passwords.
  session.AddPassword("one");
  EXPECT_EQ(session.EngineSession()->ActivePasswords().size(), 2u);
  session.RemovePassword("one");
  EXPECT_EQ(session.EngineSession()->ActivePasswords().size(), 1u);
  session.RemoveAllPasswords();
  EXPECT_TRUE(session.EngineSession()->ActivePasswords().empty());
}

TEST_F(SessionComponentTest, PasswordRequestAsksTheEvent) {
  TVARSEKSession session(nullptr);
  session.SetSessionName("Asking");
  session.SetActive(true);
  // Without a handler or prompt the request gives up.
  EXPECT_FALSE(session.EngineSession()->RequestPassword());
  int asked = 0;
  // continue_ arrives false on every call; the handler sets it true only on the first call.
  session.OnPassword = [&](TVARSEKSession& sender, bool& continue_) {
    EXPECT_EQ(&sender, &session);
    EXPECT_FALSE(continue_);
    ++asked;
    continue_ = asked == 1;
  };
  EXPECT_TRUE(session.EngineSession()->RequestPassword());
  EXPECT_FALSE(session.EngineSession()->RequestPassword());
  EXPECT_EQ(asked, 2);
  // The process-wide prompt answers when there is no handler.
  session.OnPassword = nullptr;
  // With OnPassword cleared, the process-wide prompt decides; it is reset afterwards so other
  // tests do not see it.
  SetPasswordPrompt([] { return true; });
  EXPECT_TRUE(session.EngineSession()->RequestPassword());
  SetPasswordPrompt(nullptr);
}

TEST_F(SessionComponentTest, AutomaticSessions) {
  TComponent form(nullptr);
  auto* session = new TVARSEKSession(&form);
  session->SetName("Session1");
  // This database exists before the session becomes automatic, and it is still moved to the
  // session when the flag is set.
  auto* early = new TVARSEKDatabase(&form);  // placed before the session became automatic
  EXPECT_EQ(early->SessionName(), "");
  session->SetAutoSessionName(true);
  // An automatic name is the component's name, an underscore and a number.
  const std::string first = session->SessionName();
  EXPECT_EQ(first.rfind("Session1_", 0), 0u) << first;
  EXPECT_EQ(early->SessionName(), first);
  EXPECT_EQ(early->Session(), session);
  // Databases placed later join it.
  auto* late = new TVARSEKDatabase(&form);
  EXPECT_EQ(late->SessionName(), first);
  EXPECT_EQ(late->Session(), session);

  EXPECT_EQ(DatabaseErrorOf([&] { session->SetSessionName("Hand"); }),
            "Cannot perform this operation on the active auto-session");
  // A second session on a form that already has an automatic session throws from its constructor.
  EXPECT_EQ(DatabaseErrorOf([&] { new TVARSEKSession(&form); }),
            "This auto-session already exists");

  // Renaming the component renames the session.
  session->SetName("Reports");
  EXPECT_EQ(session->SessionName().rfind("Reports_", 0), 0u) << session->SessionName();

  // A second form's automatic session takes the next number.
  TComponent other_form(nullptr);
  auto* other = new TVARSEKSession(&other_form);
  other->SetName("Session1");
  other->SetAutoSessionName(true);
  // substr(9) skips "Session1_", which is nine characters long, to read the number.
  const int first_number = std::stoi(first.substr(9));
  EXPECT_EQ(other->SessionName(), "Session1_" + std::to_string(first_number + 1));

  // Clearing the flag gives the number back for the next one.
  session->SetAutoSessionName(false);
  TComponent third_form(nullptr);
  auto* third = new TVARSEKSession(&third_form);
  third->SetName("S");
  third->SetAutoSessionName(true);
  EXPECT_EQ(third->SessionName(), "S_" + std::to_string(first_number));
}

TEST_F(SessionComponentTest, AutoSessionMustBeTheOwnersOnlySession) {
  TComponent form(nullptr);
  auto* first = new TVARSEKSession(&form);
  first->SetName("First");
  auto* second = new TVARSEKSession(&form);
  second->SetName("Second");
  EXPECT_EQ(DatabaseErrorOf([&] { first->SetAutoSessionName(true); }),
            "The active auto-session can be the only active session");
  EXPECT_FALSE(first->AutoSessionName());
}

TEST_F(SessionComponentTest, RemoteSessions) {
  TVARSEKSession session(nullptr);
  session.SetSessionName("Far");
  session.SetSessionType(TSessionType::stRemote);
  session.SetRemoteAddress("127.0.0.1");
  // Nothing listens on port 1, so the connect step fails.
  session.SetRemotePort(1);
  // No server listens there: the connection fails and nothing stays active.
  EXPECT_EQ(EngineCodeOf([&] { session.SetActive(true); }), VARSEK_REMOTECONNECT);
  EXPECT_FALSE(session.Active());

  // The engine type is changed while the engine is inactive; remote activation on a server engine
  // is then refused, and the engine stays inactive.
  engine().SetActive(false);
  engine().SetEngineType(TEngineType::etServer);
  EXPECT_EQ(DatabaseErrorOf([&] { session.SetActive(true); }),
            "Cannot activate a remote session with the server engine");
  EXPECT_FALSE(engine().Active());
}

TEST_F(SessionComponentTest, FreeingASessionReturnsItsDatabasesToTheDefault) {
  auto session = std::make_unique<TVARSEKSession>(nullptr);
  session->SetSessionName("Short");
  TVARSEKDatabase database(nullptr);
  database.SetSessionName("Short");
  database.SetDatabaseName("Orders");
  database.SetDirectory(scratch_.path());
  EXPECT_EQ(database.Session(), session.get());
  // Opening the database activates the session it names.
  database.Open();
  EXPECT_TRUE(session->Active());
  std::filesystem::create_directory(scratch_.path() + "/sub");
  // Opening a database by directory makes a temporary database, and DatabaseCount counts it with
  // the named one.
  TVARSEKDatabase* temporary = session->OpenDatabase(scratch_.path() + "/sub");
  EXPECT_TRUE(temporary->IsTemporary());
  EXPECT_EQ(session->DatabaseCount(), 2);
  // Destroying the session disconnects its databases, clears their session name and moves them to
  // the default session.
  session.reset();
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(database.SessionName(), "");
  EXPECT_EQ(database.Session(), &engine().DefaultSession());
  // It connects again in the default session.
  database.Open();
  EXPECT_TRUE(database.Connected());
  // The lookup in lowercase finds "Orders", so database names compare without regard to case.
  EXPECT_EQ(engine().DefaultSession().FindDatabase("orders"), &database);
  database.Close();
}

}  // namespace
}  // namespace varsek
