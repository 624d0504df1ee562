// The database server's configuration: who may connect from where, the connection limits, the
// dead-session policy, the temporary directory, the server users, the published databases with
// their users' rights, the server procedures and the scheduled events. It lives in one file,
// compressed at level 9 and enciphered with the configuration password, rewritten after every
// change.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varsek {

inline constexpr std::string_view kDefaultConfigFileName = "keltor.scf";
inline constexpr std::string_view kDefaultConfigPassword = "quilmarsode";
// The password of the user Admin in a fresh configuration.
inline constexpr std::string_view kDefaultAdminPassword = "TwHelmo";
// The writer version of the configuration files this server writes.
inline constexpr int64_t kConfigFileVersion = 42200;
// The largest configuration body a file may inflate to.
inline constexpr size_t kMaxConfigBodySize = size_t(64) << 20;

struct TConfigUser {
  std::string Name;
  std::string Text;  // empty except for the default administrator
  std::string Password;
  std::string Description;
  bool Administrator = false;
  uint16_t MaxConnections = 100;
  uint32_t Connections = 0;  // in memory only: current logins and reconnects
};

// A user entry of a database or procedure: a name pattern and its rights mask.
struct TConfigRightsUser {
  std::string Name;
  uint32_t Rights = 0;
};

struct TConfigDatabase {
  std::string Name;
  std::string Description;
  std::string Directory;
  std::vector<TConfigRightsUser> Users;  // sorted by name, without regard to case
};

struct TConfigProcedure {
  std::string Name;
  std::vector<TConfigRightsUser> Users;
};

enum class TEventRunKind : uint8_t { Once = 0, Hourly = 1, Daily = 2, Weekly = 3, Monthly = 4 };

struct TConfigEvent {
  std::string Name;
  std::string Description;
  TEventRunKind RunKind = TEventRunKind::Once;
  double StartDate = 0;
  double EndDate = 0;
  double StartTime = 0;
  double EndTime = 0;
  uint16_t Interval = 0;       // hours, days or weeks for the hourly, daily and weekly kinds
  uint8_t DaysOfWeek[7] = {};  // Sunday first; non-zero: selected
  uint8_t DayOfMonth = 0;      // 1..31, or 32 and above for an occurrence of Weekday
  uint8_t Weekday = 0;
  uint8_t Months[12] = {};  // January first
  double LastRun = 0;       // 0: never
  bool Running = false;     // in memory only
};

// The whole configuration as a value: what the file holds (and the in-memory counters).
struct TConfigData {
  std::vector<std::string> AuthorizedAddresses{"*"};
  std::vector<std::string> BlockedAddresses;
  bool DenyLogins = false;
  uint16_t MaxConnections = 100;
  uint16_t ConnectionTimeout = 300;    // seconds
  uint16_t DeadSessionInterval = 30;   // seconds
  uint16_t DeadSessionExpiry = 43200;  // seconds; 0: dead sessions never expire
  uint16_t MaxDeadSessions = 64;
  std::string TempDirectory;
  std::vector<TConfigUser> Users;  // each list sorted by name, without regard to case
  std::vector<TConfigDatabase> Databases;
  std::vector<TConfigProcedure> Procedures;
  std::vector<TConfigEvent> Events;

  // The defaults of a server without a configuration file: every address allowed and the
  // default administrator "Admin". The temporary directory is the system's.
  static TConfigData Defaults();

  TConfigUser* FindUser(std::string_view name);
  TConfigDatabase* FindDatabase(std::string_view name);
};

// The file: the writer version (64-bit) followed by the body, compressed at level 9 and then
// enciphered (whole 8-byte blocks, a trailing partial block in clear) with the key made from
// the MD5 digest of the password.
std::vector<uint8_t> EncodeConfigBody(const TConfigData& data);
// Reads a body written by a writer of `version`; false for a body that is short, overlong or
// otherwise not a configuration body.
bool DecodeConfigBody(const uint8_t* body, size_t length, int64_t version, TConfigData& data);
std::vector<uint8_t> EncodeConfigFile(const TConfigData& data, std::string_view password);
// False (data unchanged) for a file that is damaged, written with another password or of a
// layout older than 4.00.
bool DecodeConfigFile(const uint8_t* bytes, size_t length, std::string_view password,
                      TConfigData& data);

// "*" stands for any run of characters; letters compare without regard to ASCII case.
bool MatchesAddressPattern(std::string_view text, std::string_view pattern);

// The rights bits 0 to 10 (read, insert, update, delete, create, alter, drop, rename, maintain,
// backup, restore).
inline constexpr uint32_t kAllDatabaseRights = 0x7FF;

// The result of a login check.
enum class TLoginResult : uint8_t { Accepted, Invalid, Denied, MaxConnections, NotAdministrator };

// The configuration object: its data under its own lock, the file it is kept in, and the
// connection counts of the users.
// Writes a file that only its owner may read (mode 0600 from its creation on): beside it as
// NAME.tmp, then renamed over it, so that a failed write never loses the old file. False with
// a message on failure.
bool WritePrivateFile(const std::string& file_name, const std::vector<uint8_t>& bytes,
                      std::string& error);

// An existing configuration file written with one of the `previous` passwords is enciphered
// again with `password`.
enum class TReencipherResult : uint8_t { NothingToDo, Reenciphered, Unreadable, Failed };
TReencipherResult ReencipherConfigFile(const std::string& file_name, std::string_view password,
                                       const std::vector<std::string>& previous,
                                       std::string& error);

class TConfiguration {
 public:
  // Reports a failure to load or save (the server logs it as an error).
  using ErrorHook = std::function<void(int32_t event_code, const std::string& text)>;

  TConfiguration(std::string file_name, std::string password);

  const std::string& FileName() const { return file_name_; }

  // Reads the file. A missing file gives the defaults; a damaged one (wrong password, corrupt)
  // is reported and gives the defaults too. Neither writes the file; the first save after a
  // damaged load moves the damaged file aside to FILE.damaged.
  void Load();
  // Rewrites the file; a failure is reported through OnError and answered with false.
  bool Save();

  // Applies a change under the lock and saves the result.
  bool Change(const std::function<void(TConfigData&)>& change);
  TConfigData Snapshot() const;
  // Runs `read` on the data under the lock: a lookup that must not copy the whole data.
  template <typename Read>
  void Inspect(Read read) const {
    std::lock_guard<std::mutex> guard(lock_);
    read(static_cast<const TConfigData&>(data_));
  }

  // Adds a database or replaces the directory (and, when given, the description) of the one
  // of that name; saves.
  void SetDatabase(std::string_view name, std::string_view directory,
                   std::string_view description = {});

  // Checks of connect and login.
  bool AddressAllowed(std::string_view address) const;
  bool DenyLogins() const;
  uint16_t MaxConnections() const;
  uint16_t ConnectionTimeout() const;
  uint16_t DeadSessionInterval() const;
  uint16_t DeadSessionExpiry() const;
  uint16_t MaxDeadSessions() const;
  std::string TempDirectory() const;
  // A login: on Accepted the user's connections grew by one.
  TLoginResult Login(std::string_view user_name, std::string_view password,
                     bool require_administrator = false);
  // A reconnect of a logged-in user: one more connection unless its maximum is reached.
  bool AcquireConnection(std::string_view user_name);
  void ReleaseConnection(std::string_view user_name);
  // The database's directory, or false when it is not configured.
  bool DatabaseDirectory(std::string_view name, std::string& directory) const;
  // The rights mask of a user on a database: every right for an administrator and on the
  // in-memory database, else the mask of the first user entry (in name order) whose pattern
  // matches the user name, 0 when none does. False when the database is not configured.
  bool DatabaseRights(std::string_view user_name, std::string_view database_name,
                      uint32_t& rights) const;
  // A user's own change of its password; false (nothing changed) for an unknown user.
  bool ChangePassword(std::string_view user_name, std::string_view password);

  ErrorHook OnError;

 private:
  bool SaveLocked();

  mutable std::mutex lock_;
  std::string file_name_;
  std::string password_;
  TConfigData data_;
  bool damaged_ = false;  // the file could not be read and was not moved aside yet
};

}  // namespace varsek
