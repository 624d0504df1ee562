#include "platform/dynamic_function.h"

#include <dlfcn.h>

namespace varsek::platform {

void* FindSystemFunction(const char* module, const char* name) {
  void* library = dlopen(module, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  void* function = dlsym(library, name);
  dlclose(library);  // RTLD_NOLOAD took a reference of its own
  return function;
}

}  // namespace varsek::platform
