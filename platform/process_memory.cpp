#include "platform/process_memory.h"

#include <unistd.h>

#include <cstdio>

namespace varsek::platform {

uint64_t ProcessMemoryUsage() {
  // /proc/self/statm: total program size, then the resident set, both in pages.
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (!file) return 0;
  unsigned long long total = 0, resident = 0;
  int read = std::fscanf(file, "%llu %llu", &total, &resident);
  std::fclose(file);
  long page = ::sysconf(_SC_PAGESIZE);
  if (read != 2 || page <= 0) return 0;
  return uint64_t(resident) * uint64_t(page);
}

}  // namespace varsek::platform
