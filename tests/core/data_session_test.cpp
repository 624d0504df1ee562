/*
 * Checks per-session engine state: setting defaults and their limits, how the private directory is
 * normalised, the active and removed password lists with their cipher contexts, finding a password
 * by a table's stored check, the unlock loop driven by the password hook, the swap of local
 * callbacks on a server, and freeing of the component link. The fixture counts each call of the
 * engine's OnCryptoInit hook. Tests use that count to show when a password reuses an existing
 * context instead of making a new one. StoredCheckFor builds a header check from the engine's
 * crypto alone, apart from any session password list.
 */
#include "engine/core/data_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "platform/paths.h"

namespace varsek {
namespace {

class DataSessionTest : public ::testing::Test {
 protected:
  DataSessionTest() {
    // Count the contexts made, passing on to the built-in Blowfish.
    engine_.Crypto.OnCryptoInit = [this](const uint8_t* key, uint32_t length) {
      ++contexts_made_;
      return DefaultCryptoInit(key, length);
    };
    session_ = engine_.CreateSession();
  }

  // The PasswordCheck a table encrypted with this password stores in its header.
  Md5Digest StoredCheckFor(std::string_view password) {
    // Builds the check the way a table header holds it: the password's digest, a context keyed by
    // that digest, and the check derived from both.
    Md5Digest digest = PasswordDigest(password);
    auto context = engine_.Crypto.ContextFor(digest);
    return engine_.Crypto.PasswordCheckFor(*context, digest);
  }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  // Raised only by the OnCryptoInit hook. The password test compares it to show that re-added
  // passwords create no context.
  int contexts_made_ = 0;
};

TEST_F(DataSessionTest, SettingsStartWithTheirDefaults) {
  EXPECT_EQ(&session_->Engine(), &engine_);
  EXPECT_EQ(session_->Name(), "");
  // The private directory starts as the platform temp directory, not the current directory that a
  // blank SetPrivateDir yields.
  EXPECT_EQ(session_->GetPrivateDir(), platform::TempDirectory());
  EXPECT_EQ(session_->ProgressSteps(), 20);
  EXPECT_FALSE(session_->ForceBufferFlush());
  EXPECT_FALSE(session_->StrictChangeDetection());
  EXPECT_EQ(session_->LockRetryCount(), 15);
  EXPECT_EQ(session_->LockWaitTime(), 100);
  EXPECT_EQ(session_->LockProtocol(), TLockProtocol::lpPessimistic);
  EXPECT_FALSE(session_->IsRemote());
  EXPECT_FALSE(session_->LocalCallbacks());
  EXPECT_TRUE(session_->ActivePasswords().empty());
  EXPECT_EQ(session_->Component(), nullptr);
  EXPECT_EQ(session_->RemoteLink(), nullptr);

  // A 300-character name is cut to 255, the same limit passwords keep.
  session_->SetName(std::string(300, 'n'));
  EXPECT_EQ(session_->Name().size(), 255u);
  session_->SetLockProtocol(TLockProtocol::lpOptimistic);
  session_->SetLockRetryCount(3);
  session_->SetLockWaitTime(250);
  session_->SetForceBufferFlush(true);
  session_->SetStrictChangeDetection(true);
  EXPECT_EQ(session_->LockProtocol(), TLockProtocol::lpOptimistic);
  EXPECT_EQ(session_->LockRetryCount(), 3);
  EXPECT_EQ(session_->LockWaitTime(), 250);
  EXPECT_TRUE(session_->ForceBufferFlush());
  EXPECT_TRUE(session_->StrictChangeDetection());
}

TEST_F(DataSessionTest, ProgressStepIsTheShareOfEachNotification) {
  // Each pair is the step count and the expected step, which fits 100 divided by steps with
  // truncation: 3 gives 33, 7 gives 14, 100 gives 1. Zero steps yields a step of 100, the same as
  // one step.
  const std::pair<uint16_t, uint16_t> cases[] = {{20, 5},  {0, 100}, {3, 33},
                                                 {1, 100}, {7, 14},  {100, 1}};
  for (const auto& [steps, step] : cases) {
    session_->SetProgressSteps(steps);
    EXPECT_EQ(session_->ProgressSteps(), steps);
    EXPECT_EQ(session_->ProgressStep(), step) << steps << " steps";
  }
  // The rejected value leaves the last accepted one in place, 100 from the final case, which is
  // why 100 is expected afterwards.
  session_->SetProgressSteps(150);  // above 100: ignored
  EXPECT_EQ(session_->ProgressSteps(), 100);
}

TEST_F(DataSessionTest, PrivateDirectoryIsTrimmedAndEndsWithADelimiter) {
  // Surrounding spaces are trimmed, forward slashes become backslashes and a trailing backslash is
  // added; a path already ending in one gets no second.
  session_->SetPrivateDir("  /tmp/work  ");
  EXPECT_EQ(session_->GetPrivateDir(), "\\tmp\\work\\");
  session_->SetPrivateDir("\\data\\private\\");
  EXPECT_EQ(session_->GetPrivateDir(), "\\data\\private\\");
  // Blank and empty input both fall back to the current directory.
  session_->SetPrivateDir("   ");
  EXPECT_EQ(session_->GetPrivateDir(), platform::CurrentDirectory());
  session_->SetPrivateDir("");
  EXPECT_EQ(session_->GetPrivateDir(), platform::CurrentDirectory());
}

TEST_F(DataSessionTest, PasswordsMoveBetweenActiveAndRemovedWithoutNewContexts) {
  // The duplicate and the empty text add nothing, so one entry and one context result.
  session_->AddPassword("secret");
  session_->AddPassword("secret");
  session_->AddPassword("");
  ASSERT_EQ(session_->ActivePasswords().size(), 1u);
  EXPECT_EQ(contexts_made_, 1);
  TDataPassword* secret = session_->FindPassword("secret");
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->Text(), "secret");
  EXPECT_EQ(secret->Digest(), Md5Of("secret"));
  EXPECT_EQ(secret->ContextSize(), 4184u);
  EXPECT_EQ(session_->FindPassword("Secret"), nullptr);  // passwords compare with case

  // Case matters, so "Secret" is a second entry with its own context, the second one counted.
  session_->AddPassword("Secret");
  EXPECT_EQ(session_->ActivePasswords().size(), 2u);
  // The password moves to the removed list rather than being destroyed; removing a text that was
  // never added changes nothing.
  session_->RemovePassword("secret");
  session_->RemovePassword("unknown");
  EXPECT_EQ(session_->FindPassword("secret"), nullptr);
  ASSERT_EQ(session_->RemovedPasswords().size(), 1u);
  EXPECT_EQ(session_->RemovedPasswords()[0].get(), secret);

  session_->AddPassword("secret");  // comes back: the same object, no new context
  EXPECT_EQ(session_->FindPassword("secret"), secret);
  EXPECT_TRUE(session_->RemovedPasswords().empty());
  EXPECT_EQ(contexts_made_, 2);

  // Both active entries move to the removed list. Re-adding them takes the stored objects back, so
  // the context count stays at two.
  session_->RemoveAllPasswords();
  EXPECT_TRUE(session_->ActivePasswords().empty());
  EXPECT_EQ(session_->RemovedPasswords().size(), 2u);
  session_->AddPassword("Secret");
  session_->AddPassword("secret");
  EXPECT_EQ(session_->ActivePasswords().size(), 2u);
  EXPECT_EQ(contexts_made_, 2);

  // Texts are cut to 255 characters, when added and when searched.
  std::string long_text(300, 'p');
  session_->AddPassword(long_text);
  // Searching with the 300-character text finds the entry because the search text is cut to 255 as
  // well.
  EXPECT_EQ(session_->FindPassword(long_text)->Text().size(), 255u);
}

TEST_F(DataSessionTest, FindPasswordForMatchesTheStoredPasswordCheck) {
  // The check is computed before any password is added, so the first search has nothing to match.
  Md5Digest stored = StoredCheckFor("second");
  EXPECT_EQ(session_->FindPasswordFor(stored.data()), nullptr);
  session_->AddPassword("first");
  session_->AddPassword("second");
  session_->AddPassword("third");
  // Only the password whose digest reproduces the stored check matches; "first" and "third" do
  // not.
  TDataPassword* found = session_->FindPasswordFor(stored.data());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Text(), "second");
  // The search leaves every context reset: it finds the same again.
  EXPECT_EQ(session_->FindPasswordFor(stored.data()), found);
  session_->RemovePassword("second");
  // Removed passwords are not searched.
  EXPECT_EQ(session_->FindPasswordFor(stored.data()), nullptr);
}

TEST_F(DataSessionTest, UnlockingAsksForPasswordsUntilOneFitsOrTheHookGivesUp) {
  Md5Digest stored = StoredCheckFor("open sesame");
  int requests = 0;
  // The hook adds a wrong password first and the right one on the second call. Returning true
  // makes UnlockTable search again.
  session_->Callbacks.OnPasswordRequest = [&] {
    ++requests;
    session_->AddPassword(requests == 1 ? "wrong" : "open sesame");
    return true;
  };
  TDataPassword& password = session_->UnlockTable(stored.data(), "orders", "shop");
  // Two requests: the first round yields only "wrong", the second yields the match.
  EXPECT_EQ(password.Text(), "open sesame");
  EXPECT_EQ(requests, 2);

  // Once known, no question is asked.
  requests = 0;
  session_->UnlockTable(stored.data(), "orders", "shop");
  EXPECT_EQ(requests, 0);

  Md5Digest other = StoredCheckFor("unknown");
  session_->Callbacks.OnPasswordRequest = [&] {
    ++requests;
    // Returns true for the first two calls and false on the third, ending the loop with an error
    // after three requests.
    return requests < 3;
  };
  try {
    session_->UnlockTable(other.data(), "orders", "shop");
    ADD_FAILURE() << "no error raised";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(error.TableName(), "orders");
    EXPECT_EQ(error.DatabaseName(), "shop");
    EXPECT_STREQ(error.what(),
                 "VARSEK Engine Error # 10498 Insufficient rights to the table 'orders', a "
                 "password is required");
  }
  EXPECT_EQ(requests, 3);

  session_->Callbacks.OnPasswordRequest = nullptr;
  // With no hook, RequestPassword reports false, so UnlockTable fails without asking.
  EXPECT_FALSE(session_->RequestPassword());
  EXPECT_THROW(session_->UnlockTable(other.data(), "orders", "shop"), EVARSEKEngineError);
}

TEST_F(DataSessionTest, LocalCallbacksSwapTheComponentsSetOnlyOnAServer) {
  session_->Callbacks.OnPasswordRequest = [] { return false; };          // the client's
  session_->ComponentCallbacks.OnPasswordRequest = [] { return true; };  // in-process

  // Client engine: only the flag changes.
  session_->SetLocalCallbacks(true);
  EXPECT_TRUE(session_->LocalCallbacks());
  EXPECT_FALSE(session_->RequestPassword());
  session_->SetLocalCallbacks(false);

  // On a server, turning the flag on exchanges Callbacks with ComponentCallbacks, so the
  // in-process hook answers.
  engine_.SetEngineType(TEngineType::etServer);
  session_->SetLocalCallbacks(true);
  EXPECT_TRUE(session_->RequestPassword());
  session_->SetLocalCallbacks(true);  // the same value: nothing
  // A second exchange would have brought back the client's hook; the unchanged answer shows the
  // repeat was skipped.
  EXPECT_TRUE(session_->RequestPassword());
  // What the component installs meanwhile is kept for the next time.
  session_->Callbacks.OnRemoteTimeout = [] { return true; };
  // Swapping back moves the timeout hook set meanwhile into ComponentCallbacks, leaving Callbacks
  // without it until the next swap.
  session_->SetLocalCallbacks(false);
  EXPECT_FALSE(session_->RequestPassword());
  EXPECT_FALSE(session_->Callbacks.OnRemoteTimeout);
  session_->SetLocalCallbacks(true);
  EXPECT_TRUE(session_->Callbacks.OnRemoteTimeout);
  session_->SetLocalCallbacks(false);
  EXPECT_FALSE(session_->RequestPassword());
}

TEST_F(DataSessionTest, FreeingTheSessionFreesItsComponentLink) {
  struct Link : TSessionComponentLink {
    // The link records its own destruction through a reference to a flag owned by the test body.
    explicit Link(bool& freed) : freed_(freed) {}
    ~Link() override { freed_ = true; }
    bool& freed_;
  };
  bool freed = false;
  // The session takes ownership of the link through the unique_ptr.
  session_->SetComponent(std::make_unique<Link>(freed));
  session_->AddPassword("kept");
  // The session is freed with a password still active, and that frees the link it owns.
  engine_.FreeSession(session_);
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace varsek
