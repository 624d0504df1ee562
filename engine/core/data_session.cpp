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
  if (dir.empty()) return dir;
  std::replace(dir.begin(), dir.end(), '/', platform::kPathDelimiter);
  if (dir.back() != platform::kPathDelimiter) dir += platform::kPathDelimiter;
  return CutShortText(dir);
}

}  // namespace

// --- TDataSession -------------------------------------------------------------------------------

TDataSession::TDataSession(TDataEngine& engine)
    : engine_(engine), private_dir_(platform::TempDirectory()) {}

TDataSession::~TDataSession() {
  remote_link_.reset();  // a remote session disconnects first, while its hooks still work
  component_.reset();
  RemoveAllPasswords();
  // Open database directories are freed here, before the password objects that their
  // encrypted tables use.
  for (auto& directory : directories_) directory.reset();
  directories_.clear();
}

void TDataSession::SetName(std::string_view name) { name_ = CutShortText(name); }

std::string TDataSession::GetPrivateDir() const {
  return private_dir_.empty() ? platform::CurrentDirectory() : private_dir_;
}

void TDataSession::SetPrivateDir(std::string_view text) { private_dir_ = NormalizeDirectory(text); }

void TDataSession::SetProgressSteps(uint16_t value) {
  if (value > 100) return;
  progress_steps_ = value;
  SendSessionParams();
}

void TDataSession::SetForceBufferFlush(bool value) {
  force_buffer_flush_ = value;
  SendSessionParams();
}

void TDataSession::SetStrictChangeDetection(bool value) {
  strict_change_detection_ = value;
  SendSessionParams();
}

void TDataSession::SetLockRetryCount(uint8_t value) {
  lock_retry_count_ = value;
  SendSessionParams();
}

void TDataSession::SetLockWaitTime(uint16_t value) {
  lock_wait_time_ = value;
  SendSessionParams();
}

void TDataSession::SetLockProtocol(TLockProtocol value) {
  lock_protocol_ = value;
  SendSessionParams();
}

void TDataSession::SendSessionParams() {
  if (!remote_ || !remote_link_ || !remote_link_->LoggedIn()) return;
  TRemoteRequestLock lock(*remote_link_);
  TWireWriter& request = remote_link_->BeginRequest(REQUEST_SESSIONPARAMS);
  request.WriteBool(force_buffer_flush_);
  request.WriteBool(strict_change_detection_);
  request.WriteU8(lock_retry_count_);
  request.WriteU16(lock_wait_time_);
  request.WriteU8(uint8_t(lock_protocol_));
  request.WriteU16(progress_steps_);
  remote_link_->ExchangeRequest();
}

uint16_t TDataSession::ProgressStep() const {
  return progress_steps_ == 0 ? 100 : uint16_t(100 / progress_steps_);
}

// --- database directories -----------------------------------------------------------------------

TDataDirectory& TDataSession::OpenDataDirectory(std::string_view name, std::string_view directory,
                                                bool keep_tables_open) {
  const bool in_memory = SameName(TrimWhitespace(name), kMemoryDatabaseName);
  std::string path = NormalizeDirectory(directory);
  if (path.empty() && !in_memory) path = NormalizeDirectory(platform::CurrentDirectory());
  if (path.empty() && in_memory) path = memory_directory_;

  // A remote session's directories are the server's, known by their database names.
  for (auto& open : directories_) {
    const bool same =
        remote_
            ? SameName(open->DatabaseName(), TrimWhitespace(name).substr(0, kMaxDatabaseNameLength))
            : open->InMemory() == in_memory && SameName(open->DirectoryPath(), path);
    if (same) {
      open->AddUse();
      return *open;
    }
  }
  directories_.push_back(std::make_unique<TDataDirectory>(*this, remote_ ? "" : path, name));
  TDataDirectory& made = *directories_.back();
  if (remote_) {
    try {
      made.OpenRemote(keep_tables_open);
    } catch (...) {
      directories_.pop_back();
      throw;
    }
  }
  made.AddUse();
  made.SetKeepTablesOpen(keep_tables_open);
  return made;
}

void TDataSession::CloseDataDirectory(TDataDirectory* directory) {
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [&](const auto& open) { return open.get() == directory; });
  if (it == directories_.end() || (*it)->UseCount() == 0) return;
  if (!(*it)->DropUse()) return;
  // Out of the list before it is freed, which closes whatever it still holds.
  std::unique_ptr<TDataDirectory> freed = std::move(*it);
  directories_.erase(it);
  if (remote_) {
    // The directory is freed even when the server cannot be told.
    try {
      freed->CloseRemote();
    } catch (...) {
    }
  }
}

// --- passwords ----------------------------------------------------------------------------------

void TDataSession::AddPassword(std::string_view text) {
  if (text.empty()) return;
  std::string cut = CutShortText(text);
  SendPasswordChange(REQUEST_ADDPASSWORD, cut);
  if (FindPassword(cut)) return;
  auto removed = std::find_if(removed_passwords_.begin(), removed_passwords_.end(),
                              [&](const auto& password) { return password->Text() == cut; });
  if (removed != removed_passwords_.end()) {
    active_passwords_.push_back(std::move(*removed));
    removed_passwords_.erase(removed);
    return;
  }
  active_passwords_.push_back(std::make_unique<TDataPassword>(engine_.Crypto, cut));
}

void TDataSession::RemovePassword(std::string_view text) {
  std::string cut = CutShortText(text);
  SendPasswordChange(REQUEST_DELPASSWORD, cut);
  auto active = std::find_if(active_passwords_.begin(), active_passwords_.end(),
                             [&](const auto& password) { return password->Text() == cut; });
  if (active == active_passwords_.end()) return;
  removed_passwords_.push_back(std::move(*active));
  active_passwords_.erase(active);
}

void TDataSession::RemoveAllPasswords() {
  SendPasswordChange(REQUEST_DELALLPASSWORDS, {});
  for (auto& password : active_passwords_) removed_passwords_.push_back(std::move(password));
  active_passwords_.clear();
}

TDataPassword* TDataSession::FindPassword(std::string_view text) const {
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
  if (value == local_callbacks_) return;
  local_callbacks_ = value;
  if (!engine_.IsServer()) return;
  if (value) {
    saved_callbacks_ = Callbacks;
    Callbacks = ComponentCallbacks;
  } else {
    ComponentCallbacks = Callbacks;
    Callbacks = saved_callbacks_;
    saved_callbacks_ = {};
  }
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
