// The server configuration: defaults, the file's exact layout decoded by hand, round trips of
// every list, the fallback on damaged files, address patterns and the login bookkeeping.
#include "server/server_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/storage/blowfish.h"
#include "engine/storage/compression.h"
#include "engine/storage/md5.h"
#include "engine/util/little_endian.h"

namespace varsek {
namespace {

namespace fs = std::filesystem;

// Each instance makes its own scratch directory and removes it with everything in it on
// destruction, so every test starts with no configuration file and leaves none behind.
class TempDir {
 public:
  TempDir() {
    // The process id keeps parallel test processes apart, and the shared counter keeps two
    // directories made in one process apart.
    path_ = fs::temp_directory_path() /
            ("varsek-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  // remove_all also deletes the ".damaged" copies that Save writes beside the configuration file.
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Truncating replaces any earlier content completely, and an empty vector leaves a zero-length
// file, which the "empty" damaged case relies on.
void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Starts from the defaults and sets every scalar and every list to a value that differs from them,
// so a round trip that drops, swaps or resets a field shows up in ExpectSame.
TConfigData Sample() {
  TConfigData data = TConfigData::Defaults();
  data.AuthorizedAddresses = {"127.0.0.*", "10.*"};
  data.BlockedAddresses = {"10.0.0.13"};
  data.DenyLogins = true;
  data.MaxConnections = 7;
  data.ConnectionTimeout = 45;
  data.DeadSessionInterval = 5;
  data.DeadSessionExpiry = 600;
  data.MaxDeadSessions = 3;
  data.TempDirectory = "/var/tmp/varsek";
  TConfigUser user;
  user.Name = "bert";
  user.Password = "Secret";
  user.Description = "a data user";
  user.MaxConnections = 2;
  data.Users.push_back(user);
  TConfigDatabase database;
  database.Name = "Sales";
  database.Description = "orders";
  database.Directory = "/srv/sales";
  // Each database user entry is a name or pattern and a rights mask; "*" and "bert" are sorted
  // apart by the configuration.
  database.Users = {{"*", 1}, {"bert", 0x7FF}};
  data.Databases.push_back(database);
  data.Procedures.push_back({"Recount", {{"Admin", 1}}});
  TConfigEvent event;
  event.Name = "Nightly";
  event.Description = "backup";
  event.RunKind = TEventRunKind::Weekly;
  event.StartDate = 46000;
  event.EndDate = 47000;
  event.StartTime = 0.25;
  event.EndTime = 0.5;
  event.Interval = 2;
  event.DaysOfWeek[1] = 1;
  // No calendar month has 33 days, so the round trip must carry the value through as stored and
  // not clamp it.
  event.DayOfMonth = 33;
  event.Weekday = 2;
  event.Months[11] = 1;
  event.LastRun = 46100.5;
  data.Events.push_back(event);
  return data;
}

// Compares field by field; for procedures only the name and the size of the user list are
// compared, not the entries themselves.
void ExpectSame(const TConfigData& a, const TConfigData& b) {
  EXPECT_EQ(a.AuthorizedAddresses, b.AuthorizedAddresses);
  EXPECT_EQ(a.BlockedAddresses, b.BlockedAddresses);
  EXPECT_EQ(a.DenyLogins, b.DenyLogins);
  EXPECT_EQ(a.MaxConnections, b.MaxConnections);
  EXPECT_EQ(a.ConnectionTimeout, b.ConnectionTimeout);
  EXPECT_EQ(a.DeadSessionInterval, b.DeadSessionInterval);
  EXPECT_EQ(a.DeadSessionExpiry, b.DeadSessionExpiry);
  EXPECT_EQ(a.MaxDeadSessions, b.MaxDeadSessions);
  EXPECT_EQ(a.TempDirectory, b.TempDirectory);
  // ASSERT rather than EXPECT on list sizes, so the loops below never index past the shorter list.
  ASSERT_EQ(a.Users.size(), b.Users.size());
  for (size_t i = 0; i < a.Users.size(); ++i) {
    EXPECT_EQ(a.Users[i].Name, b.Users[i].Name);
    EXPECT_EQ(a.Users[i].Text, b.Users[i].Text);
    EXPECT_EQ(a.Users[i].Password, b.Users[i].Password);
    EXPECT_EQ(a.Users[i].Description, b.Users[i].Description);
    EXPECT_EQ(a.Users[i].Administrator, b.Users[i].Administrator);
    EXPECT_EQ(a.Users[i].MaxConnections, b.Users[i].MaxConnections);
  }
  ASSERT_EQ(a.Databases.size(), b.Databases.size());
  for (size_t i = 0; i < a.Databases.size(); ++i) {
    EXPECT_EQ(a.Databases[i].Name, b.Databases[i].Name);
    EXPECT_EQ(a.Databases[i].Description, b.Databases[i].Description);
    EXPECT_EQ(a.Databases[i].Directory, b.Databases[i].Directory);
    ASSERT_EQ(a.Databases[i].Users.size(), b.Databases[i].Users.size());
    for (size_t j = 0; j < a.Databases[i].Users.size(); ++j) {
      EXPECT_EQ(a.Databases[i].Users[j].Name, b.Databases[i].Users[j].Name);
      EXPECT_EQ(a.Databases[i].Users[j].Rights, b.Databases[i].Users[j].Rights);
    }
  }
  ASSERT_EQ(a.Procedures.size(), b.Procedures.size());
  for (size_t i = 0; i < a.Procedures.size(); ++i) {
    EXPECT_EQ(a.Procedures[i].Name, b.Procedures[i].Name);
    ASSERT_EQ(a.Procedures[i].Users.size(), b.Procedures[i].Users.size());
  }
  ASSERT_EQ(a.Events.size(), b.Events.size());
  for (size_t i = 0; i < a.Events.size(); ++i) {
    const TConfigEvent& x = a.Events[i];
    const TConfigEvent& y = b.Events[i];
    EXPECT_EQ(x.Name, y.Name);
    EXPECT_EQ(x.Description, y.Description);
    EXPECT_EQ(x.RunKind, y.RunKind);
    EXPECT_EQ(x.StartDate, y.StartDate);
    EXPECT_EQ(x.EndDate, y.EndDate);
    EXPECT_EQ(x.StartTime, y.StartTime);
    EXPECT_EQ(x.EndTime, y.EndTime);
    EXPECT_EQ(x.Interval, y.Interval);
    // DaysOfWeek holds seven flag bytes and Months holds twelve, so both are compared as raw
    // bytes.
    EXPECT_EQ(0, std::memcmp(x.DaysOfWeek, y.DaysOfWeek, 7));
    EXPECT_EQ(x.DayOfMonth, y.DayOfMonth);
    EXPECT_EQ(x.Weekday, y.Weekday);
    EXPECT_EQ(0, std::memcmp(x.Months, y.Months, 12));
    EXPECT_EQ(x.LastRun, y.LastRun);
  }
}

TEST(ServerConfig, DefaultsHaveTheAdministratorAndAllowEveryAddress) {
  TConfigData data = TConfigData::Defaults();
  ASSERT_EQ(data.Users.size(), 1u);
  const TConfigUser& admin = data.Users[0];
  EXPECT_EQ(admin.Name, "Admin");
  EXPECT_EQ(admin.Text, "Server Administrator");
  EXPECT_EQ(admin.Password, "TwHelmo");
  EXPECT_EQ(admin.Description,
            "Default Administrator - For security reasons please remove after establishing "
            "existing users and administrators");
  EXPECT_TRUE(admin.Administrator);
  EXPECT_EQ(admin.MaxConnections, 100);
  // The lone "*" pattern matches any text, so every client address is authorized by default,
  // including IPv6 forms.
  EXPECT_EQ(data.AuthorizedAddresses, std::vector<std::string>{"*"});
  EXPECT_TRUE(data.BlockedAddresses.empty());
  EXPECT_FALSE(data.DenyLogins);
  EXPECT_EQ(data.MaxConnections, 100);
  EXPECT_EQ(data.ConnectionTimeout, 300);
  EXPECT_EQ(data.DeadSessionInterval, 30);
  EXPECT_EQ(data.DeadSessionExpiry, 43200);
  EXPECT_EQ(data.MaxDeadSessions, 64);
  EXPECT_FALSE(data.TempDirectory.empty());

  TempDir dir;
  // The password given here keys the cipher of the file, not any user login.
  TConfiguration config(dir.File("keltor.scf"), "quilmarsode");
  config.Load();  // no file: the defaults, and nothing is written
  EXPECT_FALSE(fs::exists(dir.File("keltor.scf")));
  EXPECT_TRUE(config.AddressAllowed("192.168.7.9"));
  EXPECT_TRUE(config.AddressAllowed("::1"));
  // The default administrator can log in from a fresh configuration without any file having been
  // read.
  EXPECT_EQ(config.Login("Admin", "TwHelmo"), TLoginResult::Accepted);
}

// The file decoded by hand: the version, then the level-9 zlib stream of the body enciphered
// block by block with the digest of the password, a trailing partial block in clear.
TEST(ServerConfig, FileLayoutDecodesByHand) {
  TConfigData data = TConfigData::Defaults();
  data.TempDirectory = "/tmp";
  std::vector<uint8_t> file = EncodeConfigFile(data, "quilmarsode");
  ASSERT_GT(file.size(), 8u);
  // The file opens with the version as an 8-byte little-endian integer.
  EXPECT_EQ(le::GetI64(file.data()), 42200);

  std::vector<uint8_t> packed(file.begin() + 8, file.end());
  Md5Digest key = Md5Of(std::string_view("quilmarsode"));
  Blowfish cipher(key.data(), key.size());
  // Blowfish works in 8-byte blocks, so this rounds the length down to whole blocks; a 61-byte
  // stream gives 56 enciphered bytes and a 5-byte tail.
  size_t whole = packed.size() / 8 * 8;
  // The tail is copied before deciphering so the check below can prove that DecipherEcb, given the
  // full length, touches only the whole blocks.
  std::vector<uint8_t> tail(packed.begin() + long(whole), packed.end());
  cipher.DecipherEcb(packed.data(), packed.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), packed.begin() + long(whole)));
  EXPECT_EQ(packed[0], 0x78);
  EXPECT_EQ(packed[1], 0xDA);  // zlib header of level 9
  std::vector<uint8_t> body;
  // The output is capped at 1 MiB, far more than this small body needs.
  ASSERT_TRUE(DefaultDecompress(packed.data(), packed.size(), 1 << 20, body));

  // Expected body, field by field.
  std::vector<uint8_t> expected;
  // Writers for the expected body: integers little-endian, strings as a 32-bit length followed by
  // the bytes with no terminator.
  auto u8 = [&](uint8_t v) { expected.push_back(v); };
  auto u16 = [&](uint16_t v) {
    u8(uint8_t(v));
    u8(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  };
  auto str = [&](std::string_view s) {
    u32(uint32_t(s.size()));
    expected.insert(expected.end(), s.begin(), s.end());
  };
  // The body starts with the count of authorized addresses and then each address.
  u32(1);
  str("*");  // authorized addresses
  u32(0);    // blocked addresses
  u8(0);     // deny logins
  // MaxConnections, ConnectionTimeout, DeadSessionInterval, DeadSessionExpiry and MaxDeadSessions,
  // in that order, each in 16 bits; 43200 still fits below 65535.
  u16(100);
  u16(300);
  u16(30);
  u16(43200);
  u16(64);
  str("/tmp");
  // One user follows: name, text, password and description as strings, then the administrator flag
  // byte and the 16-bit connection limit.
  u32(1);
  str("Admin");
  str("Server Administrator");
  str("TwHelmo");
  str("Default Administrator - For security reasons please remove after establishing existing "
      "users and administrators");
  u8(1);
  u16(100);
  u32(0);  // databases
  u32(0);  // procedures
  u32(0);  // events
  EXPECT_EQ(body, expected);
}

TEST(ServerConfig, EveryListRoundTripsThroughTheFile) {
  TempDir dir;
  std::string name = dir.File("round.scf");
  TConfigData sample = Sample();
  {
    TConfiguration config(name, "pw-1");
    // Sample starts from the defaults, so the saved user list holds the administrator as well as
    // the sample user.
    config.Change([&](TConfigData& data) { data = sample; });
  }
  // Change has already written the file, so this second object sees only what is on disk.
  TConfiguration again(name, "pw-1");
  int errors = 0;
  // Any reported error is counted; zero shows the file was read and not replaced by the defaults.
  again.OnError = [&](int32_t, const std::string&) { ++errors; };
  again.Load();
  EXPECT_EQ(errors, 0);
  TConfigData read = again.Snapshot();
  ExpectSame(read, sample);
  // Lists are kept sorted by name without regard to case.
  again.Change([](TConfigData& data) {
    TConfigUser user;
    user.Name = "aaron";
    data.Users.push_back(user);
  });
  TConfigData changed = again.Snapshot();
  ASSERT_EQ(changed.Users.size(), 3u);
  EXPECT_EQ(changed.Users[0].Name, "aaron");
  EXPECT_EQ(changed.Users[1].Name, "Admin");
  EXPECT_EQ(changed.Users[2].Name, "bert");
}

// Older writers leave out fields: the user's maximum connections before 4.09, the database
// description before 4.22 and the procedures up to 4.04.
TEST(ServerConfig, OlderBodiesLeaveOutVersionedFields) {
  // Built by hand and passed straight to DecodeConfigBody, so compression and the cipher play no
  // part here.
  std::vector<uint8_t> body;
  auto u8 = [&](uint8_t v) { body.push_back(v); };
  auto u16 = [&](uint16_t v) {
    u8(uint8_t(v));
    u8(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  };
  auto str = [&](std::string_view s) {
    u32(uint32_t(s.size()));
    body.insert(body.end(), s.begin(), s.end());
  };
  u32(1);
  str("*");
  u32(0);
  u8(0);
  // 5, 60, 30, 0 and 64 in the order of the five 16-bit settings; the later check of
  // MaxConnections reads the first of them.
  u16(5);
  u16(60);
  u16(30);
  u16(0);
  u16(64);
  str("/tmp");
  u32(1);
  str("old");
  str("");
  str("pw");
  str("d");
  u8(0);  // no maximum connections
  // The database count follows the administrator byte directly, with no 16-bit connection limit
  // between them.
  u32(1);
  // Name, then directory, with no description string before the user list.
  str("Db");
  str("/srv/db");
  u32(1);
  str("old");
  u32(3);  // no description
  u32(0);  // events; no procedure list
  TConfigData data;
  // Decoded under an older version number than the 42200 the encoder writes, so the versioned
  // fields are not expected.
  ASSERT_TRUE(DecodeConfigBody(body.data(), body.size(), 40400, data));
  ASSERT_EQ(data.Users.size(), 1u);
  // A user read without a connection limit gets 100, the same as the default administrator.
  EXPECT_EQ(data.Users[0].MaxConnections, 100);
  ASSERT_EQ(data.Databases.size(), 1u);
  EXPECT_EQ(data.Databases[0].Directory, "/srv/db");
  EXPECT_EQ(data.Databases[0].Users[0].Rights, 3u);
  EXPECT_EQ(data.MaxConnections, 5);
  // The same bytes read as a current body are short, and refused.
  EXPECT_FALSE(DecodeConfigBody(body.data(), body.size(), 42200, data));
}

// A damaged file falls back to the defaults, reports event 14 and keeps the file as it was.
TEST(ServerConfig, DamagedFilesFallBackToTheDefaults) {
  TConfigData sample = Sample();
  std::vector<uint8_t> good = EncodeConfigFile(sample, "right");
  std::vector<uint8_t> flipped = good;
  // Flipping one bit in the middle damages the enciphered, compressed stream.
  flipped[flipped.size() / 2] ^= 0x40;
  std::vector<uint8_t> old_version = good;
  // Overwrites the version header with an older number; for a positive value the bytes match the
  // signed read used elsewhere.
  le::PutU64(old_version.data(), 30000);
  // The four 0xFF bytes form a first count of 2^32-1 in a stream that decompresses and deciphers
  // correctly with the right key, so only the decoding of the body can fail; the test expects
  // error 14 for it as for the other cases.
  std::vector<uint8_t> huge_count = good;  // a valid stream of a body claiming 2^32-1 entries
  {
    std::vector<uint8_t> body(4, 0xFF);
    std::vector<uint8_t> packed;
    ASSERT_TRUE(DefaultCompress(body.data(), body.size(), 9, packed));
    Md5Digest key = Md5Of(std::string_view("right"));
    Blowfish(key.data(), key.size()).EncipherEcb(packed.data(), packed.size());
    // Keeps only the 8-byte version of the good file and appends the new stream after it.
    huge_count.resize(8);
    huge_count.insert(huge_count.end(), packed.begin(), packed.end());
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string password;
  };
  std::vector<Case> cases = {
      {"wrong password", good, "wrong"},
      {"flipped byte", flipped, "right"},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2)),
       "right"},
      {"only a version", std::vector<uint8_t>(good.begin(), good.begin() + 8), "right"},
      {"empty", {}, "right"},
      {"older layout", old_version, "right"},
      {"count beyond the body", huge_count, "right"},
  };
  // Each case gets its own directory, so the ".damaged" copy from one case cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string name = dir.File("keltor.scf");
    WriteFile(name, c.bytes);
    TConfiguration config(name, c.password);
    std::vector<std::pair<int32_t, std::string>> errors;
    config.OnError = [&](int32_t code, const std::string& text) {
      errors.emplace_back(code, text);
    };
    config.Load();
    // Each failed load reports exactly one error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, 14);
    EXPECT_EQ(errors[0].second,
              "Configuration file corrupted or invalid, server starting using default settings");
    ExpectSame(config.Snapshot(), TConfigData::Defaults());
    // Loading never rewrites the damaged file.
    EXPECT_EQ(ReadFile(name), c.bytes);
    // The first save keeps the unreadable file aside instead of overwriting it.
    ASSERT_TRUE(config.Save());
    EXPECT_EQ(ReadFile(name + ".damaged"), c.bytes);
    // Save enciphered with this object's password, so even the "wrong password" case reads back
    // cleanly with the same password.
    TConfiguration reread(name, c.password);
    reread.OnError = [&](int32_t, const std::string&) { ADD_FAILURE() << "saved file unreadable"; };
    reread.Load();
  }
}

TEST(ServerConfig, ChangesAreSavedAtOnceAndSaveFailuresAreReported) {
  TempDir dir;
  std::string name = dir.File("keltor.scf");
  TConfiguration config(name, "quilmarsode");
  config.Load();
  // Arguments are the name, the directory and the description.
  config.SetDatabase("Sales", "/srv/sales", "orders");
  // Without a description the stored "orders" is kept, as the check of the description below
  // shows.
  config.SetDatabase("sales", "/srv/sales2");  // same name: the directory changes
  TConfiguration reread(name, "quilmarsode");
  reread.Load();
  std::string directory;
  // Lookup ignores case, fills the directory on a hit and returns false for an unknown name.
  ASSERT_TRUE(reread.DatabaseDirectory("SALES", directory));
  EXPECT_EQ(directory, "/srv/sales2");
  EXPECT_EQ(reread.Snapshot().Databases.at(0).Description, "orders");
  EXPECT_FALSE(reread.DatabaseDirectory("Other", directory));

  // The parent directory does not exist, so every save from this object fails.
  TConfiguration unwritable(dir.File("missing-dir/keltor.scf"), "quilmarsode");
  std::string reported;
  unwritable.OnError = [&](int32_t, const std::string& text) { reported = text; };
  // Change saves at once and returns false when the save fails, reporting the failure through
  // OnError.
  EXPECT_FALSE(unwritable.Change([](TConfigData& data) { data.MaxConnections = 9; }));
  // rfind with position 0 tests only whether the text starts with this prefix.
  EXPECT_EQ(reported.rfind("Server could not save configuration file to disk - ", 0), 0u);
  EXPECT_EQ(unwritable.MaxConnections(), 9);  // the change stays in memory
}

// '*' matches any run of characters, including none; letters compare without case; an empty
// pattern matches only empty text; and "abcabd" against "*abd" needs the star to retry after its
// first failed match.
TEST(ServerConfig, AddressPatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"127.0.0.1", "*", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.*", true},
      {"127.0.1.1", "127.0.0.*", false},
      {"10.1.2.3", "*.3", true},
      {"10.1.2.33", "*.3", false},
      {"host.EXAMPLE", "*example", true},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"abcabd", "*abd", true},
      {"aXbXc", "a*b*c", true},
      {"aXbX", "a*b*c", false},
      {"127.0.0.1", "127.0.0.1*", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesAddressPattern(c.text, c.pattern), c.match) << c.text << " / " << c.pattern;

  TempDir dir;
  TConfiguration config(dir.File("keltor.scf"), "x");
  // The configuration was never loaded, yet the default "*" authorization is still in force.
  config.Change([](TConfigData& data) { data.BlockedAddresses = {"127.0.0.2"}; });
  EXPECT_TRUE(config.AddressAllowed("127.0.0.1"));
  EXPECT_FALSE(config.AddressAllowed("127.0.0.2"));  // the authorized "*" matches, blocked wins
  // Replacing the authorized list with "10.*" shuts out every other address, even ones that are
  // not blocked.
  config.Change([](TConfigData& data) { data.AuthorizedAddresses = {"10.*"}; });
  EXPECT_FALSE(config.AddressAllowed("127.0.0.1"));
  EXPECT_TRUE(config.AddressAllowed("10.9.9.9"));
}

TEST(ServerConfig, LoginChecksAndConnectionCounts) {
  TempDir dir;
  TConfiguration config(dir.File("keltor.scf"), "x");
  config.Change([](TConfigData& data) {
    TConfigUser user;
    user.Name = "Bert";
    user.Password = "pw";
    user.MaxConnections = 1;
    data.Users.push_back(user);
  });
  // Names ignore case but passwords must match exactly.
  EXPECT_EQ(config.Login("bert", "PW"), TLoginResult::Invalid);  // passwords compare exactly
  EXPECT_EQ(config.Login("nobody", "pw"), TLoginResult::Invalid);
  // The third argument asks for an administrator; the refusal takes no connection, since the next
  // login is accepted.
  EXPECT_EQ(config.Login("bert", "pw", true), TLoginResult::NotAdministrator);
  // An accepted login takes one of the user's connections, and this user's limit is 1.
  EXPECT_EQ(config.Login("BERT", "pw"), TLoginResult::Accepted);  // names without case
  EXPECT_EQ(config.Login("bert", "pw"), TLoginResult::MaxConnections);
  // AcquireConnection shares its count with Login, so the slot held by the login above blocks it.
  EXPECT_FALSE(config.AcquireConnection("bert"));
  config.ReleaseConnection("bert");
  EXPECT_TRUE(config.AcquireConnection("bert"));
  // Releasing again brings the count back to zero before logins are denied.
  config.ReleaseConnection("bert");
  config.Change([](TConfigData& data) { data.DenyLogins = true; });
  // With DenyLogins set, even correct passwords get Denied, and so does the administrator.
  EXPECT_EQ(config.Login("bert", "pw"), TLoginResult::Denied);
  EXPECT_EQ(config.Login("Admin", "TwHelmo"), TLoginResult::Denied);
}

}  // namespace
}  // namespace varsek

namespace varsek {
namespace {

TEST(ServerConfig, DatabaseRightsOfAUser) {
  TempDir dir;
  TConfiguration config(dir.File("keltor.scf"), "x");
  config.Change([](TConfigData& data) {
    data.Users.push_back({"bert", "", "pw", "", false, 100, 0});
    data.Users.push_back({"anna", "", "pw", "", false, 100, 0});
    TConfigDatabase database;
    database.Name = "Sales";
    // Entries are matched in name order without regard to case: "A*", "b*", "bert".
    database.Users = {{"bert", 0x7}, {"b*", 0x3}, {"A*", 0x1}};
    data.Databases.push_back(database);
    // Fields in order: name, description, directory and an empty user list.
    data.Databases.push_back({"Empty", "", "/srv/empty", {}});
  });
  struct Case {
    const char* user;
    const char* database;
    bool known;
    uint32_t rights;
  } cases[] = {
      {"Admin", "Sales", true, kAllDatabaseRights},  // administrators hold every right
      {"anna", "sales", true, 0x1},                  // "A*" matches without regard to case
      {"bert", "Sales", true, 0x3},                  // "b*" sorts before "bert"
      {"carl", "Sales", true, 0},                    // no entry matches
      {"bert", "Empty", true, 0},
      {"bert", "memory", true, kAllDatabaseRights},  // the in-memory database
      {"bert", "Nowhere", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " on " + c.database);
    // A value no case expects, so the check shows DatabaseRights sets the rights on every path,
    // including the unknown database, where it writes 0 and returns false.
    uint32_t rights = 12345;
    EXPECT_EQ(config.DatabaseRights(c.user, c.database, rights), c.known);
    EXPECT_EQ(rights, c.rights);
  }

  // The user is found without regard to case; an unknown name returns false.
  EXPECT_TRUE(config.ChangePassword("BERT", "new"));
  EXPECT_FALSE(config.ChangePassword("nobody", "new"));
  EXPECT_EQ(config.Login("bert", "pw"), TLoginResult::Invalid);
  EXPECT_EQ(config.Login("bert", "new"), TLoginResult::Accepted);
  TConfiguration reread(dir.File("keltor.scf"), "x");
  reread.Load();
  // The new password is already on disk, since ChangePassword saves the file at once.
  EXPECT_EQ(reread.Snapshot().FindUser("bert")->Password, "new");  // saved at once
}

}  // namespace
}  // namespace varsek
