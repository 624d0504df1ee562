// Helpers of the table maintenance tests: an engine with one session on a scratch directory, a
// cursor that appends rows, and the log lines and progress captions the operations report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "schema_test_support.h"

namespace varsek::testing {

class MaintenanceFixture : public ::testing::Test {
 protected:
  MaintenanceFixture() {
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
  }

  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    directory_ = &session_->OpenDataDirectory("db", scratch_.EnginePath(), false);
  }

  std::string FilePath(const std::string& table, const char* extension) const {
    return scratch_.path() + "/" + table + extension;
  }

  // A closed cursor naming the table, with its log and progress collected.
  std::unique_ptr<TDataCursor> NamedCursor(const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName(table);
    cursor->OnLog = [this](const std::string& line) { log_.push_back(line); };
    cursor->OnProgress = [this](std::string_view step, int percent) {
      if (captions_.empty() || captions_.back() != step) captions_.emplace_back(step);
      last_percent_ = percent;
    };
    return cursor;
  }

  // The table "items" of the cursor tests with `count` rows: ID i, Name "n<i>", Grp i % 7,
  // Val i * 3.
  void CreateItems(int count) {
    directory_->CreateTable("items", false, ItemsDefinition());
    auto cursor = NamedCursor("items");
    cursor->OpenCursor();
    std::vector<uint8_t> image(cursor->RecordSize());
    for (int i = 1; i <= count; ++i) {
      cursor->InitRecord(image.data());
      PutRow(*cursor->Table(), image.data(), {i, "n" + std::to_string(i), i % 7, i * 3});
      cursor->AppendRecord(image.data());
    }
  }

  // The IDs of the table in the order of an index ("" primary).
  std::vector<int32_t> IdsInOrder(const std::string& table, const std::string& index = "") {
    auto cursor = NamedCursor(table);
    cursor->OpenCursor();
    cursor->SetIndexName(index);
    std::vector<int32_t> ids;
    std::vector<uint8_t> buffer(cursor->RecordSize());
    while (cursor->GetNextRecord(buffer.data()) == 0)
      ids.push_back(IdOf(*cursor->Table(), buffer.data()));
    return ids;
  }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  CursorScratchDirectory scratch_;
  TDataDirectory* directory_ = nullptr;
  std::vector<std::string> log_;
  std::vector<std::string> captions_;
  int last_percent_ = -1;
};

}  // namespace varsek::testing
