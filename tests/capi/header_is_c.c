/* The public header compiles as C (C11, no C++ in sight) and its types are usable there. */
#include <varsek/varsek.h>

int varsek_test_header_is_c(void) {
  varsek_datetime value = {2024, 2, 29, 23, 59, 58, 999};
  varsek_remote_options options = {0};
  options.port = 12005;
  return value.year + options.port + VARSEK_DONE + VARSEK_TYPE_TIMESTAMP;
}
