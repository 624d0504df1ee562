// TVARSEKEngine: the application's handle on the one engine object of the process. It publishes
// the engine settings, turns the engine on and off, relays the engine's hooks to the
// application's events and keeps the registry of session components.
//
// How a dataset uses it:
//   TVARSEKEngine& engine = TVARSEKEngine::Global();     // made at first use with "Default"
//   TVARSEKSession& session = engine.OpenSession(SessionName());   // "" = the default session;
//                                                     // EDatabaseError for an unknown name
//   engine.FilterRecordCounts()                       // the record-count rule of filtered sets
//   engine.DataEngine()                               // the TDataEngine (only while active)
// Trigger and error events reach the application through the events below; the record wrapper
// module plugs the one-record wrapper (TVARSEKRecord) in with SetRecordWrapperBinder.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "components/active_component.h"
#include "components/custom_functions.h"
#include "engine/core/data_engine.h"
#include "framework/component.h"
#include "framework/dataset.h"

namespace varsek {

class TDataCursor;
class TDataDirectory;
class TDataTable;
class TDataSession;
class TVARSEKDatabase;
class TVARSEKRecord;
class TVARSEKSession;

// The version every component reports (EngineVersion, read only).
inline constexpr const char* kVARSEKEngineVersion = "4.22 Build 6";

// The one-record wrapper handed to trigger and error events is made by the record wrapper module;
// it plugs in here. Without a binder the events receive no record (a null CurrentRecord).
class TRecordWrapperBinder {
 public:
  virtual ~TRecordWrapperBinder() = default;
  // A new wrapper for records of the cursor's table; freed with FreeRecord.
  virtual TVARSEKRecord* CreateRecord(TDataCursor& cursor) = 0;
  virtual void FreeRecord(TVARSEKRecord* record) = 0;
  // Binds the wrapper to `record` (the cursor's RecordSize bytes) with `old_record` (the
  // pre-edit image, may be null) and the record number (0 when there is none yet). With edit the
  // wrapper is in edit state and its field changes land in `record` when it is released;
  // otherwise it is read-only. Loads the BLOB values first when load_blobs is set.
  virtual void BindRecord(TVARSEKRecord& wrapper, TDataCursor& cursor, uint8_t* record,
                          const uint8_t* old_record, uint32_t record_number, bool edit,
                          bool load_blobs) = 0;
  virtual bool RecordBound(TVARSEKRecord& wrapper) = 0;
  // Posts modified fields into the bound buffer (else cancels) and unbinds.
  virtual void ReleaseRecord(TVARSEKRecord& wrapper) = 0;
};

class TVARSEKEngine : public TActiveComponent {
 public:
  // --- events ---
  using TNotifyEvent = std::function<void(TVARSEKEngine& sender)>;
  // OnCryptoInit: fills out_data with the context made from the key.
  using TCryptoInitEvent = std::function<void(TVARSEKEngine& sender, const uint8_t* key,
                                              uint32_t key_length, std::vector<uint8_t>& out_data)>;
  // OnEncryptBlock, OnDecryptBlock: data is the context OnCryptoInit made; 8 bytes in place.
  using TCryptoBlockEvent =
      std::function<void(TVARSEKEngine& sender, uint8_t* data, uint8_t* block_buffer)>;
  using TCryptoResetEvent = std::function<void(TVARSEKEngine& sender, uint8_t* data)>;
  using TCompressEvent =
      std::function<void(TVARSEKEngine& sender, const uint8_t* in_buffer, size_t in_bytes,
                         uint8_t level, std::vector<uint8_t>& out_buffer)>;
  using TDecompressEvent = std::function<void(TVARSEKEngine& sender, const uint8_t* in_buffer,
                                              size_t in_bytes, std::vector<uint8_t>& out_buffer)>;
  using TTextIndexFilterEvent =
      std::function<void(TVARSEKEngine& sender, std::string_view table_name,
                         std::string_view field_name, std::string& text_to_index)>;
  using TTextIndexTokenFilterEvent = std::function<void(
      TVARSEKEngine& sender, std::string_view table_name, std::string_view field_name,
      std::string_view text_index_token, bool& include)>;
  // OnCustomFunction: the function's name, its arguments as parameters and the result variant
  // (converted to the function's declared result type afterwards).
  using TCustomFunctionEvent = TVARSEKCustomFunctionEvent;
  using TTriggerEvent = std::function<void(
      TVARSEKEngine& sender, TVARSEKSession& trigger_session, TVARSEKDatabase& trigger_database,
      const std::string& table_name, TVARSEKRecord* current_record)>;
  using TErrorEvent = std::function<void(
      TVARSEKEngine& sender, TVARSEKSession& error_session, TVARSEKDatabase& error_database,
      const std::string& table_name, TVARSEKRecord* current_record, const std::exception& e,
      TDataAction& action)>;
  using TServerLogEvent = std::function<void(TVARSEKEngine& sender, const TServerLogRecord&)>;
  using TServerLogCountEvent = std::function<void(TVARSEKEngine& sender, int32_t& log_count)>;
  using TServerLogRecordEvent =
      std::function<void(TVARSEKEngine& sender, int32_t number, TServerLogRecord& log_record)>;
  using TServerConnectEvent =
      std::function<void(TVARSEKEngine& sender, bool is_encrypted, std::string_view connect_address,
                         void*& user_data)>;
  using TServerReconnectEvent = std::function<void(
      TVARSEKEngine& sender, bool is_encrypted, std::string_view connect_address, void* user_data)>;
  using TServerLoginEvent =
      std::function<void(TVARSEKEngine& sender, std::string_view user_name, void* user_data)>;
  using TServerLogoutEvent = std::function<void(TVARSEKEngine& sender, void*& user_data)>;
  using TServerDisconnectEvent = std::function<void(TVARSEKEngine& sender, void* user_data,
                                                    std::string_view last_connect_address)>;
  using TServerScheduledEvent =
      std::function<void(TVARSEKEngine& sender, std::string_view event_name, bool& completed)>;
  // The handler reads the arguments from server_session.ProcedureParams() and leaves its
  // results there; server_session.SendProcedureProgress reports progress to the client.
  using TServerProcedureEvent = std::function<void(
      TVARSEKEngine& sender, TVARSEKSession& server_session, std::string_view procedure_name)>;

  // --- the singleton ---
  // The global engine, made at first use together with the default session "Default".
  static TVARSEKEngine& Global();
  // Creating another engine component (one placed on a form) gives the global engine and counts
  // one more instance; while two are counted a further one fails with "An engine component
  // already exists". A designer's creation deactivates the engine and resets it to the defaults.
  static TVARSEKEngine* NewInstance(bool designing = false);
  // Drops one count; the global engine itself lives until program end.
  static void ReleaseInstance(TVARSEKEngine* engine);
  static int InstanceCount();

  ~TVARSEKEngine() override;

  // The engine object (settings may be read at any time).
  TDataEngine& DataEngine() { return *engine_; }

  // --- Active ---
  bool Active() const override { return engine_->Active(); }
  // Deactivates and puts every setting and event back to its default.
  void ResetToDefaults();

  // --- settings (inactive only: a different value while active fails with "Cannot perform this
  // operation when the engine is active"; the check is skipped while loading) ---
  std::string EngineVersion() const { return kVARSEKEngineVersion; }
  void SetEngineVersion(const std::string&) {}  // read only
  TEngineType EngineType() const { return engine_->EngineType(); }
  void SetEngineType(TEngineType value);
  const std::string& EngineSignature() const { return engine_->EngineSignature(); }
  void SetEngineSignature(const std::string& value);
  bool LargeFileSupport() const { return engine_->LargeFileSupport(); }
  void SetLargeFileSupport(bool value);
  // Stored only; read by the datasets.
  bool FilterRecordCounts() const { return filter_record_counts_; }
  void SetFilterRecordCounts(bool value) { filter_record_counts_ = value; }
  const std::string& LockFileName() const { return engine_->LockFileName(); }
  void SetLockFileName(const std::string& value);
  int32_t MaxTableDataBufferSize() const { return engine_->MaxTableDataBufferSize(); }
  void SetMaxTableDataBufferSize(int32_t value);
  int32_t MaxTableDataBufferCount() const { return engine_->MaxTableDataBufferCount(); }
  void SetMaxTableDataBufferCount(int32_t value);
  int32_t MaxTableIndexBufferSize() const { return engine_->MaxTableIndexBufferSize(); }
  void SetMaxTableIndexBufferSize(int32_t value);
  int32_t MaxTableIndexBufferCount() const { return engine_->MaxTableIndexBufferCount(); }
  void SetMaxTableIndexBufferCount(int32_t value);
  int32_t MaxTableBlobBufferSize() const { return engine_->MaxTableBlobBufferSize(); }
  void SetMaxTableBlobBufferSize(int32_t value);
  int32_t MaxTableBlobBufferCount() const { return engine_->MaxTableBlobBufferCount(); }
  void SetMaxTableBlobBufferCount(int32_t value);
  // Extensions: a value not starting with "." gets one in front.
  const std::string& TableDataExtension() const { return engine_->TableDataExtension(); }
  void SetTableDataExtension(const std::string& value);
  const std::string& TableIndexExtension() const { return engine_->TableIndexExtension(); }
  void SetTableIndexExtension(const std::string& value);
  const std::string& TableBlobExtension() const { return engine_->TableBlobExtension(); }
  void SetTableBlobExtension(const std::string& value);
  const std::string& TableDataBackupExtension() const {
    return engine_->TableDataBackupExtension();
  }
  void SetTableDataBackupExtension(const std::string& value);
  const std::string& TableIndexBackupExtension() const {
    return engine_->TableIndexBackupExtension();
  }
  void SetTableIndexBackupExtension(const std::string& value);
  const std::string& TableBlobBackupExtension() const {
    return engine_->TableBlobBackupExtension();
  }
  void SetTableBlobBackupExtension(const std::string& value);
  const std::string& TableDataUpgradeExtension() const {
    return engine_->TableDataUpgradeExtension();
  }
  void SetTableDataUpgradeExtension(const std::string& value);
  const std::string& TableIndexUpgradeExtension() const {
    return engine_->TableIndexUpgradeExtension();
  }
  void SetTableIndexUpgradeExtension(const std::string& value);
  const std::string& TableBlobUpgradeExtension() const {
    return engine_->TableBlobUpgradeExtension();
  }
  void SetTableBlobUpgradeExtension(const std::string& value);
  const std::string& TableDataTempExtension() const { return engine_->TableDataTempExtension(); }
  void SetTableDataTempExtension(const std::string& value);
  const std::string& TableIndexTempExtension() const { return engine_->TableIndexTempExtension(); }
  void SetTableIndexTempExtension(const std::string& value);
  const std::string& TableBlobTempExtension() const { return engine_->TableBlobTempExtension(); }
  void SetTableBlobTempExtension(const std::string& value);
  bool CreateTempTablesInDatabase() const { return engine_->CreateTempTablesInDatabase(); }
  void SetCreateTempTablesInDatabase(bool value);
  // Above 100: ignored, the old value kept.
  uint8_t TableFilterIndexThreshhold() const { return engine_->TableFilterIndexThreshhold(); }
  void SetTableFilterIndexThreshhold(uint8_t value);
  uint16_t TableReadLockWaitTime() const { return engine_->TableReadLockWaitTime(); }
  void SetTableReadLockWaitTime(uint16_t value);
  uint16_t TableReadLockRetryCount() const { return engine_->TableReadLockRetryCount(); }
  void SetTableReadLockRetryCount(uint16_t value);
  uint16_t TableWriteLockWaitTime() const { return engine_->TableWriteLockWaitTime(); }
  void SetTableWriteLockWaitTime(uint16_t value);
  uint16_t TableWriteLockRetryCount() const { return engine_->TableWriteLockRetryCount(); }
  void SetTableWriteLockRetryCount(uint16_t value);
  uint16_t TableTransLockWaitTime() const { return engine_->TableTransLockWaitTime(); }
  void SetTableTransLockWaitTime(uint16_t value);
  uint16_t TableTransLockRetryCount() const { return engine_->TableTransLockRetryCount(); }
  void SetTableTransLockRetryCount(uint16_t value);
  // 0: ignored, the old value kept.
  uint16_t TableMaxReadLockCount() const { return engine_->TableMaxReadLockCount(); }
  void SetTableMaxReadLockCount(uint16_t value);
  // Server settings, handed to the server object at activation.
  const std::string& ServerName() const { return server_.ServerName; }
  void SetServerName(const std::string& value);
  const std::string& ServerDescription() const { return server_.ServerDescription; }
  void SetServerDescription(const std::string& value);
  const std::string& ServerMainAddress() const { return server_.ServerMainAddress; }
  void SetServerMainAddress(const std::string& value);
  int32_t ServerMainPort() const { return server_.ServerMainPort; }
  void SetServerMainPort(int32_t value);
  int32_t ServerMainThreadCacheSize() const { return server_.ServerMainThreadCacheSize; }
  void SetServerMainThreadCacheSize(int32_t value);
  const std::string& ServerAdminAddress() const { return server_.ServerAdminAddress; }
  void SetServerAdminAddress(const std::string& value);
  int32_t ServerAdminPort() const { return server_.ServerAdminPort; }
  void SetServerAdminPort(int32_t value);
  int32_t ServerAdminThreadCacheSize() const { return server_.ServerAdminThreadCacheSize; }
  void SetServerAdminThreadCacheSize(int32_t value);
  bool ServerEncryptedOnly() const { return server_.ServerEncryptedOnly; }
  void SetServerEncryptedOnly(bool value);
  const std::string& ServerEncryptionPassword() const { return server_.ServerEncryptionPassword; }
  void SetServerEncryptionPassword(const std::string& value);
  const std::string& ServerConfigFileName() const { return server_.ServerConfigFileName; }
  void SetServerConfigFileName(const std::string& value);
  const std::string& ServerConfigPassword() const { return server_.ServerConfigPassword; }
  void SetServerConfigPassword(const std::string& value);
  // TLS on both listeners (PEM files; the key may follow the certificate in its file); with
  // ServerTLSOnly plain clients are refused.
  const std::string& ServerTLSCertificateFile() const { return server_.ServerTLSCertificateFile; }
  void SetServerTLSCertificateFile(const std::string& value);
  const std::string& ServerTLSKeyFile() const { return server_.ServerTLSKeyFile; }
  void SetServerTLSKeyFile(const std::string& value);
  bool ServerTLSOnly() const { return server_.ServerTLSOnly; }
  void SetServerTLSOnly(bool value);

  // --- events that replace an engine default: assigning installs the engine hook, clearing
  // removes it ---
  const TCryptoInitEvent& OnCryptoInit() const { return on_crypto_init_; }
  void SetOnCryptoInit(TCryptoInitEvent handler);
  const TCryptoBlockEvent& OnEncryptBlock() const { return on_encrypt_block_; }
  void SetOnEncryptBlock(TCryptoBlockEvent handler);
  const TCryptoBlockEvent& OnDecryptBlock() const { return on_decrypt_block_; }
  void SetOnDecryptBlock(TCryptoBlockEvent handler);
  const TCryptoResetEvent& OnCryptoReset() const { return on_crypto_reset_; }
  void SetOnCryptoReset(TCryptoResetEvent handler);
  const TCompressEvent& OnCompress() const { return on_compress_; }
  void SetOnCompress(TCompressEvent handler);
  const TDecompressEvent& OnDecompress() const { return on_decompress_; }
  void SetOnDecompress(TDecompressEvent handler);
  const TTextIndexFilterEvent& OnTextIndexFilter() const { return on_text_index_filter_; }
  void SetOnTextIndexFilter(TTextIndexFilterEvent handler);
  const TTextIndexTokenFilterEvent& OnTextIndexTokenFilter() const {
    return on_text_index_token_filter_;
  }
  void SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent handler);

  // --- events the engine's hooks test at each call (installed once) ---
  TNotifyEvent OnStartup, OnShutdown;
  // Called for every call of one of the Functions in a filter or SQL expression; without a
  // handler the call yields NULL.
  TCustomFunctionEvent OnCustomFunction;

  // The custom functions offered to expressions. Assigning copies the collection; the engine
  // takes the functions over at its next activation ("No function result type for function
  // '%s'" and "Function parameter data type missing for function '%s'" fail that activation).
  TVARSEKFunctions& Functions() { return functions_; }
  const TVARSEKFunctions& Functions() const { return functions_; }
  void SetFunctions(const TVARSEKFunctions& value) { functions_.Assign(value); }
  TTriggerEvent BeforeInsertTrigger, AfterInsertTrigger, BeforeUpdateTrigger, AfterUpdateTrigger,
      BeforeDeleteTrigger, AfterDeleteTrigger;
  TErrorEvent OnInsertError, OnUpdateError, OnDeleteError;
  TNotifyEvent OnServerStart, OnServerStop;
  TServerLogEvent OnServerLogEvent;
  TServerLogCountEvent OnServerLogCount;
  TServerLogRecordEvent OnServerLogRecord;
  TServerConnectEvent OnServerConnect;
  TServerReconnectEvent OnServerReconnect;
  TServerLoginEvent OnServerLogin;
  TServerLogoutEvent OnServerLogout;
  TServerDisconnectEvent OnServerDisconnect;
  TServerScheduledEvent OnServerScheduledEvent;
  TServerProcedureEvent OnServerProcedure;

  // The record wrapper module's binder (not owned, and never freed while a cursor may hold a
  // wrapper it made; null: events get no record).
  void SetRecordWrapperBinder(TRecordWrapperBinder* binder);
  TRecordWrapperBinder* RecordWrapperBinder() const { return binder_; }

  // --- session registry ---
  // "" gives the default session; otherwise the session component whose SessionName equals the
  // name without regard to case, or null.
  TVARSEKSession* FindSession(const std::string& name);
  // FindSession, failing with "Session name '%s' is not valid".
  TVARSEKSession& OpenSession(const std::string& name);
  TVARSEKSession& DefaultSession();
  int SessionCount();
  TVARSEKSession* Sessions(int index);
  // The lowest free automatic session number, marked used; Release marks it free (negative
  // numbers are ignored).
  int AllocateAutoSessionNumber();
  void ReleaseAutoSessionNumber(int number);

  // Called by the session components themselves.
  void RegisterSession(TVARSEKSession* session);
  void UnregisterSession(TVARSEKSession* session);
  // A registered session named "Default" other than `except` that is no wrapper (null when
  // there is none): where a freed session's databases go.
  TVARSEKSession* FallbackSession(const TVARSEKSession* except);

 private:
  TVARSEKEngine();
  friend struct TVARSEKEngineHolder;

  void CheckInactive(bool changed) const;
  void Activate() override;
  void Deactivate() override;
  void InstallHooks();
  void SetExtension(std::string_view current, const std::string& value,
                    void (TDataEngine::*setter)(std::string_view));

  // Wrapper lookup for callbacks.
  TVARSEKSession& SessionWrapper(TDataSession& session);
  TVARSEKDatabase& DatabaseWrapper(TVARSEKSession& session, TDataDirectory& directory);
  // The cursor's own wrapper, kept in the cursor's component slot: it lives and dies with the
  // cursor, on the thread of the cursor's session, and is never shared.
  TVARSEKRecord* RecordWrapper(TDataCursor& cursor);
  void RelayTrigger(TTriggerKind kind, TDataSession& session, const uint8_t* old_record,
                    uint8_t* new_record, uint32_t record_number, TDataCursor& cursor,
                    TDataDirectory& directory);
  void RelayErrorEvent(TErrorEventKind kind, TDataSession& session, TDataCursor& cursor,
                       TDataDirectory& directory, uint8_t* record, const std::exception_ptr& error,
                       TErrorAction& action);

  std::unique_ptr<TDataEngine> engine_;
  TServerSettings server_;
  TVARSEKFunctions functions_;
  bool filter_record_counts_ = true;

  TCryptoInitEvent on_crypto_init_;
  TCryptoBlockEvent on_encrypt_block_, on_decrypt_block_;
  TCryptoResetEvent on_crypto_reset_;
  TCompressEvent on_compress_;
  TDecompressEvent on_decompress_;
  TTextIndexFilterEvent on_text_index_filter_;
  TTextIndexTokenFilterEvent on_text_index_token_filter_;

  TRecordWrapperBinder* binder_ = nullptr;

  std::recursive_mutex sessions_lock_;
  std::vector<TVARSEKSession*> sessions_;
  // Those of sessions_ made for engine sessions of a server's clients: each belongs to the
  // connection thread of its session, is freed with it, and is left alone by Deactivate.
  std::vector<TVARSEKSession*> wrapper_sessions_;
  TVARSEKSession* default_session_ = nullptr;
  std::mutex auto_numbers_lock_;
  std::vector<bool> auto_numbers_;
};

}  // namespace varsek
