// The --filter and --index options of the varsek commands that read records (count, and the
// commands that list or export them), and the count command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varsek {
class TDataCursor;
class TDataDirectory;
class TFilter;
}  // namespace varsek

namespace varsek::tool {

struct TFilterOption {
  std::string Expression;  // empty: no filter
  std::string IndexName;   // empty: the primary index
  bool HasFilter = false;
  bool HasIndex = false;
};

// Whether the command takes --filter and --index.
bool TakesFilterOptions(std::string_view command);

// When words[i] is --filter or --index (for a command that takes them), stores its value (the
// next word), moves i past it and returns true. A missing value is a usage error: the message
// is stored in `error` and true is returned.
bool ParseFilterOption(std::string_view command, const std::vector<std::string>& words, size_t& i,
                       TFilterOption& option, std::string& error);

// Selects the index and adds and activates the filter on an open cursor; returns the filter
// (nullptr without one). Bad expressions and index names raise the engine's errors.
TFilter* ApplyFilterOption(TDataCursor& cursor, const TFilterOption& option);

// varsek count: prints the visible records of the table and, with a filter, its optimisation
// level. Returns the exit status.
int CountRecords(TDataDirectory& directory, const std::string& table, const TFilterOption& option);

}  // namespace varsek::tool
