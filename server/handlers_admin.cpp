// Each handler reads the request's fields (the layouts are those of admin_fields.h), changes or
// reads the server's configuration under its lock, and writes the results. A change that
// finds a duplicate or an unknown name changes nothing; a change that cannot be saved is
// answered as an error although it stays in memory, so that the administrator knows the file
// does not hold it.
#include "server/handlers_admin.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/remote/admin_fields.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"
#include "engine/util/short_text.h"
#include "platform/date_time.h"
#include "platform/process_memory.h"
#include "server/data_server.h"

namespace varsek {

namespace {

// The procedure and event counterparts of the user and database codes.
constexpr uint16_t kInvalidProcedure = 11299;
// Raise's switch lists these codes beside the VARSEK codes as case labels, so a value equal to one
// of those would be a duplicate case label and would not compile.
constexpr uint16_t kNoProcedure = 11300;
constexpr uint16_t kDuplicateProcedure = 11301;
constexpr uint16_t kInvalidProcedureUser = 11302;
constexpr uint16_t kNoProcedureUser = 11303;
constexpr uint16_t kDuplicateProcedureUser = 11304;
constexpr uint16_t kInvalidEvent = 11305;
constexpr uint16_t kNoEvent = 11306;
constexpr uint16_t kDuplicateEvent = 11307;

template <typename T>
T* FindNamed(std::vector<T>& list, std::string_view name) {
  for (T& entry : list)
    if (SameName(entry.Name, name)) return &entry;
  return nullptr;
}

template <typename T>
std::vector<std::string> NamesOf(const std::vector<T>& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const T& entry : list) names.push_back(entry.Name);
  return names;
}

template <typename T>
void EraseNamed(std::vector<T>& list, std::string_view name) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [name](const T& entry) { return SameName(entry.Name, name); }),
             list.end());
}

// The codes of one kind of named entry: blank name, unknown name, duplicate name.
struct TNameCodes {
  // Raised for an empty name before any search; Raise fills no slot for it, since no case lists an
  // Invalid code and the name is empty anyway.
  uint16_t Invalid;
  uint16_t Unknown;
  uint16_t Duplicate;
};
constexpr TNameCodes kUserCodes{VARSEK_REMOTEINVUSER, VARSEK_REMOTENOUSER, VARSEK_REMOTEDUPUSER};
constexpr TNameCodes kDatabaseCodes{VARSEK_REMOTEINVDB, VARSEK_REMOTENODB, VARSEK_REMOTEDUPDB};
// For these codes Raise puts the user in UserName and the owning database, passed as owner, in
// DatabaseName.
constexpr TNameCodes kDatabaseUserCodes{VARSEK_REMOTEINVDBUSER, VARSEK_REMOTENODBUSER,
                                        VARSEK_REMOTEDUPDBUSER};
constexpr TNameCodes kProcedureCodes{kInvalidProcedure, kNoProcedure, kDuplicateProcedure};
// For these codes the owner passed to Raise is the procedure's name, shown in ProcedureName.
constexpr TNameCodes kProcedureUserCodes{kInvalidProcedureUser, kNoProcedureUser,
                                         kDuplicateProcedureUser};
constexpr TNameCodes kEventCodes{kInvalidEvent, kNoEvent, kDuplicateEvent};

// The requests' own view of the server: its engine for raising errors, its configuration.
class TAdmin {
 public:
  // Holds only a reference: the server must outlive every handler that shares this object.
  explicit TAdmin(TDataServer& server) : server_(server) {}

  // Returns the configuration by value, so the get handlers hold their own copy: references that
  // Existing hands back from it point into that local copy and stay valid only until the handler
  // returns.
  TConfigData Snapshot() const { return server_.Configuration().Snapshot(); }

  // Applies a change and saves it; `change` raises before it changes anything.
  void Change(const std::function<void(TConfigData&)>& change) {
    // Change returns false when the save fails; the exception then turns the request into an
    // error. An exception raised inside `change` by Existing or Added leaves through this call
    // unchanged.
    if (!server_.Configuration().Change(change))
      throw std::runtime_error("Server could not save configuration file to disk");
  }

  // Raises `code` with the names in the slots its message shows.
  [[noreturn]] void Raise(uint16_t code, std::string_view name, std::string_view owner = {}) {
    // Slots a code does not name stay at their defaults; codes outside the switch, such as the
    // Invalid ones, go out with no slot filled.
    TErrorSlots slots;
    switch (code) {
      case VARSEK_REMOTENOUSER:
      case VARSEK_REMOTEDUPUSER:
        slots.UserName = name;
        break;
      case VARSEK_REMOTENODB:
      case VARSEK_REMOTEDUPDB:
        slots.DatabaseName = name;
        break;
      case VARSEK_REMOTENODBUSER:
      case VARSEK_REMOTEDUPDBUSER:
        slots.UserName = name;
        slots.DatabaseName = owner;
        break;
      case kNoProcedure:
      case kDuplicateProcedure:
        slots.ProcedureName = name;
        break;
      case kNoProcedureUser:
      case kDuplicateProcedureUser:
        slots.UserName = name;
        slots.ProcedureName = owner;
        break;
      case kNoEvent:
      case kDuplicateEvent:
        slots.EventName = name;
        break;
      default:
        break;
    }
    // Raise is [[noreturn]], and Existing and Added rely on that: execution must never come back
    // from this call, or they would go on with a null or duplicate entry.
    server_.Engine().RaiseEngineError(code, slots);
  }

  // The entry of that name; raises the blank or unknown name's code.
  template <typename T>
  T& Existing(std::vector<T>& list, std::string_view name, const TNameCodes& codes,
              std::string_view owner = {}) {
    // A blank name is refused before the search, so FindNamed never runs on an empty view.
    if (name.empty()) Raise(codes.Invalid, name, owner);
    T* entry = FindNamed(list, name);
    // Raise does not return, so past this check entry is never null.
    if (!entry) Raise(codes.Unknown, name, owner);
    return *entry;
  }
  // A new entry of that name at the end of the list (the configuration sorts it); raises the
  // blank or duplicate name's code.
  template <typename T>
  T& Added(std::vector<T>& list, std::string_view name, const TNameCodes& codes,
           std::string_view owner = {}) {
    // Both checks come before emplace_back, so a refused name leaves the list as it was.
    if (name.empty()) Raise(codes.Invalid, name, owner);
    if (FindNamed(list, name)) Raise(codes.Duplicate, name, owner);
    list.emplace_back();
    // The name is copied into a std::string because the view may point into the request buffer.
    list.back().Name = std::string(name);
    return list.back();
  }

  // Exposed for MODIFYCONFIG, which tells the server after a change.
  TDataServer& Server() { return server_; }

 private:
  TDataServer& server_;
};

// --- conversions between the configuration and the wire records ----------------------------

TAdminEvent ToWire(const TConfigEvent& event) {
  // Copies every field, LastRun and Running included, for GETEVENT; RunKind is narrowed to one
  // byte for the wire.
  TAdminEvent wire;
  wire.Name = event.Name;
  wire.Description = event.Description;
  wire.RunKind = uint8_t(event.RunKind);
  wire.StartDate = event.StartDate;
  wire.EndDate = event.EndDate;
  wire.StartTime = event.StartTime;
  wire.EndTime = event.EndTime;
  wire.Interval = event.Interval;
  // The destination's size bounds each array copy.
  std::memcpy(wire.DaysOfWeek, event.DaysOfWeek, sizeof wire.DaysOfWeek);
  wire.DayOfMonth = event.DayOfMonth;
  wire.Weekday = event.Weekday;
  std::memcpy(wire.Months, event.Months, sizeof wire.Months);
  wire.LastRun = event.LastRun;
  wire.Running = event.Running;
  return wire;
}

// Everything an add or modify sets; the last run time and the running flag stay.
void FromWire(const TAdminEvent& wire, TConfigEvent& event) {
  // The name is not copied: Added has already set it, and Existing found the entry by it.
  event.Description = wire.Description;
  event.RunKind = TEventRunKind(wire.RunKind);
  event.StartDate = wire.StartDate;
  event.EndDate = wire.EndDate;
  event.StartTime = wire.StartTime;
  event.EndTime = wire.EndTime;
  event.Interval = wire.Interval;
  std::memcpy(event.DaysOfWeek, wire.DaysOfWeek, sizeof event.DaysOfWeek);
  event.DayOfMonth = wire.DayOfMonth;
  event.Weekday = wire.Weekday;
  std::memcpy(event.Months, wire.Months, sizeof event.Months);
}

TAdminEvent ReadEvent(TRequestContext& c) {
  TAdminEvent event;
  event.Name = c.Request.ReadShortString();
  ReadAdminEventFields(c.Request, event);
  // The run kind is checked here, before FromWire casts it to TEventRunKind, so an out-of-range
  // kind is rejected before Change and nothing changes.
  if (event.RunKind > kAdminLastRunKind) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  return event;
}

// The name comes first, then the remaining fields in the admin_fields.h layout.
TAdminUser ReadUser(TRequestContext& c) {
  TAdminUser user;
  user.Name = c.Request.ReadShortString();
  ReadAdminUserFields(c.Request, user);
  return user;
}

// Same order as ReadUser: the name, then the database's own fields.
TAdminDatabase ReadDatabase(TRequestContext& c) {
  TAdminDatabase database;
  database.Name = c.Request.ReadShortString();
  ReadAdminDatabaseFields(c.Request, database);
  return database;
}

// A steady-clock moment as a local date-time.
double LocalDateTimeOf(std::chrono::steady_clock::time_point moment) {
  // The steady clock has no calendar, so the age of the moment is measured on it and taken away
  // from the local now. The date-time counts days: a moment 3600 s old gives seconds_ago 3600, and
  // 3600 / 86400 = 0.0417 days is subtracted.
  double seconds_ago =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - moment).count();
  return platform::NowLocal() - seconds_ago / 86400.0;
}

TAdminLogRecord ToWire(const TServerLogRecord& record) {
  TAdminLogRecord wire;
  wire.Time = record.Time;
  // The kind is narrowed to one byte; the other fields are copied as they are.
  wire.Kind = uint8_t(record.Kind);
  wire.EventCode = record.EventCode;
  wire.SessionId = record.SessionId;
  wire.ThreadId = record.ThreadId;
  wire.RequestCode = record.RequestCode;
  wire.RequestName = record.RequestName;
  wire.UserName = record.UserName;
  wire.Address = record.Address;
  wire.Encrypted = record.Encrypted;
  wire.ClientVersion = record.ClientVersion;
  wire.ServerVersion = record.ServerVersion;
  wire.Text = record.Text;
  return wire;
}

// --- the handlers ---------------------------------------------------------------------------

void InstallUserHandlers(TDataServer& server, const std::shared_ptr<TAdmin>& admin) {
  server.SetAdminRequestHandler(REQUEST_GETUSERNAMES, [admin](TRequestContext& c) {
    // Reads the names from a snapshot, so a concurrent change is either wholly in the list or not
    // at all.
    WriteAdminNames(c.Response, NamesOf(admin->Snapshot().Users));
  });
  server.SetAdminRequestHandler(REQUEST_ADDUSER, [admin](TRequestContext& c) {
    // The request is parsed outside Change, so a malformed request fails before the configuration
    // is touched.
    TAdminUser user = ReadUser(c);
    admin->Change([&](TConfigData& data) {
      // Connections is not set, so a new user starts with the default count.
      TConfigUser& added = admin->Added(data.Users, user.Name, kUserCodes);
      added.Password = user.Password;
      added.Description = user.Description;
      added.Administrator = user.Administrator;
      added.MaxConnections = user.MaxConnections;
    });
  });
  server.SetAdminRequestHandler(REQUEST_MODIFYUSER, [admin](TRequestContext& c) {
    TAdminUser user = ReadUser(c);
    admin->Change([&](TConfigData& data) {
      // The user's current connections stay counted.
      TConfigUser& existing = admin->Existing(data.Users, user.Name, kUserCodes);
      existing.Password = user.Password;
      existing.Description = user.Description;
      existing.Administrator = user.Administrator;
      existing.MaxConnections = user.MaxConnections;
    });
  });
  server.SetAdminRequestHandler(REQUEST_DELETEUSER, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    admin->Change([&](TConfigData& data) {
      // Only checks that the user exists, so an unknown or blank name raises its code before the
      // erase.
      admin->Existing(data.Users, name, kUserCodes);
      EraseNamed(data.Users, name);
    });
  });
  server.SetAdminRequestHandler(REQUEST_GETUSER, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    TConfigData data = admin->Snapshot();
    const TConfigUser& found = admin->Existing(data.Users, name, kUserCodes);
    // The braces fill TAdminUser in member order, so this list must follow that struct's
    // declaration. The password goes to the administrator along with the rest.
    TAdminUser user{found.Name,          found.Password,       found.Description,
                    found.Administrator, found.MaxConnections, found.Connections};
    WriteAdminUserFields(c.Response, user);
    // The live connection count goes out after the shared field layout, taken from the snapshot.
    c.Response.WriteU32(user.Connections);
  });
}

void InstallDatabaseHandlers(TDataServer& server, const std::shared_ptr<TAdmin>& admin) {
  server.SetAdminRequestHandler(REQUEST_GETDBNAMES, [admin](TRequestContext& c) {
    WriteAdminNames(c.Response, NamesOf(admin->Snapshot().Databases));
  });
  server.SetAdminRequestHandler(REQUEST_ADDDB, [admin](TRequestContext& c) {
    TAdminDatabase database = ReadDatabase(c);
    // An empty directory is refused with the database's invalid code before Change runs;
    // ERemoteRejected carries no name slot.
    if (database.Directory.empty()) throw ERemoteRejected{VARSEK_REMOTEINVDB};
    admin->Change([&](TConfigData& data) {
      TConfigDatabase& added = admin->Added(data.Databases, database.Name, kDatabaseCodes);
      added.Description = database.Description;
      // The new database's user list starts empty; the rights handlers fill it.
      added.Directory = database.Directory;
    });
  });
  server.SetAdminRequestHandler(REQUEST_MODIFYDB, [admin](TRequestContext& c) {
    TAdminDatabase database = ReadDatabase(c);
    if (database.Directory.empty()) throw ERemoteRejected{VARSEK_REMOTEINVDB};
    admin->Change([&](TConfigData& data) {
      TConfigDatabase& existing = admin->Existing(data.Databases, database.Name, kDatabaseCodes);
      existing.Description = database.Description;
      existing.Directory = database.Directory;
    });
  });
  server.SetAdminRequestHandler(REQUEST_DELETEDB, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    admin->Change([&](TConfigData& data) {
      // Erasing the database also drops its own user list, since that list lives in the erased
      // entry.
      admin->Existing(data.Databases, name, kDatabaseCodes);
      EraseNamed(data.Databases, name);
    });
  });
  server.SetAdminRequestHandler(REQUEST_GETDB, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    TConfigData data = admin->Snapshot();
    const TConfigDatabase& found = admin->Existing(data.Databases, name, kDatabaseCodes);
    // The braces must follow TAdminDatabase's member order.
    WriteAdminDatabaseFields(c.Response, {found.Name, found.Description, found.Directory});
  });
}

// The users of a database or a procedure: the same five requests on the owner's user list.
template <typename TOwner>
void InstallRightsUserHandlers(TDataServer& server, const std::shared_ptr<TAdmin>& admin,
                               std::vector<TOwner> TConfigData::*owners,
                               const TNameCodes& owner_codes, const TNameCodes& user_codes,
                               uint16_t names_code, uint16_t add_code, uint16_t modify_code,
                               uint16_t delete_code, uint16_t get_code) {
  // `owners` is a pointer to a member, so the same code works on TConfigData::Databases or
  // TConfigData::Procedures; [=] copies the code tables, so the handlers keep no reference to the
  // caller's arguments.
  server.SetAdminRequestHandler(names_code, [=](TRequestContext& c) {
    std::string owner = c.Request.ReadShortString();
    TConfigData data = admin->Snapshot();
    // An unknown or blank owner raises the owner's codes, not the user's.
    WriteAdminNames(c.Response, NamesOf(admin->Existing(data.*owners, owner, owner_codes).Users));
  });
  // Builds both the add handler and the modify handler: they read the same fields and differ only
  // in whether the user must be new or already present.
  auto set = [=, &server](uint16_t code, bool add) {
    server.SetAdminRequestHandler(code, [=](TRequestContext& c) {
      std::string owner = c.Request.ReadShortString();
      std::string user = c.Request.ReadShortString();
      // The rights value is stored as it arrives.
      uint32_t rights = c.Request.ReadU32();
      admin->Change([&](TConfigData& data) {
        TOwner& entry = admin->Existing(data.*owners, owner, owner_codes);
        // entry.Name, the stored spelling of the owner, fills the message's owner slot, not the
        // request's text.
        TConfigRightsUser& target =
            add ? admin->Added(entry.Users, user, user_codes, entry.Name)
                : admin->Existing(entry.Users, user, user_codes, entry.Name);
        // Only Rights is set, so an added user's other fields keep their defaults.
        target.Rights = rights;
      });
    });
  };
  set(add_code, true);
  set(modify_code, false);
  server.SetAdminRequestHandler(delete_code, [=](TRequestContext& c) {
    std::string owner = c.Request.ReadShortString();
    std::string user = c.Request.ReadShortString();
    admin->Change([&](TConfigData& data) {
      TOwner& entry = admin->Existing(data.*owners, owner, owner_codes);
      // Checks the user before the erase, so a missing user raises its code instead of removing
      // nothing.
      admin->Existing(entry.Users, user, user_codes, entry.Name);
      EraseNamed(entry.Users, user);
    });
  });
  server.SetAdminRequestHandler(get_code, [=](TRequestContext& c) {
    std::string owner = c.Request.ReadShortString();
    std::string user = c.Request.ReadShortString();
    TConfigData data = admin->Snapshot();
    // The reference points into the handler's own snapshot copy.
    TOwner& entry = admin->Existing(data.*owners, owner, owner_codes);
    c.Response.WriteU32(admin->Existing(entry.Users, user, user_codes, entry.Name).Rights);
  });
}

void InstallProcedureHandlers(TDataServer& server, const std::shared_ptr<TAdmin>& admin) {
  server.SetAdminRequestHandler(REQUEST_GETPROCNAMES, [admin](TRequestContext& c) {
    WriteAdminNames(c.Response, NamesOf(admin->Snapshot().Procedures));
  });
  server.SetAdminRequestHandler(REQUEST_ADDPROC, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    // Only the name is stored; the procedure's user list starts empty.
    admin->Change([&](TConfigData& data) { admin->Added(data.Procedures, name, kProcedureCodes); });
  });
  // A procedure has nothing but its name and its users: modify and get only check that it
  // exists.
  server.SetAdminRequestHandler(REQUEST_MODIFYPROC, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    admin->Change(
        [&](TConfigData& data) { admin->Existing(data.Procedures, name, kProcedureCodes); });
  });
  server.SetAdminRequestHandler(REQUEST_DELETEPROC, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    admin->Change([&](TConfigData& data) {
      admin->Existing(data.Procedures, name, kProcedureCodes);
      EraseNamed(data.Procedures, name);
    });
  });
  server.SetAdminRequestHandler(REQUEST_GETPROC, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    TConfigData data = admin->Snapshot();
    // Nothing is written: the reply carries only success or the raised code.
    admin->Existing(data.Procedures, name, kProcedureCodes);
  });
}

void InstallEventHandlers(TDataServer& server, const std::shared_ptr<TAdmin>& admin) {
  server.SetAdminRequestHandler(REQUEST_GETEVENTNAMES, [admin](TRequestContext& c) {
    WriteAdminNames(c.Response, NamesOf(admin->Snapshot().Events));
  });
  server.SetAdminRequestHandler(REQUEST_ADDEVENT, [admin](TRequestContext& c) {
    TAdminEvent event = ReadEvent(c);
    admin->Change([&](TConfigData& data) {
      // Added sets the name, then FromWire fills the rest; LastRun and Running keep their defaults
      // for a new event.
      FromWire(event, admin->Added(data.Events, event.Name, kEventCodes));
    });
  });
  server.SetAdminRequestHandler(REQUEST_MODIFYEVENT, [admin](TRequestContext& c) {
    TAdminEvent event = ReadEvent(c);
    admin->Change([&](TConfigData& data) {
      // On an existing event FromWire leaves the last run time and the running flag as they were.
      FromWire(event, admin->Existing(data.Events, event.Name, kEventCodes));
    });
  });
  server.SetAdminRequestHandler(REQUEST_DELETEEVENT, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    admin->Change([&](TConfigData& data) {
      admin->Existing(data.Events, name, kEventCodes);
      EraseNamed(data.Events, name);
    });
  });
  server.SetAdminRequestHandler(REQUEST_GETEVENT, [admin](TRequestContext& c) {
    std::string name = c.Request.ReadShortString();
    TConfigData data = admin->Snapshot();
    // The event is converted from the snapshot copy, so LastRun and Running are those of the
    // moment of the snapshot.
    TAdminEvent event = ToWire(admin->Existing(data.Events, name, kEventCodes));
    WriteAdminEventFields(c.Response, event);
    // The last run time and the running flag go out after the shared field layout.
    c.Response.WriteDouble(event.LastRun);
    c.Response.WriteBool(event.Running);
  });
}

void InstallConfigHandlers(TDataServer& server, const std::shared_ptr<TAdmin>& admin) {
  server.SetAdminRequestHandler(REQUEST_GETCONFIG, [admin](TRequestContext& c) {
    TConfigData data = admin->Snapshot();
    // The braces must follow TAdminConfig's member order.
    WriteAdminConfig(c.Response,
                     {data.DenyLogins, data.MaxConnections, data.ConnectionTimeout,
                      data.DeadSessionInterval, data.DeadSessionExpiry, data.MaxDeadSessions,
                      data.TempDirectory, data.AuthorizedAddresses, data.BlockedAddresses});
  });
  server.SetAdminRequestHandler(REQUEST_MODIFYCONFIG, [admin](TRequestContext& c) {
    TAdminConfig config;
    ReadAdminConfig(c.Request, config);
    // A dead-session check every 0 seconds would never rest.
    if (config.DeadSessionInterval == 0) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    admin->Change([&](TConfigData& data) {
      data.DenyLogins = config.DenyLogins;
      data.MaxConnections = config.MaxConnections;
      data.ConnectionTimeout = config.ConnectionTimeout;
      data.DeadSessionInterval = config.DeadSessionInterval;
      data.DeadSessionExpiry = config.DeadSessionExpiry;
      data.MaxDeadSessions = config.MaxDeadSessions;
      data.TempDirectory = config.TempDirectory;
      // The address lists are replaced whole, not merged.
      data.AuthorizedAddresses = config.AuthorizedAddresses;
      data.BlockedAddresses = config.BlockedAddresses;
    });
    // Called after Change has stored and saved the new interval, so the server picks up the value
    // now in the configuration.
    admin->Server().DeadSessionIntervalChanged();
  });
}

// These handlers capture the server by reference and read its live state or settings, not the
// configuration.
void InstallServerHandlers(TDataServer& server) {
  server.SetAdminRequestHandler(REQUEST_GETLOGCOUNT, [&server](TRequestContext& c) {
    c.Response.WriteI32(server.LogCount());
  });
  server.SetAdminRequestHandler(REQUEST_GETLOGRECORD, [&server](TRequestContext& c) {
    int32_t number = c.Request.ReadI32();
    TServerLogRecord record;
    // The log number is passed on as it arrives; a number LogRecord does not accept is refused
    // with the invalid-request code.
    if (!server.LogRecord(number, record)) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    WriteAdminLogRecord(c.Response, ToWire(record));
  });
  server.SetAdminRequestHandler(REQUEST_GETSERVERNAME, [&server](TRequestContext& c) {
    c.Response.WriteShortString(server.Settings().ServerName);
  });
  server.SetAdminRequestHandler(REQUEST_GETSERVERDESC, [&server](TRequestContext& c) {
    c.Response.WriteShortString(server.Settings().ServerDescription);
  });
  server.SetAdminRequestHandler(REQUEST_STARTSERVER,
                                [&server](TRequestContext&) { server.StartServer(); });
  server.SetAdminRequestHandler(REQUEST_STOPSERVER,
                                [&server](TRequestContext&) { server.StopServer(); });
  server.SetAdminRequestHandler(REQUEST_GETUPTIME, [&server](TRequestContext& c) {
    // Negative while the server is stopped, as GETMAINPORT relies on below.
    c.Response.WriteI64(server.UptimeSeconds());
  });
  server.SetAdminRequestHandler(REQUEST_GETMEMORYUSAGE, [](TRequestContext& c) {
    c.Response.WriteU64(platform::ProcessMemoryUsage());
  });
  // The port actually bound (a configured 0 lets the system choose), the configured one while
  // the main listener is stopped.
  server.SetAdminRequestHandler(REQUEST_GETMAINPORT, [&server](TRequestContext& c) {
    // UptimeSeconds takes the lock that starting and stopping hold.
    bool active = server.UptimeSeconds() >= 0;
    // Stopped case: the configured port, which may be 0.
    c.Response.WriteI32(active ? server.MainPort() : server.Settings().ServerMainPort);
  });
  server.SetAdminRequestHandler(REQUEST_GETADMINPORT, [&server](TRequestContext& c) {
    c.Response.WriteI32(server.AdminPort());
  });
  server.SetAdminRequestHandler(REQUEST_GETMAINADDRESS, [&server](TRequestContext& c) {
    c.Response.WriteShortString(server.Settings().ServerMainAddress);
  });
  server.SetAdminRequestHandler(REQUEST_GETMAINTHREADCACHESIZE, [&server](TRequestContext& c) {
    c.Response.WriteI32(server.Settings().ServerMainThreadCacheSize);
  });
  server.SetAdminRequestHandler(REQUEST_GETADMINADDRESS, [&server](TRequestContext& c) {
    c.Response.WriteShortString(server.Settings().ServerAdminAddress);
  });
  server.SetAdminRequestHandler(REQUEST_GETADMINTHREADCACHESIZE, [&server](TRequestContext& c) {
    c.Response.WriteI32(server.Settings().ServerAdminThreadCacheSize);
  });
  server.SetAdminRequestHandler(REQUEST_GETDATETIME, [](TRequestContext& c) {
    // Local and UTC date-times come out as day-count doubles, the form LocalDateTimeOf also
    // produces.
    c.Response.WriteDouble(platform::NowLocal());
  });
  server.SetAdminRequestHandler(REQUEST_GETUTCDATETIME, [](TRequestContext& c) {
    c.Response.WriteDouble(platform::NowUtc());
  });
}

void InstallSessionListHandlers(TDataServer& server) {
  server.SetAdminRequestHandler(REQUEST_GETSESSIONS, [&server](TRequestContext& c) {
    // The session count is narrowed to int32 for the wire.
    c.Response.WriteI32(int32_t(server.SessionCount()));
  });
  server.SetAdminRequestHandler(REQUEST_GETCONNECTEDSESSIONS, [&server](TRequestContext& c) {
    c.Response.WriteI32(int32_t(server.ConnectedSessionCount()));
  });
  server.SetAdminRequestHandler(REQUEST_GETSESSIONINFO, [&server](TRequestContext& c) {
    int32_t index = c.Request.ReadI32();
    TDataServer::TSessionInfo info;
    // The index is 1-based. Values below 1 are refused before the cast, so -1 never becomes
    // size_t's largest value.
    if (index < 1 || !server.SessionInfo(size_t(index), info))
      throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    WriteAdminSessionInfo(
        c.Response, {info.Id, LocalDateTimeOf(info.Created), LocalDateTimeOf(info.LastAttach),
                     info.UserName, info.Address, info.Identity, info.Encrypted, info.Connected});
  });
  server.SetAdminRequestHandler(REQUEST_DISCONNECTSESSION, [&server](TRequestContext& c) {
    // The id is a 32-bit value; when DisconnectSession returns false, the request is refused with
    // the invalid-request code.
    if (!server.DisconnectSession(c.Request.ReadU32()))
      throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  });
  server.SetAdminRequestHandler(REQUEST_REMOVESESSION, [&server](TRequestContext& c) {
    // Same as DisconnectSession, but through FreeSession.
    if (!server.FreeSession(c.Request.ReadU32())) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  });
}

}  // namespace

void InstallAdminHandlers(TDataServer& server) {
  // One TAdmin is shared by the configuration handlers; each lambda holds a shared_ptr to it, so
  // it lives as long as any of them.
  auto admin = std::make_shared<TAdmin>(server);
  InstallUserHandlers(server, admin);
  InstallDatabaseHandlers(server, admin);
  // The database rights requests work on TConfigData::Databases with the database and
  // database-user codes.
  InstallRightsUserHandlers(server, admin, &TConfigData::Databases, kDatabaseCodes,
                            kDatabaseUserCodes, REQUEST_GETDBUSERNAMES, REQUEST_ADDDBUSER,
                            REQUEST_MODIFYDBUSER, REQUEST_DELETEDBUSER, REQUEST_GETDBUSER);
  InstallProcedureHandlers(server, admin);
  // The same template serves the procedure rights requests, on TConfigData::Procedures with the
  // procedure codes.
  InstallRightsUserHandlers(server, admin, &TConfigData::Procedures, kProcedureCodes,
                            kProcedureUserCodes, REQUEST_GETPROCUSERNAMES, REQUEST_ADDPROCUSER,
                            REQUEST_MODIFYPROCUSER, REQUEST_DELETEPROCUSER, REQUEST_GETPROCUSER);
  InstallEventHandlers(server, admin);
  InstallConfigHandlers(server, admin);
  // The server and session handlers use the server directly and need no TAdmin.
  InstallServerHandlers(server);
  InstallSessionListHandlers(server);
}

}  // namespace varsek
