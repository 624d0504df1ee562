// Helpers of the component tests: a scratch database directory with the table "vorgang" (and
// others), created straight through the engine, and a fixture that leaves the default session
// inactive after every test so that its temporary databases do not outlive the directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/session_component.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_table.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_header.h"
#include "engine/util/engine_error.h"
#include "schema_test_support.h"

namespace varsek::testing {

struct IndexSpec {
  std::string name;
  std::vector<int16_t> fields;
  bool unique = true;
  bool no_case = false;
  std::vector<bool> descending = {};
};

inline TIndexDescriptor DefIndex(const IndexSpec& spec, std::span<const TFieldDescriptor> fields,
                                 uint32_t page_size) {
  TIndexDescriptor index;
  index.IndexName = spec.name;
  index.Unique = spec.unique;
  index.NoCase = spec.no_case;
  index.IndexFieldCount = uint8_t(spec.fields.size());
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    index.IndexFields[i] = spec.fields[i];
    index.DescFields[i] = i < spec.descending.size() && spec.descending[i] ? 1 : 0;
  }
  TSchemaError error = ValidateIndexFields(index, fields, page_size);
  EXPECT_FALSE(error.Failed()) << error.Code;
  return index;
}

inline TTableDefinition MakeDefinition(std::vector<TFieldDescriptor> fields, IndexSpec primary,
                                       std::vector<IndexSpec> secondaries = {}) {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 4096;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = fields;
  uint16_t record_size = 0, blobs = 0;
  EXPECT_FALSE(LayoutFields(fields, record_size, blobs).Failed());
  definition.PrimaryIndex = DefIndex(primary, fields, definition.Info.IndexPageSize);
  for (const IndexSpec& spec : secondaries)
    definition.SecondaryIndexes.push_back(DefIndex(spec, fields, definition.Info.IndexPageSize));
  return definition;
}

// The harness's table: vorgangsid Integer (primary index), Status String[10],
// Status_Liefer_Nr Integer, TXT_Oben Memo.
inline TTableDefinition VorgangDefinition() {
  return MakeDefinition(
      {MakeField(1, "vorgangsid", kTypeInteger), MakeField(2, "Status", kTypeString, 10),
       MakeField(3, "Status_Liefer_Nr", kTypeInteger),
       MakeField(4, "TXT_Oben", kTypeBlob, 0, kSubtypeMemo)},
      {"", {1}});
}

// A fresh directory under /tmp, removed with everything in it.
class ComponentScratchDirectory {
 public:
  ComponentScratchDirectory() {
    char name[] = "/tmp/varsek-components-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~ComponentScratchDirectory() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  ComponentScratchDirectory(const ComponentScratchDirectory&) = delete;
  ComponentScratchDirectory& operator=(const ComponentScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates a table in a directory through the default session.
inline void CreateTable(const std::string& directory, const std::string& name,
                        const TTableDefinition& definition) {
  TVARSEKSession& session = TVARSEKEngine::Global().DefaultSession();
  TVARSEKDatabase* database = session.OpenDatabase(directory);
  try {
    database->DataDirectory()->CreateTable(name, false, definition);
  } catch (...) {
    session.CloseDatabase(database);
    throw;
  }
  session.CloseDatabase(database);
}

// The engine error code a statement raises, 0 when it raises none.
template <class Statement>
uint16_t EngineCodeOf(Statement&& statement) {
  try {
    statement();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// The message of the EDatabaseError a statement raises ("" when none).
template <class Statement>
std::string DatabaseErrorOf(Statement&& statement) {
  try {
    statement();
  } catch (const EDatabaseError& error) {
    return error.Message();
  }
  return std::string();
}

// Every test ends with the engine inactive (every session too, their temporary databases freed).
class ComponentTest : public ::testing::Test {
 protected:
  void TearDown() override { TVARSEKEngine::Global().SetActive(false); }
  ComponentScratchDirectory scratch_;
};

// Runs the process in another current directory for the lifetime of the object.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path) {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer)) saved_ = buffer;
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~CurrentDirectory() {
    if (!saved_.empty()) (void)chdir(saved_.c_str());
  }

 private:
  std::string saved_;
};

}  // namespace varsek::testing
