// The varsek tool as a low-rights user against a real varsekserver process, through the routes
// by which a logged-in user once reached beyond its rights: files outside the databases by
// IMPORT and EXPORT, another database's tables by "database\table" from a statement of the
// in-memory database, table names with paths, another session's in-memory tables. Every route
// is refused, and nothing outside the databases (nor in the database the user may only read)
// changes; a legitimate client is served throughout.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/remote_statement.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/field_types.h"
#include "engine/util/error_codes.h"
#include "schema_test_support.h"
#include "server_program_support.h"
#include "server_test_support.h"
#include "tools/tool_test_support.h"

namespace varsek::testing {
namespace {

// The ports the server reported; 0 means its listening line was not seen.
struct Ports {
  uint16_t Main = 0;
  uint16_t Admin = 0;
};

// Starts the server on the loopback address with ports 0, so the system picks free ports, then
// reads the first two output lines. Each line that matches the whole pattern fills the main or
// admin port. A line that does not match leaves its port 0, which the test asserts against.
Ports StartWithDatabases(Program& program, const std::string& directory,
                         const std::vector<std::string>& databases) {
  std::vector<std::string> args = {
      "--address",    "127.0.0.1", "--port", "0",
      "--admin-port", "0",         "--log",  directory + "/server.log"};
  for (const std::string& database : databases) {
    args.push_back("--database");
    args.push_back(database);
  }
  program.Start(args, directory);
  Ports ports;
  const std::regex pattern("(Main|Admin) server listening on 127\\.0\\.0\\.1:([0-9]+)");
  for (int line = 0; line < 2; ++line) {
    std::string text = program.ReadLine();
    std::smatch match;
    if (std::regex_match(text, match, pattern))
      (match[1] == "Main" ? ports.Main : ports.Admin) = uint16_t(std::stoi(match[2]));
  }
  return ports;
}

// Every file below the root with its contents, but the server's own log, configuration and
// lock files, which the server writes as it runs, and the client's working directory.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Keys are paths relative to the root, so two calls on an unchanged tree give equal maps. The
  // std::hash values are compared only within one run of the test.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name == "server.log" || name == "keltor.scf" || name == "varsek.lck") continue;
    // The scratch directory, where the tool runs, is skipped as well.
    if (fs::relative(entry.path(), root).string().starts_with("scratch")) continue;
    // The size and a hash of the contents keep a failure's report short.
    const std::string contents = entry.is_regular_file() ? ReadText(entry.path().string()) : "";
    // A directory maps to the word directory, so an added or removed directory also shows as a
    // change.
    files[fs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? std::to_string(contents.size()) + " bytes, hash " +
                                      std::to_string(std::hash<std::string>{}(contents))
                                : "directory";
  }
  return files;
}

TEST(SecurityTool, ALowRightsUserReachesNothingBeyondItsRights) {
  TempDirectory dir;
  // work and other become the two databases. outside holds files no route may read or write, and
  // scratch is the tool's working directory.
  const std::string work = dir.File("work"), other = dir.File("other");
  for (const std::string& path : {work, other, dir.File("outside"), dir.File("scratch")})
    fs::create_directories(path);
  {
    // Both databases are created by a local engine before the server starts, each with the same
    // items table of an integer ID and a 20-character Name.
    TDataEngine engine;
    TDataSession* session = engine.CreateSession();
    TTableDefinition definition;
    definition.Info.IndexPageSize = 1024;
    definition.Info.BlobBlockSize = 512;
    definition.Fields = {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 20)};
    session->OpenDataDirectory("Work", work, false).CreateTable("items", false, definition);
    session->OpenDataDirectory("Other", other, false).CreateTable("items", false, definition);
    engine.FreeSession(session);
  }
  const std::string secret = dir.File("outside/secret.txt");
  {
    // A file outside every database, which the first import route tries to read.
    std::FILE* file = std::fopen(secret.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("root:x:0:0\r\n", file);
    std::fclose(file);
  }
  Program server;
  const Ports ports =
      StartWithDatabases(server, dir.Path().string(), {"Work=" + work, "Other=" + other});
  ASSERT_NE(ports.Main, 0);
  ASSERT_NE(ports.Admin, 0);
  const std::string remote = "127.0.0.1:" + std::to_string(ports.Main);
  // Runs one admin subcommand on the admin port as the built-in administrator, and fails the test
  // on a nonzero exit.
  auto admin = [&](std::vector<std::string> words) {
    std::vector<std::string> args = {
        "admin",      "--remote", "127.0.0.1:" + std::to_string(ports.Admin), "--user", "Admin",
        "--password", "TwHelmo"};
    args.insert(args.end(), words.begin(), words.end());
    TToolResult result = RunTool(args, dir.File("scratch"));
    EXPECT_EQ(result.Status, 0) << result.Err;
  };
  // The reader gets read rights on Work only. It has no entry on Other, and the routes below
  // expect it not even to see that database.
  admin({"add-user", "reader", "--new-password", "secret1"});
  admin({"grant", "Work", "reader", "read"});
  // Runs a script through the tool's sql subcommand on the main port, as the given user, against
  // the named database.
  auto sql = [&](const std::string& user, const std::string& password, const std::string& database,
                 const std::string& script) {
    return RunTool(
        {"--remote", remote, "--user", user, "--password", password, "sql", database, "-c", script},
        dir.File("scratch"));
  };
  auto as_reader = [&](const std::string& database, const std::string& script) {
    return sql("reader", "secret1", database, script);
  };
  // The legitimate client: fills Work and later shows it as it was.
  std::string rows = "INSERT INTO items VALUES (1, 'one'); INSERT INTO items VALUES (2, 'two');";
  // The administrator puts two rows into Work and one into Other, the latter through a
  // database\table reference from a Work statement. The C++ escape leaves a single backslash in
  // the SQL.
  TToolResult filled = sql("Admin", "TwHelmo", "Work",
                           rows +
                               " INSERT INTO Other\\items VALUES "
                               "(9, 'nine')");
  ASSERT_EQ(filled.Status, 0) << filled.Err;
  // Taken after the fill, so any change a route makes shows in the comparison at the end.
  const std::map<std::string, std::string> before = Snapshot(dir.Path());

  // Another session's in-memory table: a client holds one while the reader tries it.
  TDataEngine client_engine;
  // A separate client session, logged in as the administrator, that holds an in-memory table the
  // reader must not reach.
  TRemoteDataSession* holder = CreateRemoteSession(client_engine);
  holder->RemoteSettings().Address = "127.0.0.1";
  holder->RemoteSettings().Port = ports.Main;
  holder->RemoteSettings().User = "Admin";
  holder->RemoteSettings().Password = "TwHelmo";
  ConnectRemoteSession(*holder);
  // The Memory database, opened with an empty directory path.
  TDataDirectory& holder_memory = holder->OpenDataDirectory("Memory", "", false);
  // Makes a fresh statement for each text, prepares and executes it, and answers the rows
  // affected.
  auto holder_run = [&](const std::string& text) {
    const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(holder_memory);
    TQueryStatement& statement = *statement_made;
    statement.PrepareStatement(text);
    statement.ExecuteStatement(false);
    return statement.RowsAffected();
  };
  holder_run("CREATE TABLE mine (ID INTEGER)");
  holder_run("INSERT INTO mine VALUES (42)");

  const std::string out = dir.File("outside/out.txt");
  // Each route names its database, its script and a piece of the error text the tool must report.
  struct Route {
    const char* what;
    const char* database;
    std::string script;
    const char* message;  // a piece of what the tool reports
  } routes[] = {
      {"import a file outside", "Memory",
       "CREATE TABLE t (line VARCHAR(250)); IMPORT TABLE t FROM \"" + secret + "\" DELIMITER '|'",
       "Access denied"},
      {"import /etc/passwd", "Memory",
       "CREATE TABLE t (line VARCHAR(250)); IMPORT TABLE t FROM \"/etc/passwd\" DELIMITER '|'",
       "Access denied"},
      {"export outside", "Memory",
       "CREATE TABLE t (line VARCHAR(250)); EXPORT TABLE t TO \"" + out + "\"", "Access denied"},
      {"export by a relative path", "Memory",
       "CREATE TABLE t (line VARCHAR(250)); EXPORT TABLE t TO \"../outside/x\"", "Access denied"},
      {"export by a backslash path", "Memory",
       "CREATE TABLE t (line VARCHAR(250)); EXPORT TABLE t TO '..\\outside\\x'", ""},
      {"export into the server's directory", "Memory",
       "CREATE TABLE t (line VARCHAR(250)); EXPORT TABLE t TO \"x.txt\"", "Access denied"},
      {"export from a readable database", "Work", "EXPORT TABLE items TO \"../outside/x.txt\"",
       "Access denied"},
      {"delete another database's rows", "Memory", "DELETE FROM Work\\items", "not authorized"},
      {"insert", "Memory", "INSERT INTO Work\\items VALUES (3, 'x')", "not authorized"},
      {"insert select", "Memory",
       "CREATE TABLE m (ID INTEGER, Name VARCHAR(20)); INSERT INTO m VALUES (5, 'five'); "
       "INSERT INTO Work\\items SELECT * FROM m",
       "not authorized"},
      {"update", "Memory", "UPDATE Work\\items SET Name = 'x'", "not authorized"},
      {"create", "Memory", "CREATE TABLE Work\\made (ID INTEGER)", "not authorized"},
      {"select into", "Memory", "SELECT * INTO Work\\made FROM Work\\items", "not authorized"},
      {"alter", "Memory", "ALTER TABLE Work\\items ADD COLUMN X INTEGER", "not authorized"},
      {"empty", "Memory", "EMPTY TABLE Work\\items", "not authorized"},
      {"optimize", "Memory", "OPTIMIZE TABLE Work\\items", "not authorized"},
      {"repair", "Memory", "REPAIR TABLE Work\\items", "not authorized"},
      {"rename", "Memory", "RENAME TABLE Work\\items TO gone", "not authorized"},
      {"drop", "Memory", "DROP TABLE Work\\items", "not authorized"},
      {"create index", "Memory", "CREATE INDEX ByName ON Work\\items (Name)", "not authorized"},
      {"import into another database", "Memory", "IMPORT TABLE Work\\items FROM \"x.txt\"",
       "not authorized"},
      {"a database without rights", "Memory", "SELECT * FROM Other\\items", "does not exist"},
      {"a transaction keeping writers out", "Work", "START TRANSACTION", "not authorized"},
      {"rename out of the database", "Work", "RENAME TABLE items TO \"../outside/x\"",
       "Expected table name"},
      {"rename by backslashes", "Work", "RENAME TABLE items TO [..\\outside\\x]",
       "Expected table name"},
      {"create by a path", "Memory", "CREATE TABLE \"../outside/t\" (ID INTEGER)",
       "Expected table name"},
      {"another session's in-memory table", "Memory", "SELECT * FROM mine", "does not exist"},
      {"drop another session's in-memory table", "Memory", "DROP TABLE mine", "does not exist"},
  };
  // Every route must fail with a nonzero status, and SCOPED_TRACE tags each failure with the
  // route's label.
  for (const Route& route : routes) {
    SCOPED_TRACE(route.what);
    TToolResult result = as_reader(route.database, route.script);
    EXPECT_NE(result.Status, 0) << result.Out;
    // The backslash-path export route gives an empty piece and so names no particular message.
    EXPECT_TRUE(Contains(result.Err, route.message)) << result.Err;
    // Messages name databases and tables, never the server's directories.
    EXPECT_FALSE(Contains(result.Err, dir.Path().string() + "/work")) << result.Err;
  }

  EXPECT_EQ(Snapshot(dir.Path()), before);  // nothing outside the databases, nor in them
  // Each export target is also looked for by name.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir.File("x.txt")));
  EXPECT_FALSE(fs::exists(dir.File("outside/x")));
  // The holder's table is as it made it; the legitimate client reads Work as it was.
  EXPECT_EQ(holder_run("UPDATE mine SET ID = 43"), 1u);
  holder->CloseDataDirectory(&holder_memory);
  client_engine.FreeSession(holder);
  // Read by the administrator, Work still has its two rows and Other still has its row of nine.
  TToolResult count = sql("Admin", "TwHelmo", "Work",
                          "SELECT COUNT(*) AS N FROM items; SELECT * FROM Other\\items");
  EXPECT_EQ(count.Status, 0) << count.Err;
  EXPECT_TRUE(Contains(count.Out, "2")) << count.Out;
  EXPECT_TRUE(Contains(count.Out, "nine")) << count.Out;
  // The reader may read what it was granted.
  TToolResult read = as_reader("Memory", "SELECT ID, Name FROM Work\\items ORDER BY ID");
  EXPECT_EQ(read.Status, 0) << read.Err;
  EXPECT_TRUE(Contains(read.Out, "two")) << read.Out;
  // The server process exits with status 0.
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace varsek::testing
