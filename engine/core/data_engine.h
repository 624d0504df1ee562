// The engine object: one per process. Holds the engine-wide settings and the limits derived from
// them, the error context, the session registry, the disk-file and memory-file registries, the
// locales, the custom functions and the application hooks.
//
// Five locks, never held inside one another: the general lock (the process-wide format
// settings), the error lock (inside the error reporter), the disk-file and the memory-file lock
// (inside the two registries) and the sessions lock. Settings and derived limits are read
// without a lock: they change only while the engine is inactive.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/md5.h"
#include "engine/storage/storage_engine.h"
#include "engine/util/engine_error.h"
#include "platform/os_locale.h"
#include "platform/sync.h"

namespace varsek {

class TBaseFile;
class TDataCursor;
class TDataDirectory;
class TDataEngine;
class TDataSession;
class TFileRegistry;
class TSortedStringList;
struct TServerLogRecord;

enum class TEngineType : uint8_t { etClient, etServer };

inline constexpr std::string_view kDefaultEngineSignature = "QZXNGZ_OAC";
inline constexpr std::string_view kDefaultLockFileName = "varsek.lck";

// --- format settings ---------------------------------------------------------------------------

// Number, currency, date and time conventions.
using TFormatSettings = platform::LocaleFormatSettings;

// The process-wide format settings used by text conversions of dates, times and numbers. They
// start as the conventions of locale 0. Whoever swaps them (SaveFormatSettings, change,
// RestoreFormatSettings) holds the engine's general lock for the time of the swap.
TFormatSettings& ProcessFormatSettings();

// --- text index parameters --------------------------------------------------------------------

// A set of characters: bit c of byte c div 8 is set when character c belongs to it.
using TCharSet = std::array<uint8_t, 32>;

inline bool CharSetContains(const TCharSet& set, uint8_t c) { return (set[c >> 3] >> (c & 7)) & 1; }
inline void CharSetInclude(TCharSet& set, uint8_t c) { set[c >> 3] |= uint8_t(1u << (c & 7)); }

inline constexpr size_t kDefaultStopWordCount = 22;
// The longest word of the full-text index.
inline constexpr size_t kMaxTextIndexWordLength = 61;
// The highest count of a distinct word.
inline constexpr uint64_t kMaxTextIndexWordCount = 65535;

// --- locales -----------------------------------------------------------------------------------

// One entry of the engine's locale list. The collation table is built on first use.
class TDataLocale {
 public:
  TDataLocale(uint32_t id, std::string_view name, std::string_view abbreviation);
  TDataLocale(const TDataLocale&) = delete;
  TDataLocale& operator=(const TDataLocale&) = delete;

  uint32_t Id() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::string& Abbreviation() const { return abbreviation_; }
  // Entries 0..30 the codes 0..30, entries 31..255 the codes 31..255 in the locale's order;
  // the identity for locale 0. Safe from any thread.
  const TCollationTable& Collation() const;

 private:
  uint32_t id_;
  std::string name_;
  std::string abbreviation_;
  mutable std::once_flag collation_once_;
  mutable TCollationTable collation_{};
};

inline constexpr uint32_t kGermanLocaleId = 0x0407;            // German (Germany)
inline constexpr uint32_t kGermanPhoneBookLocaleId = 0x10407;  // the same with phone-book order

// --- custom functions --------------------------------------------------------------------------

// One function the application offers to filter and SQL expressions. In the table handed over
// at activation it takes 260 bytes: the name (length byte and 128 characters), the result
// type and subtype, the parameter count and 64 pairs of parameter type and subtype.
struct TCustomFunctionDescriptor {
  static constexpr size_t kSize = 260;
  static constexpr size_t kMaxNameLength = 128;
  static constexpr size_t kMaxParams = 64;

  struct Param {
    uint8_t DataType = 0;
    uint8_t SubType = 0;
  };

  std::string Name;
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  std::vector<Param> Params;

  // Reads one descriptor (kSize bytes); a name or parameter count above its limit is cut.
  static TCustomFunctionDescriptor Decode(const uint8_t* bytes);
  // Writes one descriptor into kSize bytes (unused bytes zero).
  void Encode(uint8_t* bytes) const;
};

inline constexpr size_t kMaxCustomFunctions = 1023;

// The table of custom functions: a 16-bit count followed by the descriptors.
std::vector<uint8_t> EncodeCustomFunctionTable(
    const std::vector<TCustomFunctionDescriptor>& functions);
// Reads at most 1023 descriptors, and no more than the bytes hold.
std::vector<TCustomFunctionDescriptor> DecodeCustomFunctionTable(const uint8_t* table,
                                                                 size_t length);

// An argument or result of a custom function: an engine type and subtype, a null flag and the
// value bytes in the field encoding of that type.
struct TCustomFunctionValue {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  bool IsNull = true;
  std::vector<uint8_t> Data;
};

// --- server ------------------------------------------------------------------------------------

// The settings the engine component hands over for the database server.
struct TServerSettings {
  std::string ServerName = "KELTOR";
  std::string ServerDescription = "VARSEK Database Server";
  std::string ServerMainAddress;  // empty: all addresses
  int32_t ServerMainPort = 12005;
  int32_t ServerMainThreadCacheSize = 10;
  std::string ServerAdminAddress;
  int32_t ServerAdminPort = 12006;
  int32_t ServerAdminThreadCacheSize = 1;
  bool ServerEncryptedOnly = false;
  std::string ServerEncryptionPassword = "quilmarsode";
  std::string ServerConfigFileName = "keltor.scf";
  std::string ServerConfigPassword = "quilmarsode";
  // TLS on both listeners when a certificate is given (PEM files); with ServerTLSOnly a client
  // that does not start with a TLS handshake is refused, else it is served in plain.
  std::string ServerTLSCertificateFile;
  std::string ServerTLSKeyFile;
  bool ServerTLSOnly = false;
};

// The database server object as the engine owns it; the server layer derives from it. Freeing
// it stops the server.
class TDataServerBase {
 public:
  virtual ~TDataServerBase() = default;
};

// Parameters of a server procedure: 768-byte descriptors, one per parameter, and one value
// buffer (null byte and value per parameter, BLOB data following).
struct TProcedureParams {
  static constexpr size_t kDescriptorSize = 768;
  std::vector<uint8_t> Descriptors;
  std::vector<uint8_t> Values;
  size_t Count() const { return Descriptors.size() / kDescriptorSize; }
  void Clear() {
    Descriptors.clear();
    Values.clear();
  }
};

// --- triggers and error events ---------------------------------------------------------------

enum class TTriggerKind : uint8_t {
  BeforeInsert = 0,
  AfterInsert = 1,
  BeforeUpdate = 2,
  AfterUpdate = 3,
  BeforeDelete = 4,
  AfterDelete = 5,
};

enum class TErrorEventKind : uint8_t { Insert = 0, Update = 1, Delete = 3 };

// The application's answer to a failed record operation.
enum class TErrorAction : uint8_t { daFail, daAbort, daRetry };

// --- hooks -------------------------------------------------------------------------------------

// May replace the text (var TextToIndex).
using TextIndexFilterHook = std::function<void(std::string_view table_name,
                                               std::string_view field_name, std::string& text)>;
// May clear include (var Include, which starts true).
using TextIndexTokenFilterHook =
    std::function<void(std::string_view table_name, std::string_view field_name,
                       std::string_view token, bool& include)>;
// Delivers the custom function table (EncodeCustomFunctionTable's format).
using CustomFunctionSupplierHook = std::function<std::vector<uint8_t>()>;
using CustomFunctionHook = std::function<void(const TCustomFunctionDescriptor& function,
                                              const std::vector<TCustomFunctionValue>& arguments,
                                              TCustomFunctionValue& result)>;
// old_record: the pre-edit image; new_record: the caller's buffer (a before trigger may change
// it) or the written record; record_number 0 when there is none yet.
using TriggerHook = std::function<void(
    TTriggerKind kind, TDataSession& session, const uint8_t* old_record, uint8_t* new_record,
    uint32_t record_number, TDataCursor& cursor, TDataDirectory& directory)>;
// record: the caller's buffer, which the handler may correct before a retry.
using ErrorEventHook = std::function<void(
    TErrorEventKind kind, TDataSession& session, TDataCursor& cursor, TDataDirectory& directory,
    uint8_t* record, const std::exception_ptr& error, TErrorAction& action)>;
// Makes the server object at activation of a server engine (installed by the server layer).
using CreateServerHook = std::function<std::unique_ptr<TDataServerBase>(
    TDataEngine& engine, const TServerSettings& settings)>;

// Server hooks: called by the server only while the engine is a server.
using ServerNotifyHook = std::function<void()>;
using ServerLogEventHook = std::function<void(const TServerLogRecord& record)>;
using ServerLogCountHook = std::function<void(int32_t& count)>;
using ServerLogRecordHook = std::function<void(int32_t number, TServerLogRecord& record)>;
using ServerConnectHook =
    std::function<void(bool encrypted, std::string_view address, void*& user_data)>;
using ServerReconnectHook =
    std::function<void(bool encrypted, std::string_view address, void* user_data)>;
using ServerLoginHook = std::function<void(std::string_view user_name, void* user_data)>;
using ServerLogoutHook = std::function<void(void*& user_data)>;
using ServerDisconnectHook = std::function<void(void* user_data, std::string_view last_address)>;
using ServerScheduledEventHook = std::function<void(std::string_view event_name, bool& completed)>;
using ServerProcedureHook = std::function<void(
    TDataSession& session, std::string_view procedure_name, TProcedureParams& params)>;

// --- the engine --------------------------------------------------------------------------------

class TDataEngine final : public TStorageEngine {
 public:
  TDataEngine();
  ~TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // --- settings (changed only while inactive; the engine component guards that) ---
  TEngineType EngineType() const { return engine_type_; }
  void SetEngineType(TEngineType value) { engine_type_ = value; }
  const std::string& EngineSignature() const { return engine_signature_; }
  // Cut to 255 characters; the digest is recomputed.
  void SetEngineSignature(std::string_view value);
  // The MD5 digest of the signature: what files and messages carry.
  const Md5Digest& EngineSignatureDigest() const override { return engine_signature_digest_; }
  bool LargeFileSupport() const { return large_file_support_; }
  void SetLargeFileSupport(bool value) { large_file_support_ = value; }
  const std::string& LockFileName() const { return lock_file_name_; }
  void SetLockFileName(std::string_view value);

  // Buffer limits per open table; values below the minimum become the minimum.
  int32_t MaxTableDataBufferSize() const override { return max_table_data_buffer_size_; }
  void SetMaxTableDataBufferSize(int32_t value);  // at least 8192
  int32_t MaxTableDataBufferCount() const override { return max_table_data_buffer_count_; }
  void SetMaxTableDataBufferCount(int32_t value);  // at least 16
  int32_t MaxTableIndexBufferSize() const override { return max_table_index_buffer_size_; }
  void SetMaxTableIndexBufferSize(int32_t value);  // at least 32768
  int32_t MaxTableIndexBufferCount() const override { return max_table_index_buffer_count_; }
  void SetMaxTableIndexBufferCount(int32_t value);  // at least 8
  int32_t MaxTableBlobBufferSize() const override { return max_table_blob_buffer_size_; }
  void SetMaxTableBlobBufferSize(int32_t value);  // at least 8192
  int32_t MaxTableBlobBufferCount() const override { return max_table_blob_buffer_count_; }
  void SetMaxTableBlobBufferCount(int32_t value);  // at least 32

  // File name extensions; a value not starting with "." gets one in front.
  const std::string& TableDataExtension() const { return table_data_extension_; }
  void SetTableDataExtension(std::string_view value);
  const std::string& TableIndexExtension() const { return table_index_extension_; }
  void SetTableIndexExtension(std::string_view value);
  const std::string& TableBlobExtension() const { return table_blob_extension_; }
  void SetTableBlobExtension(std::string_view value);
  const std::string& TableDataBackupExtension() const { return table_data_backup_extension_; }
  void SetTableDataBackupExtension(std::string_view value);
  const std::string& TableIndexBackupExtension() const { return table_index_backup_extension_; }
  void SetTableIndexBackupExtension(std::string_view value);
  const std::string& TableBlobBackupExtension() const { return table_blob_backup_extension_; }
  void SetTableBlobBackupExtension(std::string_view value);
  const std::string& TableDataUpgradeExtension() const { return table_data_upgrade_extension_; }
  void SetTableDataUpgradeExtension(std::string_view value);
  const std::string& TableIndexUpgradeExtension() const { return table_index_upgrade_extension_; }
  void SetTableIndexUpgradeExtension(std::string_view value);
  const std::string& TableBlobUpgradeExtension() const { return table_blob_upgrade_extension_; }
  void SetTableBlobUpgradeExtension(std::string_view value);
  const std::string& TableDataTempExtension() const { return table_data_temp_extension_; }
  void SetTableDataTempExtension(std::string_view value);
  const std::string& TableIndexTempExtension() const { return table_index_temp_extension_; }
  void SetTableIndexTempExtension(std::string_view value);
  const std::string& TableBlobTempExtension() const { return table_blob_temp_extension_; }
  void SetTableBlobTempExtension(std::string_view value);

  bool CreateTempTablesInDatabase() const { return create_temp_tables_in_database_; }
  void SetCreateTempTablesInDatabase(bool value) { create_temp_tables_in_database_ = value; }
  uint8_t TableFilterIndexThreshhold() const { return table_filter_index_threshhold_; }
  void SetTableFilterIndexThreshhold(uint8_t value);  // above 100: ignored
  uint16_t TableReadLockWaitTime() const { return table_read_lock_wait_time_; }
  void SetTableReadLockWaitTime(uint16_t value) { table_read_lock_wait_time_ = value; }
  uint16_t TableReadLockRetryCount() const { return table_read_lock_retry_count_; }
  void SetTableReadLockRetryCount(uint16_t value) { table_read_lock_retry_count_ = value; }
  uint16_t TableWriteLockWaitTime() const { return table_write_lock_wait_time_; }
  void SetTableWriteLockWaitTime(uint16_t value) { table_write_lock_wait_time_ = value; }
  uint16_t TableWriteLockRetryCount() const { return table_write_lock_retry_count_; }
  void SetTableWriteLockRetryCount(uint16_t value) { table_write_lock_retry_count_ = value; }
  uint16_t TableTransLockWaitTime() const { return table_trans_lock_wait_time_; }
  void SetTableTransLockWaitTime(uint16_t value) { table_trans_lock_wait_time_ = value; }
  uint16_t TableTransLockRetryCount() const { return table_trans_lock_retry_count_; }
  void SetTableTransLockRetryCount(uint16_t value) { table_trans_lock_retry_count_ = value; }
  uint16_t TableMaxReadLockCount() const { return table_max_read_lock_count_; }
  void SetTableMaxReadLockCount(uint16_t value);  // 0: ignored

  // --- limits derived at activation from LargeFileSupport ---
  int64_t MaxTableFileSize() const override { return max_table_file_size_; }
  int32_t MaxRecordCount() const override { return max_record_count_; }
  int64_t LockRegionTop() const override { return lock_region_top_; }
  int64_t DirectoryLockRegionSize() const { return kDirectoryLockRegionSize; }
  int64_t TransLockRegionSize() const { return kTransLockRegionSize; }
  int64_t TableLockRegionSize() const { return kTableLockRegionSize; }
  int64_t AllTablesLockRegionSize() const { return kAllTablesLockRegionSize; }
  int64_t DirectoryLockRegionStart() const { return lock_region_top_ - kDirectoryLockRegionSize; }
  int64_t TransLockRegionStart() const {
    return lock_region_top_ - kDirectoryLockRegionSize - kTransLockRegionSize;
  }
  int64_t RecordLockRegionStart() const override { return lock_region_top_ - max_record_count_; }
  int32_t SemaphoreCount() const override { return kSemaphoreCount; }

  // --- state ---
  bool Active() const { return active_; }
  bool IsServer() const { return engine_type_ == TEngineType::etServer; }
  bool IsWindows95() const { return false; }  // never on this platform

  // --- activation ---
  // Seeds the random numbers, takes over the lock file name, computes the limits, loads the
  // custom functions from the supplier hook and, for a server engine, creates the server
  // object. Does nothing while active.
  void Startup(std::string_view lock_file_name, const TServerSettings& server_settings = {});
  // Frees the custom functions and the server object, frees every disk and memory file (so
  // in-memory tables vanish) and clears Active.
  void Shutdown();
  // The server object while a server engine is active, else none.
  TDataServerBase* Server() const { return server_.get(); }

  // A random number in 0 .. range-1 (0 for a range of 0); safe from any thread.
  uint32_t RandomNumber(uint32_t range);

  // --- sessions (under the sessions lock; a session is freed outside it) ---
  // A local session.
  TDataSession* CreateSession();
  // Registers a session made by another form (engine/remote: CreateRemoteSession); the engine
  // owns and frees it like its own.
  TDataSession* AddSession(std::unique_ptr<TDataSession> session);
  // Frees a registered session; does nothing for one that is not registered.
  void FreeSession(TDataSession* session);
  // Frees every session, last created first.
  void FreeAllSessions();
  size_t SessionCount();

  // --- file registries ---
  // The disk-file registry (false) or the memory-file registry (true); each operation holds
  // the registry's own lock.
  TFileRegistry& Files(bool in_memory) override {
    return in_memory ? *memory_files_ : *disk_files_;
  }
  TBaseFile* FindFile(std::string_view name, bool in_memory);
  bool FileExists(std::string_view name, bool in_memory);
  int32_t OpenFile(std::string_view name, bool in_memory, bool hidden, bool temporary,
                   bool exclusive, bool read_only, TBaseFile*& file, bool& actual_read_only,
                   bool& read_only_by_attribute);
  int32_t CreateFile(std::string_view name, bool in_memory, bool hidden, bool temporary,
                     TBaseFile*& file);
  int32_t CloseFile(TBaseFile* file, int32_t handle_id, bool in_memory);
  int32_t RenameFile(std::string_view name, std::string_view new_name, bool in_memory);
  int32_t DeleteFile(std::string_view name, bool in_memory);
  std::string MakeTempFileName(std::string_view directory, std::string_view extension,
                               bool in_memory);
  void GetFileNames(bool in_memory, std::string_view pattern, std::vector<std::string>& names,
                    bool with_extension);

  // --- locales ---
  // "ANSI Standard" (identifier 0) first, then the system's locales by name.
  const std::vector<std::unique_ptr<TDataLocale>>& Locales() const { return locales_; }
  // 0 is always valid; otherwise the platform decides.
  bool IsValidLocale(uint32_t id) const override;
  // Names compare without regard to case.
  bool LocaleExists(std::string_view name) const { return FindLocale(name) != nullptr; }
  std::optional<uint32_t> LocaleIdOf(std::string_view name) const;
  // The listed locale of an identifier, or none.
  const TDataLocale* FindLocale(uint32_t id) const;
  const TDataLocale* FindLocale(std::string_view name) const;
  // The locale's collation table; an identifier that is not valid gets the table of
  // "ANSI Standard".
  TCollationTable GetCollation(uint32_t id) const override;

  // --- format settings ---
  // Fixed for locale 0; otherwise read from the locale, with fallbacks for what is missing.
  TFormatSettings GetFormatSettings(uint32_t locale_id) const;
  TFormatSettings SaveFormatSettings() const { return ProcessFormatSettings(); }
  void RestoreFormatSettings(const TFormatSettings& saved) { ProcessFormatSettings() = saved; }
  // Guards the process-wide format settings around a swap.
  platform::Mutex& GeneralLock() { return general_lock_; }

  // --- custom functions (loaded at activation) ---
  const std::vector<TCustomFunctionDescriptor>& CustomFunctions() const {
    return custom_functions_;
  }
  const TCustomFunctionDescriptor* FindCustomFunction(std::string_view name) const;
  // Calls OnCustomFunction; false (result null) when there is no hook.
  bool CallCustomFunction(const TCustomFunctionDescriptor& function,
                          const std::vector<TCustomFunctionValue>& arguments,
                          TCustomFunctionValue& result);

  // --- full-text index ---
  // The hook's text, or the text unchanged when there is no hook or it raised.
  std::string TextIndexFilter(std::string_view table_name, std::string_view field_name,
                              std::string_view text) const;
  // Whether to index the token: true when there is no hook or it raised.
  bool TextIndexTokenFilter(std::string_view table_name, std::string_view field_name,
                            std::string_view token) const;
  // The 22 default stop words and the default space and include characters.
  static void GetDefaultTextIndexParams(std::vector<std::string>& stop_words, TCharSet& space_chars,
                                        TCharSet& include_chars);
  // Splits a text into the words of the full-text index. Distinct: every word once, its count
  // (at most 65535) as the item's object; otherwise every word with its 0-based start position.
  void SplitTextIntoWords(std::string_view table_name, std::string_view field_name,
                          bool allow_wildcard, bool distinct, const TCharSet& include_chars,
                          const TCharSet& space_chars, TSortedStringList& words,
                          std::string_view text) const;

  // --- application callbacks; the session is marked as running a callback meanwhile ---
  void FireTrigger(TTriggerKind kind, TDataSession& session, const uint8_t* old_record,
                   uint8_t* new_record, uint32_t record_number, TDataCursor& cursor,
                   TDataDirectory& directory);
  // The handler's action; daFail without a handler.
  TErrorAction FireErrorEvent(TErrorEventKind kind, TDataSession& session, TDataCursor& cursor,
                              TDataDirectory& directory, uint8_t* record,
                              const std::exception_ptr& error);
  // Runs the procedure handler of a server engine; without one the result has no parameters.
  void CallServerProcedure(TDataSession& session, std::string_view procedure_name,
                           TProcedureParams& params);

  // --- hooks (empty: the default, or skipped) ---
  TextIndexFilterHook OnTextIndexFilter;
  TextIndexTokenFilterHook OnTextIndexTokenFilter;
  CustomFunctionSupplierHook OnGetCustomFunctions;
  CustomFunctionHook OnCustomFunction;
  TriggerHook OnTrigger;        // BeforeInsertTrigger .. AfterDeleteTrigger
  ErrorEventHook OnErrorEvent;  // OnInsertError, OnUpdateError, OnDeleteError
  CreateServerHook OnCreateServer;
  ServerNotifyHook OnServerStart;
  ServerNotifyHook OnServerStop;
  ServerLogEventHook OnServerLogEvent;
  ServerLogCountHook OnServerLogCount;
  ServerLogRecordHook OnServerLogRecord;
  ServerConnectHook OnServerConnect;
  ServerReconnectHook OnServerReconnect;
  ServerLoginHook OnServerLogin;
  ServerLogoutHook OnServerLogout;
  ServerDisconnectHook OnServerDisconnect;
  ServerScheduledEventHook OnServerScheduledEvent;
  ServerProcedureHook OnServerProcedure;

 private:
  static constexpr int64_t kDirectoryLockRegionSize = 65535;
  static constexpr int64_t kTransLockRegionSize = 4096;
  static constexpr int64_t kTableLockRegionSize = 65535;
  static constexpr int64_t kAllTablesLockRegionSize = 4096 * int64_t(65535);
  static constexpr int32_t kSemaphoreCount = 1024;

  void ComputeLimits();
  void BuildLocaleList();

  // settings
  TEngineType engine_type_ = TEngineType::etClient;
  std::string engine_signature_;
  Md5Digest engine_signature_digest_{};
  bool large_file_support_ = false;
  std::string lock_file_name_{kDefaultLockFileName};
  int32_t max_table_data_buffer_size_ = 32768;
  int32_t max_table_data_buffer_count_ = 8192;
  int32_t max_table_index_buffer_size_ = 65536;
  int32_t max_table_index_buffer_count_ = 8192;
  int32_t max_table_blob_buffer_size_ = 32768;
  int32_t max_table_blob_buffer_count_ = 8192;
  std::string table_data_extension_ = ".dat";
  std::string table_index_extension_ = ".idx";
  std::string table_blob_extension_ = ".blb";
  std::string table_data_backup_extension_ = ".dbk";
  std::string table_index_backup_extension_ = ".ibk";
  std::string table_blob_backup_extension_ = ".bbk";
  std::string table_data_upgrade_extension_ = ".dup";
  std::string table_index_upgrade_extension_ = ".iup";
  std::string table_blob_upgrade_extension_ = ".bup";
  std::string table_data_temp_extension_ = ".dat";
  std::string table_index_temp_extension_ = ".idx";
  std::string table_blob_temp_extension_ = ".blb";
  bool create_temp_tables_in_database_ = false;
  uint8_t table_filter_index_threshhold_ = 1;
  uint16_t table_read_lock_wait_time_ = 3;
  uint16_t table_read_lock_retry_count_ = 32768;
  uint16_t table_write_lock_wait_time_ = 3;
  uint16_t table_write_lock_retry_count_ = 32768;
  uint16_t table_trans_lock_wait_time_ = 3;
  uint16_t table_trans_lock_retry_count_ = 32768;
  uint16_t table_max_read_lock_count_ = 100;

  // derived limits
  int64_t max_table_file_size_ = 0;
  int32_t max_record_count_ = 0;
  int64_t lock_region_top_ = 0;

  // state
  bool active_ = false;
  TServerSettings server_settings_;
  std::unique_ptr<TDataServerBase> server_;
  std::atomic<uint64_t> random_state_{0};

  platform::Mutex general_lock_;
  platform::Mutex sessions_lock_;
  // in creation order
  std::vector<std::unique_ptr<TDataSession>> sessions_ VARSEK_GUARDED_BY(sessions_lock_);
  std::unique_ptr<TFileRegistry> disk_files_;    // holds the disk-file lock
  std::unique_ptr<TFileRegistry> memory_files_;  // holds the memory-file lock
  std::vector<std::unique_ptr<TDataLocale>> locales_;
  std::vector<TCustomFunctionDescriptor> custom_functions_;
};

}  // namespace varsek
