/*
 * Holds the engine-wide state that every session shares: table file settings and extension names,
 * size limits, the locale list with lazily built collation tables, the custom function table and
 * two file registries, one chosen for each value of the in-memory flag. Construction seeds the
 * random state, sets the signature, computes the limits and builds the locale list. Startup
 * reloads the custom functions through OnGetCustomFunctions and, in a server engine, creates the
 * server through OnCreateServer; Shutdown drops both and frees the files of both registries.
 * Sessions are owned in a list under a mutex and destroyed outside it. Application hooks run
 * through optional callbacks, with the session marked as running a callback while trigger, error
 * and server procedure hooks run.
 */
#include "engine/core/data_engine.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "engine/core/data_session.h"
#include "engine/storage/file_registry.h"
#include "engine/util/ascii_text.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"
#include "engine/util/sorted_string_list.h"

namespace varsek {

namespace {

// An extension always starts with ".".
std::string ExtensionText(std::string_view value) {
  // A dot is added only when it is missing, then the text is cut to short-text length: "dat" and
  // ".dat" both give ".dat", and an empty value gives ".".
  std::string text;
  if (value.empty() || value.front() != '.') text = ".";
  text.append(value);
  return CutShortText(text);
}

// Maps each byte value to itself, so ordering falls back to plain byte order; used for the ANSI
// locale and for ids the platform cannot resolve.
TCollationTable IdentityCollation() {
  TCollationTable table;
  for (size_t i = 0; i < table.size(); ++i) table[i] = uint8_t(i);
  return table;
}

// Marks a session as running an application callback for a scope; a mark that was already
// set stays set.
class TCallbackMark {
 public:
  // The state at construction is remembered, so only the outermost of nested marks turns the flag
  // off again in the destructor.
  explicit TCallbackMark(TDataSession& session)
      : session_(session), was_set_(session.LocalCallbacks()) {
    if (!was_set_) session_.SetLocalCallbacks(true);
  }
  ~TCallbackMark() {
    if (!was_set_) session_.SetLocalCallbacks(false);
  }
  TCallbackMark(const TCallbackMark&) = delete;
  TCallbackMark& operator=(const TCallbackMark&) = delete;

 private:
  TDataSession& session_;
  bool was_set_;
};

// Two 32-bit draws from random_device are joined into one 64-bit value, and the steady clock is
// mixed in, so repeated calls still differ in the clock term.
uint64_t FreshSeed() {
  std::random_device device;
  uint64_t seed = (uint64_t(device()) << 32) ^ device();
  return seed ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

// Built once, on the first call, from the ANSI locale's format settings (a function-local static
// is initialised once even across threads); every caller gets the same mutable object.
TFormatSettings& ProcessFormatSettings() {
  static TFormatSettings settings =
      platform::Locale::Get(platform::kAnsiLocaleId)->FormatSettings();
  return settings;
}

// --- TDataLocale --------------------------------------------------------------------------------

TDataLocale::TDataLocale(uint32_t id, std::string_view name, std::string_view abbreviation)
    : id_(id), name_(CutShortText(name)), abbreviation_(CutShortText(abbreviation)) {}

// Built on first use under call_once, so concurrent first calls build the table once and later
// calls just return the cached copy. The ANSI id, and an id the platform cannot resolve, both get
// the identity table.
const TCollationTable& TDataLocale::Collation() const {
  std::call_once(collation_once_, [this] {
    const platform::Locale* locale =
        id_ == platform::kAnsiLocaleId ? nullptr : platform::Locale::Get(id_);
    if (locale)
      locale->BuildCollationTable(collation_.data());
    else
      collation_ = IdentityCollation();
  });
  return collation_;
}

// --- custom function descriptors ----------------------------------------------------------------

namespace {
constexpr size_t kNameOffset = 0;  // length byte and 128 characters
constexpr size_t kResultTypeOffset = 129;
constexpr size_t kResultSubTypeOffset = 130;
constexpr size_t kParamCountOffset = 131;
constexpr size_t kParamsOffset = 132;  // 64 pairs of type and subtype
constexpr size_t kTableCountSize = 2;
}  // namespace

// A stored parameter count above kMaxParams is clamped, so at most kMaxParams type and subtype
// pairs are read.
TCustomFunctionDescriptor TCustomFunctionDescriptor::Decode(const uint8_t* bytes) {
  TCustomFunctionDescriptor function;
  function.Name = le::GetShortString(bytes + kNameOffset, kMaxNameLength);
  function.ResultType = bytes[kResultTypeOffset];
  function.ResultSubType = bytes[kResultSubTypeOffset];
  size_t count = std::min<size_t>(bytes[kParamCountOffset], kMaxParams);
  function.Params.resize(count);
  for (size_t i = 0; i < count; ++i) {
    function.Params[i].DataType = bytes[kParamsOffset + 2 * i];
    function.Params[i].SubType = bytes[kParamsOffset + 2 * i + 1];
  }
  return function;
}

void TCustomFunctionDescriptor::Encode(uint8_t* bytes) const {
  // Zeroing all kSize bytes first means unused parameter slots and name padding are written as
  // zeros.
  std::fill(bytes, bytes + kSize, uint8_t(0));
  le::PutShortString(bytes + kNameOffset, Name, kMaxNameLength);
  bytes[kResultTypeOffset] = ResultType;
  bytes[kResultSubTypeOffset] = ResultSubType;
  // Parameters beyond kMaxParams are dropped, and the stored count matches the number of pairs
  // written.
  size_t count = std::min(Params.size(), kMaxParams);
  bytes[kParamCountOffset] = uint8_t(count);
  for (size_t i = 0; i < count; ++i) {
    bytes[kParamsOffset + 2 * i] = Params[i].DataType;
    bytes[kParamsOffset + 2 * i + 1] = Params[i].SubType;
  }
}

std::vector<uint8_t> EncodeCustomFunctionTable(
    const std::vector<TCustomFunctionDescriptor>& functions) {
  // The table is a little-endian 16-bit count followed by that many descriptors of kSize bytes;
  // for example, three functions give 2 + 3 * kSize bytes with 3 in the first two bytes. Functions
  // beyond kMaxCustomFunctions are left out.
  size_t count = std::min(functions.size(), kMaxCustomFunctions);
  std::vector<uint8_t> table(kTableCountSize + count * TCustomFunctionDescriptor::kSize);
  le::PutU16(table.data(), uint16_t(count));
  for (size_t i = 0; i < count; ++i)
    functions[i].Encode(table.data() + kTableCountSize + i * TCustomFunctionDescriptor::kSize);
  return table;
}

std::vector<TCustomFunctionDescriptor> DecodeCustomFunctionTable(const uint8_t* table,
                                                                 size_t length) {
  std::vector<TCustomFunctionDescriptor> functions;
  // A null table, or fewer bytes than the count field, gives an empty list.
  if (!table || length < kTableCountSize) return functions;
  // The count is the smallest of the stored count, kMaxCustomFunctions and the number of whole
  // descriptors after the count; for example, a stored 5 with only 2 + 2.5 * kSize bytes yields 2.
  size_t count = std::min<size_t>({le::GetU16(table), kMaxCustomFunctions,
                                   (length - kTableCountSize) / TCustomFunctionDescriptor::kSize});
  functions.reserve(count);
  for (size_t i = 0; i < count; ++i)
    functions.push_back(TCustomFunctionDescriptor::Decode(table + kTableCountSize +
                                                          i * TCustomFunctionDescriptor::kSize));
  return functions;
}

// --- construction -------------------------------------------------------------------------------

TDataEngine::TDataEngine()
    : random_state_(FreshSeed()),
      disk_files_(std::make_unique<TFileRegistry>(*this, false)),
      memory_files_(std::make_unique<TFileRegistry>(*this, true)) {
  // The signature and its digest, the size limits and the locale list are all set before Startup;
  // the locale list always begins with the ANSI entry.
  SetEngineSignature(kDefaultEngineSignature);
  ComputeLimits();
  BuildLocaleList();
}

TDataEngine::~TDataEngine() {
  // Sessions go first: their tables still hold handles on the registered files.
  FreeAllSessions();
  // Shutdown then drops the server and the custom functions and frees both registries' files; it
  // does this whether or not Startup ever ran.
  Shutdown();
}

// --- settings -----------------------------------------------------------------------------------

void TDataEngine::SetEngineSignature(std::string_view value) {
  engine_signature_ = CutShortText(value);
  // The digest is taken from the cut text, so it always matches the stored signature.
  engine_signature_digest_ = Md5Of(engine_signature_);
}

void TDataEngine::SetLockFileName(std::string_view value) { lock_file_name_ = CutShortText(value); }

void TDataEngine::SetMaxTableDataBufferSize(int32_t value) {
  // A value below the minimum is raised to it, so 4096 becomes 8192; the other buffer setters
  // clamp the same way, each with its own minimum.
  max_table_data_buffer_size_ = std::max<int32_t>(value, 8192);
}
void TDataEngine::SetMaxTableDataBufferCount(int32_t value) {
  max_table_data_buffer_count_ = std::max<int32_t>(value, 16);
}
void TDataEngine::SetMaxTableIndexBufferSize(int32_t value) {
  max_table_index_buffer_size_ = std::max<int32_t>(value, 32768);
}
void TDataEngine::SetMaxTableIndexBufferCount(int32_t value) {
  max_table_index_buffer_count_ = std::max<int32_t>(value, 8);
}
void TDataEngine::SetMaxTableBlobBufferSize(int32_t value) {
  max_table_blob_buffer_size_ = std::max<int32_t>(value, 8192);
}
void TDataEngine::SetMaxTableBlobBufferCount(int32_t value) {
  max_table_blob_buffer_count_ = std::max<int32_t>(value, 32);
}

void TDataEngine::SetTableDataExtension(std::string_view value) {
  // Each extension setter goes through ExtensionText, so every stored extension begins with a dot.
  table_data_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableIndexExtension(std::string_view value) {
  table_index_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableBlobExtension(std::string_view value) {
  table_blob_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableDataBackupExtension(std::string_view value) {
  table_data_backup_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableIndexBackupExtension(std::string_view value) {
  table_index_backup_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableBlobBackupExtension(std::string_view value) {
  table_blob_backup_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableDataUpgradeExtension(std::string_view value) {
  table_data_upgrade_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableIndexUpgradeExtension(std::string_view value) {
  table_index_upgrade_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableBlobUpgradeExtension(std::string_view value) {
  table_blob_upgrade_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableDataTempExtension(std::string_view value) {
  table_data_temp_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableIndexTempExtension(std::string_view value) {
  table_index_temp_extension_ = ExtensionText(value);
}
void TDataEngine::SetTableBlobTempExtension(std::string_view value) {
  table_blob_temp_extension_ = ExtensionText(value);
}

void TDataEngine::SetTableFilterIndexThreshhold(uint8_t value) {
  // A value above 100 is ignored and the previous threshold stays.
  if (value <= 100) table_filter_index_threshhold_ = value;
}

void TDataEngine::SetTableMaxReadLockCount(uint16_t value) {
  // Zero is ignored and the previous count stays.
  if (value != 0) table_max_read_lock_count_ = value;
}

// --- activation ---------------------------------------------------------------------------------

void TDataEngine::ComputeLimits() {
  // The limits follow large_file_support_; the lock region top is the largest signed 64-bit value
  // with large files and the largest unsigned 32-bit value without them.
  if (large_file_support_) {
    max_table_file_size_ = 128'000'000'000;
    max_record_count_ = 1'000'000'000;
    lock_region_top_ = 9'223'372'036'854'775'807;
  } else {
    max_table_file_size_ = 4'000'000'000;
    max_record_count_ = 200'000'000;
    lock_region_top_ = 4'294'967'295;
  }
}

void TDataEngine::Startup(std::string_view lock_file_name, const TServerSettings& server_settings) {
  // A second call while active does nothing, so the lock file name and server settings passed to
  // it are not applied.
  if (active_) return;
  random_state_.store(FreshSeed(), std::memory_order_relaxed);  // lock bytes are chosen at random
  // IsWindows95 is always false on this platform.
  SetLockFileName(lock_file_name);
  // Recomputed here, so a change to large_file_support_ made after construction takes effect at
  // startup.
  ComputeLimits();
  try {
    custom_functions_.clear();
    if (OnGetCustomFunctions) {
      std::vector<uint8_t> table = OnGetCustomFunctions();
      // The callback's byte table goes through the length checks of DecodeCustomFunctionTable; an
      // empty table leaves no functions.
      custom_functions_ = DecodeCustomFunctionTable(table.data(), table.size());
    }
    // The settings are stored before the server is created because OnCreateServer receives them; a
    // server that already exists is kept.
    server_settings_ = server_settings;
    if (IsServer() && !server_) {
      // The server layer installs OnCreateServer; a server engine cannot start without it.
      if (!OnCreateServer)
        throw EDatabaseError("Cannot start the database server: no server is installed");
      server_ = OnCreateServer(*this, server_settings_);
    }
  } catch (...) {
    // On any failure the functions and server are dropped and the exception is rethrown, leaving
    // active_ false so Startup can be called again.
    custom_functions_.clear();
    server_.reset();
    throw;
  }
  active_ = true;
}

void TDataEngine::Shutdown() {
  custom_functions_.clear();
  // Shutdown also runs from the destructor, so it must cope with an engine that was never started.
  server_.reset();  // stops the server
  disk_files_->FreeAll();
  memory_files_->FreeAll();  // in-memory tables vanish
  active_ = false;
}

uint32_t TDataEngine::RandomNumber(uint32_t range) {
  // splitmix64 over an atomic counter: safe from every thread without a lock.
  constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  uint64_t z = random_state_.fetch_add(kGolden, std::memory_order_relaxed) + kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The high 32 bits are scaled into [0, range) by a multiply and a shift instead of a modulo:
  // with range 10 and high bits 0x80000000 the result is 5, and range 0 always gives 0.
  return uint32_t(((z >> 32) * range) >> 32);
}

// --- sessions -----------------------------------------------------------------------------------

TDataSession* TDataEngine::CreateSession() {
  // The engine owns the session; the pointer stays valid until FreeSession or FreeAllSessions
  // destroys it.
  return AddSession(std::make_unique<TDataSession>(*this));
}

TDataSession* TDataEngine::AddSession(std::unique_ptr<TDataSession> session) {
  platform::MutexGuard guard(sessions_lock_);
  sessions_.push_back(std::move(session));
  return sessions_.back().get();
}

void TDataEngine::FreeSession(TDataSession* session) {
  std::unique_ptr<TDataSession> freed;
  {
    platform::MutexGuard guard(sessions_lock_);
    auto found = std::find_if(sessions_.begin(), sessions_.end(),
                              [session](const auto& entry) { return entry.get() == session; });
    // A pointer not in the list, including one already freed, is ignored.
    if (found == sessions_.end()) return;
    // The session moves into freed and is destroyed when the function returns, after the guard's
    // block has closed.
    freed = std::move(*found);
    sessions_.erase(found);
  }
  // Freed outside the sessions lock: closing its tables takes the registries' locks.
}

void TDataEngine::FreeAllSessions() {
  std::vector<std::unique_ptr<TDataSession>> freed;
  {
    platform::MutexGuard guard(sessions_lock_);
    // Swapping empties the list under the lock, so sessions added while these are destroyed are
    // kept; destruction happens after the lock is released.
    freed.swap(sessions_);
  }
  while (!freed.empty()) freed.pop_back();  // last created first
}

size_t TDataEngine::SessionCount() {
  // The count is read under the lock but can change as soon as the lock is released.
  platform::MutexGuard guard(sessions_lock_);
  return sessions_.size();
}

// --- file registries ----------------------------------------------------------------------------

TBaseFile* TDataEngine::FindFile(std::string_view name, bool in_memory) {
  // Each file call below forwards unchanged to the registry chosen by in_memory, so a name is
  // looked up only in that registry.
  return Files(in_memory).FindFile(name);
}

bool TDataEngine::FileExists(std::string_view name, bool in_memory) {
  return Files(in_memory).FileExists(name);
}

int32_t TDataEngine::OpenFile(std::string_view name, bool in_memory, bool hidden, bool temporary,
                              bool exclusive, bool read_only, TBaseFile*& file,
                              bool& actual_read_only, bool& read_only_by_attribute) {
  return Files(in_memory).OpenFile(name, hidden, temporary, exclusive, read_only, file,
                                   actual_read_only, read_only_by_attribute);
}

int32_t TDataEngine::CreateFile(std::string_view name, bool in_memory, bool hidden, bool temporary,
                                TBaseFile*& file) {
  return Files(in_memory).CreateFile(name, hidden, temporary, file);
}

int32_t TDataEngine::CloseFile(TBaseFile* file, int32_t handle_id, bool in_memory) {
  return Files(in_memory).CloseFile(file, handle_id);
}

int32_t TDataEngine::RenameFile(std::string_view name, std::string_view new_name, bool in_memory) {
  return Files(in_memory).RenameFile(name, new_name);
}

int32_t TDataEngine::DeleteFile(std::string_view name, bool in_memory) {
  return Files(in_memory).DeleteFile(name);
}

std::string TDataEngine::MakeTempFileName(std::string_view directory, std::string_view extension,
                                          bool in_memory) {
  return Files(in_memory).MakeTempFileName(directory, extension);
}

void TDataEngine::GetFileNames(bool in_memory, std::string_view pattern,
                               std::vector<std::string>& names, bool with_extension) {
  Files(in_memory).GetFileNames(pattern, names, with_extension);
}

// --- locales ------------------------------------------------------------------------------------

void TDataEngine::BuildLocaleList() {
  std::vector<std::unique_ptr<TDataLocale>> list;
  for (const platform::LocaleEntry& entry : platform::SystemLocales()) {
    // System entries without an abbreviation are left out.
    if (entry.abbreviation.empty()) continue;
    list.push_back(std::make_unique<TDataLocale>(entry.id, entry.name, entry.abbreviation));
    // The low 10 bits of the id give the primary language and the next 6 bits the sub-language; an
    // entry with 7 and 1 is followed by a phone-book entry under its own id.
    uint32_t primary_language = entry.id & 0x3FF, sub_language = (entry.id >> 10) & 0x3F;
    if (primary_language == 7 && sub_language == 1)
      list.push_back(std::make_unique<TDataLocale>(kGermanPhoneBookLocaleId,
                                                   "German (German Phone Book)", "DEP"));
  }
  // Sorting is stable, so names that compare equal keep the system's order; ANSI is inserted after
  // sorting, so it is always the first entry.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return LessNoCase(a->Name(), b->Name()); });
  list.insert(list.begin(),
              std::make_unique<TDataLocale>(platform::kAnsiLocaleId, "ANSI Standard", "ANSI"));
  locales_ = std::move(list);
}

bool TDataEngine::IsValidLocale(uint32_t id) const {
  // The ANSI id is valid whatever the platform reports for it.
  return id == platform::kAnsiLocaleId || platform::IsValidLocale(id);
}

const TDataLocale* TDataEngine::FindLocale(uint32_t id) const {
  // A linear search returns the first listed locale with that id, or nullptr.
  for (const auto& locale : locales_)
    if (locale->Id() == id) return locale.get();
  return nullptr;
}

const TDataLocale* TDataEngine::FindLocale(std::string_view name) const {
  for (const auto& locale : locales_)
    if (SameName(locale->Name(), name)) return locale.get();
  return nullptr;
}

std::optional<uint32_t> TDataEngine::LocaleIdOf(std::string_view name) const {
  if (const TDataLocale* locale = FindLocale(name)) return locale->Id();
  return std::nullopt;
}

TCollationTable TDataEngine::GetCollation(uint32_t id) const {
  if (const TDataLocale* locale = FindLocale(id)) return locale->Collation();
  // A valid locale outside the list (another sort order of a listed one) orders as its
  // collator does; the identity table would misplace its key range bounds.
  if (id != platform::kAnsiLocaleId) {
    if (const platform::Locale* locale = platform::Locale::Get(id)) {
      // A table for an unlisted id is not cached, so each call builds it again.
      TCollationTable table;
      locale->BuildCollationTable(table.data());
      return table;
    }
  }
  // Reached for the ANSI id and for ids the platform cannot resolve; the constructor always puts
  // the ANSI entry first, so front() exists.
  return locales_.front()->Collation();  // "ANSI Standard"
}

// --- format settings ----------------------------------------------------------------------------

TFormatSettings TDataEngine::GetFormatSettings(uint32_t locale_id) const {
  if (const platform::Locale* locale = platform::Locale::Get(locale_id))
    return locale->FormatSettings();
  // A locale the system does not know: every item takes its fallback.
  return platform::FallbackFormatSettings();
}

// --- custom functions ---------------------------------------------------------------------------

const TCustomFunctionDescriptor* TDataEngine::FindCustomFunction(std::string_view name) const {
  for (const TCustomFunctionDescriptor& function : custom_functions_)
    if (SameName(function.Name, name)) return &function;
  return nullptr;
}

bool TDataEngine::CallCustomFunction(const TCustomFunctionDescriptor& function,
                                     const std::vector<TCustomFunctionValue>& arguments,
                                     TCustomFunctionValue& result) {
  // The result is preset to the declared result type and subtype with the third field true and an
  // empty value; with no handler it is left so and false is returned.
  result = TCustomFunctionValue{function.ResultType, function.ResultSubType, true, {}};
  if (!OnCustomFunction) return false;
  OnCustomFunction(function, arguments, result);
  return true;
}

// --- full-text index ----------------------------------------------------------------------------

std::string TDataEngine::TextIndexFilter(std::string_view table_name, std::string_view field_name,
                                         std::string_view text) const {
  std::string result(text);
  if (!OnTextIndexFilter) return result;
  // The handler edits a copy in place, and any exception it throws is swallowed here.
  try {
    OnTextIndexFilter(table_name, field_name, result);
  } catch (...) {
    result.assign(text);  // a failing filter leaves the text as it was
  }
  return result;
}

bool TDataEngine::TextIndexTokenFilter(std::string_view table_name, std::string_view field_name,
                                       std::string_view token) const {
  // Tokens are kept by default: with no handler, when the handler leaves include untouched, or
  // when it throws.
  if (!OnTextIndexTokenFilter) return true;
  bool include = true;
  try {
    OnTextIndexTokenFilter(table_name, field_name, token, include);
  } catch (...) {
    return true;
  }
  return include;
}

void TDataEngine::GetDefaultTextIndexParams(std::vector<std::string>& stop_words,
                                            TCharSet& space_chars, TCharSet& include_chars) {
  static constexpr std::string_view kStopWords[kDefaultStopWordCount] = {
      "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
      "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  stop_words.assign(std::begin(kStopWords), std::end(kStopWords));

  // Separators are control characters and space (1 to 32), * + , - . /, : ; < = >, backslash and
  // backquote; byte 0 is not one of them.
  space_chars.fill(0);
  for (int c = 1; c <= 32; ++c) CharSetInclude(space_chars, uint8_t(c));
  for (int c = 42; c <= 47; ++c) CharSetInclude(space_chars, uint8_t(c));  // * + , - . /
  for (int c = 58; c <= 62; ++c) CharSetInclude(space_chars, uint8_t(c));  // : ; < = >
  CharSetInclude(space_chars, '\\');
  CharSetInclude(space_chars, '`');

  // Word characters are ASCII letters, digits, underscore and bytes 128 to 254. A character in
  // neither set, such as ! ? @ or 255, is dropped by SplitTextIntoWords without ending the word.
  include_chars.fill(0);
  for (int c = 'A'; c <= 'Z'; ++c) CharSetInclude(include_chars, uint8_t(c));
  for (int c = 'a'; c <= 'z'; ++c) CharSetInclude(include_chars, uint8_t(c));
  for (int c = '0'; c <= '9'; ++c) CharSetInclude(include_chars, uint8_t(c));
  CharSetInclude(include_chars, '_');
  for (int c = 128; c <= 254; ++c) CharSetInclude(include_chars, uint8_t(c));
}

void TDataEngine::SplitTextIntoWords(std::string_view table_name, std::string_view field_name,
                                     bool allow_wildcard, bool distinct,
                                     const TCharSet& include_chars, const TCharSet& space_chars,
                                     TSortedStringList& words, std::string_view text) const {
  // Separators end a word, word characters are appended and anything else is dropped. With the
  // default sets, "don't stop" gives "dont" starting at 0 and "stop" starting at 6.
  words.Clear();
  // Characters beyond kMaxTextIndexWordLength are dropped while the word goes on, so a long word
  // keeps only its first kMaxTextIndexWordLength kept characters.
  char word[kMaxTextIndexWordLength];
  size_t length = 0;
  size_t start = 0;

  auto end_word = [&] {
    if (length == 0) return;
    std::string_view token(word, length);
    // The length is cleared before the filter runs, so a rejected token also ends the word; the
    // view still reads the buffer, which is not written again until the next word character.
    length = 0;
    if (!TextIndexTokenFilter(table_name, field_name, token)) return;
    // Without distinct, each kept occurrence is added with the offset of its first kept character;
    // with distinct, the object counts occurrences, starting at 1 and stopping at
    // kMaxTextIndexWordCount.
    if (!distinct) {
      words.Add(token, start);
      return;
    }
    size_t index;
    if (!words.Find(token, index))
      words.Add(token, 1);
    else if (words.Objects(index) < kMaxTextIndexWordCount)
      words.SetObject(index, words.Objects(index) + 1);
  };

  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = uint8_t(text[i]);
    // With allow_wildcard set, * counts as a word character even though it is a default separator,
    // so "data*" stays one token.
    bool wildcard = allow_wildcard && c == '*';
    if (wildcard || !CharSetContains(space_chars, c)) {
      // Part of a word; characters that are not included are skipped without ending it.
      if ((wildcard || CharSetContains(include_chars, c)) && length < kMaxTextIndexWordLength) {
        if (length == 0) start = i;
        word[length++] = char(c);
      }
    } else {
      end_word();
    }
  }
  // This closes a word that runs to the end of the text.
  end_word();
}

// --- application callbacks ----------------------------------------------------------------------

void TDataEngine::FireTrigger(TTriggerKind kind, TDataSession& session, const uint8_t* old_record,
                              uint8_t* new_record, uint32_t record_number, TDataCursor& cursor,
                              TDataDirectory& directory) {
  if (!OnTrigger) return;
  // The mark is cleared on return or on an exception, unless it was already set.
  TCallbackMark mark(session);
  OnTrigger(kind, session, old_record, new_record, record_number, cursor, directory);
}

TErrorAction TDataEngine::FireErrorEvent(TErrorEventKind kind, TDataSession& session,
                                         TDataCursor& cursor, TDataDirectory& directory,
                                         uint8_t* record, const std::exception_ptr& error) {
  // daFail is returned when no handler is installed or when the handler leaves the action
  // unchanged.
  TErrorAction action = TErrorAction::daFail;
  if (!OnErrorEvent) return action;
  TCallbackMark mark(session);
  OnErrorEvent(kind, session, cursor, directory, record, error, action);
  return action;
}

void TDataEngine::CallServerProcedure(TDataSession& session, std::string_view procedure_name,
                                      TProcedureParams& params) {
  // The handler runs only in a server engine that has one installed.
  if (!IsServer() || !OnServerProcedure) {
    params.Clear();  // no handler: the result has no parameters
    return;
  }
  TCallbackMark mark(session);
  OnServerProcedure(session, procedure_name, params);
}

}  // namespace varsek
