// Splitting a script into statements at ";" with each statement's position in the script.
#include "engine/sql/sql_script.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace varsek {
namespace {

// Expected text of one statement, and the 1-based line and column where that text begins; blanks
// and leading comments before it are not counted.
struct TExpected {
  std::string Text;
  uint32_t Line;
  uint32_t Column;
};

struct TSplitCase {
  const char* Name;
  std::string Script;
  std::vector<TExpected> Statements;
};

// Compares every statement SplitSqlScript returns with the case, tagging each failure with the
// case name and then with the statement index.
void ExpectSplit(const TSplitCase& c) {
  SCOPED_TRACE(c.Name);
  const std::vector<TScriptStatement> got = SplitSqlScript(c.Script);
  // ASSERT rather than EXPECT, so that a count mismatch stops the test before the loop indexes
  // past either vector.
  ASSERT_EQ(got.size(), c.Statements.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // Text is converted so it can be compared with the expected std::string.
    EXPECT_EQ(std::string(got[i].Text), c.Statements[i].Text);
    EXPECT_EQ(got[i].Line, c.Statements[i].Line);
    EXPECT_EQ(got[i].Column, c.Statements[i].Column);
  }
}

// Columns come from characters before the statement: in "two on one line", "SELECT a FROM t;" is
// 16 characters, so the second statement starts at column 17.
TEST(SqlScript, SplitsAtSemicolonsOutsideStringsNamesAndComments) {
  const TSplitCase cases[] = {
      {"one statement without a semicolon", "SELECT * FROM t", {{"SELECT * FROM t", 1, 1}}},
      {"trailing semicolon and blanks", "  SELECT 1 FROM t ;  \n", {{"SELECT 1 FROM t", 1, 3}}},
      {"two on one line",
       "SELECT a FROM t;SELECT b FROM u",
       {{"SELECT a FROM t", 1, 1}, {"SELECT b FROM u", 1, 17}}},
      {"positions on later lines",
       "SELECT a\n  FROM t;\n\n   DELETE FROM u;",
       {{"SELECT a\n  FROM t", 1, 1}, {"DELETE FROM u", 4, 4}}},
      {"CR LF and lone CR end lines",
       "SELECT 1 FROM t;\r\n  SELECT 2 FROM t;\r SELECT 3 FROM t",
       {{"SELECT 1 FROM t", 1, 1}, {"SELECT 2 FROM t", 2, 3}, {"SELECT 3 FROM t", 3, 2}}},
      {"semicolon inside a string",
       "SELECT 'a;b' FROM t; SELECT 2 FROM t",
       {{"SELECT 'a;b' FROM t", 1, 1}, {"SELECT 2 FROM t", 1, 22}}},
      {"doubled quote inside a string",
       "SELECT 'it''s;' FROM t;X",
       {{"SELECT 'it''s;' FROM t", 1, 1}, {"X", 1, 24}}},
      {"semicolon inside quoted and bracketed names",
       "SELECT \"a;b\", [c;d] FROM t;Y",
       {{"SELECT \"a;b\", [c;d] FROM t", 1, 1}, {"Y", 1, 28}}},
      {"semicolon inside a line comment",
       "SELECT a -- not here; nor here\nFROM t; Z",
       {{"SELECT a -- not here; nor here\nFROM t", 1, 1}, {"Z", 2, 9}}},
      {"semicolon inside a block comment spanning lines",
       "SELECT /* x;\n y; */ a FROM t; Z",
       {{"SELECT /* x;\n y; */ a FROM t", 1, 1}, {"Z", 2, 18}}},
      {"leading comments are not part of the text",
       "-- header\n/* note */ SELECT a FROM t",
       {{"SELECT a FROM t", 2, 12}}},
      {"trailing comment is not part of the text",
       "SELECT a FROM t -- done\n",
       {{"SELECT a FROM t", 1, 1}}},
      {"empty statements are skipped", " ; ;; -- only a comment\n ; /* c */ ;", {}},
      {"empty script", "", {}},
      {"minus and slash are operators, not comments",
       "SELECT a-1, b/2 FROM t;W",
       {{"SELECT a-1, b/2 FROM t", 1, 1}, {"W", 1, 24}}},
  };
  for (const TSplitCase& c : cases) ExpectSplit(c);
}

// An open string, name or block comment swallows everything up to the end of the script,
// semicolons included. The resulting text is not trimmed: in the block-comment case it starts
// right after the previous semicolon, at column 17, with the line break.
TEST(SqlScript, LexicalFaultKeepsTheRestAsOneStatement) {
  const TSplitCase cases[] = {
      // The string ends at the line break: the parser reports it, so the splitter does not
      // guess where the statement was meant to end.
      {"unterminated string",
       "SELECT 1 FROM t; SELECT 'abc; FROM t;\nSELECT 3 FROM t",
       {{"SELECT 1 FROM t", 1, 1}, {"SELECT 'abc; FROM t;\nSELECT 3 FROM t", 1, 18}}},
      {"unterminated name as first token", "[abc; d", {{"[abc; d", 1, 1}}},
      {"unterminated block comment after a statement",
       "SELECT 1 FROM t;\n /* open; ",
       {{"SELECT 1 FROM t", 1, 1}, {"\n /* open; ", 1, 17}}},
      {"unterminated block comment inside a statement",
       "SELECT 1 /* open; FROM t",
       {{"SELECT 1 /* open; FROM t", 1, 1}}},
  };
  for (const TSplitCase& c : cases) ExpectSplit(c);
}

TEST(SqlScript, ZeroByteDoesNotEndTheScript) {
  // The explicit length of 32 keeps the embedded NUL and everything after it; built from the
  // pointer alone, the string would stop at "SELECT ".
  const std::string script("SELECT \0 FROM t; SELECT 2 FROM t", 32);
  const std::vector<TScriptStatement> got = SplitSqlScript(script);
  ASSERT_EQ(got.size(), 2u);
  // A string_view with length 15 makes the comparison include the NUL.
  EXPECT_EQ(got[0].Text, std::string_view("SELECT \0 FROM t", 15));
  EXPECT_EQ(got[1].Text, "SELECT 2 FROM t");
  // 7 + 1 + 7 characters of the first statement, then ";" and a blank, put the second statement's
  // first character at offset 17, so column 18.
  EXPECT_EQ(got[1].Column, 18u);
}

// Whether a statement is complete and where the text after it begins: what an interactive
// shell needs to run the finished statements and wait for the rest.
TEST(SqlScript, TellsEndedStatementsAndWhereTheirSemicolonEnds) {
  struct TEndCase {
    const char* Name;
    std::string Script;
    std::vector<std::pair<bool, size_t>> Ends;  // (ended, end offset) per statement
  };
  // End is the offset just past the semicolon, or the end of the script when the statement is
  // open. For example, "SELECT 1 -- c;\n ;" ends at 17, because the semicolon inside the comment
  // does not count. An unterminated string counts as ended, while an open block comment does not.
  const TEndCase cases[] = {
      {"ended by semicolon", "SELECT 1 FROM t;", {{true, 16}}},
      {"open at the end", "SELECT 1 FROM t;\nSELECT 2", {{true, 16}, {false, 25}}},
      {"semicolon after a comment", "SELECT 1 -- c;\n ; x", {{true, 17}, {false, 19}}},
      {"open string cannot be mended", "SELECT 'abc\n", {{true, 12}}},
      {"open block comment waits", "SELECT 1 /* more\n", {{false, 17}}},
  };
  for (const TEndCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TScriptStatement> got = SplitSqlScript(c.Script);
    ASSERT_EQ(got.size(), c.Ends.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // There is no SCOPED_TRACE for the index in this loop, so it is streamed into the failure
      // message instead.
      EXPECT_EQ(got[i].Ended, c.Ends[i].first) << i;
      EXPECT_EQ(got[i].End, c.Ends[i].second) << i;
    }
  }
}

}  // namespace
}  // namespace varsek
