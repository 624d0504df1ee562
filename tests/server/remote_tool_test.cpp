// The varsek tool with --remote as a real process against a varsekserver process: DIR names the
// server's database, --user and --password are the login, table passwords go in
// --table-password, and a failed login or a misused option ends with status 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/storage/field_types.h"
#include "schema_test_support.h"
#include "server_program_support.h"
#include "server_test_support.h"
#include "tools/tool_test_support.h"

namespace varsek::testing {
namespace {

TEST(RemoteTool, CommandsRunThroughTheServer) {
  // The temporary directory holds both the server's database directory and a scratch directory,
  // which is the tool's working directory, so anything the tool writes on its own side lands in
  // scratch rather than next to the tables.
  TempDirectory dir;
  const std::string shop = dir.File("shop");
  fs::create_directories(shop);
  fs::create_directories(dir.File("scratch"));
  {
    // The orders table is made with the engine directly, before the server starts, so the server
    // opens a directory that already holds a table. The block ends the session and the engine
    // before the server process is started.
    TDataEngine engine;
    TDataSession* session = engine.CreateSession();
    TTableDefinition definition;
    definition.Info.IndexPageSize = 1024;
    definition.Info.BlobBlockSize = 512;
    definition.Fields = {MakeField(1, "ID", kTypeInteger)};
    session->OpenDataDirectory("Shop", shop, false).CreateTable("orders", false, definition);
    engine.FreeSession(session);
  }
  Program server;
  // The server is started with the alias Shop mapped to the shop path. A zero port means it did
  // not come up, and ASSERT stops the test because every later step needs it.
  const uint16_t port = StartServerProgram(server, dir.Path().string(), {"Shop=" + shop});
  ASSERT_NE(port, 0);
  const std::string remote = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> login = {"--remote", remote,       "--user",
                                          "Admin",    "--password", "TwHelmo"};
  // The run helper puts the remote address and the Admin login in front of each argument list and
  // runs the tool in scratch. The cases that test the login itself call RunTool directly instead.
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), login.begin(), login.end());
    return RunTool(args, dir.File("scratch"));
  };

  // The same backup runs in three variants: plain, encrypted with compression level 9, and with a
  // table password the table does not need. Each variant must succeed and write shop.bak in the
  // server's directory, not in scratch. The file is removed so the next variant's check cannot
  // pass on a leftover.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                {"--encrypted", "--compression", "9"},
                                                {"--table-password", "unused"}}) {
    std::vector<std::string> args = extra;
    // The options come first, so each variant's extra flags go ahead of the command word, the
    // database alias, the backup name and the table.
    for (const char* word : {"backup", "Shop", "shop.bak", "orders"}) args.push_back(word);
    TToolResult backup = run(args);
    EXPECT_EQ(backup.Status, 0) << backup.Err;
    EXPECT_TRUE(fs::exists(fs::path(shop) / "shop.bak"));
    fs::remove(fs::path(shop) / "shop.bak");
  }
  // The login's password from the environment, kept out of the process list; without it (and
  // without a terminal to ask on) the login fails.
  {
    // With no --password here, the tool must take the password from VARSEK_PASSWORD. The overwrite
    // flag 1 replaces any inherited value, and the variable is unset before the second run so that
    // run has neither source.
    std::vector<std::string> args = {"--remote", remote, "--user",  "Admin",
                                     "backup",   "Shop", "env.bak", "orders"};
    ::setenv("VARSEK_PASSWORD", "TwHelmo", 1);
    TToolResult from_environment = RunTool(args, dir.File("scratch"));
    ::unsetenv("VARSEK_PASSWORD");
    EXPECT_EQ(from_environment.Status, 0) << from_environment.Err;
    EXPECT_TRUE(fs::exists(fs::path(shop) / "env.bak"));
    // Without the variable and without a terminal, the tool gets no valid password and must end
    // with status 2 and the login message.
    TToolResult without = RunTool(args, dir.File("scratch"));
    EXPECT_EQ(without.Status, 2);
    EXPECT_TRUE(Contains(without.Err, "login information provided is invalid")) << without.Err;
  }
  // A backup without table names takes every table the server lists; restore reads them back.
  TToolResult backup = run({"backup", "shop", "all.bak"});
  ASSERT_EQ(backup.Status, 0) << backup.Err;
  // Deleting orders.dat means the existence check after restore can pass only if the restore wrote
  // the file back from all.bak.
  fs::remove(fs::path(shop) / "orders.dat");
  TToolResult restore = run({"restore", "Shop", "all.bak"});
  EXPECT_EQ(restore.Status, 0) << restore.Err;
  EXPECT_TRUE(fs::exists(fs::path(shop) / "orders.dat"));

  // The commands that need only cursors print what they print locally on the same table.
  const std::string csv = dir.File("scratch/in.csv");
  {
    std::FILE* file = std::fopen(csv.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // This writes 300 rows of multiples of 7, from 7 to 2100, with CRLF line ends. The filter ID >
    // 1000 then matches from 143 * 7 = 1001 up to 2100, which is 158 rows, and the count must
    // agree between the local and the remote run.
    for (int i = 1; i <= 300; ++i) std::fprintf(file, "%d\r\n", i * 7);
    std::fclose(file);
  }
  TToolResult imported = run({"import", "Shop", "orders", csv});
  ASSERT_EQ(imported.Status, 0) << imported.Err;
  EXPECT_TRUE(Contains(imported.Out, "300 records imported")) << imported.Out;
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"dump", "TABLE", "orders"},
        {"count", "TABLE", "orders", "--filter", "ID > 1000"},
        {"info", "TABLE", "orders"},
        {"export", "TABLE", "orders", "OUT", "--header"}}) {
    SCOPED_TRACE(command[0]);
    // Each command runs twice on the same table: locally with the directory path in place of
    // TABLE, and through the server with the alias. The placeholder OUT becomes a different
    // scratch file for each run, so the two exports can be compared after the loop.
    std::vector<std::string> local_args = command, remote_args = command;
    local_args[1] = shop;
    remote_args[1] = "Shop";
    for (auto* args : {&local_args, &remote_args})
      for (std::string& word : *args)
        if (word == "OUT")
          word = dir.File(args == &local_args ? "scratch/local.csv" : "scratch/remote.csv");
    TToolResult local = RunTool(local_args, dir.File("scratch"));
    TToolResult through_server = run(remote_args);
    ASSERT_EQ(local.Status, 0) << local.Err;
    ASSERT_EQ(through_server.Status, 0) << through_server.Err;
    // If "Files" is absent from the output, find returns npos and substr keeps the whole text, so
    // the comparison then covers all of the output.
    if (command[0] == "info") {
      // The files are the server's: the client shows no sizes.
      EXPECT_TRUE(Contains(through_server.Out, "Record count       300")) << through_server.Out;
      EXPECT_EQ(through_server.Out.substr(0, through_server.Out.find("Files")),
                local.Out.substr(0, local.Out.find("Files")));
    } else {
      EXPECT_EQ(through_server.Out, local.Out);
    }
  }
  const std::string exported = ReadText(dir.File("scratch/remote.csv"));
  EXPECT_EQ(exported, ReadText(dir.File("scratch/local.csv")));
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 301);  // header and 300 rows

  // Table maintenance by name through the server: log lines come back as the local run
  // prints them, files change in the server's directory.
  TToolResult created = run({"create", "Shop", "items", "--field", "ID:integer", "--field",
                             "Name:string:20", "--primary", "ID", "--index", "ByName:Name"});
  // The create call gives items a primary key on ID and a named index ByName. The later optimize
  // call refers to that index by name.
  ASSERT_EQ(created.Status, 0) << created.Err;
  EXPECT_TRUE(fs::exists(fs::path(shop) / "items.dat"));
  TToolResult verified = run({"verify", "Shop", "items"});
  EXPECT_EQ(verified.Status, 0) << verified.Err;
  EXPECT_TRUE(Contains(verified.Out, "Verification of table ")) << verified.Out;
  EXPECT_TRUE(Contains(verified.Out, " completed at ")) << verified.Out;
  TToolResult repaired = run({"repair", "Shop", "items", "--rebuild-indexes"});
  EXPECT_EQ(repaired.Status, 0) << repaired.Err;
  EXPECT_TRUE(Contains(repaired.Out, "Repair of table ")) << repaired.Out;
  EXPECT_EQ(run({"optimize", "Shop", "items", "--index", "ByName", "--no-backup"}).Status, 0);
  // Copy, rename and delete are each checked by the .dat file in the server's directory: twin.dat
  // appears, is replaced by renamed.dat, and is then removed.
  EXPECT_EQ(run({"copy", "Shop", "items", "twin"}).Status, 0);
  EXPECT_TRUE(fs::exists(fs::path(shop) / "twin.dat"));
  EXPECT_EQ(run({"rename", "Shop", "twin", "renamed"}).Status, 0);
  EXPECT_TRUE(fs::exists(fs::path(shop) / "renamed.dat"));
  EXPECT_FALSE(fs::exists(fs::path(shop) / "twin.dat"));
  EXPECT_EQ(run({"delete", "Shop", "renamed"}).Status, 0);
  EXPECT_FALSE(fs::exists(fs::path(shop) / "renamed.dat"));
  // Through an open cursor: index changes and empty.
  TToolResult added = run({"add-index", "Shop", "orders", "ByID:ID:unique,desc"});
  EXPECT_EQ(added.Status, 0) << added.Err;
  // ByID already exists from the line above, so adding an index with the same name again must end
  // with status 2 before the drop.
  TToolResult duplicate = run({"add-index", "Shop", "orders", "ByID:ID"});
  EXPECT_EQ(duplicate.Status, 2);
  EXPECT_EQ(run({"drop-index", "Shop", "orders", "ByID"}).Status, 0);
  // After empty, info must report a record count of 0, and verify must still pass on the emptied
  // table.
  EXPECT_EQ(run({"empty", "Shop", "orders"}).Status, 0);
  TToolResult emptied = run({"info", "Shop", "orders"});
  EXPECT_TRUE(Contains(emptied.Out, "Record count       0")) << emptied.Out;
  EXPECT_EQ(run({"verify", "Shop", "orders"}).Status, 0);
  // items still exists from the create above, because copy, rename and delete touched only its
  // copy, so creating it again must fail with "already exists".
  TToolResult exists = run({"create", "Shop", "items", "--field", "ID:integer"});
  EXPECT_EQ(exists.Status, 2);
  EXPECT_TRUE(Contains(exists.Err, "already exists")) << exists.Err;

  // Each case carries its full argument list, because some cases leave out the login or the remote
  // address, and each ends with status 2. The last field is text the error output must contain.
  struct Failure {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  } failures[] = {
      {"wrong login",
       {"--remote", remote, "--user", "Admin", "--password", "wrong", "backup", "Shop", "x.bak"},
       "login information provided is invalid"},
      {"unknown database",
       {"--remote", remote, "--user", "Admin", "--password", "TwHelmo", "backup", "Nowhere",
        "x.bak"},
       ""},
      {"a file outside the database",
       {"--remote", remote, "--user", "Admin", "--password", "TwHelmo", "backup", "Shop",
        "../x.bak"},
       ""},
      {"user without remote", {"--user", "Admin", "backup", shop, "x.bak"}, "need --remote"},
      {"bad port", {"--remote", "127.0.0.1:99999", "backup", "Shop", "x.bak"}, "--remote takes"},
      {"bad compression",
       {"--remote", remote, "--compression", "12", "backup", "Shop", "x.bak"},
       "--compression takes"},
      {"a command that reads a local file",
       {"--remote", remote, "--user", "Admin", "--password", "TwHelmo", "backup-info", "x.bak"},
       "backup-info does not run through a server yet"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    TToolResult result = RunTool(failure.args, dir.File("scratch"));
    EXPECT_EQ(result.Status, 2) << result.Out;
    EXPECT_TRUE(Contains(result.Err, failure.message)) << result.Err;
  }
  // No failing backup may leave x.bak anywhere. With shop at dir/shop, the path "../x.bak" would
  // land at dir/x.bak, which is the first check.
  EXPECT_FALSE(fs::exists(dir.File("x.bak")));
  EXPECT_FALSE(fs::exists(fs::path(shop) / "x.bak"));
  // The server is stopped last, and its exit status must be 0.
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace varsek::testing
