// The varsek tool's table maintenance commands: create, verify, repair, optimize, empty,
// delete, rename, copy, add-index and drop-index. Each runs one of the cursor's whole-table
// operations on the table DIR TABLE names and returns the exit status.
#pragma once

#include "tools/varsek_common.h"

namespace varsek::tool {

int RunCreate(const TCommandLine& line);
int RunVerify(const TCommandLine& line);
int RunRepair(const TCommandLine& line);
int RunOptimize(const TCommandLine& line);
int RunEmpty(const TCommandLine& line);
int RunDelete(const TCommandLine& line);
int RunRename(const TCommandLine& line);
int RunCopy(const TCommandLine& line);
int RunAddIndex(const TCommandLine& line);
int RunDropIndex(const TCommandLine& line);

}  // namespace varsek::tool
