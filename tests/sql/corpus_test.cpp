// The SQL corpus (tests/sql/corpus/*.test, format in corpus_support.h): each file runs against
// its own scratch directory, its fixture tables made through the cursor, every statement
// through TQueryStatement, every query's rows compared with the expected values (taken from
// SQLite where the dialects agree, by hand where they differ).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "corpus_support.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"

namespace varsek {
namespace {

// Collects the bare file names of the ".test" entries in VARSEK_SQL_CORPUS_DIR, sorted so that the
// test instances come in a stable order.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VARSEK_SQL_CORPUS_DIR))
    if (entry.path().extension() == ".test") files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Binary mode passes any '\r' bytes on to ParseCorpus, which strips them. A file that cannot be
// opened reads as empty, and Runs then stops at its check for a non-empty record list.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SqlCorpus : public ::testing::TestWithParam<std::string> {
 protected:
  // mkdtemp creates a new directory and fills in the XXXXXX suffix, so each corpus file runs in
  // its own scratch directory.
  void SetUp() override {
    char name[] = "/tmp/varsek-corpus-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    path_ = name;
    engine_.Startup("varsek.lck");
    directory_ = &engine_.CreateSession()->OpenDataDirectory("corpus", path_ + "/", false);
  }
  // The engine is shut down before its files are removed; the error_code overload keeps a failed
  // removal from throwing in teardown.
  void TearDown() override {
    engine_.Shutdown();
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }

  std::vector<corpus::TRecord> Records() {
    const std::string file = GetParam();
    return corpus::ParseCorpus(ReadFile(std::string(VARSEK_SQL_CORPUS_DIR) + "/" + file), file);
  }

  TDataEngine engine_;
  TDataDirectory* directory_ = nullptr;
  std::string path_;
};

// Both sides are compared as one joined text, so a mismatch shows the whole list of values at
// once.
std::string Joined(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) text += value + "\n";
  return text;
}

// Records run in file order against one directory, so a fixture table made by an earlier record is
// there for later ones. SCOPED_TRACE tags each failure with "file:line".
TEST_P(SqlCorpus, Runs) {
  std::vector<corpus::TRecord> records;
  ASSERT_NO_THROW(records = Records());
  ASSERT_FALSE(records.empty());
  for (const corpus::TRecord& record : records) {
    SCOPED_TRACE(GetParam() + ":" + std::to_string(record.Line));
    if (record.Skip) continue;
    if (record.Kind == corpus::TRecordKind::Table) {
      ASSERT_NO_THROW(corpus::CreateFixtureTable(*directory_, record.Table, path_));
      continue;
    }
    // An empty failure text means the statement ran; a StatementError record checks that the text
    // is not empty and contains its expected message.
    std::string failure;
    std::vector<std::string> values;
    try {
      TQueryStatement statement(*directory_);
      statement.PrepareStatement(record.Sql);
      const std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
      if (record.Kind == corpus::TRecordKind::Query) {
        // A query that returns no result object is recorded as a failure instead of dereferencing
        // a null pointer.
        if (!result) throw std::runtime_error("the query returned no result");
        values = corpus::ResultValues(result->Cursor(), record.Types, record.RowSort,
                                      record.ColumnNames);
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
    switch (record.Kind) {
      case corpus::TRecordKind::StatementOk:
        EXPECT_EQ(failure, "") << record.Sql;
        break;
      case corpus::TRecordKind::StatementError:
        EXPECT_NE(failure, "") << "expected to fail: " << record.Sql;
        EXPECT_NE(failure.find(record.ErrorText), std::string::npos)
            << record.Sql << "failed with: " << failure;
        break;
      case corpus::TRecordKind::Query:
        EXPECT_EQ(failure, "") << record.Sql;
        EXPECT_EQ(Joined(values), Joined(record.Expected)) << record.Sql;
        break;
      case corpus::TRecordKind::Table:
        break;
    }
  }
}

// The instance name is the file name without its extension, with each non-alphanumeric character
// replaced by '_' because gtest names must be identifiers: "join-basic.test" gives "join_basic".
INSTANTIATE_TEST_SUITE_P(Files, SqlCorpus, ::testing::ValuesIn(CorpusFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.rfind('.'));
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The corpus format itself: what the runner accepts and what it refuses.
TEST(SqlCorpusFormat, ParsesRecordsAndRefusesMalformedOnes) {
  // Three records: a table with two rows, the second with two NULLs; a hand-written query whose
  // SQL spans two lines; and a statement that must fail.
  const std::vector<corpus::TRecord> records = corpus::ParseCorpus(
      "# a comment\n"
      "table t (a INTEGER, b VARCHAR(20), c DECIMAL(10, 2)) key a index ByB b\n"
      "1,x,1.5\n"
      "2,,\n"
      "\n"
      "skipif sqlite\n"
      "query IT rowsort colnames\n"
      "SELECT a,\n b FROM t\n"
      "----\n"
      "a\nb\n1\nx\n"
      "\n"
      "statement error Expected\n"
      "SELEC\n",
      "inline");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Table.Name, "t");
  ASSERT_EQ(records[0].Table.Columns.size(), 3u);
  EXPECT_EQ(records[0].Table.Columns[2].Type, "DECIMAL(10, 2)");
  EXPECT_EQ(records[0].Table.Key, std::vector<std::string>{"a"});
  ASSERT_EQ(records[0].Table.Indexes.size(), 1u);
  EXPECT_EQ(records[0].Table.Rows.size(), 2u);
  EXPECT_TRUE(records[1].HandWritten);
  EXPECT_TRUE(records[1].RowSort);
  EXPECT_TRUE(records[1].ColumnNames);
  EXPECT_EQ(records[1].Sql, "SELECT a,\n b FROM t\n");
  EXPECT_EQ(records[1].Expected, (std::vector<std::string>{"a", "b", "1", "x"}));
  EXPECT_EQ(records[2].Kind, corpus::TRecordKind::StatementError);
  EXPECT_EQ(records[2].ErrorText, "Expected");

  // Each text on its own must make ParseCorpus throw std::runtime_error.
  const char* const malformed[] = {
      "query IX\nSELECT 1\n----\n1\n",       // unknown type letter
      "query I\nSELECT 1\n1\n",              // no ----
      "query I sorted\nSELECT 1\n----\n",    // unknown option
      "statement ok\n",                      // no SQL
      "table t a INTEGER\n",                 // no parentheses
      "table t (a) key a\n",                 // column without a type
      "table t (a INTEGER) unique a\n",      // unknown table option
      "explain\nSELECT 1\n",                 // unknown record
      "skipif sqlite\n\nstatement ok\nX\n",  // skipif alone
  };
  for (const char* text : malformed)
    EXPECT_THROW(corpus::ParseCorpus(text, "bad"), std::runtime_error) << text;
}

}  // namespace
}  // namespace varsek
