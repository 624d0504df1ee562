#include "tools/varsek_filter.h"

#include <cstdio>
#include <memory>

#include "engine/core/data_directory.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_token.h"
#include "engine/expr/filter.h"

namespace varsek::tool {

bool TakesFilterOptions(std::string_view command) {
  return command == "count" || command == "dump" || command == "export";
}

bool ParseFilterOption(std::string_view command, const std::vector<std::string>& words, size_t& i,
                       TFilterOption& option, std::string& error) {
  const std::string& word = words[i];
  if (!TakesFilterOptions(command) || (word != "--filter" && word != "--index")) return false;
  if (i + 1 >= words.size()) {
    error = word + " needs a value";
    return true;
  }
  const std::string& value = words[++i];
  if (word == "--filter") {
    option.Expression = value;
    option.HasFilter = true;
  } else {
    option.IndexName = value;
    option.HasIndex = true;
  }
  return true;
}

TFilter* ApplyFilterOption(TDataCursor& cursor, const TFilterOption& option) {
  if (option.HasIndex) cursor.SetIndexName(option.IndexName);
  if (!option.HasFilter) return nullptr;
  TFilter* filter = cursor.AddExprFilter(option.Expression);
  cursor.ActivateFilter(filter);
  return filter;
}

int CountRecords(TDataDirectory& directory, const std::string& table, const TFilterOption& option) {
  std::unique_ptr<TDataCursor> cursor = std::make_unique<TDataCursor>(directory);
  cursor->SetTableName(table);
  cursor->OpenCursor({.ReadOnly = true});
  const TFilter* filter = ApplyFilterOption(*cursor, option);
  std::printf("Records            %u\n", unsigned(cursor->RecordCount()));
  if (filter) {
    const std::string_view level = OptimizeLevelName(cursor->GetFilterOptimizeLevel(filter));
    std::printf("Filter             %.*s\n", int(level.size()), level.data());
  }
  cursor->CloseCursor();
  return 0;
}

}  // namespace varsek::tool
