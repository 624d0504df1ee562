/*
 * Keeps one session's state and its rules. The setters of session values each call
 * SessionParamsChanged, and the password operations call PasswordChanged, so that a remote form
 * can forward the change. Database directories are shared: opening the same directory again adds a
 * use, and closing removes the directory only when its last use is dropped. Passwords move between
 * an active and a removed list and are never freed before the session. UnlockTable alternates
 * between searching the active passwords and asking the password hook until one matches or the
 * hook gives up.
 */
#include "engine/core/data_session.h"

#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/util/engine_error.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"
#include "platform/paths.h"

namespace varsek {

namespace {

// Trimmed, "/" turned into "\", ended with "\" (empty stays empty), at most 255 characters.
std::string NormalizeDirectory(std::string_view text) {
  std::string dir(TrimWhitespace(text));
  // The empty case returns before back() is read, which on an empty string would be undefined.
  if (dir.empty()) return dir;
  std::replace(dir.begin(), dir.end(), '/', platform::kPathDelimiter);
  if (dir.back() != platform::kPathDelimiter) dir += platform::kPathDelimiter;
  // The length limit is applied after the delimiter is appended.
  return CutShortText(dir);
}

}  // namespace

// --- TDataSession -------------------------------------------------------------------------------

TDataSession::TDataSession(TDataEngine& engine) : TDataSession(engine, false) {}

// private_dir_ starts as the temporary directory as returned and is not normalised.
TDataSession::TDataSession(TDataEngine& engine, bool remote)
    : engine_(engine), private_dir_(platform::TempDirectory()), remote_(remote) {}

TDataSession::~TDataSession() {
  // The component link is freed before the passwords and directories.
  component_.reset();
  // Inside the destructor, virtual calls go to this class's versions, so the PasswordChanged call
  // here is the empty local one even for a remote session.
  RemoveAllPasswords();
  // Open database directories are freed here, before the password objects that their
  // encrypted tables use.
  for (auto& directory : directories_) directory.reset();
  directories_.clear();
}

void TDataSession::SetName(std::string_view name) { name_ = CutShortText(name); }

std::string TDataSession::GetPrivateDir() const {
  // The fallback is looked up on each call and never stored.
  return private_dir_.empty() ? platform::CurrentDirectory() : private_dir_;
}

void TDataSession::SetPrivateDir(std::string_view text) { private_dir_ = NormalizeDirectory(text); }

void TDataSession::SetProgressSteps(uint16_t value) {
  // Values 0 to 100 are stored and reported; a larger value is dropped without notifying.
  if (value > 100) return;
  progress_steps_ = value;
  SessionParamsChanged();
}

void TDataSession::SetForceBufferFlush(bool value) {
  force_buffer_flush_ = value;
  SessionParamsChanged();
}

void TDataSession::SetStrictChangeDetection(bool value) {
  strict_change_detection_ = value;
  SessionParamsChanged();
}

void TDataSession::SetLockRetryCount(uint8_t value) {
  lock_retry_count_ = value;
  SessionParamsChanged();
}

void TDataSession::SetLockWaitTime(uint16_t value) {
  lock_wait_time_ = value;
  SessionParamsChanged();
}

void TDataSession::SetLockProtocol(TLockProtocol value) {
  lock_protocol_ = value;
  SessionParamsChanged();
}

uint16_t TDataSession::ProgressStep() const {
  // 20 steps give 5, 3 give 33 (integer division), and 0 gives 100 instead of dividing by zero.
  return progress_steps_ == 0 ? 100 : uint16_t(100 / progress_steps_);
}

// --- database directories -----------------------------------------------------------------------

TDataDirectory& TDataSession::OpenDataDirectory(std::string_view name, std::string_view directory,
                                                bool keep_tables_open) {
  const bool in_memory = SameName(TrimWhitespace(name), kMemoryDatabaseName);
  std::string path = NormalizeDirectory(directory);
  // Only a database other than the in-memory one falls back to the current directory.
  if (path.empty() && !in_memory) path = NormalizeDirectory(platform::CurrentDirectory());
  // The in-memory database takes the session's memory directory, which may itself be empty.
  if (path.empty() && in_memory) path = memory_directory_;

  for (auto& open : directories_) {
    // The given name is passed as is, with the normalised path, so that an existing match gains a
    // use instead of a second directory being made.
    if (open->OpenedAs(name, path, in_memory)) {
      open->AddUse();
      return *open;
    }
  }
  // MakeDirectory is virtual, so each session form builds its own kind of directory.
  directories_.push_back(MakeDirectory(name, path, keep_tables_open));
  TDataDirectory& made = *directories_.back();
  made.AddUse();
  // The flag is set only on a newly made directory; a reused one keeps its own setting.
  made.SetKeepTablesOpen(keep_tables_open);
  return made;
}

void TDataSession::CloseDataDirectory(TDataDirectory* directory) {
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [&](const auto& open) { return open.get() == directory; });
  // A pointer not in this session, or a directory with no uses, is ignored.
  if (it == directories_.end() || (*it)->UseCount() == 0) return;
  // The directory is removed only when DropUse returns true, which is taken as its last use being
  // dropped.
  if (!(*it)->DropUse()) return;
  // Out of the list before it is freed, which closes whatever it still holds.
  std::unique_ptr<TDataDirectory> freed = std::move(*it);
  directories_.erase(it);
  freed->Release();
}

std::unique_ptr<TDataDirectory> TDataSession::MakeDirectory(std::string_view database_name,
                                                            std::string_view directory_path,
                                                            bool /*keep_tables_open*/) {
  // keep_tables_open is not used here; OpenDataDirectory sets it after this returns.
  return std::make_unique<TDataDirectory>(*this, directory_path, database_name);
}

// --- passwords ----------------------------------------------------------------------------------

void TDataSession::AddPassword(std::string_view text) {
  // An empty text is ignored and not reported to the server.
  if (text.empty()) return;
  std::string cut = CutShortText(text);
  // The change is reported before the duplicate check, so even an already active text is reported.
  PasswordChanged(REQUEST_ADDPASSWORD, cut);
  // FindPassword cuts its argument the same way, so it compares against the same text.
  if (FindPassword(cut)) return;
  auto removed = std::find_if(removed_passwords_.begin(), removed_passwords_.end(),
                              [&](const auto& password) { return password->Text() == cut; });
  if (removed != removed_passwords_.end()) {
    // The removed object is reused, so no new TDataPassword is constructed.
    active_passwords_.push_back(std::move(*removed));
    removed_passwords_.erase(removed);
    return;
  }
  active_passwords_.push_back(std::make_unique<TDataPassword>(engine_.Crypto, cut));
}

void TDataSession::RemovePassword(std::string_view text) {
  std::string cut = CutShortText(text);
  // The removal is reported even when no active password matches.
  PasswordChanged(REQUEST_DELPASSWORD, cut);
  auto active = std::find_if(active_passwords_.begin(), active_passwords_.end(),
                             [&](const auto& password) { return password->Text() == cut; });
  if (active == active_passwords_.end()) return;
  // Only the first match moves; AddPassword keeps a text from being active twice.
  removed_passwords_.push_back(std::move(*active));
  active_passwords_.erase(active);
}

void TDataSession::RemoveAllPasswords() {
  PasswordChanged(REQUEST_DELALLPASSWORDS, {});
  // The moves leave empty pointers behind, which clear() then drops.
  for (auto& password : active_passwords_) removed_passwords_.push_back(std::move(password));
  active_passwords_.clear();
}

TDataPassword* TDataSession::FindPassword(std::string_view text) const {
  // The text is cut to the stored length, so a longer query still matches a stored, cut text.
  std::string_view cut = text.substr(0, kMaxShortText);
  for (const auto& password : active_passwords_)
    if (password->Text() == cut) return password.get();
  return nullptr;
}

TDataPassword* TDataSession::FindPasswordFor(const uint8_t* stored_check) const {
  for (const auto& password : active_passwords_)
    if (engine_.Crypto.PasswordCheckMatches(password->Context(), password->Digest(), stored_check))
      return password.get();
  return nullptr;
}

TDataPassword& TDataSession::UnlockTable(const uint8_t* stored_check, std::string_view table_name,
                                         std::string_view database_name) {
  for (;;) {
    if (TDataPassword* password = FindPasswordFor(stored_check)) return *password;
    // Each true answer from the hook leads to a fresh search, so a hook that keeps answering true
    // keeps the loop running.
    if (!RequestPassword())
      engine_.RaiseEngineError(VARSEK_NOTSUFFTABLERIGHTS,
                               {.DatabaseName = database_name, .TableName = table_name});
  }
}

bool TDataSession::RequestPassword() {
  return Callbacks.OnPasswordRequest ? Callbacks.OnPasswordRequest() : false;
}

// --- callbacks ----------------------------------------------------------------------------------

void TDataSession::SetLocalCallbacks(bool value) {
  // Returning early keeps a repeated set from overwriting saved_callbacks_ with the component's
  // set.
  if (value == local_callbacks_) return;
  local_callbacks_ = value;
  if (!engine_.IsServer()) return;
  if (value) {
    saved_callbacks_ = Callbacks;
    Callbacks = ComponentCallbacks;
  } else {
    // Whatever the component installed while its set was in force is kept for the next swap.
    ComponentCallbacks = Callbacks;
    Callbacks = saved_callbacks_;
    saved_callbacks_ = {};
  }
}

void TDataSession::CallRemoteProcedure(std::string_view /*procedure_name*/,
                                       TProcedureParams& /*params*/) {
  // The local form has no connection, so every call raises this error.
  engine_.RaiseEngineError(VARSEK_REMOTECOMMLOST);
}

void TDataSession::SetMemoryDirectory(std::string_view text) {
  memory_directory_ = NormalizeDirectory(text);
}

void TDataSession::CheckRights(const TDataDirectory& directory, uint32_t rights) const {
  if (OnCheckRights && rights != 0) OnCheckRights(directory, rights);
}

void TDataSession::CheckAnyRight(const TDataDirectory& directory, uint32_t rights) const {
  if (!OnCheckRights || rights == 0) return;
  // The hook answers for whole masks: each right is asked alone, and the last refusal stands
  // when none is held.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((rights & bit) == 0) continue;
    // The bit is cleared before asking, so that an empty remainder marks the last right.
    rights &= ~bit;
    if (rights == 0) return OnCheckRights(directory, bit);
    try {
      OnCheckRights(directory, bit);
      return;
    } catch (const EVARSEKEngineError&) {  // not this one: the next is asked
    }
  }
}

}  // namespace varsek
