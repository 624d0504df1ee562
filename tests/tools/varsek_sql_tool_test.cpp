// varsek sql run as a real process: where statements come from (-c, -f, standard input),
// the engine's message and exit status 2 for the first failing statement with its position in
// the whole script, usage errors, and the interactive shell on a pseudo-terminal with its dot
// commands. Fixture tables are made with varsek create and import.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_test_support.h"

namespace varsek {
namespace {

using testing::Contains;
using testing::ReadText;
using testing::RunTool;
using testing::ShellQuoted;
using testing::TToolResult;

// How often `text` stands as a line of its own on the terminal, a prompt in front of it not
// counted. With line editing the shell echoes each line as it reads it, so output starts a line
// of its own; reading plain lines, the terminal echoed the input as it arrived and output follows
// the prompt directly.
size_t TerminalLines(const std::string& screen, std::string_view text) {
  size_t count = 0;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find("\r\n", start);
    if (end == std::string::npos) end = screen.size();
    std::string_view line(screen.data() + start, end - start);
    for (bool stripped = true; stripped;) {
      stripped = false;
      for (std::string_view prompt : {"varsek> ", "   ...> "}) {
        if (line.starts_with(prompt)) {
          line.remove_prefix(prompt.size());
          stripped = true;
        }
      }
    }
    if (line == text) ++count;
    start = end + 2;
  }
  return count;
}

class VarsekSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/varsek-sqltool-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    scratch_ = name;
    db_ = scratch_ + "/db";
    std::filesystem::create_directory(db_);
    // "items": id (primary), name (indexed), qty, made; five rows, one with NULLs.
    ASSERT_EQ(Tool({"create", db_, "items", "--field", "id:Integer", "--field", "name:String:20",
                    "--field", "qty:Integer", "--field", "made:Date", "--primary", "id", "--index",
                    "ByName:name"})
                  .Status,
              0);
    WriteFile(scratch_ + "/items.csv",
              "1,\"apple\",7,2024-01-31\r\n2,\"pear, green\",3,2023-12-01\r\n"
              "3,\"kiwi\",12,2024-02-29\r\n4,,,\r\n5,\"fig\",7,2020-06-15\r\n");
    const TToolResult import = Tool({"import", db_, "items", scratch_ + "/items.csv"});
    ASSERT_EQ(import.Status, 0) << import.Err;
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(scratch_, error);
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  TToolResult Tool(const std::vector<std::string>& args) { return RunTool(args, scratch_); }
  TToolResult Sql(const std::string& script, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"sql", db_, "-c", script};
    args.insert(args.end(), options.begin(), options.end());
    return Tool(args);
  }

  // The tool with `input` on standard input: a file, or a pseudo-terminal (through script(1))
  // when `terminal` is set, so that the tool sees a terminal and starts its shell.
  TToolResult WithInput(const std::vector<std::string>& args, const std::string& input,
                        bool terminal) {
    WriteFile(scratch_ + "/in.txt", input);
    std::string command = ShellQuoted(VARSEK_TOOL_PATH);
    for (const std::string& arg : args) command += " " + ShellQuoted(arg);
    std::string line;
    if (terminal) {
      // The history file goes to the scratch directory, not the user's home.
      line = "HOME=" + ShellQuoted(scratch_) + " TERM=dumb script -qec " + ShellQuoted(command) +
             " /dev/null";
    } else {
      line = command;
    }
    line += " <" + ShellQuoted(scratch_ + "/in.txt") + " >" + ShellQuoted(scratch_ + "/out.txt") +
            " 2>" + ShellQuoted(scratch_ + "/err.txt");
    const int raw = std::system(line.c_str());
    TToolResult result;
    result.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.Out = ReadText(scratch_ + "/out.txt");
    result.Err = ReadText(scratch_ + "/err.txt");
    return result;
  }

  std::string scratch_;
  std::string db_;
};

// A statement that does not parse: the engine's message with the position in the whole script
// on stderr, nothing on stdout, exit status 2.
TEST_F(VarsekSqlTest, ParseErrorReportsItsPlaceInTheWholeScript) {
  struct TCase {
    const char* Name;
    std::string Script;
    const char* Position;
  };
  const TCase cases[] = {
      {"first token", "FOO bar", "at line 1, column 1"},
      {"after comments and blank lines", "-- note\n\n  /* x; */ FOO bar", "at line 3, column 12"},
      {"after empty statements", " ; ;\r\n\t; FOO", "at line 2, column 4"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TToolResult result = Sql(c.Script);
    EXPECT_EQ(result.Status, 2);
    EXPECT_EQ(result.Out, "");
    EXPECT_TRUE(Contains(result.Err, "SQL parsing error - ")) << result.Err;
    EXPECT_TRUE(Contains(result.Err, c.Position)) << result.Err;
  }
}

TEST_F(VarsekSqlTest, ScriptFromFileAndStandardInput) {
  // The same failing script through each source reports the same position.
  const std::string script = "\n\n   BAD statement;\nSELECT * FROM items";
  WriteFile(scratch_ + "/script.sql", script);
  const TToolResult from_file = Tool({"sql", db_, "-f", scratch_ + "/script.sql"});
  const TToolResult from_stdin = WithInput({"sql", db_}, script, false);
  for (const TToolResult& result : {from_file, from_stdin}) {
    EXPECT_EQ(result.Status, 2);
    EXPECT_TRUE(Contains(result.Err, "at line 3, column 4")) << result.Err;
  }
  // Blanks and comments only: nothing runs, nothing is printed.
  for (const TToolResult& result :
       {Sql(""), Sql(" ;; -- nothing\n"), WithInput({"sql", db_}, "/* x */", false)}) {
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_EQ(result.Out, "");
    EXPECT_EQ(result.Err, "");
  }
}

TEST_F(VarsekSqlTest, UsageErrors) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Message;
  };
  const TCase cases[] = {
      {{"sql", db_, "-c", "x", "-f", "y"}, "-c and -f exclude each other"},
      {{"sql", db_, "-f", scratch_ + "/missing.sql"}, "cannot read"},
      {{"sql"}, "too few arguments for sql"},
      {{"sql", db_, "extra"}, "too many arguments for sql"},
      {{"sql", db_, "-c"}, "-c needs a value"},
      {{"sql", db_, "--tsv"}, "unknown option --tsv"},
  };
  for (const TCase& c : cases) {
    const TToolResult result = Tool(c.Args);
    EXPECT_EQ(result.Status, 2) << c.Message;
    EXPECT_TRUE(Contains(result.Err, c.Message)) << result.Err;
  }
  const TToolResult help = Tool({"sql", "--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_TRUE(Contains(help.Out, "varsek sql DIR [--csv] [--plan] [-c TEXT | -f FILE]"));
  EXPECT_TRUE(Contains(Tool({"--help"}).Out, "varsek sql DIR"));
}

// The shell on a terminal: dot commands, a statement over two lines with the continuation
// prompt, a failing statement that does not end the shell, and .quit.
TEST_F(VarsekSqlTest, ShellRunsDotCommandsAndGoesOnAfterAFailure) {
  const TToolResult result = WithInput({"sql", db_},
                                       ".tables\n"
                                       ".schema items\n"
                                       ".plan maybe\n"
                                       "BAD\n"
                                       "  statement;\n"
                                       ".timer on\n"
                                       ".schema nosuch\n"
                                       "FOO; BAR\n"
                                       "  baz;\n"
                                       ".tables\n"
                                       ".quit\n"
                                       ".tables\n",
                                       true);
  EXPECT_EQ(result.Status, 0) << result.Out;
  const std::string& out = result.Out;  // the terminal shows stdout and stderr together
  EXPECT_TRUE(Contains(out, "varsek> ")) << out;
  EXPECT_TRUE(Contains(out, "   ...> ")) << out;
  EXPECT_TRUE(Contains(out,
                       "CREATE TABLE \"items\" (\r\n"
                       "  \"id\" INTEGER,\r\n"
                       "  \"name\" VARCHAR(20),\r\n"
                       "  \"qty\" INTEGER,\r\n"
                       "  \"made\" DATE,\r\n"
                       "  PRIMARY KEY (\"id\")\r\n"
                       ");\r\n"
                       "CREATE INDEX \"ByName\" ON \"items\" (\"name\");"))
      << out;
  EXPECT_TRUE(Contains(out, "unknown or incomplete command .plan maybe")) << out;
  EXPECT_TRUE(Contains(out, "SQL parsing error - ")) << out;
  EXPECT_TRUE(Contains(out, "at line 1, column 1")) << out;
  // Two statements begun on one line: the second, finished on the next line, reports its
  // place in the lines as typed.
  EXPECT_TRUE(Contains(out, "found BAR in SQL statement at line 1, column 6")) << out;
  // The missing table's error, then .tables still answers: "items" once per .tables before
  // .quit, and the .tables after .quit never runs.
  EXPECT_TRUE(Contains(out, "nosuch")) << out;
  EXPECT_EQ(TerminalLines(out, "items"), 2u) << out;
}

TEST_F(VarsekSqlTest, ShellEndsAtEndOfInput) {
  const TToolResult result = WithInput({"sql", db_}, ".tables\n", true);
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(TerminalLines(result.Out, "items"), 1u) << result.Out;
}

TEST_F(VarsekSqlTest, SelectResultsAsCsvAndAsTable) {
  const TToolResult csv =
      Sql("SELECT id, name, qty, made FROM items WHERE qty = 7 OR id = 4 ORDER BY id", {"--csv"});
  EXPECT_EQ(csv.Status, 0) << csv.Err;
  EXPECT_EQ(csv.Out,
            "id,name,qty,made\r\n"
            "1,apple,7,2024-01-31\r\n"
            "4,,,\r\n"
            "5,fig,7,2020-06-15\r\n");
  EXPECT_EQ(csv.Err, "");

  const TToolResult quoted = Sql("SELECT name FROM items WHERE id = 2", {"--csv"});
  EXPECT_EQ(quoted.Out, "name\r\n\"pear, green\"\r\n");

  const TToolResult table = Sql("SELECT id, name FROM items WHERE id <= 2 ORDER BY id");
  EXPECT_EQ(table.Status, 0) << table.Err;
  EXPECT_EQ(table.Out,
            "id | name\n"
            "-- | -----------\n"
            " 1 | apple\n"
            " 2 | pear, green\n");
}

TEST_F(VarsekSqlTest, FirstFailureEndsTheRun) {
  const TToolResult result =
      Sql("SELECT id FROM items WHERE id = 1;\n"
          "SELECT nosuch FROM items;\n"
          "SELECT id FROM items WHERE id = 2",
          {"--csv"});
  EXPECT_EQ(result.Status, 2);
  EXPECT_EQ(result.Out, "id\r\n1\r\n");  // the third statement never ran
  EXPECT_TRUE(Contains(result.Err, "at line 2, column 8")) << result.Err;
}

TEST_F(VarsekSqlTest, PlanComesBeforeTheResult) {
  const TToolResult result = Sql("SELECT id FROM items WHERE id = 3", {"--plan", "--csv"});
  EXPECT_EQ(result.Status, 0) << result.Err;
  const size_t plan = result.Out.find(std::string(80, '='));
  const size_t rows = result.Out.find("id\r\n3\r\n");
  ASSERT_NE(plan, std::string::npos) << result.Out;
  ASSERT_NE(rows, std::string::npos) << result.Out;
  EXPECT_LT(plan, rows);
  EXPECT_TRUE(Contains(result.Out, "rows affected in ")) << result.Out;
}

// The tool reads each result once, so it asks for a live one: a SELECT of the table's columns
// (all or some of them, computed ones too) reads the table itself and its plan says so; one that
// cannot be live is canned as before.
TEST_F(VarsekSqlTest, SelectsReadTheTableLiveWhereTheyCan) {
  const TToolResult live =
      Sql("SELECT * FROM items WHERE id >= 4 ORDER BY id", {"--plan", "--csv"});
  EXPECT_EQ(live.Status, 0) << live.Err;
  EXPECT_TRUE(Contains(live.Out, "Result set will be live\n")) << live.Out;
  EXPECT_TRUE(
      Contains(live.Out, "Result set will be ordered by the primary index for the table items"))
      << live.Out;
  EXPECT_TRUE(Contains(live.Out, "id,name,qty,made\r\n4,,,\r\n5,fig,7,2020-06-15\r\n")) << live.Out;
  const TToolResult some =
      Sql("SELECT qty AS n, id * 10 AS tens FROM items WHERE id >= 4", {"--plan", "--csv"});
  EXPECT_EQ(some.Status, 0) << some.Err;
  EXPECT_TRUE(Contains(some.Out, "Result set will be live\n")) << some.Out;
  EXPECT_TRUE(Contains(some.Out, "n,tens\r\n,40\r\n7,50\r\n")) << some.Out;
  const TToolResult canned =
      Sql("SELECT DISTINCT id FROM items WHERE id >= 4", {"--plan", "--csv"});
  EXPECT_EQ(canned.Status, 0) << canned.Err;
  EXPECT_TRUE(Contains(canned.Out, "Result set will be canned\n")) << canned.Out;
  EXPECT_TRUE(Contains(canned.Out, "id\r\n4\r\n5\r\n")) << canned.Out;
}

// The shell runs a statement typed over two lines and two on one line, with .plan and .timer.
TEST_F(VarsekSqlTest, ShellRunsStatementsWithPlanAndTimer) {
  const TToolResult result =
      WithInput({"sql", db_},
                "SELECT id, qty\n"
                "  FROM items WHERE id = 3;\n"
                ".plan on\n"
                ".timer on\n"
                "SELECT name FROM items WHERE id = 5; SELECT qty FROM items WHERE id = 1;\n"
                ".plan off\n"
                ".timer off\n"
                "SELECT id FROM items WHERE id = 2;\n",
                true);
  EXPECT_EQ(result.Status, 0) << result.Out;
  const std::string& out = result.Out;
  EXPECT_TRUE(Contains(out, "id | qty\r\n-- | ---\r\n 3 |  12\r\n")) << out;
  const size_t plan = out.find(">>>>> 1 rows affected in ");
  const size_t fig = out.find("name\r\n----\r\nfig\r\n");
  ASSERT_NE(plan, std::string::npos) << out;
  ASSERT_NE(fig, std::string::npos) << out;
  EXPECT_LT(plan, fig);
  EXPECT_TRUE(Contains(out, "qty\r\n---\r\n  7\r\n")) << out;
  // Timed twice (the two statements with .timer on), planned twice.
  size_t timed = 0;
  for (size_t at = out.find("Time: "); at != std::string::npos; at = out.find("Time: ", at + 1))
    ++timed;
  EXPECT_EQ(timed, 2u) << out;
  size_t planned = 0;
  for (size_t at = out.find(">>>>> "); at != std::string::npos; at = out.find(">>>>> ", at + 1))
    ++planned;
  EXPECT_EQ(planned, 2u) << out;
  EXPECT_TRUE(Contains(out, "id\r\n--\r\n 2\r\n")) << out;
}

TEST_F(VarsekSqlTest, OtherStatementsReportRowsAffected) {
  // With CSV, stdout holds result sets only; the count goes to stderr.
  const TToolResult csv = Sql("EMPTY TABLE items", {"--csv"});
  EXPECT_EQ(csv.Status, 0) << csv.Err;
  EXPECT_EQ(csv.Out, "");
  EXPECT_TRUE(Contains(csv.Err, " rows affected\n")) << csv.Err;
  const TToolResult table = Sql("EMPTY TABLE items");
  EXPECT_EQ(table.Status, 0) << table.Err;
  EXPECT_TRUE(Contains(table.Out, " rows affected\n")) << table.Out;
}

TEST_F(VarsekSqlTest, ScriptFileCreatesFillsAndChangesTables) {
  // One file that builds a table, fills it, changes its structure and checks it; the counts come
  // in statement order and the last SELECT sees every change.
  WriteFile(scratch_ + "/build.sql",
            "CREATE TABLE orders (id INTEGER, item VARCHAR(20), PRIMARY KEY (id));\n"
            "INSERT INTO orders VALUES (1, 'apple');\n"
            "INSERT INTO orders (item, id) VALUES ('fig', 15);\n"
            "CREATE INDEX ByItem ON orders (item);\n"
            "ALTER TABLE orders ADD COLUMN amount INTEGER DEFAULT 5;\n"
            "/* a comment; with a semicolon */ INSERT INTO orders VALUES (2, 'x;y', 9);\n"
            "SELECT id, item, amount FROM orders ORDER BY id;\n");
  const TToolResult run = Tool({"sql", db_, "--csv", "-f", scratch_ + "/build.sql"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err,
            "0 rows affected\n1 rows affected\n1 rows affected\n0 rows affected\n"
            "0 rows affected\n1 rows affected\n");
  EXPECT_EQ(run.Out, "id,item,amount\r\n1,apple,5\r\n2,x;y,9\r\n15,fig,5\r\n");
}

TEST_F(VarsekSqlTest, VerifyAndRepairPrintTheirLogLines) {
  struct Case {
    const char* Sql;
    const char* Line;
  };
  const Case cases[] = {{"VERIFY TABLE items", "Verification of table "},
                        {"REPAIR TABLE items", "Repair of table "}};
  for (const Case& c : cases) {
    const TToolResult table = Sql(c.Sql);
    EXPECT_EQ(table.Status, 0) << table.Err;
    EXPECT_TRUE(Contains(table.Out, c.Line)) << table.Out;
    // The log comes before the count of the statement.
    EXPECT_LT(table.Out.find(c.Line), table.Out.find(" rows affected")) << table.Out;
    const TToolResult csv = Sql(c.Sql, {"--csv"});
    EXPECT_EQ(csv.Out, "") << c.Sql;
    EXPECT_TRUE(Contains(csv.Err, c.Line)) << csv.Err;
  }
}

}  // namespace
}  // namespace varsek
