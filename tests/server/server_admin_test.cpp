// The admin listener's administration requests over real TCP through TAdminClient: every
// request with its error codes, the changes saved at once and found again by a restarted
// server, the log, the listeners, the sessions, and the refusal of everyone but a logged-in
// administrator.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/remote/admin_client.h"
#include "engine/util/engine_error.h"
#include "platform/date_time.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

// The engine error code an action raised, 0 when it succeeded.
int ErrorOf(const std::function<void()>& action) {
  // Only engine errors become codes. Any other exception leaves this function and fails the test.
  try {
    action();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// The message an action raised, empty when it succeeded.
std::string MessageOf(const std::function<void()>& action) {
  // Catches any std::exception, and the tests rely on it for the text of the errors the admin
  // client raises.
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

// The defaults are the built-in administrator account that the fixtures' configuration holds.
TAdminLogin LoginTo(uint16_t admin_port, std::string user = "Admin",
                    std::string password = "TwHelmo") {
  TAdminLogin login;
  login.Host = "127.0.0.1";
  login.Port = admin_port;
  login.User = std::move(user);
  login.Password = std::move(password);
  return login;
}

// A server and an administrator's client on its admin listener.
struct AdminFixture {
  ServerFixture server;
  TDataEngine client_engine;
  std::unique_ptr<TAdminClient> admin;

  // The admin client logs in while it is constructed, so a fixture that exists is already logged
  // in.
  explicit AdminFixture(const std::function<void(TConfigData&)>& configure = {})
      : server(false, configure) {
    admin = std::make_unique<TAdminClient>(client_engine, LoginTo(server.AdminPort()));
  }
  // The client is released first, before the client engine and the server it talks to.
  ~AdminFixture() { admin.reset(); }
  TAdminClient& Admin() { return *admin; }
};

// Every schedule field differs from its default, with fractions in the dates and times, so a field
// dropped or truncated in a round trip shows up.
TAdminEvent SampleEvent(const std::string& name) {
  TAdminEvent event;
  event.Name = name;
  event.Description = "nightly copy";
  event.RunKind = 3;
  event.StartDate = 46000;
  event.EndDate = 47000.5;
  event.StartTime = 0.25;
  event.EndTime = 0.75;
  event.Interval = 2;
  event.DaysOfWeek[1] = 1;  // Monday
  event.DayOfMonth = 33;
  event.Weekday = 5;
  event.Months[0] = event.Months[11] = 1;
  return event;
}

// Compares every schedule field except the name, last run and running flag, which callers check
// separately. The arrays are copied into vectors so a failure prints their contents.
void ExpectSameEvent(const TAdminEvent& got, const TAdminEvent& want) {
  EXPECT_EQ(got.Description, want.Description);
  EXPECT_EQ(got.RunKind, want.RunKind);
  EXPECT_EQ(got.StartDate, want.StartDate);
  EXPECT_EQ(got.EndDate, want.EndDate);
  EXPECT_EQ(got.StartTime, want.StartTime);
  EXPECT_EQ(got.EndTime, want.EndTime);
  EXPECT_EQ(got.Interval, want.Interval);
  EXPECT_EQ(std::vector<uint8_t>(got.DaysOfWeek, got.DaysOfWeek + 7),
            std::vector<uint8_t>(want.DaysOfWeek, want.DaysOfWeek + 7));
  EXPECT_EQ(got.DayOfMonth, want.DayOfMonth);
  EXPECT_EQ(got.Weekday, want.Weekday);
  EXPECT_EQ(std::vector<uint8_t>(got.Months, got.Months + 12),
            std::vector<uint8_t>(want.Months, want.Months + 12));
}

// Only an administrator logged in on the admin listener is served administration requests.
TEST(ServerAdmin, OnlyALoggedInAdministratorIsServed) {
  // The configuration gains a second, non-administrator user beside the built-in administrator.
  ServerFixture fixture(false, [](TConfigData& data) {
    TConfigUser user;
    user.Name = "bert";
    user.Password = "pw";
    data.Users.push_back(user);
  });
  TDataEngine engine;
  // The login happens in the constructor of a temporary client, so a refused login throws right
  // there.
  EXPECT_EQ(ErrorOf([&] { TAdminClient(engine, LoginTo(fixture.AdminPort(), "bert", "pw")); }),
            VARSEK_REMOTENOTADMIN);
  EXPECT_NE(MessageOf([&] {
              TAdminClient(engine, LoginTo(fixture.AdminPort(), "bert", "pw"));
            }).find("The user 'bert' is not authorized to perform administration functions"),
            std::string::npos);
  // Each refused login leaves a log line.
  EXPECT_TRUE(fixture.Log().Contains("Invalid admin login", 12));
  EXPECT_EQ(ErrorOf([&] { TAdminClient(engine, LoginTo(fixture.AdminPort(), "Admin", "x")); }),
            VARSEK_REMOTEINVLOGIN);

  // Before the login, and on the main listener even for an administrator.
  WireClient anonymous(fixture.AdminPort());
  // A connection to the admin listener that has not logged in is refused even the list of user
  // names.
  ASSERT_EQ(CodeOf(anonymous.Connect()), 0);
  EXPECT_EQ(CodeOf(anonymous.Exchange(REQUEST_GETUSERNAMES)), VARSEK_REMOTEINVREQUEST);
  // A data client logged in on the main listener. Each administration request code sent there is
  // refused.
  WireClient data(fixture.Port());
  ASSERT_TRUE(data.Open());
  for (uint16_t code : {REQUEST_GETUSERNAMES, REQUEST_ADDUSER, REQUEST_GETCONFIG,
                        REQUEST_STOPSERVER, REQUEST_REMOVESESSION, REQUEST_GETLOGCOUNT})
    EXPECT_EQ(CodeOf(data.Exchange(code)), VARSEK_REMOTEINVREQUEST) << code;
  // The refused stop left the main listener running, and the refused add left only the two users.
  EXPECT_TRUE(fixture.Server().MainActive());
  EXPECT_EQ(fixture.Server().Configuration().Snapshot().Users.size(), 2u);

  TAdminClient admin(engine, LoginTo(fixture.AdminPort()));
  EXPECT_TRUE(fixture.Log().WaitFor("Admin login", 6));
  // The names come back sorted.
  EXPECT_EQ(admin.UserNames(), (std::vector<std::string>{"Admin", "bert"}));
}

TEST(ServerAdmin, UsersAddModifyGetDelete) {
  AdminFixture f;
  TAdminClient& admin = f.Admin();
  // The user fields are name, password, description, administrator flag and connection limit.
  admin.AddUser({"carla", "secret", "accounts", false, 3});
  EXPECT_EQ(admin.UserNames(), (std::vector<std::string>{"Admin", "carla"}));
  TAdminUser carla = admin.GetUser("CARLA");  // names compare without regard to case
  EXPECT_EQ(carla.Password, "secret");
  EXPECT_EQ(carla.Description, "accounts");
  EXPECT_FALSE(carla.Administrator);
  EXPECT_EQ(carla.MaxConnections, 3);

  // The new user logs in on the main listener and is counted while connected.
  WireClient data(f.server.Port());
  ASSERT_TRUE(data.Open("carla", "secret"));
  // The connection count follows the live data client.
  EXPECT_EQ(admin.GetUser("carla").Connections, 1u);

  admin.ModifyUser({"carla", "changed", "admin now", true, 7});
  carla = admin.GetUser("carla");
  EXPECT_EQ(carla.Password, "changed");
  EXPECT_EQ(carla.Description, "admin now");
  EXPECT_TRUE(carla.Administrator);
  EXPECT_EQ(carla.MaxConnections, 7);
  EXPECT_EQ(carla.Connections, 1u);  // a change keeps the count of the logged-in user
  WireClient second(f.server.Port());
  // The old password no longer logs in after the change.
  EXPECT_FALSE(second.Open("carla", "secret"));
  WireClient third(f.server.Port());
  EXPECT_TRUE(third.Open("carla", "changed"));

  // A name in other case still deletes, and the deleted user can no longer log in.
  admin.DeleteUser("Carla");
  EXPECT_EQ(admin.UserNames(), (std::vector<std::string>{"Admin"}));
  WireClient gone(f.server.Port());
  EXPECT_FALSE(gone.Open("carla", "changed"));
}

TEST(ServerAdmin, DatabasesAndTheirUsers) {
  AdminFixture f;
  TAdminClient& admin = f.Admin();
  admin.AddDatabase({"Shop", "the shop", "/srv/shop"});
  admin.AddDatabase({"Archive", "", "/srv/archive"});
  // Database names come back sorted, not in the order they were added.
  EXPECT_EQ(admin.DatabaseNames(), (std::vector<std::string>{"Archive", "Shop"}));
  TAdminDatabase shop = admin.GetDatabase("shop");
  EXPECT_EQ(shop.Description, "the shop");
  EXPECT_EQ(shop.Directory, "/srv/shop");
  admin.ModifyDatabase({"Shop", "moved", "/srv/shop2"});
  shop = admin.GetDatabase("Shop");
  EXPECT_EQ(shop.Description, "moved");
  EXPECT_EQ(shop.Directory, "/srv/shop2");
  std::string directory;
  // The server's own configuration has the new directory, not only the admin answer.
  ASSERT_TRUE(f.server.Server().Configuration().DatabaseDirectory("Shop", directory));
  EXPECT_EQ(directory, "/srv/shop2");

  // Database user entries may be patterns. The list comes back sorted and lookups ignore case, so
  // S* finds s*.
  admin.AddDatabaseUser("Shop", "s*", 0x1);
  admin.AddDatabaseUser("Shop", "bert", 0x7);
  EXPECT_EQ(admin.DatabaseUserNames("shop"), (std::vector<std::string>{"bert", "s*"}));
  EXPECT_EQ(admin.GetDatabaseUser("Shop", "S*"), 0x1u);
  admin.ModifyDatabaseUser("Shop", "s*", 0x7FF);
  EXPECT_EQ(admin.GetDatabaseUser("Shop", "s*"), 0x7FFu);
  // The entries are what the rights of a data user come from.
  uint32_t rights = 0;
  // A data user named sam gets its rights from the s* entry, so it has the modified value.
  ASSERT_TRUE(f.server.Server().Configuration().DatabaseRights("sam", "Shop", rights));
  EXPECT_EQ(rights, 0x7FFu);
  admin.DeleteDatabaseUser("Shop", "s*");
  EXPECT_EQ(admin.DatabaseUserNames("Shop"), (std::vector<std::string>{"bert"}));

  admin.DeleteDatabase("Archive");
  EXPECT_EQ(admin.DatabaseNames(), (std::vector<std::string>{"Shop"}));
}

TEST(ServerAdmin, ProceduresAndTheirUsers) {
  AdminFixture f;
  TAdminClient& admin = f.Admin();
  admin.AddProcedure("Rebuild");
  admin.AddProcedure("Archive");
  EXPECT_EQ(admin.ProcedureNames(), (std::vector<std::string>{"Archive", "Rebuild"}));
  // GetProcedure is only checked for not throwing.
  admin.GetProcedure("rebuild");
  admin.ModifyProcedure("Rebuild");
  admin.AddProcedureUser("Rebuild", "*", 0x1);
  // A rights value of 0 is accepted as an entry.
  admin.AddProcedureUser("Rebuild", "ops", 0x0);
  // The list is sorted, and * comes before letters.
  EXPECT_EQ(admin.ProcedureUserNames("Rebuild"), (std::vector<std::string>{"*", "ops"}));
  admin.ModifyProcedureUser("Rebuild", "ops", 0x1);
  EXPECT_EQ(admin.GetProcedureUser("Rebuild", "OPS"), 0x1u);
  admin.DeleteProcedureUser("Rebuild", "*");
  EXPECT_EQ(admin.ProcedureUserNames("Rebuild"), (std::vector<std::string>{"ops"}));
  admin.DeleteProcedure("Archive");
  EXPECT_EQ(admin.ProcedureNames(), (std::vector<std::string>{"Rebuild"}));
}

TEST(ServerAdmin, EventsKeepEveryScheduleField) {
  AdminFixture f;
  TAdminClient& admin = f.Admin();
  TAdminEvent event = SampleEvent("Copy");
  admin.AddEvent(event);
  admin.AddEvent(SampleEvent("Alpha"));
  EXPECT_EQ(admin.EventNames(), (std::vector<std::string>{"Alpha", "Copy"}));
  TAdminEvent got = admin.GetEvent("copy");
  ExpectSameEvent(got, event);
  EXPECT_EQ(got.LastRun, 0);
  EXPECT_FALSE(got.Running);

  // A modify replaces the schedule and keeps the last run time.
  f.server.Server().Configuration().Change(
      [](TConfigData& data) { data.Events[1].LastRun = 46100.5; });
  event.RunKind = 4;
  event.Description = "monthly";
  event.Months[5] = 1;
  // The modify changes the run kind, the description and one month, and must leave the last run as
  // it was.
  admin.ModifyEvent(event);
  got = admin.GetEvent("Copy");
  ExpectSameEvent(got, event);
  EXPECT_EQ(got.LastRun, 46100.5);

  admin.DeleteEvent("Alpha");
  EXPECT_EQ(admin.EventNames(), (std::vector<std::string>{"Copy"}));
}

// Every request that names something, with a blank, an unknown and a duplicate name: the
// code, and nothing changed.
TEST(ServerAdmin, BlankUnknownAndDuplicateNames) {
  // One of each named kind, each with a user entry for the same user, so the unknown and duplicate
  // cases have something to miss or collide with.
  AdminFixture f([](TConfigData& data) {
    TConfigDatabase shop;
    shop.Name = "Shop";
    shop.Directory = "/srv/shop";
    shop.Users.push_back({"bert", 1});
    data.Databases.push_back(shop);
    TConfigProcedure procedure;
    procedure.Name = "Rebuild";
    procedure.Users.push_back({"bert", 1});
    data.Procedures.push_back(procedure);
    TConfigEvent event;
    event.Name = "Copy";
    data.Events.push_back(event);
  });
  TAdminClient& a = f.Admin();
  // Taken before the failing calls. Afterwards the encoded configuration bodies must match byte
  // for byte.
  TConfigData before = f.server.Server().Configuration().Snapshot();
  const TAdminEvent event = SampleEvent("Copy");
  TAdminEvent unnamed = event;
  unnamed.Name = "";
  TAdminEvent unknown_event = event;
  unknown_event.Name = "Nothing";
  // Duplicate checks ignore case: ADMIN, shop, BERT and rebuild each collide with an existing
  // name. The fixture's Copy event makes adding the sample Copy a duplicate.
  struct Case {
    const char* what;
    std::function<void()> call;
    int code;
  } cases[] = {
      {"add user blank",
       [&] {
         a.AddUser({"", "pw", "", false, 1});
       },
       VARSEK_REMOTEINVUSER},
      {"add user twice",
       [&] {
         a.AddUser({"ADMIN", "pw", "", false, 1});
       },
       VARSEK_REMOTEDUPUSER},
      {"modify unknown user",
       [&] {
         a.ModifyUser({"nobody", "pw", "", false, 1});
       },
       VARSEK_REMOTENOUSER},
      {"delete unknown user", [&] { a.DeleteUser("nobody"); }, VARSEK_REMOTENOUSER},
      {"get unknown user", [&] { a.GetUser("nobody"); }, VARSEK_REMOTENOUSER},
      {"get blank user", [&] { a.GetUser(""); }, VARSEK_REMOTEINVUSER},
      {"add database blank",
       [&] {
         a.AddDatabase({"", "", "/x"});
       },
       VARSEK_REMOTEINVDB},
      {"add database without directory",
       [&] {
         a.AddDatabase({"New", "", ""});
       },
       VARSEK_REMOTEINVDB},
      {"add database twice",
       [&] {
         a.AddDatabase({"shop", "", "/x"});
       },
       VARSEK_REMOTEDUPDB},
      {"modify unknown database",
       [&] {
         a.ModifyDatabase({"None", "", "/x"});
       },
       VARSEK_REMOTENODB},
      {"delete unknown database", [&] { a.DeleteDatabase("None"); }, VARSEK_REMOTENODB},
      {"get unknown database", [&] { a.GetDatabase("None"); }, VARSEK_REMOTENODB},
      {"users of unknown database", [&] { a.DatabaseUserNames("None"); }, VARSEK_REMOTENODB},
      {"add user to unknown database", [&] { a.AddDatabaseUser("None", "x", 1); },
       VARSEK_REMOTENODB},
      {"add blank database user", [&] { a.AddDatabaseUser("Shop", "", 1); },
       VARSEK_REMOTEINVDBUSER},
      {"add database user twice", [&] { a.AddDatabaseUser("Shop", "BERT", 1); },
       VARSEK_REMOTEDUPDBUSER},
      {"modify unknown database user", [&] { a.ModifyDatabaseUser("Shop", "x", 1); },
       VARSEK_REMOTENODBUSER},
      {"delete unknown database user", [&] { a.DeleteDatabaseUser("Shop", "x"); },
       VARSEK_REMOTENODBUSER},
      {"get unknown database user", [&] { a.GetDatabaseUser("Shop", "x"); }, VARSEK_REMOTENODBUSER},
      {"add procedure blank", [&] { a.AddProcedure(""); }, 11299},
      {"add procedure twice", [&] { a.AddProcedure("rebuild"); }, 11301},
      {"modify unknown procedure", [&] { a.ModifyProcedure("None"); }, 11300},
      {"delete unknown procedure", [&] { a.DeleteProcedure("None"); }, 11300},
      {"get unknown procedure", [&] { a.GetProcedure("None"); }, 11300},
      {"users of unknown procedure", [&] { a.ProcedureUserNames("None"); }, 11300},
      {"add blank procedure user", [&] { a.AddProcedureUser("Rebuild", "", 1); }, 11302},
      {"modify unknown procedure user", [&] { a.ModifyProcedureUser("Rebuild", "x", 1); }, 11303},
      {"delete unknown procedure user", [&] { a.DeleteProcedureUser("Rebuild", "x"); }, 11303},
      {"get unknown procedure user", [&] { a.GetProcedureUser("Rebuild", "x"); }, 11303},
      {"add procedure user twice", [&] { a.AddProcedureUser("Rebuild", "bert", 1); }, 11304},
      {"add event blank", [&] { a.AddEvent(unnamed); }, 11305},
      {"add event twice", [&] { a.AddEvent(event); }, 11307},
      {"modify unknown event", [&] { a.ModifyEvent(unknown_event); }, 11306},
      {"delete unknown event", [&] { a.DeleteEvent("Nothing"); }, 11306},
      {"get unknown event", [&] { a.GetEvent("Nothing"); }, 11306},
  };
  // ErrorOf gives 0 for a call that did not throw, so a call wrongly accepted fails against its
  // expected code.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.call), c.code) << c.what;

  TConfigData after = f.server.Server().Configuration().Snapshot();
  EXPECT_EQ(EncodeConfigBody(after), EncodeConfigBody(before));
  // The messages name what was not found.
  EXPECT_NE(MessageOf([&] { a.GetDatabaseUser("Shop", "zed"); }).find("'zed'"), std::string::npos);
  EXPECT_NE(MessageOf([&] { a.DeleteEvent("Nothing"); }).find("'Nothing'"), std::string::npos);
}

// Malformed administration requests are refused, whatever their fields claim.
TEST(ServerAdmin, MalformedRequestsAreRefused) {
  AdminFixture f;
  WireClient raw(f.server.AdminPort());
  ASSERT_TRUE(raw.Open());
  // RunKind 5 is refused, while 3 and 4 are accepted elsewhere.
  TAdminEvent bad_kind = SampleEvent("Bad");
  bad_kind.RunKind = 5;
  EXPECT_EQ(ErrorOf([&] { f.Admin().AddEvent(bad_kind); }), VARSEK_REMOTEINVREQUEST);
  // Days of the week in a field of 6 bytes.
  EXPECT_EQ(CodeOf(raw.Exchange(REQUEST_ADDEVENT,
                                [](TWireWriter& w) {
                                  // A raw event request written field by field, with the days
                                  // field one byte short of the seven that an event holds.
                                  w.WriteString("Bad");
                                  w.WriteString("");
                                  w.WriteU8(0);
                                  for (int i = 0; i < 4; ++i) w.WriteDouble(0);
                                  w.WriteU16(0);
                                  w.WriteField("\1\1\1\1\1\1", 6);
                                  w.WriteU8(0);
                                  w.WriteU8(0);
                                  w.WriteField("\0\0\0\0\0\0\0\0\0\0\0\0", 12);
                                })),
            VARSEK_REMOTEINVREQUEST);
  // Fields missing at the end, and a count of names beyond the payload.
  EXPECT_EQ(CodeOf(raw.Exchange(REQUEST_ADDUSER, [](TWireWriter& w) { w.WriteString("x"); })),
            VARSEK_UNCOMPRESS);
  EXPECT_EQ(CodeOf(raw.Exchange(REQUEST_MODIFYCONFIG,
                                [](TWireWriter& w) {
                                  w.WriteBool(false);
                                  for (int i = 0; i < 5; ++i) w.WriteU16(10);
                                  w.WriteString("/tmp");
                                  // A count of a million runs far beyond the bytes that follow it.
                                  w.WriteU32(1000000);
                                })),
            VARSEK_UNCOMPRESS);
  // Neither refused request changed anything: no event exists and the timeout keeps its default of
  // 300.
  EXPECT_TRUE(f.Admin().EventNames().empty());
  EXPECT_EQ(f.Admin().GetConfig().ConnectionTimeout, 300);
}

TEST(ServerAdmin, ConfigurationValuesTakeEffect) {
  AdminFixture f;
  TAdminClient& admin = f.Admin();
  TAdminConfig config = admin.GetConfig();
  EXPECT_FALSE(config.DenyLogins);
  EXPECT_EQ(config.MaxConnections, 100);
  EXPECT_EQ(config.ConnectionTimeout, 300);
  EXPECT_EQ(config.DeadSessionInterval, 30);
  EXPECT_EQ(config.DeadSessionExpiry, 43200);
  EXPECT_EQ(config.MaxDeadSessions, 64);
  // By default the temporary directory is the server's directory.
  EXPECT_EQ(config.TempDirectory, f.server.Dir().Path().string());
  EXPECT_EQ(config.AuthorizedAddresses, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(config.BlockedAddresses.empty());

  config.DenyLogins = true;
  config.MaxConnections = 9;
  config.ConnectionTimeout = 60;
  config.DeadSessionInterval = 5;
  // An expiry of 0 is accepted, unlike the interval of 0 further down.
  config.DeadSessionExpiry = 0;
  config.MaxDeadSessions = 2;
  config.AuthorizedAddresses = {"127.*", "10.*"};
  admin.ModifyConfig(config);
  TAdminConfig read = admin.GetConfig();
  EXPECT_TRUE(read.DenyLogins);
  EXPECT_EQ(read.MaxConnections, 9);
  EXPECT_EQ(read.ConnectionTimeout, 60);
  EXPECT_EQ(read.DeadSessionInterval, 5);
  EXPECT_EQ(read.DeadSessionExpiry, 0);
  EXPECT_EQ(read.MaxDeadSessions, 2);
  EXPECT_EQ(read.AuthorizedAddresses, config.AuthorizedAddresses);
  WireClient denied(f.server.Port());
  ASSERT_EQ(CodeOf(denied.Connect()), 0);
  // With logins denied, the connection is still accepted but the login is refused.
  EXPECT_EQ(CodeOf(denied.Login("Admin", "TwHelmo")), VARSEK_REMOTENOLOGIN);

  config.DenyLogins = false;
  config.BlockedAddresses = {"127.0.0.*"};
  admin.ModifyConfig(config);
  WireClient blocked(f.server.Port());
  // A blocked address is refused at connect, before any login.
  EXPECT_EQ(CodeOf(blocked.Connect()), VARSEK_REMOTEADDRESSBLOCK);

  // A dead-session check every 0 seconds is refused, and nothing of that request is taken.
  config.DeadSessionInterval = 0;
  config.BlockedAddresses.clear();
  EXPECT_EQ(ErrorOf([&] { admin.ModifyConfig(config); }), VARSEK_REMOTEINVREQUEST);
  // The refused request would also have cleared the blocked list. The list still holds the earlier
  // pattern, so no part of the request was applied.
  EXPECT_EQ(admin.GetConfig().BlockedAddresses, (std::vector<std::string>{"127.0.0.*"}));
}

// A new dead-session interval is taken at once: a detached session beyond a limit of none is
// removed within a second or two, not after the default 30 seconds.
TEST(ServerAdmin, DeadSessionSettingsApplyAtOnce) {
  AdminFixture f;
  TAdminConfig config = f.Admin().GetConfig();
  // A check every second, with no detached sessions kept.
  config.DeadSessionInterval = 1;
  config.MaxDeadSessions = 0;
  f.Admin().ModifyConfig(config);
  {
    // The client leaves its scope and closes, which leaves a detached session.
    WireClient data(f.server.Port());
    ASSERT_TRUE(data.Open());
  }
  // Polls up to 100 times, 50 ms apart, five seconds in all.
  for (int i = 0; i < 100 && f.server.Server().SessionCount() != 0; ++i) ::usleep(50 * 1000);
  EXPECT_EQ(f.Admin().SessionCount(), 0);
  EXPECT_TRUE(f.server.Log().Contains("Dead session removed", 8));
}

// Each change is in the file as soon as it is answered, and a server started again from the
// file has all of them.
TEST(ServerAdmin, ChangesAreSavedAtOnceAndSurviveARestart) {
  TempDirectory dir;
  const std::string file = dir.File("keltor.scf");
  TServerSettings settings;
  settings.ServerMainAddress = settings.ServerAdminAddress = "127.0.0.1";
  // Ports 0 let the system choose.
  settings.ServerMainPort = settings.ServerAdminPort = 0;
  settings.ServerConfigFileName = file;
  // Each check reads the file with a fresh configuration object, so it sees what is on disk and
  // not the server's memory.
  auto file_holds = [&](const std::function<bool(TConfigData&)>& check) {
    TConfiguration reread(file, std::string(kDefaultConfigPassword));
    reread.Load();
    TConfigData data = reread.Snapshot();
    return check(data);
  };
  TAdminEvent event = SampleEvent("Copy");
  {
    // The first server lives only in this block, so it is gone before the second one opens the
    // same file.
    TDataEngine engine;
    TDataServer server(engine, settings);
    server.StartAdminServer();
    TDataEngine client_engine;
    TAdminClient admin(client_engine, LoginTo(server.AdminPort()));
    // This user is an administrator, so it can still log in to the restarted server after the
    // built-in administrator is deleted.
    admin.AddUser({"carla", "secret", "accounts", true, 4});
    // Checked right after the answer, before any other request, so the save happened within the
    // request.
    EXPECT_TRUE(file_holds([](TConfigData& d) { return d.FindUser("carla") != nullptr; }));
    admin.AddDatabase({"Shop", "the shop", "/srv/shop"});
    admin.AddDatabaseUser("Shop", "c*", 0x3);
    EXPECT_TRUE(file_holds([](TConfigData& d) {
      return d.FindDatabase("Shop") && d.FindDatabase("Shop")->Users.size() == 1;
    }));
    admin.AddProcedure("Rebuild");
    admin.AddProcedureUser("Rebuild", "carla", 0x1);
    admin.AddEvent(event);
    TAdminConfig config = admin.GetConfig();
    config.MaxConnections = 12;
    config.BlockedAddresses = {"10.0.0.*"};
    admin.ModifyConfig(config);
    EXPECT_TRUE(file_holds([](TConfigData& d) { return d.MaxConnections == 12; }));
    admin.DeleteUser("Admin");
    EXPECT_TRUE(file_holds([](TConfigData& d) { return d.FindUser("Admin") == nullptr; }));
  }
  TDataEngine engine;
  TDataServer server(engine, settings);
  server.StartAdminServer();
  TDataEngine client_engine;
  // The deleted built-in administrator can no longer log in.
  EXPECT_EQ(ErrorOf([&] { TAdminClient(client_engine, LoginTo(server.AdminPort())); }),
            VARSEK_REMOTEINVLOGIN);
  TAdminClient admin(client_engine, LoginTo(server.AdminPort(), "carla", "secret"));
  EXPECT_EQ(admin.UserNames(), (std::vector<std::string>{"carla"}));
  EXPECT_EQ(admin.GetUser("carla").MaxConnections, 4);
  EXPECT_EQ(admin.GetDatabase("Shop").Directory, "/srv/shop");
  EXPECT_EQ(admin.GetDatabase("Shop").Description, "the shop");
  EXPECT_EQ(admin.GetDatabaseUser("Shop", "c*"), 0x3u);
  EXPECT_EQ(admin.GetProcedureUser("Rebuild", "carla"), 0x1u);
  ExpectSameEvent(admin.GetEvent("Copy"), event);
  EXPECT_EQ(admin.GetConfig().MaxConnections, 12);
  EXPECT_EQ(admin.GetConfig().BlockedAddresses, (std::vector<std::string>{"10.0.0.*"}));
}

// A change the server cannot write to its file is not reported as done.
TEST(ServerAdmin, AChangeThatCannotBeSavedFails) {
  TempDirectory dir;
  TServerSettings settings;
  settings.ServerMainAddress = settings.ServerAdminAddress = "127.0.0.1";
  settings.ServerMainPort = settings.ServerAdminPort = 0;
  // The file lies in a directory that does not exist, so every save fails.
  settings.ServerConfigFileName = dir.File("missing-directory/keltor.scf");
  TDataEngine engine;
  LogCapture log;
  // The log is collected through the engine's log hook, since no fixture does it here.
  engine.OnServerLogEvent = [&log](const TServerLogRecord& record) { log.Add(record); };
  TDataServer server(engine, settings);
  server.StartAdminServer();
  TDataEngine client_engine;
  TAdminClient admin(client_engine, LoginTo(server.AdminPort()));
  // The failed save reaches the client as an error, not as success.
  std::string message = MessageOf([&] { admin.AddUser({"carla", "pw", "", false, 1}); });
  EXPECT_NE(message.find("Server could not save configuration file to disk"), std::string::npos)
      << message;
  bool logged = false;
  for (const TServerLogRecord& record : log.Records())
    logged |= record.Text.rfind("Server could not save configuration file to disk - ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(ServerAdmin, LogRecords) {
  AdminFixture f;
  TAdminClient& admin = f.Admin();
  ASSERT_TRUE(f.server.Log().WaitFor("Admin login", 6));
  int32_t count = admin.LogCount();
  ASSERT_GE(count, 3);  // the two listeners started, the admin connection, its login
  // Records are numbered from 1.
  TAdminLogRecord first = admin.LogRecord(1);
  EXPECT_EQ(first.Text.rfind("Starting server on address 127.0.0.1 and port ", 0), 0u)
      << first.Text;
  EXPECT_EQ(first.ServerVersion, kEngineVersion);
  bool found_login = false;
  for (int32_t number = 1; number <= count; ++number) {
    TAdminLogRecord record = admin.LogRecord(number);
    if (record.Text == "Admin login") {
      found_login = true;
      EXPECT_EQ(record.EventCode, 6);
      EXPECT_EQ(record.UserName, "Admin");
      EXPECT_EQ(record.Address, "127.0.0.1");
      EXPECT_EQ(record.RequestCode, REQUEST_LOGIN);
      EXPECT_EQ(record.ClientVersion, kEngineVersion);
    }
  }
  EXPECT_TRUE(found_login);
  // Both 0 and one past the count fall outside the numbering.
  EXPECT_EQ(ErrorOf([&] { admin.LogRecord(0); }), VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(ErrorOf([&] { admin.LogRecord(admin.LogCount() + 1); }), VARSEK_REMOTEINVREQUEST);

  // An application that keeps the log answers through its hooks.
  f.server.Engine().OnServerLogCount = [](int32_t& n) { n = 2; };
  // With both hooks set, the server answers from them instead of its own records. The count is 2,
  // and number 3 is refused.
  f.server.Engine().OnServerLogRecord = [](int32_t number, TServerLogRecord& record) {
    record.Text = "kept " + std::to_string(number);
    record.Kind = TServerLogKind::Warning;
  };
  EXPECT_EQ(admin.LogCount(), 2);
  EXPECT_EQ(admin.LogRecord(2).Text, "kept 2");
  // TServerLogKind::Warning goes over the wire as 1.
  EXPECT_EQ(admin.LogRecord(2).Kind, 1);
  EXPECT_EQ(ErrorOf([&] { admin.LogRecord(3); }), VARSEK_REMOTEINVREQUEST);
}

TEST(ServerAdmin, ServerValuesAndTheMainListener) {
  AdminFixture f;
  TAdminClient& admin = f.Admin();
  TDataServer& server = f.server.Server();
  EXPECT_EQ(admin.ServerName(), "KELTOR");
  EXPECT_EQ(admin.ServerDescription(), "VARSEK Database Server");
  EXPECT_EQ(admin.MainPort(), server.MainPort());
  EXPECT_EQ(admin.AdminPort(), server.AdminPort());
  EXPECT_EQ(admin.MainAddress(), "127.0.0.1");
  EXPECT_EQ(admin.AdminAddress(), "127.0.0.1");
  EXPECT_EQ(admin.MainThreadCacheSize(), 10);
  EXPECT_EQ(admin.AdminThreadCacheSize(), 1);
  EXPECT_GT(admin.MemoryUsage(), 1u << 20);
  int64_t uptime = admin.Uptime();
  EXPECT_GE(uptime, 0);
  EXPECT_LT(uptime, 600);
  // Date-time values count days, so the difference times 86400 is in seconds. It must be within a
  // minute of the test's clock.
  EXPECT_LT(std::fabs(admin.DateTime() - platform::NowLocal()) * 86400, 60);
  EXPECT_LT(std::fabs(admin.UtcDateTime() - platform::NowUtc()) * 86400, 60);

  WireClient data(f.server.Port());
  ASSERT_TRUE(data.Open());
  // Stops only the main listener; the admin connection keeps answering.
  admin.StopServer();
  EXPECT_FALSE(server.MainActive());
  // Uptime answers -1 while the main listener is stopped.
  EXPECT_EQ(admin.Uptime(), -1);
  EXPECT_EQ(admin.MainPort(), 0);  // the configured port while stopped (0: the system chooses)
  EXPECT_TRUE(data.ClosedByServer());
  admin.StopServer();  // stopping a stopped listener does nothing
  admin.StartServer();
  EXPECT_TRUE(server.MainActive());
  EXPECT_GE(admin.Uptime(), 0);
  // After the restart, MainPort again reports the port in use.
  EXPECT_EQ(admin.MainPort(), server.MainPort());
  WireClient again(server.MainPort());
  EXPECT_TRUE(again.Open());
}

TEST(ServerAdmin, SessionsListedDisconnectedAndRemoved) {
  AdminFixture f;
  TAdminClient& admin = f.Admin();
  TDataServer& server = f.server.Server();
  EXPECT_EQ(admin.SessionCount(), 0);  // the admin session is not a data session
  WireClient first(f.server.Port());
  ASSERT_TRUE(first.Open());
  WireClient second(f.server.Port());
  // A distinct identity and encryption let the second session's info be told from the first.
  second.Identity = "OTHERHOST99";
  second.Encrypted = true;
  ASSERT_TRUE(second.Open());
  EXPECT_EQ(admin.SessionCount(), 2);
  EXPECT_EQ(admin.ConnectedSessionCount(), 2);
  // Sessions are indexed from 1, in the order they were opened.
  TAdminSessionInfo info = admin.SessionInfo(2);
  EXPECT_EQ(info.Id, uint32_t(second.SessionId));
  EXPECT_EQ(info.UserName, "Admin");
  EXPECT_EQ(info.Address, "127.0.0.1");
  EXPECT_EQ(info.Identity, "OTHERHOST99");
  EXPECT_TRUE(info.Encrypted);
  EXPECT_TRUE(info.Connected);
  // Created is no later than LastAttach; 1e-9 allows for rounding.
  EXPECT_LE(info.Created, info.LastAttach + 1e-9);
  EXPECT_LT(std::fabs(info.Created - platform::NowLocal()) * 86400, 60);
  // The first client keeps the WireClient default identity.
  EXPECT_EQ(admin.SessionInfo(1).Identity, "TESTHOST1234");
  EXPECT_FALSE(admin.SessionInfo(1).Encrypted);
  // With two sessions, only 1 and 2 are valid.
  for (int32_t index : {0, -1, 3})
    EXPECT_EQ(ErrorOf([&] { admin.SessionInfo(index); }), VARSEK_REMOTEINVREQUEST) << index;

  // Disconnect: the connection ends, the logged-in session stays for a reconnect.
  admin.DisconnectSession(uint32_t(first.SessionId));
  EXPECT_TRUE(first.ClosedByServer());
  // Polls for up to two seconds while the server notices the closed connection.
  for (int i = 0; i < 200 && server.ConnectedSessionCount() != 1; ++i) ::usleep(10 * 1000);
  EXPECT_EQ(admin.ConnectedSessionCount(), 1);
  EXPECT_EQ(admin.SessionCount(), 2);
  EXPECT_FALSE(admin.SessionInfo(1).Connected);

  // Remove: a detached session and one still connected are freed.
  admin.RemoveSession(uint32_t(first.SessionId));
  // The detached first session is gone.
  EXPECT_EQ(admin.SessionCount(), 1);
  admin.RemoveSession(uint32_t(second.SessionId));
  // Removing a connected session also closes its connection.
  EXPECT_TRUE(second.ClosedByServer());
  EXPECT_EQ(admin.SessionCount(), 0);
  EXPECT_EQ(admin.ConnectedSessionCount(), 0);
  WireClient resumed(f.server.Port());
  resumed.SessionId = second.SessionId;
  resumed.Secret = second.Secret;
  resumed.Identity = "OTHERHOST99";
  // A reconnect with the removed session's id and secret fails.
  EXPECT_EQ(CodeOf(resumed.Reconnect()), VARSEK_REMOTECONNECT);
  // An id already removed and one never issued are both refused.
  for (uint32_t id : {uint32_t(first.SessionId), 999999u}) {
    EXPECT_EQ(ErrorOf([&] { admin.DisconnectSession(id); }), VARSEK_REMOTEINVREQUEST);
    EXPECT_EQ(ErrorOf([&] { admin.RemoveSession(id); }), VARSEK_REMOTEINVREQUEST);
  }
}

}  // namespace
}  // namespace varsek::testing
