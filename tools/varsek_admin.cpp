/*
 * Implements the "admin" tool command, which logs in to a remote server's admin port and runs one
 * subcommand: listing, adding, changing and deleting users, databases, procedure rights, scheduled
 * events, configuration, sessions, log records and the main listener. RunAdmin checks the
 * connection options, builds a fresh command line that holds only the remote target, opens a
 * TToolEngine on it and wraps its remote link in a TAdminClient. Dispatch then matches the command
 * word, checks the argument count and calls the client. Every listing goes through TTable, which
 * collects all rows before printing either aligned text or CSV. Parsers in this file turn text
 * options into right bit masks, day and month selections and bounded numbers, and they throw
 * TUsageError on bad input.
 */
#include "tools/varsek_admin.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_session.h"
#include "engine/remote/admin_client.h"
#include "engine/util/ascii_text.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"
#include "platform/date_time.h"
#include "tools/varsek_sql_output.h"

namespace varsek::tool {

namespace {

// The rights bits of a database or procedure user, bit 0 first.
constexpr const char* kRightNames[] = {"read", "insert", "update",   "delete", "create", "alter",
                                       "drop", "rename", "maintain", "backup", "restore"};
// Eleven low bits set, one for each entry of kRightNames; RightsText prints "all" only when every
// one of them is set.
constexpr uint32_t kAllRights = 0x7FF;
// A kind's index here is the RunKind stored in an event, so "monthly" is 4, which EventFromOptions
// checks.
constexpr const char* kKindNames[] = {"once", "hourly", "daily", "weekly", "monthly"};
// Index 0 is Sunday; that index is what Weekday holds and what DaysOfWeek is laid out by.
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr double kLastDate = 2958465.0;  // 9999-12-31
// 23:59:59 as a fraction of a day, the default end time of an event.
constexpr double kEndOfDay = 86399.0 / 86400.0;
constexpr uint8_t kFirstOccurrence = 32;  // day of the month 32: the first such weekday
// How many of the newest log records "log" shows when no N is given.
constexpr size_t kDefaultLogRecords = 20;

// Splits on commas, trims spaces at both ends of each part and drops empty parts, so " a, ,b "
// gives {"a", "b"} and an empty string gives an empty list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // An all-space part becomes empty here; find_last_not_of on it then returns npos, npos + 1 is
    // 0, and the next erase does nothing.
    part.erase(0, part.find_first_not_of(' '));
    part.erase(part.find_last_not_of(' ') + 1);
    if (!part.empty()) parts.push_back(part);
    if (comma == std::string::npos) return parts;
    at = comma + 1;
  }
}

std::string JoinList(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

// Parses a base-10 number that must take up the whole text and lie in [low, high]; "12x", an empty
// text and anything out of range throw a usage error that names the option in what.
long ParseNumber(const std::string& text, long low, long high, const std::string& what) {
  char* end = nullptr;
  long value = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
  // end stays null for empty text, so the empty test must come before *end is read.
  if (text.empty() || *end != '\0' || value < low || value > high)
    throw TUsageError{what + " takes a number from " + std::to_string(low) + " to " +
                      std::to_string(high) + ", not '" + text + "'"};
  return value;
}

// "all", or a comma list of right names, in any case.
uint32_t ParseRights(const std::string& text) {
  uint32_t rights = 0;
  for (const std::string& word : SplitList(LowerAsciiText(text))) {
    if (word == "all") {
      rights |= kAllRights;
      continue;
    }
    auto found = std::find_if(std::begin(kRightNames), std::end(kRightNames),
                              [&](const char* name) { return word == name; });
    if (found == std::end(kRightNames))
      throw TUsageError{"unknown right '" + word +
                        "' (read, insert, update, delete, create, "
                        "alter, drop, rename, maintain, backup, restore or all)"};
    // The index of the name in kRightNames is the bit number, so "delete" (index 3) adds 0x8.
    rights |= 1u << (found - std::begin(kRightNames));
  }
  // Checks the raw text, so "" or ", ," is rejected even though the loop above throws on no word.
  if (SplitList(text).empty()) throw TUsageError{"RIGHTS names at least one right"};
  return rights;
}

// 0x5 gives "read,delete", 0 gives "none"; bits above the eleven named ones are never printed.
std::string RightsText(uint32_t rights) {
  if ((rights & kAllRights) == kAllRights) return "all";
  std::vector<std::string> names;
  for (size_t bit = 0; bit < std::size(kRightNames); ++bit)
    if (rights & (1u << bit)) names.push_back(kRightNames[bit]);
  return names.empty() ? "none" : JoinList(names);
}

// Selected entries of a day or month list: "all" or a comma list of the names.
template <size_t N>
void ParseSelection(const std::string& text, const char* const (&names)[N], uint8_t* selected,
                    const std::string& what) {
  // Clears every entry first, so only names in the text end up set; an empty text leaves all N
  // entries 0 and throws nothing, unlike ParseRights.
  std::fill(selected, selected + N, 0);
  for (const std::string& word : SplitList(LowerAsciiText(text))) {
    if (word == "all") {
      std::fill(selected, selected + N, 1);
      continue;
    }
    auto found = std::find_if(std::begin(names), std::end(names),
                              [&](const char* name) { return word == name; });
    if (found == std::end(names)) throw TUsageError{what + ": unknown name '" + word + "'"};
    // selected must have room for N entries; the caller's array is indexed by the name's position.
    selected[found - std::begin(names)] = 1;
  }
}

// Reverses ParseSelection: all N set prints "all", none set prints "none", anything else prints
// the set names in table order.
template <size_t N>
std::string SelectionText(const uint8_t* selected, const char* const (&names)[N]) {
  std::vector<std::string> chosen;
  for (size_t i = 0; i < N; ++i)
    if (selected[i]) chosen.push_back(names[i]);
  if (chosen.size() == N) return "all";
  return chosen.empty() ? "none" : JoinList(chosen);
}

// --- output ----------------------------------------------------------------------------------

// Rows under a header, aligned for people or as CSV. Nothing is printed before the last row is
// in, so a command that fails half-way prints only its error.
class TTable {
 public:
  // csv picks the output form once for the whole table.
  TTable(std::vector<std::string> header, bool csv) : header_(std::move(header)), csv_(csv) {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print() const {
    if (csv_) {
      PrintCsv(header_);
      for (const auto& row : rows_) PrintCsv(row);
      return;
    }
    // Each column is as wide as its widest cell, header included; cells past the header's column
    // count do not widen anything.
    std::vector<size_t> widths(header_.size());
    for (size_t i = 0; i < header_.size(); ++i) widths[i] = header_[i].size();
    for (const auto& row : rows_)
      for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
        widths[i] = std::max(widths[i], row[i].size());
    PrintAligned(header_, widths);
    std::string rule;
    for (size_t i = 0; i < widths.size(); ++i)
      rule += (i ? "  " : "") + std::string(widths[i], '-');
    std::printf("%s\n", rule.c_str());
    for (const auto& row : rows_) PrintAligned(row, widths);
  }

 private:
  static void PrintCsv(const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i)
      line += (i ? "," : "") + CsvField(row[i], row[i].empty());
    // CSV lines end in CR LF, while aligned lines end in a bare LF.
    std::printf("%s\r\n", line.c_str());
  }
  static void PrintAligned(const std::vector<std::string>& row, const std::vector<size_t>& widths) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += "  ";
      line += row[i];
      // The last cell is never padded, so aligned lines carry no trailing spaces.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size(), ' ');
    }
    std::printf("%s\n", line.c_str());
  }

  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
  bool csv_;
};

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// A timestamp of 0 prints as an empty cell, not as a date.
std::string DateTimeText(double value) { return value == 0 ? "" : TimestampToText(value, true); }

// A negative count means the server is stopped; otherwise 93784 seconds prints as "1d 02:03:04".
std::string UptimeText(int64_t seconds) {
  if (seconds < 0) return "stopped";
  char text[64];
  std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", (long long)(seconds / 86400),
                (long long)(seconds / 3600 % 24), (long long)(seconds / 60 % 60),
                (long long)(seconds % 60));
  return text;
}

// --- the commands ----------------------------------------------------------------------------

struct TAdminCommand {
  // Both references are borrowed from RunAdmin, whose locals outlive the Dispatch call.
  const TCommandLine& Line;
  TAdminClient& Admin;
  // Arg(i) indexes this without a bounds check, so each command calls Expect before it reads any
  // argument.
  std::vector<std::string> Args;  // after the command word
  bool Csv;

  const std::string& Arg(size_t i) const { return Args[i]; }
  // Both limits are inclusive; the usage text shows the arguments the command accepts.
  void Expect(size_t low, size_t high, const char* usage) const {
    if (Args.size() < low || Args.size() > high)
      throw TUsageError{std::string("usage: varsek admin ... ") + usage};
  }
  // Confirmation messages are left out in CSV mode, so that CSV output holds only table rows.
  void Done(const std::string& text) const {
    if (!Csv) std::printf("%s\n", text.c_str());
  }
};

// Fetches each user in turn; because TTable prints nothing until the end, a failing GetUser leaves
// no half-printed table behind.
void PrintUsers(TAdminCommand& c, const std::vector<std::string>& names) {
  TTable table({"Name", "Administrator", "Max connections", "Connections", "Description"}, c.Csv);
  for (const std::string& name : names) {
    TAdminUser user = c.Admin.GetUser(name);
    table.Add({name, YesNo(user.Administrator), std::to_string(user.MaxConnections),
               std::to_string(user.Connections), user.Description});
  }
  table.Print();
}

// The new password of add-user (required: option, VARSEK_NEW_PASSWORD or the terminal) or of
// change-user (option or VARSEK_NEW_PASSWORD, else unchanged).
void ApplyUserOptions(const TCommandLine& line, TAdminUser& user, bool adding) {
  const std::string* given = line.Value("--new-password");
  const char* from_environment = std::getenv("VARSEK_NEW_PASSWORD");
  // A password is read when adding, or when changing and either the option or a non-empty variable
  // is present; otherwise change-user keeps the password it fetched from the server.
  if (adding || given || (from_environment && *from_environment)) {
    std::string password =
        ReadPassword(given, "VARSEK_NEW_PASSWORD", "New password for " + user.Name + ": ");
    if (password.empty())
      throw TUsageError{"add-user needs --new-password P (or VARSEK_NEW_PASSWORD)"};
    user.Password = password;
  }
  // If both flags are given, --no-admin wins because it is applied second.
  if (line.Flag("--admin")) user.Administrator = true;
  if (line.Flag("--no-admin")) user.Administrator = false;
  if (const std::string* max = line.Value("--max-connections"))
    user.MaxConnections = uint16_t(ParseNumber(*max, 0, 65535, "--max-connections"));
  if (const std::string* description = line.Value("--description")) user.Description = *description;
}

// With users, a database gets one row per user, with its own columns repeated; a database with no
// users still gets one row, with empty User and Rights cells, so it stays in the listing.
void PrintDatabases(TAdminCommand& c, const std::vector<std::string>& names, bool with_users) {
  std::vector<std::string> header = {"Name", "Directory", "Description"};
  if (with_users) header.insert(header.end(), {"User", "Rights"});
  TTable table(header, c.Csv);
  for (const std::string& name : names) {
    TAdminDatabase database = c.Admin.GetDatabase(name);
    if (!with_users) {
      table.Add({name, database.Directory, database.Description});
      continue;
    }
    // Each user's rights take one more GetDatabaseUser call.
    std::vector<std::string> users = c.Admin.DatabaseUserNames(name);
    if (users.empty()) table.Add({name, database.Directory, database.Description, "", ""});
    for (const std::string& user : users)
      table.Add({name, database.Directory, database.Description, user,
                 RightsText(c.Admin.GetDatabaseUser(name, user))});
  }
  table.Print();
}

// Same layout as PrintDatabases with users: one row per procedure user, or one blank-user row when
// a procedure has none.
void PrintProcedures(TAdminCommand& c) {
  TTable table({"Procedure", "User", "Rights"}, c.Csv);
  for (const std::string& name : c.Admin.ProcedureNames()) {
    std::vector<std::string> users = c.Admin.ProcedureUserNames(name);
    if (users.empty()) table.Add({name, "", ""});
    for (const std::string& user : users)
      table.Add({name, user, RightsText(c.Admin.GetProcedureUser(name, user))});
  }
  table.Print();
}

// Builds an event from the options only; --kind is the one required option, and the command's NAME
// argument becomes the event name.
TAdminEvent EventFromOptions(const TCommandLine& line, const std::string& name) {
  TAdminEvent event;
  event.Name = name;
  const std::string* kind = line.Value("--kind");
  if (!kind) throw TUsageError{"add-event needs --kind once|hourly|daily|weekly|monthly"};
  auto found = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                            [&](const char* k) { return LowerAsciiText(*kind) == k; });
  if (found == std::end(kKindNames))
    throw TUsageError{"--kind takes once, hourly, daily, weekly or monthly"};
  // The position in kKindNames becomes RunKind, 0 for "once" up to 4 for "monthly".
  event.RunKind = uint8_t(found - std::begin(kKindNames));
  if (const std::string* text = line.Value("--description")) event.Description = *text;
  // Defaults that hold unless options override them below: the event runs up to the last date,
  // until the end of each day, at interval 1.
  event.EndDate = kLastDate;
  event.EndTime = kEndOfDay;
  event.Interval = 1;
  // Each lambda leaves the field alone when its option is absent, and throws when the text does
  // not parse.
  auto date = [&](const char* option, double& value) {
    if (const std::string* text = line.Value(option))
      if (!TextToDate(*text, value)) throw TUsageError{std::string(option) + " takes YYYY-MM-DD"};
  };
  auto time = [&](const char* option, double& value) {
    if (const std::string* text = line.Value(option))
      if (!TextToTime(*text, value)) throw TUsageError{std::string(option) + " takes HH:MM[:SS]"};
  };
  date("--start-date", event.StartDate);
  date("--end-date", event.EndDate);
  time("--start-time", event.StartTime);
  time("--end-time", event.EndTime);
  if (const std::string* text = line.Value("--interval"))
    event.Interval = uint16_t(ParseNumber(*text, 1, 65535, "--interval"));
  // Days and months default to "all" when their options are absent.
  ParseSelection(line.Value("--days") ? *line.Value("--days") : "all", kDayNames, event.DaysOfWeek,
                 "--days");
  ParseSelection(line.Value("--months") ? *line.Value("--months") : "all", kMonthNames,
                 event.Months, "--months");
  if (const std::string* text = line.Value("--day-of-month"))
    event.DayOfMonth = uint8_t(ParseNumber(*text, 1, 31, "--day-of-month"));
  if (const std::string* text = line.Value("--occurrence")) {
    const std::string* weekday = line.Value("--weekday");
    // --occurrence and --day-of-month both write DayOfMonth, so they cannot be used together.
    if (!weekday || line.Value("--day-of-month"))
      throw TUsageError{"--occurrence goes with --weekday and without --day-of-month"};
    // Occurrences 1 to 5 map to 32 to 36: occurrence 2 gives 32 - 1 + 2 = 33, and PrintEvent turns
    // 33 back into 2.
    event.DayOfMonth = uint8_t(kFirstOccurrence - 1 + ParseNumber(*text, 1, 5, "--occurrence"));
    uint8_t days[7];
    ParseSelection(*weekday, kDayNames, days, "--weekday");
    // "all" or a list of two or more days is rejected here, because the count must be exactly one.
    if (std::count(days, days + 7, 1) != 1) throw TUsageError{"--weekday names one day"};
    // Stores the day's index, 0 for "sun" up to 6 for "sat".
    event.Weekday = uint8_t(std::find(days, days + 7, 1) - days);
  }
  // A monthly event with DayOfMonth still 0 has no day to run on; the other kinds accept 0.
  if (event.RunKind == 4 && event.DayOfMonth == 0)
    throw TUsageError{"a monthly event needs --day-of-month or --occurrence and --weekday"};
  return event;
}

void PrintEvent(TAdminCommand& c, const TAdminEvent& event) {
  std::string day;
  // Values of kFirstOccurrence and above hold an occurrence and weekday, lower non-zero values a
  // plain day, and 0 an empty cell.
  if (event.DayOfMonth >= kFirstOccurrence)
    day = "occurrence " + std::to_string(event.DayOfMonth - kFirstOccurrence + 1) + " of " +
          kDayNames[event.Weekday % 7];
  else if (event.DayOfMonth != 0)
    day = std::to_string(event.DayOfMonth);
  TTable table({"Field", "Value"}, c.Csv);
  table.Add({"Name", event.Name});
  table.Add({"Description", event.Description});
  // A RunKind beyond the known kinds prints as "?" rather than reading past kKindNames.
  table.Add({"Kind", event.RunKind < std::size(kKindNames) ? kKindNames[event.RunKind] : "?"});
  table.Add({"Start date", event.StartDate == 0 ? "-" : DateToText(event.StartDate)});
  table.Add({"End date", DateToText(event.EndDate)});
  table.Add({"Start time", TimeToText(event.StartTime, true)});
  table.Add({"End time", TimeToText(event.EndTime, true)});
  table.Add({"Interval", std::to_string(event.Interval)});
  table.Add({"Days", SelectionText(event.DaysOfWeek, kDayNames)});
  table.Add({"Day of month", day});
  table.Add({"Months", SelectionText(event.Months, kMonthNames)});
  table.Add({"Last run", event.LastRun == 0 ? "never" : DateTimeText(event.LastRun)});
  table.Add({"Running", YesNo(event.Running)});
  table.Print();
}

// Changes only the field named by key, in a config the caller has already read from the server;
// any unknown key throws.
void SetConfigValue(TAdminConfig& config, const std::string& key, const std::string& value) {
  // Every numeric key takes 0..65535, the range of its uint16_t field.
  auto number = [&](uint16_t& field) { field = uint16_t(ParseNumber(value, 0, 65535, key)); };
  if (key == "deny-logins") {
    std::string word = LowerAsciiText(value);
    // Case is ignored, so "YES" and "False" are accepted.
    if (word != "yes" && word != "no" && word != "true" && word != "false")
      throw TUsageError{"deny-logins takes yes or no"};
    config.DenyLogins = word == "yes" || word == "true";
  } else if (key == "max-connections") {
    number(config.MaxConnections);
  } else if (key == "connection-timeout") {
    number(config.ConnectionTimeout);
  } else if (key == "dead-session-interval") {
    number(config.DeadSessionInterval);
  } else if (key == "dead-session-expiry") {
    number(config.DeadSessionExpiry);
  } else if (key == "max-dead-sessions") {
    number(config.MaxDeadSessions);
  } else if (key == "temp-dir") {
    config.TempDirectory = value;
  } else if (key == "authorized") {
    // The whole list is replaced, not extended; an empty value gives an empty list.
    config.AuthorizedAddresses = SplitList(value);
  } else if (key == "blocked") {
    config.BlockedAddresses = SplitList(value);
  } else {
    throw TUsageError{"unknown configuration key '" + key + "'"};
  }
}

void PrintConfig(TAdminCommand& c, const TAdminConfig& config) {
  TTable table({"Key", "Value"}, c.Csv);
  table.Add({"deny-logins", YesNo(config.DenyLogins)});
  table.Add({"max-connections", std::to_string(config.MaxConnections)});
  table.Add({"connection-timeout", std::to_string(config.ConnectionTimeout)});
  table.Add({"dead-session-interval", std::to_string(config.DeadSessionInterval)});
  table.Add({"dead-session-expiry", std::to_string(config.DeadSessionExpiry)});
  table.Add({"max-dead-sessions", std::to_string(config.MaxDeadSessions)});
  table.Add({"temp-dir", config.TempDirectory});
  table.Add({"authorized", JoinList(config.AuthorizedAddresses)});
  table.Add({"blocked", JoinList(config.BlockedAddresses)});
  table.Print();
}

// IDs run from 1 to the uint32_t maximum; 0 is rejected.
uint32_t ParseSessionId(const std::string& text) {
  return uint32_t(ParseNumber(text, 1, 4294967295L, "ID"));
}

// Each branch checks its argument count before it reads an argument or calls the server, and
// returns kExitSuccess unless a call throws.
int Dispatch(TAdminCommand& c, const std::string& command) {
  TAdminClient& a = c.Admin;
  const TCommandLine& line = c.Line;
  if (command == "users") {
    c.Expect(0, 0, "users");
    PrintUsers(c, a.UserNames());
  } else if (command == "user") {
    c.Expect(1, 1, "user NAME");
    PrintUsers(c, {c.Arg(0)});
  } else if (command == "add-user") {
    c.Expect(1, 1, "add-user NAME --new-password P [...]");
    TAdminUser user;
    user.Name = c.Arg(0);
    ApplyUserOptions(line, user, true);
    a.AddUser(user);
    c.Done("User " + user.Name + " added");
  } else if (command == "change-user") {
    c.Expect(1, 1, "change-user NAME [...]");
    // Read, change, write: the user is fetched so that options not given keep their current values
    // through ModifyUser.
    TAdminUser user = a.GetUser(c.Arg(0));
    ApplyUserOptions(line, user, false);
    a.ModifyUser(user);
    c.Done("User " + user.Name + " changed");
  } else if (command == "delete-user") {
    c.Expect(1, 1, "delete-user NAME");
    a.DeleteUser(c.Arg(0));
    c.Done("User " + c.Arg(0) + " deleted");
  } else if (command == "databases") {
    c.Expect(0, 0, "databases");
    PrintDatabases(c, a.DatabaseNames(), false);
  } else if (command == "database") {
    c.Expect(1, 1, "database NAME");
    PrintDatabases(c, {c.Arg(0)}, true);
  } else if (command == "add-database") {
    c.Expect(2, 2, "add-database NAME DIR [--description TEXT]");
    const std::string* description = line.Value("--description");
    // The fields go in the order name, description, directory, which is not the order of the
    // command-line arguments.
    a.AddDatabase({c.Arg(0), description ? *description : "", c.Arg(1)});
    c.Done("Database " + c.Arg(0) + " added");
  } else if (command == "change-database") {
    c.Expect(1, 2, "change-database NAME [DIR] [--description TEXT]");
    TAdminDatabase database = a.GetDatabase(c.Arg(0));
    // The directory is changed only when the second argument is present.
    if (c.Args.size() > 1) database.Directory = c.Arg(1);
    if (const std::string* description = line.Value("--description"))
      database.Description = *description;
    a.ModifyDatabase(database);
    c.Done("Database " + c.Arg(0) + " changed");
  } else if (command == "delete-database") {
    c.Expect(1, 1, "delete-database NAME");
    a.DeleteDatabase(c.Arg(0));
    c.Done("Database " + c.Arg(0) + " deleted");
  } else if (command == "grant" || command == "revoke") {
    const std::string* procedure = line.Value("--procedure");
    const bool grant = command == "grant";
    // With --procedure the owner comes from the option, so the positional arguments shift left by
    // one: "grant db1 bob read" has 3 arguments, "grant --procedure p bob read" has 2.
    const size_t owner_args = procedure ? 0 : 1;
    c.Expect(owner_args + (grant ? 2 : 1), owner_args + (grant ? 2 : 1),
             grant ? "grant DATABASE USER RIGHTS | grant --procedure NAME USER RIGHTS"
                   : "revoke DATABASE USER | revoke --procedure NAME USER");
    const std::string owner = procedure ? *procedure : c.Arg(0);
    const std::string& user = c.Arg(owner_args);
    if (!grant) {
      procedure ? a.DeleteProcedureUser(owner, user) : a.DeleteDatabaseUser(owner, user);
      c.Done("Revoked " + user + " on " + owner);
      return kExitSuccess;
    }
    // The rights are parsed before any server call, so a bad RIGHTS text changes nothing.
    const uint32_t rights = ParseRights(c.Arg(owner_args + 1));
    std::vector<std::string> users =
        procedure ? a.ProcedureUserNames(owner) : a.DatabaseUserNames(owner);
    // Grant works as an upsert: it modifies a user already listed on the owner, matched by
    // SameName, and adds one otherwise.
    const bool exists = std::any_of(users.begin(), users.end(),
                                    [&](const std::string& name) { return SameName(name, user); });
    if (procedure)
      exists ? a.ModifyProcedureUser(owner, user, rights) : a.AddProcedureUser(owner, user, rights);
    else
      exists ? a.ModifyDatabaseUser(owner, user, rights) : a.AddDatabaseUser(owner, user, rights);
    c.Done("Granted " + RightsText(rights) + " to " + user + " on " + owner);
  } else if (command == "procedures") {
    c.Expect(0, 0, "procedures");
    PrintProcedures(c);
  } else if (command == "add-procedure") {
    c.Expect(1, 1, "add-procedure NAME");
    a.AddProcedure(c.Arg(0));
    c.Done("Procedure " + c.Arg(0) + " added");
  } else if (command == "delete-procedure") {
    c.Expect(1, 1, "delete-procedure NAME");
    a.DeleteProcedure(c.Arg(0));
    c.Done("Procedure " + c.Arg(0) + " deleted");
  } else if (command == "events") {
    c.Expect(0, 0, "events");
    TTable table({"Name", "Kind", "Last run", "Description"}, c.Csv);
    for (const std::string& name : a.EventNames()) {
      TAdminEvent event = a.GetEvent(name);
      table.Add({name, event.RunKind < std::size(kKindNames) ? kKindNames[event.RunKind] : "?",
                 event.LastRun == 0 ? "never" : DateTimeText(event.LastRun), event.Description});
    }
    table.Print();
  } else if (command == "event") {
    c.Expect(1, 1, "event NAME");
    PrintEvent(c, a.GetEvent(c.Arg(0)));
  } else if (command == "add-event") {
    c.Expect(1, 1, "add-event NAME --kind KIND [...]");
    a.AddEvent(EventFromOptions(line, c.Arg(0)));
    c.Done("Event " + c.Arg(0) + " added");
  } else if (command == "delete-event") {
    c.Expect(1, 1, "delete-event NAME");
    a.DeleteEvent(c.Arg(0));
    c.Done("Event " + c.Arg(0) + " deleted");
  } else if (command == "config") {
    // With no arguments, the config is shown; otherwise only "config set KEY VALUE" is accepted.
    if (c.Args.empty()) {
      PrintConfig(c, a.GetConfig());
      return kExitSuccess;
    }
    c.Expect(3, 3, "config | config set KEY VALUE");
    if (c.Arg(0) != "set") throw TUsageError{"usage: varsek admin ... config set KEY VALUE"};
    // Fetching the full config first lets SetConfigValue change one field and ModifyConfig write
    // the rest back as they were.
    TAdminConfig config = a.GetConfig();
    SetConfigValue(config, c.Arg(1), c.Arg(2));
    a.ModifyConfig(config);
    c.Done(c.Arg(1) + " set");
  } else if (command == "sessions") {
    c.Expect(0, 0, "sessions");
    TTable table(
        {"Id", "User", "Address", "Identity", "Encrypted", "Connected", "Created", "Last attach"},
        c.Csv);
    // Sessions are addressed by position, from 1 to the count read here.
    const int32_t count = a.SessionCount();
    for (int32_t index = 1; index <= count; ++index) {
      TAdminSessionInfo info;
      try {
        info = a.SessionInfo(index);
      } catch (const EVARSEKEngineError& error) {
        // Any other error still aborts the command; this one ends the listing with the rows
        // fetched so far.
        if (error.ErrorCode() == VARSEK_REMOTEINVREQUEST) break;  // the list shrank meanwhile
        throw;
      }
      table.Add({std::to_string(info.Id), info.UserName, info.Address, info.Identity,
                 YesNo(info.Encrypted), YesNo(info.Connected), DateTimeText(info.Created),
                 DateTimeText(info.LastAttach)});
    }
    table.Print();
  } else if (command == "disconnect") {
    c.Expect(1, 1, "disconnect ID");
    a.DisconnectSession(ParseSessionId(c.Arg(0)));
    c.Done("Session " + c.Arg(0) + " disconnected");
  } else if (command == "remove") {
    c.Expect(1, 1, "remove ID");
    a.RemoveSession(ParseSessionId(c.Arg(0)));
    c.Done("Session " + c.Arg(0) + " removed");
  } else if (command == "log") {
    c.Expect(0, 1, "log [N]");
    // N is capped at 1000000 by ParseNumber.
    const size_t wanted =
        c.Args.empty() ? kDefaultLogRecords : size_t(ParseNumber(c.Arg(0), 1, 1000000, "N"));
    const int32_t count = a.LogCount();
    TTable table({"Time", "Kind", "Event", "Address", "User", "Text"}, c.Csv);
    static constexpr const char* kKinds[] = {"information", "warning", "error"};
    // Signed arithmetic keeps the start at 1 when N exceeds the count: with 50 records and N 20,
    // records 31 to 50 are shown; with 5 records, 1 to 5.
    for (int64_t number = std::max<int64_t>(1, int64_t(count) - int64_t(wanted) + 1);
         number <= count; ++number) {
      TAdminLogRecord record = a.LogRecord(int32_t(number));
      // Kinds 0 to 2 have names; any other kind prints "?".
      table.Add({DateTimeText(record.Time), record.Kind < 3 ? kKinds[record.Kind] : "?",
                 std::to_string(record.EventCode), record.Address, record.UserName, record.Text});
    }
    table.Print();
  } else if (command == "server") {
    c.Expect(0, 1, "server | server start | server stop");
    // One argument switches the main listener on or off; no argument prints the server overview
    // below.
    if (c.Args.size() == 1) {
      if (c.Arg(0) == "start") {
        a.StartServer();
        c.Done("Main listener started");
      } else if (c.Arg(0) == "stop") {
        a.StopServer();
        c.Done("Main listener stopped");
      } else {
        throw TUsageError{"usage: varsek admin ... server | server start | server stop"};
      }
      return kExitSuccess;
    }
    TTable table({"Key", "Value"}, c.Csv);
    table.Add({"Name", a.ServerName()});
    table.Add({"Description", a.ServerDescription()});
    table.Add({"Uptime", UptimeText(a.Uptime())});
    table.Add({"Memory", std::to_string(a.MemoryUsage())});
    // An empty address prints as "*".
    table.Add({"Main address", a.MainAddress().empty() ? "*" : a.MainAddress()});
    table.Add({"Main port", std::to_string(a.MainPort())});
    table.Add({"Main thread cache", std::to_string(a.MainThreadCacheSize())});
    table.Add({"Admin address", a.AdminAddress().empty() ? "*" : a.AdminAddress()});
    table.Add({"Admin port", std::to_string(a.AdminPort())});
    table.Add({"Admin thread cache", std::to_string(a.AdminThreadCacheSize())});
    table.Add({"Sessions", std::to_string(a.SessionCount())});
    table.Add({"Connected sessions", std::to_string(a.ConnectedSessionCount())});
    table.Add({"Date and time", DateTimeText(a.DateTime())});
    table.Print();
  } else {
    throw TUsageError{"unknown admin command " + command};
  }
  return kExitSuccess;
}

}  // namespace

// Needs --remote, --user and a non-empty password before it connects; the first argument is the
// command word, and the rest become Args.
int RunAdmin(const TCommandLine& line) {
  const std::string* remote = line.Value("--remote");
  if (!remote) throw TUsageError{"admin needs --remote HOST[:ADMINPORT]"};
  const std::string* user = line.Value("--user");
  if (!user) throw TUsageError{"admin needs --user U and --password P"};
  const std::string password =
      ReadPassword(line.Value("--password"), "VARSEK_PASSWORD", "Password for " + *user + ": ");
  if (password.empty())
    throw TUsageError{"admin needs --user U and --password P (or VARSEK_PASSWORD)"};
  // A fresh command line carries only the remote target to TToolEngine, so no other option of the
  // caller's line reaches the session.
  TCommandLine session_line;
  TRemoteTarget& target = session_line.Remote;
  // The host:port text is split at the last colon: "host:4000" gives host "host" and port 4000,
  // and text with no colon uses kDefaultAdminPort.
  const size_t colon = remote->rfind(':');
  target.Host = remote->substr(0, colon);
  target.Port = colon == std::string::npos
                    ? kDefaultAdminPort
                    : int32_t(ParseNumber(remote->substr(colon + 1), 1, 65535, "--remote's port"));
  // ":4000" leaves an empty host and is rejected.
  if (target.Host.empty()) throw TUsageError{"--remote takes HOST[:ADMINPORT]"};
  target.User = *user;
  target.Password = password;
  target.Encrypted = line.Flag("--encrypted");
  // TLS as the other commands speak it: the server's certificate checked against the
  // system's trusted ones, or those of --tls-ca.
  target.Tls = line.Flag("--tls") || line.Value("--tls-ca");
  if (const std::string* ca = line.Value("--tls-ca")) target.TlsCaFile = *ca;
  // Compression level 0 to 9.
  if (const std::string* level = line.Value("--compression"))
    target.Compression = uint8_t(ParseNumber(*level, 0, 9, "--compression"));

  const std::string command = line.Arguments[0];
  TToolEngine tool(session_line);
  // admin uses the link owned by tool's session; as a later local it is destroyed first, while
  // that link still exists.
  TAdminClient admin(*tool.Session().RemoteLink());
  TAdminCommand context{line, admin,
                        std::vector<std::string>(line.Arguments.begin() + 1, line.Arguments.end()),
                        line.Flag("--csv")};
  return Dispatch(context, command);
}

}  // namespace varsek::tool
