// The records of the administration requests as they travel between the admin client and the
// admin listener, with one writer and one reader each, so that both ends share one layout.
//
// An add request carries the key (the name; for a database or procedure user the database or
// procedure name and then the user name) followed by the record's fields; a modify request
// carries the same; a get request carries the key and is answered with the record's fields
// (the user's current connections, an event's last run time and running flag follow them).
// Name lists are a 32-bit count followed by one string field per name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/util/wire_fields.h"

namespace varsek {

struct TAdminUser {
  std::string Name;
  std::string Password;
  std::string Description;
  bool Administrator = false;
  uint16_t MaxConnections = 100;
  uint32_t Connections = 0;  // answered by get only
};

struct TAdminDatabase {
  std::string Name;
  std::string Description;
  std::string Directory;
};

struct TAdminEvent {
  std::string Name;
  std::string Description;
  uint8_t RunKind = 0;  // 0 once, 1 hourly, 2 daily, 3 weekly, 4 monthly
  double StartDate = 0;
  double EndDate = 0;
  double StartTime = 0;
  double EndTime = 0;
  uint16_t Interval = 0;
  uint8_t DaysOfWeek[7] = {};  // Sunday first
  uint8_t DayOfMonth = 0;
  uint8_t Weekday = 0;
  uint8_t Months[12] = {};  // January first
  double LastRun = 0;       // answered by get only
  bool Running = false;     // answered by get only
};
inline constexpr uint8_t kAdminLastRunKind = 4;

struct TAdminConfig {
  bool DenyLogins = false;
  uint16_t MaxConnections = 100;
  uint16_t ConnectionTimeout = 300;
  uint16_t DeadSessionInterval = 30;
  uint16_t DeadSessionExpiry = 43200;
  uint16_t MaxDeadSessions = 64;
  std::string TempDirectory;
  std::vector<std::string> AuthorizedAddresses;
  std::vector<std::string> BlockedAddresses;
};

struct TAdminLogRecord {
  double Time = 0;
  uint8_t Kind = 0;  // 0 information, 1 warning, 2 error
  int32_t EventCode = 0;
  uint32_t SessionId = 0;
  uint64_t ThreadId = 0;
  uint16_t RequestCode = 0;
  std::string RequestName;
  std::string UserName;
  std::string Address;
  bool Encrypted = false;
  int64_t ClientVersion = 0;
  int64_t ServerVersion = 0;
  std::string Text;
};

struct TAdminSessionInfo {
  uint32_t Id = 0;
  double Created = 0;     // local date-time
  double LastAttach = 0;  // of the last attach or detach
  std::string UserName;
  std::string Address;
  std::string Identity;
  bool Encrypted = false;
  bool Connected = false;
};

void WriteAdminNames(TWireWriter& writer, const std::vector<std::string>& names);
std::vector<std::string> ReadAdminNames(TWireReader& reader);

// Password, description, administrator flag, maximum connections.
void WriteAdminUserFields(TWireWriter& writer, const TAdminUser& user);
void ReadAdminUserFields(TWireReader& reader, TAdminUser& user);
// Description, directory.
void WriteAdminDatabaseFields(TWireWriter& writer, const TAdminDatabase& database);
void ReadAdminDatabaseFields(TWireReader& reader, TAdminDatabase& database);
// Description, run kind, start date, end date, start time, end time, interval, days of the
// week (one 7-byte field), day of the month, weekday, months (one 12-byte field). A days or
// months field of another length raises VARSEK_REMOTEINVREQUEST.
void WriteAdminEventFields(TWireWriter& writer, const TAdminEvent& event);
void ReadAdminEventFields(TWireReader& reader, TAdminEvent& event);
// Deny logins, maximum connections, connection timeout, dead-session interval, dead-session
// expiry, maximum dead sessions, temporary directory, authorized and blocked addresses (each
// a name list).
void WriteAdminConfig(TWireWriter& writer, const TAdminConfig& config);
void ReadAdminConfig(TWireReader& reader, TAdminConfig& config);
// Time, kind, event code, session id, thread id, request code and name, user name, address,
// encrypted flag, client and server versions, text.
void WriteAdminLogRecord(TWireWriter& writer, const TAdminLogRecord& record);
void ReadAdminLogRecord(TWireReader& reader, TAdminLogRecord& record);
// Session id, creation and last-attach times, user name, address, identity, encrypted and
// connected flags.
void WriteAdminSessionInfo(TWireWriter& writer, const TAdminSessionInfo& info);
void ReadAdminSessionInfo(TWireReader& reader, TAdminSessionInfo& info);

}  // namespace varsek
