/*
 * Turns the --filter and --index options into a setting on an open cursor: FilterOptionOf reads
 * the line, and ApplyFilterOption sets the index and activates an expression filter. Count uses
 * both and reports the record count and the filter's optimize level.
 */
#include "tools/varsek_filter.h"

#include <cstdio>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_token.h"
#include "engine/expr/filter.h"

namespace varsek::tool {

TFilterOption FilterOptionOf(const TCommandLine& line) {
  TFilterOption option;
  // The Has flags tell an option given with an empty value apart from one not given.
  if (const std::string* expression = line.Value("--filter")) {
    option.Expression = *expression;
    option.HasFilter = true;
  }
  if (const std::string* index = line.Value("--index")) {
    option.IndexName = *index;
    option.HasIndex = true;
  }
  return option;
}

TFilter* ApplyFilterOption(TDataCursor& cursor, const TFilterOption& option) {
  // The index is set before the filter is added; with no --filter the result is nullptr.
  if (option.HasIndex) cursor.SetIndexName(option.IndexName);
  if (!option.HasFilter) return nullptr;
  TFilter* filter = cursor.AddExprFilter(option.Expression);
  cursor.ActivateFilter(filter);
  return filter;
}

int RunCount(const TCommandLine& line) {
  TTableCommand command(line);
  TDataCursor& cursor = command.Cursor();
  // Count only reads, so the cursor is opened read-only.
  cursor.OpenCursor({.ReadOnly = true});
  const TFilter* filter = ApplyFilterOption(cursor, FilterOptionOf(line));
  // The count is taken after the index and filter are applied.
  std::printf("Records            %u\n", unsigned(cursor.RecordCount()));
  if (filter) {
    // The optimize level the engine chose for the filter, printed by name.
    const std::string_view level = OptimizeLevelName(cursor.GetFilterOptimizeLevel(filter));
    std::printf("Filter             %.*s\n", int(level.size()), level.data());
  }
  cursor.CloseCursor();
  return kExitSuccess;
}

}  // namespace varsek::tool
