// The memory the process uses, for the server's administration requests.
#pragma once

#include <cstdint>

namespace varsek::platform {

// The process's resident memory in bytes; 0 when the system does not tell.
uint64_t ProcessMemoryUsage();

}  // namespace varsek::platform
