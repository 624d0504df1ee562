// The varsek command-line tool run as a real process on tables made through the engine: what
// info shows, backup and restore through the tool, backup-info, engine errors and usage errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/table_test_support.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/storage/table_header.h"
#include "tools/tool_test_support.h"

namespace varsek {
namespace {

using testing::Bytes;
using testing::Contains;
using testing::DiskFileExists;
using testing::InsertRecord;
using testing::LockScratchDirectory;
using testing::ReadDiskFile;
using testing::RunTool;
using testing::SampleDefinition;
using testing::TToolResult;

// Each test gets a scratch directory with two empty subdirectories: Db(), where the engine makes
// tables and the tool reads or writes, and Other(), where restores land.
class VarsekToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    std::filesystem::create_directory(Db());
    std::filesystem::create_directory(Other());
  }

  std::string Db() const { return scratch_.File("db"); }
  std::string Other() const { return scratch_.File("other"); }

  // Every tool run is handed the scratch directory path. The result carries the exit Status and
  // the captured Out and Err texts.
  TToolResult Run(const std::vector<std::string>& args) { return RunTool(args, scratch_.path()); }

  // "orders": ID, Name, Notes (a Memo) with a secondary index ByName on Name descending and
  // `records` records; "plain": ID and Name.
  void MakeTables(int records) {
    // The engine makes the tables in this process and is shut down before the method returns, so
    // the tool only ever runs against the finished files on disk.
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", Db() + "/", false);

    TTableDefinition definition = SampleDefinition(/*with_memo=*/true);
    // Name is made required with a default, and the user version is set to 3.7, so that info has
    // these values to print; the info test looks for both.
    definition.Fields[1].Required = true;
    definition.Fields[1].DefaultValue = "none";
    definition.Info.UserMajorVersion = 3;
    definition.Info.UserMinorVersion = 7;
    // LayoutFields works on a copy and fills record_size and blob_fields. ValidateSecondaryIndex
    // can then check the index against laid-out fields while definition keeps the fields as given.
    std::vector<TFieldDescriptor> laid_out = definition.Fields;
    uint16_t record_size = 0;
    uint16_t blob_fields = 0;
    ASSERT_FALSE(LayoutFields(laid_out, record_size, blob_fields).Failed());
    TIndexDescriptor by_name;
    by_name.IndexName = "ByName";
    by_name.NoCase = true;
    by_name.IndexFieldCount = 1;
    // Fields are numbered from 1, as info lists them, so 2 is Name; the index line expected by the
    // info test reads "(Name)".
    by_name.IndexFields[0] = 2;
    // 1024 is the same index page size that info is expected to report for orders.
    ASSERT_FALSE(ValidateSecondaryIndex({}, by_name, laid_out, 1024).Failed());
    definition.SecondaryIndexes = {by_name};
    directory.CreateTable("orders", false, definition);
    // plain has no Memo field, so it gets no BLOB file; both the info and restore checks depend on
    // this.
    directory.CreateTable("plain", false, SampleDefinition());

    TDataTable& table = directory.OpenTable("orders");
    // Record i gets the name "n" followed by i, so a count of 250 gives the names n0 to n249.
    for (int i = 0; i < records; ++i) InsertRecord(table, i, "n" + std::to_string(i));
    directory.CloseTable(table, false);
    engine.Shutdown();
  }

  LockScratchDirectory scratch_;
};

// Info output is matched by substrings that include the label padding, so any change to column
// widths or wording in the tool breaks these checks.
TEST_F(VarsekToolTest, InfoShowsHeaderFieldsIndexesAndFileSizes) {
  MakeTables(3);
  const TToolResult result = Run({"info", Db(), "orders"});
  ASSERT_EQ(result.Status, 0) << result.Err;
  EXPECT_TRUE(result.Err.empty()) << result.Err;
  const std::string& out = result.Out;
  for (const char* expected : {
           "Table orders",
           "Version            6",
           "Record count       3",
           "Encrypted          no",
           "Locale             0 ",
           "Index page size    1024",
           "BLOB block size    512",
           "Description        \"Orders\"",
           "User version       3.7",
           "  1 ID ",
           "  2 Name ",
           "String",
           "size=10",
           "required=yes default=\"none\"",
           "  3 Notes ",
           "Memo",
           "(primary)",
           "(RecordID) unique=yes",
           "ByName",
           "(Name) unique=no nocase=yes desc=no compression=none",
       }) {
    EXPECT_TRUE(Contains(out, expected)) << "missing \"" << expected << "\" in\n" << out;
  }
  // The three files' sizes as they are on disk.
  for (const char* file : {"orders.dat", "orders.idx", "orders.blb"}) {
    // Each size must appear as a whole number that ends a line; the leading space and the trailing
    // newline stop a match inside a longer number.
    const auto size = std::filesystem::file_size(Db() + "/" + file);
    EXPECT_TRUE(Contains(out, " " + std::to_string(size) + "\n")) << file << "\n" << out;
  }

  // A table without BLOB fields has no BLOB file.
  const TToolResult plain = Run({"info", Db(), "plain.dat"});
  // The table is named with its .dat extension here, and info still finds it; the BLOB line shows
  // a dash instead of a size.
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  EXPECT_TRUE(Contains(plain.Out, "BLOBs              -\n")) << plain.Out;
}

TEST_F(VarsekToolTest, BackupRestoreRoundTripsByteForByteAndBackupInfoListsTables) {
  MakeTables(250);
  const std::string backup = scratch_.File("db.bak");
  // The round trip runs once with compression level 0 and once with level 9, removing the old
  // backup first so each pass writes a new file. After the loop, backup holds the level 9 file
  // used by the single-table restore.
  for (const char* level : {"0", "9"}) {
    SCOPED_TRACE(level);
    std::filesystem::remove(backup);
    const TToolResult made =
        Run({"backup", Db(), backup, "--compression", level, "--description", "Nightly run"});
    ASSERT_EQ(made.Status, 0) << made.Err;
    EXPECT_TRUE(Contains(made.Out, "Backup of table orders completed")) << made.Out;
    EXPECT_TRUE(Contains(made.Out, "Backup of table plain completed")) << made.Out;
    // Not a terminal: progress as plain lines.
    EXPECT_TRUE(Contains(made.Out, "orders (data): 100%")) << made.Out;
    // The child's stdout is not a terminal, so progress must not use carriage returns to redraw a
    // line.
    EXPECT_EQ(made.Out.find('\r'), std::string::npos);

    const TToolResult info = Run({"backup-info", backup});
    ASSERT_EQ(info.Status, 0) << info.Err;
    EXPECT_TRUE(Contains(info.Out, "Description        \"Nightly run\"")) << info.Out;
    // The table list gives the count, then one indented name per line, with orders before plain.
    EXPECT_TRUE(Contains(info.Out, "Tables             2\n  orders\n  plain\n")) << info.Out;

    // All tables into an empty directory, then one named table.
    std::filesystem::remove_all(Other());
    std::filesystem::create_directory(Other());
    const TToolResult restored = Run({"restore", Other(), backup});
    ASSERT_EQ(restored.Status, 0) << restored.Err;
    for (const char* file : {"orders.dat", "orders.idx", "orders.blb", "plain.dat", "plain.idx"}) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(DiskFileExists(Other() + "/" + file));
      // Every restored file of both tables, the orders BLOB file included, must equal its original
      // byte for byte.
      EXPECT_EQ(ReadDiskFile(Other() + "/" + file), ReadDiskFile(Db() + "/" + file));
    }
  }

  std::filesystem::remove_all(Other());
  std::filesystem::create_directory(Other());
  // A table name after the backup file restores only that table, so orders.dat must not appear.
  const TToolResult one = Run({"restore", Other(), backup, "plain"});
  ASSERT_EQ(one.Status, 0) << one.Err;
  EXPECT_EQ(ReadDiskFile(Other() + "/plain.dat"), ReadDiskFile(Db() + "/plain.dat"));
  EXPECT_FALSE(DiskFileExists(Other() + "/orders.dat"));

  // A named subset only holds those tables.
  const std::string subset = scratch_.File("plain.bak");
  // A table name after the backup file also limits the backup itself; backup-info then lists one
  // table.
  ASSERT_EQ(Run({"backup", Db(), subset, "plain"}).Status, 0);
  const TToolResult info = Run({"backup-info", subset});
  EXPECT_TRUE(Contains(info.Out, "Tables             1\n  plain\n")) << info.Out;
}

// MakeTables(0) makes both tables but leaves orders empty. Each failure here exits with status 2
// and puts the engine's error number in stderr.
TEST_F(VarsekToolTest, EngineErrorsGoToStderrWithStatus2) {
  MakeTables(0);
  const TToolResult missing = Run({"info", Db(), "nosuch"});
  EXPECT_EQ(missing.Status, 2);
  EXPECT_TRUE(Contains(missing.Err, "11010")) << missing.Err;
  // An engine error writes nothing to stdout.
  EXPECT_TRUE(missing.Out.empty()) << missing.Out;

  const TToolResult no_file = Run({"backup-info", scratch_.File("none.bak")});
  EXPECT_EQ(no_file.Status, 2);
  EXPECT_TRUE(Contains(no_file.Err, "11010")) << no_file.Err;

  // A file that is not a backup: the engine's signature error, and restore changes nothing.
  const std::string bogus = scratch_.File("bogus.bak");
  { std::ofstream(bogus) << "not a backup file at all, just some text"; }
  const TToolResult bad = Run({"backup-info", bogus});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_TRUE(Contains(bad.Err, "12036")) << bad.Err;
  // plain.dat is read before the failed restore, so the check after it proves that restore wrote
  // nothing into the table.
  const Bytes before = ReadDiskFile(Db() + "/plain.dat");
  const TToolResult bad_restore = Run({"restore", Db(), bogus, "plain"});
  EXPECT_EQ(bad_restore.Status, 2);
  EXPECT_TRUE(Contains(bad_restore.Err, "12036")) << bad_restore.Err;
  EXPECT_EQ(ReadDiskFile(Db() + "/plain.dat"), before);

  // Backing up a missing table leaves no backup file behind.
  const TToolResult backup = Run({"backup", Db(), scratch_.File("x.bak"), "nosuch"});
  EXPECT_EQ(backup.Status, 2);
  EXPECT_TRUE(Contains(backup.Err, "11010")) << backup.Err;
  // A failed backup must not leave a partial x.bak behind.
  EXPECT_FALSE(DiskFileExists(scratch_.File("x.bak")));
}

// What a user reads names files as Linux writes their paths, never in the engine's "\" form.
TEST_F(VarsekToolTest, MessagesAndLogLinesShowLinuxPaths) {
  MakeTables(3);
  const std::string bogus = scratch_.File("bogus.bak");
  { std::ofstream(bogus) << "not a backup"; }
  const std::string backup = scratch_.File("db.bak");
  struct TCase {
    std::vector<std::string> Args;
    std::string Path;  // the file the output names
    bool ToStdout;
  };
  // Each case names the file its output must mention. Only the backup case succeeds, so only it is
  // checked on stdout with status 0; the others are checked on stderr with status 2.
  const std::vector<TCase> cases = {
      {{"backup-info", scratch_.File("none.bak")}, scratch_.File("none.bak"), false},
      {{"backup-info", bogus}, bogus, false},
      {{"restore", Db(), scratch_.File("none.bak")}, scratch_.File("none.bak"), false},
      {{"import", Db(), "plain", scratch_.File("none.txt")}, scratch_.File("none.txt"), false},
      {{"export", Db(), "plain", scratch_.File("nodir/out.txt")},
       scratch_.File("nodir/out.txt"),
       false},
      {{"backup", Db(), backup}, backup, true},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Args[0] + " " + test.Path);
    const TToolResult result = Run(test.Args);
    EXPECT_EQ(result.Status, test.ToStdout ? 0 : 2) << result.Err;
    const std::string& text = test.ToStdout ? result.Out : result.Err;
    EXPECT_TRUE(Contains(text, test.Path)) << text;
    // Neither the named path nor any other part of the text may hold a backslash.
    EXPECT_EQ(text.find('\\'), std::string::npos) << text;
  }
}

TEST_F(VarsekToolTest, UsageErrorsExit2AndHelpDescribesEveryOption) {
  // Covers no arguments, an unknown command, too few and too many operands, a missing option
  // value, a level out of range, a level that is not a number, an option the command does not
  // take, an unknown option, a global option without its value and an unknown global option.
  const std::vector<std::vector<std::string>> bad_lines = {
      {},
      {"frobnicate"},
      {"info", Db()},
      {"info", Db(), "a", "b"},
      {"backup-info"},
      {"backup", Db(), "x.bak", "--compression"},
      {"backup", Db(), "x.bak", "--compression", "12"},
      {"backup", Db(), "x.bak", "--compression", "fast"},
      {"restore", Db(), "x.bak", "--description", "d"},
      {"info", Db(), "t", "--bogus"},
      {"--password"},
      {"--verbose", "info", Db(), "t"},
  };
  for (const auto& line : bad_lines) {
    std::string shown;
    // Joins the words, each followed by a space, only for the trace text.
    for (const std::string& word : line) shown += word + " ";
    SCOPED_TRACE(shown);
    const TToolResult result = Run(line);
    EXPECT_EQ(result.Status, 2);
    EXPECT_TRUE(Contains(result.Err, "usage: varsek")) << result.Err;
    // Usage errors print to stderr alone.
    EXPECT_TRUE(result.Out.empty());
  }

  // Help is not an error: it exits with status 0 and prints its text on stdout.
  const TToolResult help = Run({"--help"});
  EXPECT_EQ(help.Status, 0);
  for (const char* expected : {"--password P", "varsek info DIR TABLE", "varsek backup DIR FILE",
                               "varsek restore DIR FILE", "varsek backup-info FILE"})
    EXPECT_TRUE(Contains(help.Out, expected)) << expected << "\n" << help.Out;
  // --help after a command shows that command's options, including the global --password.
  const TToolResult backup_help = Run({"backup", "--help"});
  EXPECT_EQ(backup_help.Status, 0);
  for (const char* expected : {"--compression N", "--description TEXT", "--password P"})
    EXPECT_TRUE(Contains(backup_help.Out, expected)) << expected << "\n" << backup_help.Out;
}

// The encrypted table is made by a separate engine whose scope ends before the tool runs.
TEST_F(VarsekToolTest, PasswordOpensAnEncryptedTable) {
  {
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    // The password is added to the session before FindPassword is called to fill
    // definition.Password.
    session.AddPassword("opensesame");
    TDataDirectory& directory = session.OpenDataDirectory("db", Db() + "/", false);
    TTableDefinition definition = SampleDefinition();
    definition.Password = session.FindPassword("opensesame");
    directory.CreateTable("secret", false, definition);
    engine.Shutdown();
  }
  const TToolResult refused = Run({"info", Db(), "secret"});
  // Without --password the tool cannot open the table and exits with status 2.
  EXPECT_EQ(refused.Status, 2);
  EXPECT_TRUE(Contains(refused.Err, "10498")) << refused.Err;
  // --password is a global option and goes before the command.
  const TToolResult opened = Run({"--password", "opensesame", "info", Db(), "secret"});
  ASSERT_EQ(opened.Status, 0) << opened.Err;
  EXPECT_TRUE(Contains(opened.Out, "Encrypted          yes")) << opened.Out;
}

}  // namespace
}  // namespace varsek
