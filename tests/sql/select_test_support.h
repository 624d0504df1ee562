// Fixtures of the SELECT tests: small tables made through the cursor API in a scratch
// directory, and the rows and column names of a result read back as text. The header stays
// free of the cursor headers so that the tests can include the statement's headers beside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"

namespace varsek {
class TDataCursor;
class TDataDirectory;
class TDataSession;
class TQueryResult;
class TQueryStatement;
}  // namespace varsek

namespace varsek::testing {

struct TestColumn {
  std::string Name;
  uint8_t Type = 0;
  uint16_t Size = 0;
};

struct TestIndex {
  std::string Name;  // empty: the primary index
  std::vector<int16_t> Fields;
  bool Unique = false;
  std::vector<bool> Descending = {};
  bool NoCase = false;
};

// A value as text; nullopt is NULL.
using TestValue = std::optional<std::string>;
using TestRow = std::vector<TestValue>;

// Creates the table and appends the rows (values given as text in the column's type).
void CreateTestTable(TDataDirectory& directory, const std::string& name,
                     const std::vector<TestColumn>& columns, const std::vector<TestIndex>& indexes,
                     const std::vector<TestRow>& rows);
void AppendTestRows(TDataDirectory& directory, const std::string& name,
                    const std::vector<TestRow>& rows);
// Every row from the cursor's beginning, the values joined by "|" ("NULL" for NULL); the
// hidden companion columns of a result only when asked for.
std::vector<std::string> ReadRows(TDataCursor& cursor, bool with_hidden = false);
std::vector<std::string> ColumnNames(TDataCursor& cursor, bool with_hidden = false);
// The secondary indexes of the cursor's table: name, then the field numbers ("GroupBy:1,2").
std::vector<std::string> IndexesOf(TDataCursor& cursor);
// The tables of the session's in-memory database.
std::vector<std::string> MemoryTables(TDataSession& session);

class SqlFixture : public ::testing::Test {
 protected:
  SqlFixture();
  ~SqlFixture() override;
  void SetUp() override;

  // Prepares and executes one statement; the result stays in result_.
  TQueryResult& Run(const std::string& sql, bool live = false, bool plan = false);
  // The rows of a statement's result.
  std::vector<std::string> Rows(const std::string& sql, bool live = false);
  // The message of the engine error the statement raises (empty when none), and its code.
  std::string ErrorOf(const std::string& sql, uint16_t* code = nullptr);
  // The message of the engine error PrepareStatement alone raises (empty when none).
  std::string PrepareErrorOf(const std::string& sql, uint16_t* code = nullptr, uint32_t line = 1,
                             uint32_t column = 1);
  // The message of the engine error executing the statement as it stands raises.
  std::string ExecuteErrorOf(uint16_t* code = nullptr);
  std::vector<std::string> Names(const std::string& sql);

  TDataCursor& Cursor();

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  std::string path_;
  std::unique_ptr<TQueryStatement> statement_;
  std::unique_ptr<TQueryResult> result_;
};

}  // namespace varsek::testing
