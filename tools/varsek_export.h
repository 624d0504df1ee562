// The varsek tool's commands that move records between tables and delimited text: export,
// import and dump.
#pragma once

#include <string_view>

#include "tools/varsek_common.h"

namespace varsek::tool {

// The options of the text format (blank-separated, as the tool's command table declares
// them): those with a value and the flags. Export reads records as dump and count do, so it
// takes the filter options (kFilterOptions) as well.
inline constexpr std::string_view kTextValueOptions =
    "--delimiter --fields --date-format --time-format --decimal";
inline constexpr std::string_view kExportValueOptions =
    "--delimiter --fields --date-format --time-format --decimal --filter --index";
inline constexpr std::string_view kTextFlagOptions = "--header";

// varsek export DIR TABLE FILE, import DIR TABLE FILE and dump DIR TABLE; each returns the
// exit status.
int RunExport(const TCommandLine& line);
int RunImport(const TCommandLine& line);
int RunDump(const TCommandLine& line);

}  // namespace varsek::tool
