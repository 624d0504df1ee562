/*
 * Wraps the storage engine (TDataEngine) in one process-wide component that holds its settings and
 * events and keeps a registry of session components. A static holder makes the engine and the
 * "Default" session on first use and keeps a count, so that at most one component instance can
 * exist beside the global one. Setters pass values to the engine but refuse changes while it is
 * active. Engine callbacks (crypto, compression, text index, custom functions, triggers, error
 * events, server events) are bridged once to the component's handlers. For triggers and error
 * events, session, database and record wrappers are found or made on demand so the handlers can
 * see the engine objects.
 */
#include "components/engine_component.h"

#include <algorithm>
#include <atomic>

#include "components/database_component.h"
#include "components/query_params.h"
#include "components/session_component.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/parameter_block.h"
#include "engine/util/error_codes.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "server/data_server.h"

namespace varsek {

namespace {

// Raised by NewInstance when the holder's count already includes a component instance beside the
// global one.
constexpr const char* kEngineExists = "An engine component already exists";
constexpr const char* kEngineActive = "Cannot perform this operation when the engine is active";
// The %s is filled with the name that was asked for; DefaultSession passes an empty name.
constexpr const char* kSessionNotValid = "Session name '%s' is not valid";

// Set while the holder's engine exists, so Global can return it without going through Holder();
// cleared again when the holder is destroyed.
std::atomic<TVARSEKEngine*> g_engine{nullptr};

// The engine session's link to the wrapper made for it: freed with the engine session.
class TSessionWrapperLink : public TSessionComponentLink {
 public:
  // Takes ownership of the wrapper: it is deleted when this link is destroyed, which happens with
  // the engine session that holds the link.
  explicit TSessionWrapperLink(TVARSEKSession* session) : session_(session) {}
  ~TSessionWrapperLink() override { delete session_; }
  TVARSEKSession* Session() const { return session_; }

 private:
  TVARSEKSession* session_;
};

// A cursor's link to the record wrapper made for it: freed with the cursor, through the binder
// that made it.
class TRecordWrapperLink : public TCursorComponentLink {
 public:
  // Only a reference to the binder is kept, so the binder must outlive every link it made.
  TRecordWrapperLink(TRecordWrapperBinder& binder, TVARSEKRecord* record)
      : binder_(binder), record_(record) {}
  // The record goes back to the binder that created it, not to whichever binder the engine holds
  // now.
  ~TRecordWrapperLink() override { binder_.FreeRecord(record_); }
  TRecordWrapperBinder& Binder() const { return binder_; }
  TVARSEKRecord* Record() const { return record_; }

 private:
  TRecordWrapperBinder& binder_;
  TVARSEKRecord* record_;
};

// A value without a leading dot gets one, for example "ndx" becomes ".ndx". ".ndx" and the empty
// string are returned unchanged.
std::string ExtensionOf(const std::string& value) {
  return value.empty() || value[0] == '.' ? value : "." + value;
}

// Even kind values count as before triggers. This matches the order of the event table in
// RelayTrigger: BeforeInsert, AfterInsert, BeforeUpdate, AfterUpdate, BeforeDelete, AfterDelete.
bool IsBeforeTrigger(TTriggerKind kind) { return (static_cast<int>(kind) & 1) == 0; }

}  // namespace

// Owns the global engine until program end.
struct TVARSEKEngineHolder {
  // The engine is published in g_engine before the default session is made, so code run while that
  // session is built already finds the engine through Global.
  TVARSEKEngineHolder() {
    engine.reset(new TVARSEKEngine());
    g_engine.store(engine.get());
    // The session has no owner component; the engine's default_session_ refers to it until it
    // unregisters.
    auto* session = new TVARSEKSession(nullptr);
    session->SetSessionName("Default");
    engine->default_session_ = session;
  }
  // The engine is reset before g_engine is cleared, so its destructor still finds itself through
  // Global while it frees its sessions.
  ~TVARSEKEngineHolder() {
    engine.reset();
    g_engine.store(nullptr);
  }
  std::unique_ptr<TVARSEKEngine> engine;
  std::mutex lock;
  // A first NewInstance raises this to 2, and a second one is then refused. ReleaseInstance never
  // lowers it below 1.
  int count = 1;  // the global instance itself
};

namespace {
TVARSEKEngineHolder& Holder() {
  // Function-local static: it is built on the first call and destroyed at program end.
  static TVARSEKEngineHolder holder;
  return holder;
}
}  // namespace

// --- the singleton ------------------------------------------------------------------------------

TVARSEKEngine& TVARSEKEngine::Global() {
  // g_engine is tried first; only when it is null is the static holder reached, which builds the
  // engine on its first call.
  if (TVARSEKEngine* engine = g_engine.load()) return *engine;
  return *Holder().engine;
}

TVARSEKEngine* TVARSEKEngine::NewInstance(bool designing) {
  // Global is called before Holder so the holder and engine exist before its lock is taken.
  TVARSEKEngine& engine = Global();
  TVARSEKEngineHolder& holder = Holder();
  {
    std::lock_guard<std::mutex> guard(holder.lock);
    // The count is checked and raised under the same lock, so two concurrent calls cannot both
    // pass. The one refused leaves the count as it was.
    if (holder.count >= 2) DatabaseError(kEngineExists);
    ++holder.count;
  }
  // A component made at design time starts from the engine's defaults, not from settings left by
  // earlier use.
  if (designing) engine.ResetToDefaults();
  return &engine;
}

void TVARSEKEngine::ReleaseInstance(TVARSEKEngine* engine) {
  // A null pointer is ignored. A non-null one is not checked against the global engine; it only
  // lowers the count.
  if (!engine) return;
  TVARSEKEngineHolder& holder = Holder();
  std::lock_guard<std::mutex> guard(holder.lock);
  if (holder.count > 1) --holder.count;  // the last count goes at program end
}

int TVARSEKEngine::InstanceCount() {
  // Makes sure the holder exists, so the count reported starts at 1.
  Global();
  TVARSEKEngineHolder& holder = Holder();
  std::lock_guard<std::mutex> guard(holder.lock);
  return holder.count;
}

TVARSEKEngine::TVARSEKEngine()
    : TActiveComponent(nullptr), engine_(std::make_unique<TDataEngine>()) {
  SetName("VARSEKEngine");
  // The engine's callbacks are bridged here once. The event setters later only change which
  // handler the bridges call.
  InstallHooks();
}

TVARSEKEngine::~TVARSEKEngine() {
  // Marks the component as being destroyed before deactivating it.
  Destroying_();
  try {
    Deactivate();
  } catch (...) {
    // A destructor must not throw; the sessions are freed below either way.
  }
  // The engine sessions left (those of a server's clients) go first, with the wrappers made for
  // them; then every registered session component, each of which unregisters itself.
  engine_->FreeAllSessions();
  // The registry is copied first, because deleting a session changes sessions_.
  std::vector<TVARSEKSession*> sessions;
  {
    std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
    sessions = sessions_;
  }
  // Sessions are freed newest first. Each one is checked against the live registry under its lock,
  // since deleting an earlier session may already have removed and freed this one.
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
    if (std::find(sessions_.begin(), sessions_.end(), *it) == sessions_.end()) continue;
    delete *it;
  }
  // Any session that was the default is gone by now; clearing the pointer makes DefaultSession
  // raise kSessionNotValid from here on.
  default_session_ = nullptr;
}

// --- activation -------------------------------------------------------------------------------

void TVARSEKEngine::Activate() {
  // OnStartup runs before the engine starts, so it can still change settings.
  if (OnStartup) OnStartup(*this);
  // A server engine runs the database server unless the application installed a server of its
  // own making.
  if (engine_->IsServer() && !engine_->OnCreateServer) InstallDataServer(*engine_);
  // The lock file name and the server settings gathered by the Server setters are handed to the
  // engine here.
  engine_->Startup(engine_->LockFileName(), server_);
  // Only the built-in TDataServer has listeners to start; for any other server, or none,
  // activation ends here.
  auto* server = dynamic_cast<TDataServer*>(engine_->Server());
  if (server == nullptr) return;
  try {
    // The admin listener starts before the main listener. If either one throws, the whole engine
    // is shut down and the error propagates.
    server->StartAdminServer();
    server->StartServer();
  } catch (...) {
    engine_->Shutdown();  // stops the listener that did start
    throw;
  }
}

void TVARSEKEngine::Deactivate() {
  // An inactive engine is left alone, and OnShutdown does not fire.
  if (!Active()) return;
  // The application's sessions; the wrappers of a server's client sessions belong to their
  // connection threads and go with the server when the engine shuts down.
  std::vector<TVARSEKSession*> sessions;
  {
    std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
    // Only sessions in sessions_ that are not in wrapper_sessions_ are collected, all under the
    // registry lock.
    for (TVARSEKSession* session : sessions_)
      if (std::find(wrapper_sessions_.begin(), wrapper_sessions_.end(), session) ==
          wrapper_sessions_.end())
        sessions.push_back(session);
  }
  // Sessions are deactivated newest first, before the engine itself shuts down.
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->SetActive(false);
  engine_->Shutdown();
  if (OnShutdown) OnShutdown(*this);
}

void TVARSEKEngine::ResetToDefaults() {
  // The engine is deactivated first. Each value below then comes from a default-constructed
  // TDataEngine and is written straight into the engine, past CheckInactive.
  SetActive(false);
  const TDataEngine defaults;
  TDataEngine& e = *engine_;
  e.SetEngineType(defaults.EngineType());
  e.SetEngineSignature(defaults.EngineSignature());
  e.SetLargeFileSupport(defaults.LargeFileSupport());
  e.SetLockFileName(defaults.LockFileName());
  e.SetMaxTableDataBufferSize(defaults.MaxTableDataBufferSize());
  e.SetMaxTableDataBufferCount(defaults.MaxTableDataBufferCount());
  e.SetMaxTableIndexBufferSize(defaults.MaxTableIndexBufferSize());
  e.SetMaxTableIndexBufferCount(defaults.MaxTableIndexBufferCount());
  e.SetMaxTableBlobBufferSize(defaults.MaxTableBlobBufferSize());
  e.SetMaxTableBlobBufferCount(defaults.MaxTableBlobBufferCount());
  e.SetTableDataExtension(defaults.TableDataExtension());
  e.SetTableIndexExtension(defaults.TableIndexExtension());
  e.SetTableBlobExtension(defaults.TableBlobExtension());
  e.SetTableDataBackupExtension(defaults.TableDataBackupExtension());
  e.SetTableIndexBackupExtension(defaults.TableIndexBackupExtension());
  e.SetTableBlobBackupExtension(defaults.TableBlobBackupExtension());
  e.SetTableDataUpgradeExtension(defaults.TableDataUpgradeExtension());
  e.SetTableIndexUpgradeExtension(defaults.TableIndexUpgradeExtension());
  e.SetTableBlobUpgradeExtension(defaults.TableBlobUpgradeExtension());
  e.SetTableDataTempExtension(defaults.TableDataTempExtension());
  e.SetTableIndexTempExtension(defaults.TableIndexTempExtension());
  e.SetTableBlobTempExtension(defaults.TableBlobTempExtension());
  e.SetCreateTempTablesInDatabase(defaults.CreateTempTablesInDatabase());
  e.SetTableFilterIndexThreshhold(defaults.TableFilterIndexThreshhold());
  e.SetTableReadLockWaitTime(defaults.TableReadLockWaitTime());
  e.SetTableReadLockRetryCount(defaults.TableReadLockRetryCount());
  e.SetTableWriteLockWaitTime(defaults.TableWriteLockWaitTime());
  e.SetTableWriteLockRetryCount(defaults.TableWriteLockRetryCount());
  e.SetTableTransLockWaitTime(defaults.TableTransLockWaitTime());
  e.SetTableTransLockRetryCount(defaults.TableTransLockRetryCount());
  e.SetTableMaxReadLockCount(defaults.TableMaxReadLockCount());
  // Server settings, event handlers and registered custom functions are reset as well, not just
  // the engine values.
  server_ = TServerSettings();
  filter_record_counts_ = true;
  // Clearing through the setters also removes the bridges set on the engine, not only the stored
  // handlers.
  SetOnCryptoInit(nullptr);
  SetOnEncryptBlock(nullptr);
  SetOnDecryptBlock(nullptr);
  SetOnCryptoReset(nullptr);
  SetOnCompress(nullptr);
  SetOnDecompress(nullptr);
  SetOnTextIndexFilter(nullptr);
  SetOnTextIndexTokenFilter(nullptr);
  OnStartup = OnShutdown = nullptr;
  OnCustomFunction = nullptr;
  functions_.Clear();
  BeforeInsertTrigger = AfterInsertTrigger = BeforeUpdateTrigger = AfterUpdateTrigger =
      BeforeDeleteTrigger = AfterDeleteTrigger = nullptr;
  OnInsertError = OnUpdateError = OnDeleteError = nullptr;
  OnServerStart = OnServerStop = nullptr;
  OnServerLogEvent = nullptr;
  OnServerLogCount = nullptr;
  OnServerLogRecord = nullptr;
  OnServerConnect = nullptr;
  OnServerReconnect = nullptr;
  OnServerLogin = nullptr;
  OnServerLogout = nullptr;
  OnServerDisconnect = nullptr;
  OnServerScheduledEvent = nullptr;
  OnServerProcedure = nullptr;
}

// --- settings ---------------------------------------------------------------------------------

void TVARSEKEngine::CheckInactive(bool changed) const {
  // Refuses only a real change made while active and not loading. Setting the same value again, or
  // any value while the component is loading, passes.
  if (changed && Active() && !Loading()) DatabaseError(kEngineActive);
}

void TVARSEKEngine::SetEngineType(TEngineType value) {
  CheckInactive(value != EngineType());
  engine_->SetEngineType(value);
}
void TVARSEKEngine::SetEngineSignature(const std::string& value) {
  CheckInactive(value != EngineSignature());
  engine_->SetEngineSignature(value);
}
void TVARSEKEngine::SetLargeFileSupport(bool value) {
  CheckInactive(value != LargeFileSupport());
  engine_->SetLargeFileSupport(value);
}
void TVARSEKEngine::SetLockFileName(const std::string& value) {
  CheckInactive(value != LockFileName());
  engine_->SetLockFileName(value);
}
void TVARSEKEngine::SetMaxTableDataBufferSize(int32_t value) {
  CheckInactive(value != MaxTableDataBufferSize());
  engine_->SetMaxTableDataBufferSize(value);
}
void TVARSEKEngine::SetMaxTableDataBufferCount(int32_t value) {
  CheckInactive(value != MaxTableDataBufferCount());
  engine_->SetMaxTableDataBufferCount(value);
}
void TVARSEKEngine::SetMaxTableIndexBufferSize(int32_t value) {
  CheckInactive(value != MaxTableIndexBufferSize());
  engine_->SetMaxTableIndexBufferSize(value);
}
void TVARSEKEngine::SetMaxTableIndexBufferCount(int32_t value) {
  CheckInactive(value != MaxTableIndexBufferCount());
  engine_->SetMaxTableIndexBufferCount(value);
}
void TVARSEKEngine::SetMaxTableBlobBufferSize(int32_t value) {
  CheckInactive(value != MaxTableBlobBufferSize());
  engine_->SetMaxTableBlobBufferSize(value);
}
void TVARSEKEngine::SetMaxTableBlobBufferCount(int32_t value) {
  CheckInactive(value != MaxTableBlobBufferCount());
  engine_->SetMaxTableBlobBufferCount(value);
}

void TVARSEKEngine::SetExtension(std::string_view current, const std::string& value,
                                 void (TDataEngine::*setter)(std::string_view)) {
  // "ndx" and ".ndx" are the same value.
  CheckInactive(ExtensionOf(value) != current);
  (engine_.get()->*setter)(value);
}

void TVARSEKEngine::SetTableDataExtension(const std::string& value) {
  SetExtension(TableDataExtension(), value, &TDataEngine::SetTableDataExtension);
}
void TVARSEKEngine::SetTableIndexExtension(const std::string& value) {
  SetExtension(TableIndexExtension(), value, &TDataEngine::SetTableIndexExtension);
}
void TVARSEKEngine::SetTableBlobExtension(const std::string& value) {
  SetExtension(TableBlobExtension(), value, &TDataEngine::SetTableBlobExtension);
}
void TVARSEKEngine::SetTableDataBackupExtension(const std::string& value) {
  SetExtension(TableDataBackupExtension(), value, &TDataEngine::SetTableDataBackupExtension);
}
void TVARSEKEngine::SetTableIndexBackupExtension(const std::string& value) {
  SetExtension(TableIndexBackupExtension(), value, &TDataEngine::SetTableIndexBackupExtension);
}
void TVARSEKEngine::SetTableBlobBackupExtension(const std::string& value) {
  SetExtension(TableBlobBackupExtension(), value, &TDataEngine::SetTableBlobBackupExtension);
}
void TVARSEKEngine::SetTableDataUpgradeExtension(const std::string& value) {
  SetExtension(TableDataUpgradeExtension(), value, &TDataEngine::SetTableDataUpgradeExtension);
}
void TVARSEKEngine::SetTableIndexUpgradeExtension(const std::string& value) {
  SetExtension(TableIndexUpgradeExtension(), value, &TDataEngine::SetTableIndexUpgradeExtension);
}
void TVARSEKEngine::SetTableBlobUpgradeExtension(const std::string& value) {
  SetExtension(TableBlobUpgradeExtension(), value, &TDataEngine::SetTableBlobUpgradeExtension);
}
void TVARSEKEngine::SetTableDataTempExtension(const std::string& value) {
  SetExtension(TableDataTempExtension(), value, &TDataEngine::SetTableDataTempExtension);
}
void TVARSEKEngine::SetTableIndexTempExtension(const std::string& value) {
  SetExtension(TableIndexTempExtension(), value, &TDataEngine::SetTableIndexTempExtension);
}
void TVARSEKEngine::SetTableBlobTempExtension(const std::string& value) {
  SetExtension(TableBlobTempExtension(), value, &TDataEngine::SetTableBlobTempExtension);
}

void TVARSEKEngine::SetCreateTempTablesInDatabase(bool value) {
  CheckInactive(value != CreateTempTablesInDatabase());
  engine_->SetCreateTempTablesInDatabase(value);
}
void TVARSEKEngine::SetTableFilterIndexThreshhold(uint8_t value) {
  // While active, only a value from 0 to 100 that differs from the current one is refused. The
  // engine setter is called in every case that does not raise.
  CheckInactive(value <= 100 && value != TableFilterIndexThreshhold());
  engine_->SetTableFilterIndexThreshhold(value);
}
void TVARSEKEngine::SetTableReadLockWaitTime(uint16_t value) {
  CheckInactive(value != TableReadLockWaitTime());
  engine_->SetTableReadLockWaitTime(value);
}
void TVARSEKEngine::SetTableReadLockRetryCount(uint16_t value) {
  CheckInactive(value != TableReadLockRetryCount());
  engine_->SetTableReadLockRetryCount(value);
}
void TVARSEKEngine::SetTableWriteLockWaitTime(uint16_t value) {
  CheckInactive(value != TableWriteLockWaitTime());
  engine_->SetTableWriteLockWaitTime(value);
}
void TVARSEKEngine::SetTableWriteLockRetryCount(uint16_t value) {
  CheckInactive(value != TableWriteLockRetryCount());
  engine_->SetTableWriteLockRetryCount(value);
}
void TVARSEKEngine::SetTableTransLockWaitTime(uint16_t value) {
  CheckInactive(value != TableTransLockWaitTime());
  engine_->SetTableTransLockWaitTime(value);
}
void TVARSEKEngine::SetTableTransLockRetryCount(uint16_t value) {
  CheckInactive(value != TableTransLockRetryCount());
  engine_->SetTableTransLockRetryCount(value);
}
void TVARSEKEngine::SetTableMaxReadLockCount(uint16_t value) {
  // While active, zero is not refused, nor is the current value; any other change raises.
  CheckInactive(value != 0 && value != TableMaxReadLockCount());
  engine_->SetTableMaxReadLockCount(value);
}

void TVARSEKEngine::SetServerName(const std::string& value) {
  // The server settings are only kept in server_ here; the engine receives them in Activate.
  CheckInactive(value != server_.ServerName);
  server_.ServerName = value;
}
void TVARSEKEngine::SetServerDescription(const std::string& value) {
  CheckInactive(value != server_.ServerDescription);
  server_.ServerDescription = value;
}
void TVARSEKEngine::SetServerMainAddress(const std::string& value) {
  CheckInactive(value != server_.ServerMainAddress);
  server_.ServerMainAddress = value;
}
void TVARSEKEngine::SetServerMainPort(int32_t value) {
  CheckInactive(value != server_.ServerMainPort);
  server_.ServerMainPort = value;
}
void TVARSEKEngine::SetServerMainThreadCacheSize(int32_t value) {
  CheckInactive(value != server_.ServerMainThreadCacheSize);
  server_.ServerMainThreadCacheSize = value;
}
void TVARSEKEngine::SetServerAdminAddress(const std::string& value) {
  CheckInactive(value != server_.ServerAdminAddress);
  server_.ServerAdminAddress = value;
}
void TVARSEKEngine::SetServerAdminPort(int32_t value) {
  CheckInactive(value != server_.ServerAdminPort);
  server_.ServerAdminPort = value;
}
void TVARSEKEngine::SetServerAdminThreadCacheSize(int32_t value) {
  CheckInactive(value != server_.ServerAdminThreadCacheSize);
  server_.ServerAdminThreadCacheSize = value;
}
void TVARSEKEngine::SetServerEncryptedOnly(bool value) {
  CheckInactive(value != server_.ServerEncryptedOnly);
  server_.ServerEncryptedOnly = value;
}
void TVARSEKEngine::SetServerEncryptionPassword(const std::string& value) {
  CheckInactive(value != server_.ServerEncryptionPassword);
  server_.ServerEncryptionPassword = value;
}
void TVARSEKEngine::SetServerConfigFileName(const std::string& value) {
  CheckInactive(value != server_.ServerConfigFileName);
  server_.ServerConfigFileName = value;
}
void TVARSEKEngine::SetServerConfigPassword(const std::string& value) {
  CheckInactive(value != server_.ServerConfigPassword);
  server_.ServerConfigPassword = value;
}
void TVARSEKEngine::SetServerTLSCertificateFile(const std::string& value) {
  CheckInactive(value != server_.ServerTLSCertificateFile);
  server_.ServerTLSCertificateFile = value;
}
void TVARSEKEngine::SetServerTLSKeyFile(const std::string& value) {
  CheckInactive(value != server_.ServerTLSKeyFile);
  server_.ServerTLSKeyFile = value;
}
void TVARSEKEngine::SetServerTLSOnly(bool value) {
  CheckInactive(value != server_.ServerTLSOnly);
  server_.ServerTLSOnly = value;
}

// --- events with an engine default ---------------------------------------------------------------

void TVARSEKEngine::SetOnCryptoInit(TCryptoInitEvent handler) {
  // The handler is stored before the engine hook is set, because the bridge calls the stored
  // member rather than a copy of it.
  on_crypto_init_ = std::move(handler);
  if (!on_crypto_init_) {
    engine_->Crypto.OnCryptoInit = nullptr;
    return;
  }
  // The bytes the handler fills in become an ApplicationCryptoContext that the engine owns. The
  // encrypt, decrypt and reset bridges later hand these bytes back to the application.
  engine_->Crypto.OnCryptoInit = [this](const uint8_t* key, uint32_t key_length) {
    std::vector<uint8_t> data;
    on_crypto_init_(*this, key, key_length, data);
    return std::unique_ptr<CryptoContext>(new ApplicationCryptoContext(std::move(data)));
  };
}

namespace {
// The bytes of a context the application made, or null for a built-in one.
uint8_t* ContextBytes(CryptoContext& context) {
  // Contexts the engine made on its own carry no application bytes, so the handler receives null
  // for them.
  auto* own = dynamic_cast<ApplicationCryptoContext*>(&context);
  return own ? own->Data() : nullptr;
}
}  // namespace

void TVARSEKEngine::SetOnEncryptBlock(TCryptoBlockEvent handler) {
  on_encrypt_block_ = std::move(handler);
  if (!on_encrypt_block_) {
    engine_->Crypto.OnEncryptBlock = nullptr;
    return;
  }
  // The bridge captures this. It relies on the component outliving the engine, which the engine_
  // member guarantees.
  engine_->Crypto.OnEncryptBlock = [this](CryptoContext& context, uint8_t* block) {
    on_encrypt_block_(*this, ContextBytes(context), block);
  };
}

void TVARSEKEngine::SetOnDecryptBlock(TCryptoBlockEvent handler) {
  on_decrypt_block_ = std::move(handler);
  if (!on_decrypt_block_) {
    engine_->Crypto.OnDecryptBlock = nullptr;
    return;
  }
  engine_->Crypto.OnDecryptBlock = [this](CryptoContext& context, uint8_t* block) {
    on_decrypt_block_(*this, ContextBytes(context), block);
  };
}

void TVARSEKEngine::SetOnCryptoReset(TCryptoResetEvent handler) {
  on_crypto_reset_ = std::move(handler);
  if (!on_crypto_reset_) {
    engine_->Crypto.OnCryptoReset = nullptr;
    return;
  }
  engine_->Crypto.OnCryptoReset = [this](CryptoContext& context) {
    on_crypto_reset_(*this, ContextBytes(context));
  };
}

void TVARSEKEngine::SetOnCompress(TCompressEvent handler) {
  on_compress_ = std::move(handler);
  if (!on_compress_) {
    engine_->Compression.OnCompress = nullptr;
    return;
  }
  engine_->Compression.OnCompress = [this](const uint8_t* in, size_t in_length, uint8_t level,
                                           std::vector<uint8_t>& out) {
    // The output is emptied before the handler appends to it, and the bridge always reports
    // success.
    out.clear();
    on_compress_(*this, in, in_length, level, out);
    return true;
  };
}

void TVARSEKEngine::SetOnDecompress(TDecompressEvent handler) {
  on_decompress_ = std::move(handler);
  if (!on_decompress_) {
    engine_->Compression.OnDecompress = nullptr;
    return;
  }
  engine_->Compression.OnDecompress = [this](const uint8_t* in, size_t in_length, size_t out_limit,
                                             std::vector<uint8_t>& out) {
    out.clear();
    on_decompress_(*this, in, in_length, out);
    // Output longer than out_limit reports failure to the engine. For example, 5000 bytes against
    // a limit of 4096 returns false.
    return out.size() <= out_limit;
  };
}

void TVARSEKEngine::SetOnTextIndexFilter(TTextIndexFilterEvent handler) {
  on_text_index_filter_ = std::move(handler);
  if (!on_text_index_filter_) {
    engine_->OnTextIndexFilter = nullptr;
    return;
  }
  engine_->OnTextIndexFilter = [this](std::string_view table_name, std::string_view field_name,
                                      std::string& text) {
    on_text_index_filter_(*this, table_name, field_name, text);
  };
}

void TVARSEKEngine::SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent handler) {
  on_text_index_token_filter_ = std::move(handler);
  if (!on_text_index_token_filter_) {
    engine_->OnTextIndexTokenFilter = nullptr;
    return;
  }
  engine_->OnTextIndexTokenFilter = [this](std::string_view table_name, std::string_view field_name,
                                           std::string_view token, bool& include) {
    on_text_index_token_filter_(*this, table_name, field_name, token, include);
  };
}

// --- hooks installed once -----------------------------------------------------------------------

void TVARSEKEngine::InstallHooks() {
  TDataEngine& e = *engine_;
  // The function table is rebuilt from functions_ each time the engine asks for it, so functions
  // added later are seen.
  e.OnGetCustomFunctions = [this]() { return BuildCustomFunctionTable(functions_); };
  e.OnCustomFunction = [this](const TCustomFunctionDescriptor& function,
                              const std::vector<TCustomFunctionValue>& arguments,
                              TCustomFunctionValue& result) {
    if (!OnCustomFunction) return;  // the result stays NULL
    // The engine's argument values become wrapper parameters. FunctionResult converts the
    // handler's variant back using the function's descriptor.
    TVARSEKParams params = FunctionArguments(arguments);
    TVariant value;
    OnCustomFunction(*this, function.Name, params, value);
    result = FunctionResult(value, function);
  };
  e.OnTrigger = [this](TTriggerKind kind, TDataSession& session, const uint8_t* old_record,
                       uint8_t* new_record, uint32_t record_number, TDataCursor& cursor,
                       TDataDirectory& directory) {
    // All six trigger kinds come through one hook; RelayTrigger picks the handler.
    RelayTrigger(kind, session, old_record, new_record, record_number, cursor, directory);
  };
  e.OnErrorEvent = [this](TErrorEventKind kind, TDataSession& session, TDataCursor& cursor,
                          TDataDirectory& directory, uint8_t* record,
                          const std::exception_ptr& error, TErrorAction& action) {
    RelayErrorEvent(kind, session, cursor, directory, record, error, action);
  };
  e.OnServerStart = [this]() {
    // Each server bridge checks its handler on every call, so handlers can be set or cleared at
    // any time.
    if (OnServerStart) OnServerStart(*this);
  };
  e.OnServerStop = [this]() {
    if (OnServerStop) OnServerStop(*this);
  };
  e.OnServerLogEvent = [this](const TServerLogRecord& record) {
    if (OnServerLogEvent) OnServerLogEvent(*this, record);
  };
  e.OnServerLogCount = [this](int32_t& count) {
    if (OnServerLogCount) OnServerLogCount(*this, count);
  };
  e.OnServerLogRecord = [this](int32_t number, TServerLogRecord& record) {
    if (OnServerLogRecord) OnServerLogRecord(*this, number, record);
  };
  e.OnServerConnect = [this](bool encrypted, std::string_view address, void*& user_data) {
    if (OnServerConnect) OnServerConnect(*this, encrypted, address, user_data);
  };
  e.OnServerReconnect = [this](bool encrypted, std::string_view address, void* user_data) {
    if (OnServerReconnect) OnServerReconnect(*this, encrypted, address, user_data);
  };
  e.OnServerLogin = [this](std::string_view user_name, void* user_data) {
    if (OnServerLogin) OnServerLogin(*this, user_name, user_data);
  };
  e.OnServerLogout = [this](void*& user_data) {
    if (OnServerLogout) OnServerLogout(*this, user_data);
  };
  e.OnServerDisconnect = [this](void* user_data, std::string_view last_address) {
    if (OnServerDisconnect) OnServerDisconnect(*this, user_data, last_address);
  };
  e.OnServerScheduledEvent = [this](std::string_view event_name, bool& completed) {
    if (OnServerScheduledEvent) OnServerScheduledEvent(*this, event_name, completed);
  };
  e.OnServerProcedure = [this](TDataSession& session, std::string_view procedure_name,
                               TProcedureParams& params) {
    if (!OnServerProcedure) {
      params.Clear();  // no handler: the result has no parameters
      return;
    }
    // The arguments as the wrapper's ProcedureParams, the results back from them.
    TVARSEKSession& wrapper = SessionWrapper(session);
    // The engine's parameters pass through a TParameterBlock into the wrapper session's
    // ProcedureParams. After the handler runs, whatever it left there replaces params.
    TParameterBlock block;
    FromProcedureParams(params, block);  // damaged arguments arrive as none
    wrapper.ProcedureParams().FromBlock(block);
    OnServerProcedure(*this, wrapper, procedure_name);
    params = ToProcedureParams(wrapper.ProcedureParams().ToBlock());
  };
}

// --- wrappers for callbacks -------------------------------------------------------------------

TVARSEKSession& TVARSEKEngine::SessionWrapper(TDataSession& session) {
  // The engine session's own link first: it is only ever touched on the session's thread.
  if (auto* link = dynamic_cast<TSessionWrapperLink*>(session.Component())) {
    // Deactivating the engine detached it; it binds again.
    if (link->Session()->EngineSession() != &session) link->Session()->AttachEngineSession(session);
    // A link of any other type is not matched here; the registry search below handles that session
    // instead.
    return *link->Session();
  }
  // Made and marked as a wrapper under the registry's lock, so that the registry never shows
  // it half made.
  std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
  // A registered session already attached to this engine session is reused, and no link is set for
  // it.
  for (TVARSEKSession* component : sessions_)
    if (component->EngineSession() == &session) return *component;
  auto* wrapper = new TVARSEKSession(nullptr);
  try {
    // If attaching throws, the half-made wrapper is deleted and nothing is recorded or linked.
    wrapper->AttachEngineSession(session);
  } catch (...) {
    delete wrapper;
    throw;
  }
  // Being listed in wrapper_sessions_ keeps Deactivate, FallbackSession and the default search
  // away from this session.
  wrapper_sessions_.push_back(wrapper);
  // From here the engine session owns the wrapper through the link and deletes it when the engine
  // session is freed.
  session.SetComponent(std::make_unique<TSessionWrapperLink>(wrapper));
  return *wrapper;
}

TVARSEKDatabase& TVARSEKEngine::DatabaseWrapper(TVARSEKSession& session,
                                                TDataDirectory& directory) {
  // Used when the wrapper has no engine session, so still_open finds no directory at all.
  static const std::vector<std::unique_ptr<TDataDirectory>> kNone;
  const auto& open = session.EngineSession() ? session.EngineSession()->Directories() : kNone;
  auto still_open = [&](TDataDirectory* d) {
    return std::any_of(open.begin(), open.end(), [&](const auto& p) { return p.get() == d; });
  };
  // Wrappers are searched newest first, and the first one bound to this directory is returned.
  for (int i = session.DatabaseCount() - 1; i >= 0; --i) {
    TVARSEKDatabase* database = session.Databases(i);
    if (database->DataDirectory() == &directory) return *database;
  }
  // Wrappers whose directory has gone since are dropped.
  for (int i = session.DatabaseCount() - 1; i >= 0; --i) {
    TVARSEKDatabase* database = session.Databases(i);
    if (database->Attached() && !still_open(database->DataDirectory())) delete database;
  }
  // The new wrapper is made with the session as owner and bound to the directory the engine
  // passed.
  auto* wrapper = new TVARSEKDatabase(&session);
  wrapper->AttachDataDirectory(directory);
  return *wrapper;
}

void TVARSEKEngine::SetRecordWrapperBinder(TRecordWrapperBinder* binder) { binder_ = binder; }

TVARSEKRecord* TVARSEKEngine::RecordWrapper(TDataCursor& cursor) {
  TRecordWrapperBinder* binder = binder_;
  // Without a binder, handlers receive a null record.
  if (!binder) return nullptr;
  auto* link = dynamic_cast<TRecordWrapperLink*>(cursor.Component());
  // A link is reused only when it came from the current binder; otherwise a new record is made and
  // its link takes the cursor's component slot.
  if (link && &link->Binder() == binder) return link->Record();
  auto made = std::make_unique<TRecordWrapperLink>(*binder, binder->CreateRecord(cursor));
  TVARSEKRecord* record = made->Record();
  cursor.SetComponent(std::move(made));
  return record;
}

void TVARSEKEngine::RelayTrigger(TTriggerKind kind, TDataSession& session,
                                 const uint8_t* old_record, uint8_t* new_record,
                                 uint32_t record_number, TDataCursor& cursor,
                                 TDataDirectory& directory) {
  const TTriggerEvent* events[] = {&BeforeInsertTrigger, &AfterInsertTrigger,  &BeforeUpdateTrigger,
                                   &AfterUpdateTrigger,  &BeforeDeleteTrigger, &AfterDeleteTrigger};
  // The kind indexes the table above modulo 6.
  const TTriggerEvent& event = *events[static_cast<int>(kind) % 6];
  // With no handler for this kind, no wrappers are made and the engine continues.
  if (!event) return;
  TVARSEKSession& session_wrapper = SessionWrapper(session);
  TVARSEKDatabase& database_wrapper = DatabaseWrapper(session_wrapper, directory);
  TVARSEKRecord* record = RecordWrapper(cursor);
  const bool before = IsBeforeTrigger(kind);
  // Blob fields are not loaded for either insert trigger.
  const bool load_blobs = kind != TTriggerKind::BeforeInsert && kind != TTriggerKind::AfterInsert;
  if (record) {
    if (before) {
      // Bound once: an error handler's corrections before a retry stay.
      if (!binder_->RecordBound(*record))
        binder_->BindRecord(*record, cursor, new_record, old_record, record_number, true,
                            load_blobs);
    } else {
      // After triggers always rebind, so the record reflects the buffer the engine has just
      // written.
      if (binder_->RecordBound(*record)) binder_->ReleaseRecord(*record);
      binder_->BindRecord(*record, cursor, new_record, old_record, record_number, false,
                          load_blobs);
    }
  }
  // The wrapper is released after every call so that the handler's changes are in the buffer
  // before the engine writes it and no binding outlives the buffer.
  auto release = [&]() {
    if (record && binder_->RecordBound(*record)) binder_->ReleaseRecord(*record);
  };
  // The table name is copied once; the same text goes to the handler and to any error raised
  // below.
  const std::string table_name = cursor.TableName();
  try {
    event(*this, session_wrapper, database_wrapper, table_name, record);
  } catch (const EVARSEKEngineError&) {
    release();
    throw;
  } catch (const std::exception& e) {
    release();
    engine_->RaiseEngineError(VARSEK_TRIGGERERROR,
                              {.TableName = table_name, .DetailMessage = e.what()});
  } catch (...) {
    release();
    engine_->RaiseEngineError(VARSEK_TRIGGERERROR, {.TableName = table_name});
  }
  // Also runs on success, so the record never stays bound after the call.
  release();
}

void TVARSEKEngine::RelayErrorEvent(TErrorEventKind kind, TDataSession& session,
                                    TDataCursor& cursor, TDataDirectory& directory,
                                    uint8_t* record_buffer, const std::exception_ptr& error,
                                    TErrorAction& action) {
  const TErrorEvent& event = kind == TErrorEventKind::Insert   ? OnInsertError
                             : kind == TErrorEventKind::Update ? OnUpdateError
                                                               : OnDeleteError;
  // Without a handler or an error, action keeps whatever the engine set.
  if (!event || !error) return;
  TVARSEKSession& session_wrapper = SessionWrapper(session);
  TVARSEKDatabase& database_wrapper = DatabaseWrapper(session_wrapper, directory);
  TVARSEKRecord* record = RecordWrapper(cursor);
  if (record) {
    if (binder_->RecordBound(*record)) binder_->ReleaseRecord(*record);
    // Bound to the failing buffer with no old record and record number 0, in the before mode and
    // without blobs, so the handler can correct field values.
    binder_->BindRecord(*record, cursor, record_buffer, nullptr, 0, true, false);
  }
  auto release = [&]() {
    if (record && binder_->RecordBound(*record)) binder_->ReleaseRecord(*record);
  };
  // If the handler does not choose, the result is daFail.
  TDataAction choice = TDataAction::daFail;
  try {
    // Rethrowing the stored error is the only way to reach it as a std::exception to pass to the
    // handler.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    try {
      event(*this, session_wrapper, database_wrapper, cursor.TableName(), record, e, choice);
    } catch (...) {
      release();
      throw;
    }
  } catch (...) {
    // Not a standard exception: nothing the handler could be shown; the error is raised.
    release();
    return;
  }
  // Released also before a retry so that the corrections are in the buffer.
  release();
  // The framework's choice maps onto the engine's action. Any value other than abort or retry
  // means fail.
  action = choice == TDataAction::daAbort   ? TErrorAction::daAbort
           : choice == TDataAction::daRetry ? TErrorAction::daRetry
                                            : TErrorAction::daFail;
}

// --- session registry ---------------------------------------------------------------------------

TVARSEKSession* TVARSEKEngine::FindSession(const std::string& name) {
  // An empty name always means the default session, which raises when there is none.
  if (name.empty()) return &DefaultSession();
  std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
  for (TVARSEKSession* session : sessions_)
    if (!session->Attached() && SameText(session->SessionName(), name)) return session;
  return nullptr;
}

TVARSEKSession& TVARSEKEngine::OpenSession(const std::string& name) {
  TVARSEKSession* session = FindSession(name);
  if (!session) DatabaseError(kSessionNotValid, {name});
  return *session;
}

TVARSEKSession& TVARSEKEngine::DefaultSession() {
  // default_session_ is null only after the default session unregistered or the engine cleared it
  // while freeing sessions.
  if (!default_session_) DatabaseError(kSessionNotValid, {""});  // only during program end
  return *default_session_;
}

int TVARSEKEngine::SessionCount() {
  std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
  return static_cast<int>(sessions_.size());
}

TVARSEKSession* TVARSEKEngine::Sessions(int index) {
  std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
  // at() throws std::out_of_range for an index outside the registry.
  return sessions_.at(index);
}

void TVARSEKEngine::RegisterSession(TVARSEKSession* session) {
  std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
  // Registering a session twice leaves a single entry.
  if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end())
    sessions_.push_back(session);
}

void TVARSEKEngine::UnregisterSession(TVARSEKSession* session) {
  std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
  // The session leaves both lists, so a freed wrapper is never matched again.
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
  wrapper_sessions_.erase(std::remove(wrapper_sessions_.begin(), wrapper_sessions_.end(), session),
                          wrapper_sessions_.end());
  if (session == default_session_) default_session_ = nullptr;
}

TVARSEKSession* TVARSEKEngine::FallbackSession(const TVARSEKSession* except) {
  std::lock_guard<std::recursive_mutex> guard(sessions_lock_);
  TVARSEKSession* fallback = nullptr;
  // The loop continues after a match, so the last registered unattached non-wrapper session named
  // "Default", other than except, is returned; null if none qualifies.
  for (TVARSEKSession* session : sessions_) {
    if (session == except || std::find(wrapper_sessions_.begin(), wrapper_sessions_.end(),
                                       session) != wrapper_sessions_.end())
      continue;
    if (!session->Attached() && SameText(session->SessionName(), "Default")) fallback = session;
  }
  return fallback;
}

int TVARSEKEngine::AllocateAutoSessionNumber() {
  std::lock_guard<std::mutex> guard(auto_numbers_lock_);
  // The lowest free number is reused. With slots [taken, free, taken] the result is 1; with three
  // taken slots a fourth is appended and 3 is returned.
  for (size_t i = 0; i < auto_numbers_.size(); ++i) {
    if (!auto_numbers_[i]) {
      auto_numbers_[i] = true;
      return static_cast<int>(i);
    }
  }
  auto_numbers_.push_back(true);
  return static_cast<int>(auto_numbers_.size() - 1);
}

void TVARSEKEngine::ReleaseAutoSessionNumber(int number) {
  if (number < 0) return;
  std::lock_guard<std::mutex> guard(auto_numbers_lock_);
  // Numbers out of range are ignored, and releasing a number twice leaves it free.
  if (static_cast<size_t>(number) < auto_numbers_.size()) auto_numbers_[number] = false;
}

}  // namespace varsek
