// Helpers of the tests of the non-SELECT statements: an engine with one session on a scratch
// directory, statements run through TQueryStatement, and what they did read back through
// cursors (structure, rows as texts, log lines).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_value.h"
#include "engine/expr/expression_verifier.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/statement_execute.h"
#include "engine/util/engine_error.h"

namespace varsek::testing {

using Texts = std::vector<std::string>;
using TextRows = std::vector<Texts>;

// An empty part is found in any text, so it always gives true.
inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

class SqlScratchDirectory {
 public:
  SqlScratchDirectory() {
    // mkdtemp replaces the XXXXXX with unique characters and creates the directory; on failure
    // path_ stays empty, and the fixture's SetUp asserts on that.
    char name[] = "/tmp/varsek-sqlddl-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~SqlScratchDirectory() {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing in the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  // Copying is disabled so that only one object removes the directory.
  SqlScratchDirectory(const SqlScratchDirectory&) = delete;
  SqlScratchDirectory& operator=(const SqlScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class SqlDdlFixture : public ::testing::Test {
 protected:
  SqlDdlFixture() {
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
  }

  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    // The path is given with a trailing "/", and "db" is the name used in the transaction
    // messages.
    directory_ = &session_->OpenDataDirectory("db", scratch_.path() + "/", false);
  }

  // Prepares and executes one statement; returns the rows it affected.
  uint32_t Run(std::string_view sql) {
    // A new statement is built for each call, and its hooks are wired before it is prepared;
    // errors from prepare or execute propagate to the caller.
    TQueryStatement statement(*directory_);
    Wire(statement);
    statement.PrepareStatement(sql);
    ExecuteOtherStatement(statement, false);
    return statement.RowsAffected();
  }

  void RunAll(const std::vector<std::string>& script) {
    for (const std::string& sql : script) Run(sql);
  }

  // The error the statement raises (code 0 and an empty message when it raises none).
  struct Failure {
    uint16_t Code = 0;
    std::string Detail;
    std::string Message;
  };
  // Only EVARSEKEngineError is caught; any other exception still propagates and fails the test.
  Failure FailureOf(std::string_view sql) {
    try {
      Run(sql);
    } catch (const EVARSEKEngineError& error) {
      return {error.ErrorCode(), error.DetailMessage(), error.what()};
    }
    return {};
  }

  void Wire(TQueryStatement& statement) {
    statement.OnLog = [this](const std::string& line) { log_.push_back(line); };
    statement.OnStepProgress = [this](std::string_view step, uint8_t percent) {
      // Consecutive reports for the same step record its name once, while last_percent_ follows
      // each report.
      if (steps_.empty() || steps_.back() != step) steps_.emplace_back(step);
      last_percent_ = percent;
    };
    statement.OnProgress = [this](uint8_t percent) {
      last_percent_ = percent;
      return false;
    };
  }

  TTableStructure Structure(const std::string& table) {
    TDataCursor cursor(*directory_);
    cursor.SetTableName(table);
    TTableStructure structure;
    cursor.GetTableStructure(structure);
    return structure;
  }

  // The pointer points into structure, so structure must outlive it; nullptr means no field has
  // that name.
  static const TFieldDescriptor* Field(const TTableStructure& structure, std::string_view name) {
    for (const TFieldDescriptor& field : structure.Fields)
      if (field.FieldName == name) return &field;
    return nullptr;
  }

  static std::vector<std::string> FieldNames(const TTableStructure& structure) {
    std::vector<std::string> names;
    for (const TFieldDescriptor& field : structure.Fields) names.push_back(field.FieldName);
    return names;
  }

  bool Exists(const std::string& table) { return directory_->TableExists(table); }

  bool FileExists(const std::string& name) const {
    return std::filesystem::exists(scratch_.path() + "/" + name);
  }

  // Every row of the table in primary index order, each field as text ("NULL" for NULL; BLOBs
  // with their bytes).
  std::vector<std::vector<std::string>> Rows(const std::string& table) {
    TDataCursor cursor(*directory_);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    const std::span<const TFieldDescriptor> fields = cursor.Table()->Fields();
    // source reads the fields out of whatever record SetRecord last gave it; here that is the one
    // buffer, reused for every row.
    TRecordSource source(engine_, fields);
    std::vector<uint8_t> record(cursor.RecordSize());
    std::vector<std::vector<std::string>> rows;
    while (cursor.GetNextRecord(record.data()) == 0) {
      source.SetRecord(record.data());
      std::vector<std::string> row;
      for (const TFieldDescriptor& field : fields) {
        if (field.IsBlob()) {
          std::vector<uint8_t> bytes;
          // A blob reference with no first block is read as NULL.
          if (BlobRefOf(record.data(), field).FirstBlock == 0) {
            row.emplace_back("NULL");
            continue;
          }
          cursor.ReadBlobValue(field, record.data(), bytes);
          row.emplace_back(bytes.begin(), bytes.end());
          continue;
        }
        TExpToken column(kTokenKindColumn, 0, field.FieldName);
        column.ColumnName = field.FieldName;
        // EXPECT is used because ASSERT cannot be used in a function that returns a value; on
        // failure the fetch below still runs.
        EXPECT_TRUE(BindFieldColumn(column, fields));
        source.FetchColumn(column);
        row.push_back(column.IsNull ? std::string("NULL") : ValueToText(column, true));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::string ReadFile(const std::string& name) const {
    // Binary mode keeps the CRLF line ends as written; a missing file gives an empty string.
    std::ifstream in(scratch_.path() + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string PathOf(const std::string& name) const { return scratch_.path() + "/" + name; }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  SqlScratchDirectory scratch_;
  TDataDirectory* directory_ = nullptr;
  std::vector<std::string> log_;
  std::vector<std::string> steps_;
  // The value stays -1 until a progress hook reports.
  int last_percent_ = -1;
};

}  // namespace varsek::testing
