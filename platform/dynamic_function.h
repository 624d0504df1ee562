// Looking up a function of a shared library that the process has already loaded.
#pragma once

namespace varsek::platform {

// The address of the function `name` in the already loaded library `module`; nullptr when the
// library is not loaded in this process or has no such function. Never loads a library.
void* FindSystemFunction(const char* module, const char* name);

}  // namespace varsek::platform
