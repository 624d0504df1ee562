// varsek sql: SQL statements run on a database directory from a command line, a file, standard
// input or an interactive shell, with results as aligned tables or CSV.
#pragma once

#include <string_view>

#include "tools/varsek_common.h"

namespace varsek::tool {

inline constexpr std::string_view kSqlValueOptions = "-c -f";
inline constexpr std::string_view kSqlFlagOptions = "--csv --plan";

int RunSql(const TCommandLine& line);

}  // namespace varsek::tool
