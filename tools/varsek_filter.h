// The --filter and --index options of the varsek commands that read records (count, and the
// commands that list or export them), and the count command.
#pragma once

#include <string>

#include "tools/varsek_common.h"

namespace varsek {
class TDataCursor;
class TFilter;
}  // namespace varsek

namespace varsek::tool {

// The options, as the tool's command table declares them for these commands.
inline constexpr std::string_view kFilterOptions = "--filter --index";

struct TFilterOption {
  std::string Expression;  // empty: no filter
  std::string IndexName;   // empty: the primary index
  bool HasFilter = false;
  bool HasIndex = false;
};

// The --filter and --index the command line gave (the last of each).
TFilterOption FilterOptionOf(const TCommandLine& line);

// Selects the index and adds and activates the filter on an open cursor; returns the filter
// (nullptr without one). Bad expressions and index names raise the engine's errors.
TFilter* ApplyFilterOption(TDataCursor& cursor, const TFilterOption& option);

// varsek count DIR TABLE: prints the visible records of the table and, with a filter, its
// optimisation level. Returns the exit status.
int RunCount(const TCommandLine& line);

}  // namespace varsek::tool
