// The fixture's statement side: it includes the SQL headers, select_test_support.cpp the cursor
// headers, so that neither sees both.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/util/engine_error.h"
#include "select_test_support.h"

namespace varsek::testing {

// Both lock retry counts are set to 2000 before Startup is called, and the session is created only
// after Startup, so every test body starts with a live session.
SqlFixture::SqlFixture() {
  engine_.SetTableWriteLockRetryCount(2000);
  engine_.SetTableReadLockRetryCount(2000);
  engine_.Startup("varsek.lck");
  session_ = engine_.CreateSession();
}

// The result, the statement and the session are released in the reverse of the order SetUp and Run
// made them. The scratch directory is removed last, through the error_code overload so no
// exception leaves the destructor, and only when SetUp got as far as naming it.
SqlFixture::~SqlFixture() {
  result_.reset();
  statement_.reset();
  engine_.FreeSession(session_);
  std::error_code error;
  if (!path_.empty()) std::filesystem::remove_all(path_, error);
}

void SqlFixture::SetUp() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. If it fails,
  // ASSERT_NE returns from SetUp with path_ still empty.
  char name[] = "/tmp/varsek-sql-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  path_ = name;
  // The trailing "/" is appended to the directory path before it is opened.
  directory_ = &session_->OpenDataDirectory("db", path_ + "/", false);
  statement_ = std::make_unique<TQueryStatement>(*directory_);
}

TQueryResult& SqlFixture::Run(const std::string& sql, bool live, bool plan) {
  // The previous result is released before the statement is prepared again.
  result_.reset();
  statement_->SetRequestLive(live);
  statement_->PrepareStatement(sql);
  result_ = statement_->ExecuteStatement(plan);
  return *result_;
}

TDataCursor& SqlFixture::Cursor() { return result_->Cursor(); }

std::vector<std::string> SqlFixture::Rows(const std::string& sql, bool live) {
  Run(sql, live);
  return ReadRows(Cursor());
}

std::vector<std::string> SqlFixture::Names(const std::string& sql) {
  Run(sql);
  return ColumnNames(Cursor());
}

std::string SqlFixture::ErrorOf(const std::string& sql, uint16_t* code) {
  try {
    Run(sql);
  } catch (const EVARSEKEngineError& error) {
    // Only engine errors are caught; any other exception reaches the test. *code is written only
    // when an error is thrown.
    if (code) *code = error.ErrorCode();
    return error.Message();
  }
  return {};
}

std::string SqlFixture::PrepareErrorOf(const std::string& sql, uint16_t* code, uint32_t line,
                                       uint32_t column) {
  try {
    // Only prepares, with line and column as the statement's start position; nothing is executed.
    statement_->PrepareStatement(sql, line, column);
  } catch (const EVARSEKEngineError& error) {
    if (code) *code = error.ErrorCode();
    return error.Message();
  }
  return {};
}

std::string SqlFixture::ExecuteErrorOf(uint16_t* code) {
  try {
    // Executes whatever the last prepare left. On success the new result replaces result_.
    result_ = statement_->ExecuteStatement();
  } catch (const EVARSEKEngineError& error) {
    if (code) *code = error.ErrorCode();
    return error.Message();
  }
  return {};
}

}  // namespace varsek::testing
