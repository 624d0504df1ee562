/*
 * Stores the server's configuration as a file: addresses, limits, users, databases, procedures and
 * events. The file is a little-endian version number followed by a body that is compressed and
 * then enciphered with a key made from the password's MD5 digest. BodyWriter lays the body out
 * field by field and BodyReader reads it back. DecodeConfigBody accepts a body only if every read
 * stays in bounds and no bytes are left over. TConfiguration holds one copy of the data behind a
 * mutex: Change applies an edit, re-sorts every list by name and saves, while the getters, the
 * login counters and the address check read under the same lock.
 */
#include "server/server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/storage/blowfish.h"
#include "engine/storage/compression.h"
#include "engine/storage/md5.h"
#include "engine/util/ascii_text.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"
#include "server/server_rights.h"

namespace varsek {

namespace {

// The version number at the head of the file takes eight bytes and is stored unenciphered ahead of
// the body.
constexpr size_t kVersionSize = 8;
// Bodies older than each of these versions lack the field the constant gates, and DecodeConfigBody
// leaves that field at its default.
constexpr int64_t kVersionUserMaxConnections = 40900;
constexpr int64_t kVersionDatabaseDescription = 42200;
constexpr int64_t kVersionProcedures = 40400;  // procedures are stored above this version
constexpr int64_t kVersionOldestReadable = 40000;

template <typename T>
void SortByName(std::vector<T>& list) {
  // The sort is stable, so entries whose names compare equal keep their relative order.
  std::stable_sort(list.begin(), list.end(),
                   [](const T& a, const T& b) { return LessNoCase(a.Name, b.Name); });
}

template <typename T>
T* FindByName(std::vector<T>& list, std::string_view name) {
  // Returns a pointer into the vector, or null when no name matches; the pointer is invalid once
  // the vector grows.
  for (T& entry : list)
    if (SameName(entry.Name, name)) return &entry;
  return nullptr;
}

// --- body writer and reader --------------------------------------------------------------------

class BodyWriter {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Fixed(2, v); }
  void U32(uint32_t v) { Fixed(4, v); }
  void F64(double v) {
    uint8_t b[8];
    le::PutF64(b, v);
    out_.insert(out_.end(), b, b + 8);
  }
  void Bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  // A string is a four-byte length followed by its raw bytes, with no terminator.
  void Str(std::string_view s) {
    U32(uint32_t(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  std::vector<uint8_t>& Out() { return out_; }

 private:
  void Fixed(int n, uint64_t v) {
    // Multi-byte values go out least significant byte first.
    for (int i = 0; i < n; ++i) out_.push_back(uint8_t(v >> (8 * i)));
  }
  std::vector<uint8_t> out_;
};

// Reads the body with bounds checks; every failure makes ok() false and later reads zero.
class BodyReader {
 public:
  BodyReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return pos_ == n_; }
  // Take advances pos_ first, so each value sits just behind the new position.
  uint8_t U8() { return Take(1) ? p_[pos_ - 1] : 0; }
  uint16_t U16() { return Take(2) ? le::GetU16(p_ + pos_ - 2) : 0; }
  uint32_t U32() { return Take(4) ? le::GetU32(p_ + pos_ - 4) : 0; }
  double F64() { return Take(8) ? le::GetF64(p_ + pos_ - 8) : 0; }
  void Bytes(uint8_t* out, size_t n) {
    // On failure out is left unchanged.
    if (Take(n)) std::memcpy(out, p_ + pos_ - n, n);
  }
  // Strings of the configuration are short texts: a longer length marks a damaged body.
  std::string Str() {
    uint32_t length = U32();
    // A rejected length also fails the reader, so every later read gives empty or zero.
    if (length > kMaxShortText || !Take(length)) {
      ok_ = false;
      return {};
    }
    return std::string(reinterpret_cast<const char*>(p_ + pos_ - length), length);
  }
  // A count of entries that each take at least `min_size` bytes; never trusts more than the
  // remaining bytes can hold.
  uint32_t Count(size_t min_size) {
    uint32_t count = U32();
    // The product is computed in 64 bits so that a huge count cannot wrap. Example: a count of
    // 1000 with min_size 17 needs 17000 bytes and fails if fewer remain.
    if (ok_ && uint64_t(count) * min_size > n_ - pos_) ok_ = false;
    // Zero on failure means callers resize to nothing and their loops read nothing.
    return ok_ ? count : 0;
  }

 private:
  bool Take(size_t n) {
    // Compared as n > n_ - pos_, not pos_ + n > n_, so a huge n cannot overflow.
    if (!ok_ || n > n_ - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

void WriteRightsUsers(BodyWriter& w, const std::vector<TConfigRightsUser>& users) {
  w.U32(uint32_t(users.size()));
  for (const TConfigRightsUser& user : users) {
    w.Str(user.Name);
    w.U32(user.Rights);
  }
}

std::vector<TConfigRightsUser> ReadRightsUsers(BodyReader& r) {
  // Each entry is at least a four-byte string length plus the four-byte rights word, hence 8.
  std::vector<TConfigRightsUser> users(r.Count(8));
  for (TConfigRightsUser& user : users) {
    user.Name = r.Str();
    user.Rights = r.U32();
  }
  // Sorted on reading, so lookups see the same order that Change keeps.
  SortByName(users);
  return users;
}

std::vector<std::string> ReadStrings(BodyReader& r) {
  // Each string needs at least its four-byte length.
  std::vector<std::string> list(r.Count(4));
  for (std::string& text : list) text = r.Str();
  return list;
}

Blowfish KeyFor(std::string_view password) {
  // The key is the password's MD5 digest, so a password of any length gives a key of fixed size.
  Md5Digest key = Md5Of(password);
  return Blowfish(key.data(), key.size());
}

}  // namespace

// --- data ----------------------------------------------------------------------------------------

TConfigData TConfigData::Defaults() {
  // The defaults have no addresses, databases, procedures or events, and one administrator
  // account.
  TConfigData data;
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  // Falls back to a fixed directory when the system's temporary directory cannot be found.
  data.TempDirectory = error ? std::string("/tmp") : temp.string();
  TConfigUser admin;
  admin.Name = "Admin";
  admin.Text = "Server Administrator";
  admin.Password = std::string(kDefaultAdminPassword);
  admin.Description =
      "Default Administrator - For security reasons please remove after establishing existing "
      "users and administrators";
  admin.Administrator = true;
  admin.MaxConnections = 100;
  data.Users.push_back(std::move(admin));
  return data;
}

TConfigUser* TConfigData::FindUser(std::string_view name) { return FindByName(Users, name); }

TConfigDatabase* TConfigData::FindDatabase(std::string_view name) {
  return FindByName(Databases, name);
}

std::vector<uint8_t> EncodeConfigBody(const TConfigData& data) {
  // The field order here must match DecodeConfigBody exactly: the body has no tags and no field
  // lengths.
  BodyWriter w;
  w.U32(uint32_t(data.AuthorizedAddresses.size()));
  for (const std::string& address : data.AuthorizedAddresses) w.Str(address);
  w.U32(uint32_t(data.BlockedAddresses.size()));
  for (const std::string& address : data.BlockedAddresses) w.Str(address);
  w.U8(data.DenyLogins ? 1 : 0);
  w.U16(data.MaxConnections);
  w.U16(data.ConnectionTimeout);
  w.U16(data.DeadSessionInterval);
  w.U16(data.DeadSessionExpiry);
  w.U16(data.MaxDeadSessions);
  w.Str(data.TempDirectory);
  w.U32(uint32_t(data.Users.size()));
  for (const TConfigUser& user : data.Users) {
    w.Str(user.Name);
    w.Str(user.Text);
    w.Str(user.Password);
    w.Str(user.Description);
    w.U8(user.Administrator ? 1 : 0);
    // A user's Connections count is not written, so it starts from its default on every load.
    w.U16(user.MaxConnections);
  }
  w.U32(uint32_t(data.Databases.size()));
  for (const TConfigDatabase& database : data.Databases) {
    w.Str(database.Name);
    w.Str(database.Description);
    w.Str(database.Directory);
    WriteRightsUsers(w, database.Users);
  }
  w.U32(uint32_t(data.Procedures.size()));
  for (const TConfigProcedure& procedure : data.Procedures) {
    w.Str(procedure.Name);
    WriteRightsUsers(w, procedure.Users);
  }
  w.U32(uint32_t(data.Events.size()));
  for (const TConfigEvent& event : data.Events) {
    w.Str(event.Name);
    w.Str(event.Description);
    w.U8(uint8_t(event.RunKind));
    w.F64(event.StartDate);
    w.F64(event.EndDate);
    w.F64(event.StartTime);
    w.F64(event.EndTime);
    w.U32(event.Interval);  // four bytes on disk, the low two used
    w.Bytes(event.DaysOfWeek, 7);
    w.U8(event.DayOfMonth);
    w.U8(event.Weekday);
    w.Bytes(event.Months, 12);
    w.F64(event.LastRun);
  }
  return std::move(w.Out());
}

bool DecodeConfigBody(const uint8_t* body, size_t length, int64_t version, TConfigData& data) {
  BodyReader r(body, length);
  // Reads into a local copy and replaces data only when the whole body checks out, so a failed
  // decode leaves the caller's data untouched.
  TConfigData read;
  read.AuthorizedAddresses = ReadStrings(r);
  read.BlockedAddresses = ReadStrings(r);
  read.DenyLogins = r.U8() != 0;
  read.MaxConnections = r.U16();
  read.ConnectionTimeout = r.U16();
  read.DeadSessionInterval = r.U16();
  read.DeadSessionExpiry = r.U16();
  read.MaxDeadSessions = r.U16();
  read.TempDirectory = r.Str();
  // 17 is the smallest user entry: four string lengths plus the administrator byte. The two-byte
  // limit is left out because older bodies lack it, and for them MaxConnections keeps its default.
  read.Users.resize(r.Count(17));
  for (TConfigUser& user : read.Users) {
    user.Name = r.Str();
    user.Text = r.Str();
    user.Password = r.Str();
    user.Description = r.Str();
    user.Administrator = r.U8() != 0;
    if (version >= kVersionUserMaxConnections) user.MaxConnections = r.U16();
  }
  // 12 is the smallest database entry of an older body: two string lengths plus the rights count.
  // Newer bodies add the description's length.
  read.Databases.resize(r.Count(12));
  for (TConfigDatabase& database : read.Databases) {
    database.Name = r.Str();
    if (version >= kVersionDatabaseDescription) database.Description = r.Str();
    database.Directory = r.Str();
    database.Users = ReadRightsUsers(r);
  }
  // Procedures are read only strictly above kVersionProcedures, although the writer always stores
  // them.
  if (version > kVersionProcedures) {
    read.Procedures.resize(r.Count(8));
    for (TConfigProcedure& procedure : read.Procedures) {
      procedure.Name = r.Str();
      procedure.Users = ReadRightsUsers(r);
    }
  }
  // 74 bytes is an event's fixed part: two string lengths, the kind byte, five doubles, the
  // four-byte interval, seven weekday flags, two single bytes and twelve month flags.
  read.Events.resize(r.Count(74));
  for (TConfigEvent& event : read.Events) {
    event.Name = r.Str();
    event.Description = r.Str();
    // An unknown kind byte is kept as it is, and EventDue never runs such an event.
    event.RunKind = TEventRunKind(r.U8());
    event.StartDate = r.F64();
    event.EndDate = r.F64();
    event.StartTime = r.F64();
    event.EndTime = r.F64();
    // Only the low 16 bits of the four stored bytes are kept.
    event.Interval = uint16_t(r.U32());
    r.Bytes(event.DaysOfWeek, 7);
    event.DayOfMonth = r.U8();
    event.Weekday = r.U8();
    r.Bytes(event.Months, 12);
    event.LastRun = r.F64();
  }
  // Leftover bytes count as damage, just like a short body.
  if (!r.ok() || !r.AtEnd()) return false;
  SortByName(read.Users);
  SortByName(read.Databases);
  SortByName(read.Procedures);
  SortByName(read.Events);
  data = std::move(read);
  return true;
}

// Compresses at level 9, enciphers the compressed bytes in place and appends them after the plain
// version header. An empty result means compression failed, and callers treat it as an error.
std::vector<uint8_t> EncodeConfigFile(const TConfigData& data, std::string_view password) {
  std::vector<uint8_t> body = EncodeConfigBody(data);
  std::vector<uint8_t> file(kVersionSize);
  le::PutU64(file.data(), uint64_t(kConfigFileVersion));
  std::vector<uint8_t> packed;
  if (!DefaultCompress(body.data(), body.size(), 9, packed)) return {};
  KeyFor(password).EncipherEcb(packed.data(), packed.size());
  file.insert(file.end(), packed.begin(), packed.end());
  return file;
}

bool DecodeConfigFile(const uint8_t* bytes, size_t length, std::string_view password,
                      TConfigData& data) {
  // A file no longer than the header has no body to decipher.
  if (length <= kVersionSize) return false;
  int64_t version = le::GetI64(bytes);
  if (version < kVersionOldestReadable) return false;  // the older layout is not read
  std::vector<uint8_t> packed(bytes + kVersionSize, bytes + length);
  // A wrong password is not detected here; it only shows as decompression or body decoding
  // failing.
  KeyFor(password).DecipherEcb(packed.data(), packed.size());
  std::vector<uint8_t> body;
  if (!DefaultDecompress(packed.data(), packed.size(), kMaxConfigBodySize, body)) return false;
  return DecodeConfigBody(body.data(), body.size(), version, data);
}

// Writes NAME.tmp with mode 0600, forces it to disk, then renames it over the target, so the
// target is only ever replaced by a file that was written completely.
bool WritePrivateFile(const std::string& file_name, const std::vector<uint8_t>& bytes,
                      std::string& error) {
  const std::string temp_name = file_name + ".tmp";
  int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A temporary file left behind with a wider mode is narrowed before anything is written.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    error = "Cannot write " + temp_name + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried, and a short write continues where it stopped. A zero or
    // failed write ends the loop and is reported below.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += size_t(written);
  }
  // fsync is tried only after every byte has gone out.
  const bool complete = done == bytes.size() && ::fsync(fd) == 0;
  // close runs even when writing failed, and the incomplete temporary file is removed.
  if (::close(fd) != 0 || !complete) {
    error = "Cannot write " + temp_name;
    ::unlink(temp_name.c_str());
    return false;
  }
  if (::rename(temp_name.c_str(), file_name.c_str()) != 0) {
    // errno still describes the failed rename at this point.
    error = std::strerror(errno);
    ::unlink(temp_name.c_str());
    return false;
  }
  return true;
}

TReencipherResult ReencipherConfigFile(const std::string& file_name, std::string_view password,
                                       const std::vector<std::string>& previous,
                                       std::string& error) {
  // Results: NothingToDo when the file is missing or already opens with the current password,
  // Reenciphered after a rewrite, Failed when encoding or writing fails, and Unreadable when no
  // password works.
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return TReencipherResult::NothingToDo;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  TConfigData data;
  if (DecodeConfigFile(bytes.data(), bytes.size(), password, data))
    return TReencipherResult::NothingToDo;
  for (const std::string& old_password : previous) {
    // The current password was already tried, so it is skipped. The first older password that
    // decodes the file causes a rewrite under the current one.
    if (old_password == password ||
        !DecodeConfigFile(bytes.data(), bytes.size(), old_password, data))
      continue;
    std::vector<uint8_t> file = EncodeConfigFile(data, password);
    if (file.empty()) {
      error = "Error compressing data";
      return TReencipherResult::Failed;
    }
    return WritePrivateFile(file_name, file, error) ? TReencipherResult::Reenciphered
                                                    : TReencipherResult::Failed;
  }
  return TReencipherResult::Unreadable;
}

// Compares ASCII letters case-insensitively. A * matches any run of characters, including none.
// Example: pattern A*C against abxc; the * first takes nothing, fails on b against c, then absorbs
// b and x until c lines up.
bool MatchesAddressPattern(std::string_view text, std::string_view pattern) {
  // Greedy match with backtracking to the last "*": linear in practice, never recursive.
  size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && UpperAscii(pattern[p]) == UpperAscii(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // After a mismatch, the last * absorbs one more text character and matching restarts just
      // after it.
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars were skipped, so a pattern ending in * accepts any remaining text, and an empty
  // pattern matches only empty text.
  return p == pattern.size();
}

// --- the configuration object --------------------------------------------------------------------

TConfiguration::TConfiguration(std::string file_name, std::string password)
    : file_name_(std::move(file_name)),
      password_(std::move(password)),
      data_(TConfigData::Defaults()) {}

void TConfiguration::Load() {
  std::ifstream in(file_name_, std::ios::binary);
  // The file is opened before the lock is taken. The data is reset to the defaults first, so a
  // missing or unreadable file leaves the defaults in place.
  std::lock_guard<std::mutex> guard(lock_);
  data_ = TConfigData::Defaults();
  if (!in) return;  // no file yet: the defaults
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  TConfigData read;
  if (in.bad() || !DecodeConfigFile(bytes.data(), bytes.size(), password_, read)) {
    // damaged_ makes the next save move the unreadable file aside before writing.
    damaged_ = true;
    if (OnError)
      OnError(14,
              "Configuration file corrupted or invalid, server starting using default settings");
    return;
  }
  data_ = std::move(read);
}

bool TConfiguration::Save() {
  std::lock_guard<std::mutex> guard(lock_);
  return SaveLocked();
}

// The caller must hold lock_.
bool TConfiguration::SaveLocked() {
  std::string error;
  std::error_code code;
  std::vector<uint8_t> file = EncodeConfigFile(data_, password_);
  if (file.empty()) error = "Error compressing data";
  // A file that could not be read is kept aside rather than overwritten with the defaults: it
  // may only have been written with another password.
  if (error.empty() && damaged_) {
    std::filesystem::rename(file_name_, file_name_ + ".damaged", code);
    // A failed rename is an error only if the file is still there; if it has gone there is nothing
    // to keep aside.
    if (code && std::filesystem::exists(file_name_))
      error = "cannot keep the unreadable file aside: " + code.message();
    else
      damaged_ = false;
  }
  // It holds every user's password: readable by the server's own user only.
  if (error.empty()) WritePrivateFile(file_name_, file, error);
  if (error.empty()) return true;
  // A failure is both reported through OnError, when set, and returned.
  if (OnError) OnError(0, "Server could not save configuration file to disk - " + error);
  return false;
}

bool TConfiguration::Change(const std::function<void(TConfigData&)>& change) {
  // The edit runs under lock_, so it must not call members of this object that take the lock.
  std::lock_guard<std::mutex> guard(lock_);
  change(data_);
  // Every list is re-sorted after the edit, nested user lists included, so an edit may append in
  // any order. The save follows at once under the same lock, and the result says whether it
  // worked.
  SortByName(data_.Users);
  SortByName(data_.Databases);
  for (TConfigDatabase& database : data_.Databases) SortByName(database.Users);
  for (TConfigProcedure& procedure : data_.Procedures) SortByName(procedure.Users);
  SortByName(data_.Procedures);
  SortByName(data_.Events);
  return SaveLocked();
}

TConfigData TConfiguration::Snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  // A full copy, so readers can work on it without holding the lock.
  return data_;
}

void TConfiguration::SetDatabase(std::string_view name, std::string_view directory,
                                 std::string_view description) {
  // Adds an entry when no database has the name, otherwise updates the directory. An empty
  // description leaves any existing one as it was.
  Change([&](TConfigData& data) {
    TConfigDatabase* database = data.FindDatabase(name);
    if (!database) {
      data.Databases.emplace_back();
      database = &data.Databases.back();
      // Texts go through CutShortText because BodyReader rejects strings longer than
      // kMaxShortText.
      database->Name = CutShortText(name);
    }
    database->Directory = CutShortText(directory);
    if (!description.empty()) database->Description = CutShortText(description);
  });
}

bool TConfiguration::AddressAllowed(std::string_view address) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto matches = [address](const std::string& pattern) {
    return MatchesAddressPattern(address, pattern);
  };
  // An address is allowed only if it matches some authorized pattern and no blocked pattern, so an
  // empty authorized list allows nothing.
  return std::any_of(data_.AuthorizedAddresses.begin(), data_.AuthorizedAddresses.end(), matches) &&
         std::none_of(data_.BlockedAddresses.begin(), data_.BlockedAddresses.end(), matches);
}

#define VARSEK_CONFIG_GETTER(type, name)      \
  type TConfiguration::name() const {         \
    std::lock_guard<std::mutex> guard(lock_); \
    return data_.name;                        \
  }
VARSEK_CONFIG_GETTER(bool, DenyLogins)
VARSEK_CONFIG_GETTER(uint16_t, MaxConnections)
VARSEK_CONFIG_GETTER(uint16_t, ConnectionTimeout)
VARSEK_CONFIG_GETTER(uint16_t, DeadSessionInterval)
VARSEK_CONFIG_GETTER(uint16_t, DeadSessionExpiry)
VARSEK_CONFIG_GETTER(uint16_t, MaxDeadSessions)
VARSEK_CONFIG_GETTER(std::string, TempDirectory)
#undef VARSEK_CONFIG_GETTER

TLoginResult TConfiguration::Login(std::string_view user_name, std::string_view password,
                                   bool require_administrator) {
  std::lock_guard<std::mutex> guard(lock_);
  // The checks run in order: logins denied, then unknown user or wrong password (both give
  // Invalid), then the administrator requirement, then the connection limit.
  if (data_.DenyLogins) return TLoginResult::Denied;
  TConfigUser* user = data_.FindUser(user_name);
  if (!user || user->Password != password) return TLoginResult::Invalid;
  if (require_administrator && !user->Administrator) return TLoginResult::NotAdministrator;
  // A user whose MaxConnections is 0 can never log in.
  if (user->Connections >= user->MaxConnections) return TLoginResult::MaxConnections;
  // The count is kept in memory only. Each accepted login needs a matching ReleaseConnection.
  ++user->Connections;
  return TLoginResult::Accepted;
}

bool TConfiguration::AcquireConnection(std::string_view user_name) {
  std::lock_guard<std::mutex> guard(lock_);
  TConfigUser* user = data_.FindUser(user_name);
  // Counts a connection like Login's last step, without the password check or the login ban.
  if (!user || user->Connections >= user->MaxConnections) return false;
  ++user->Connections;
  return true;
}

void TConfiguration::ReleaseConnection(std::string_view user_name) {
  std::lock_guard<std::mutex> guard(lock_);
  TConfigUser* user = data_.FindUser(user_name);
  // Never goes below zero, so an extra release has no effect.
  if (user && user->Connections > 0) --user->Connections;
}

bool TConfiguration::DatabaseDirectory(std::string_view name, std::string& directory) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const TConfigDatabase& database : data_.Databases) {
    if (SameName(database.Name, name)) {
      // On no match, directory is left unchanged.
      directory = database.Directory;
      return true;
    }
  }
  return false;
}

bool TConfiguration::DatabaseRights(std::string_view user_name, std::string_view database_name,
                                    uint32_t& rights) const {
  std::lock_guard<std::mutex> guard(lock_);
  return DatabaseRightsOf(data_, user_name, database_name, rights);
}

bool TConfiguration::ChangePassword(std::string_view user_name, std::string_view password) {
  bool found = false;
  // Returns false for an unknown user; the configuration is saved in either case, since Change
  // always saves.
  Change([&](TConfigData& data) {
    if (TConfigUser* user = data.FindUser(user_name)) {
      user->Password = CutShortText(password);
      found = true;
    }
  });
  return found;
}

}  // namespace varsek
