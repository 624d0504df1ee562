// The varsek tool's commands that move records between tables and delimited text: export,
// import and dump. The tool's command table calls them with the database directory opened.
#pragma once

#include "tools/varsek_filter.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varsek {
class TDataDirectory;
}

namespace varsek::tool {

// What the command line gave a command: positional arguments (DIR first) and its own options
// as (name, value) pairs in order, the value empty for a flag.
struct TTransferArguments {
  const std::vector<std::string>& Arguments;
  const std::vector<std::pair<std::string, std::string>>& Options;
  const TFilterOption& Filter;  // --filter and --index of the commands that read records
};

// A command line that does not fit the command; the tool prints it with its usage line.
struct TTransferUsageError {
  std::string Text;
};

// The options each command takes (blank-separated), those with a value and the flags.
inline constexpr std::string_view kTextValueOptions =
    "--delimiter --fields --date-format --time-format --decimal";
inline constexpr std::string_view kTextFlagOptions = "--header";
inline constexpr std::string_view kDumpValueOptions = "--index";

int RunExport(TDataDirectory& directory, const TTransferArguments& arguments);
int RunImport(TDataDirectory& directory, const TTransferArguments& arguments);
int RunDump(TDataDirectory& directory, const TTransferArguments& arguments);

}  // namespace varsek::tool
