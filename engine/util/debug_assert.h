// VARSEK_ASSERT(condition): checks an invariant the code relies on (entry bounds of an index
// page, clear bits beyond a bitmap's size, a cursor's position, the buffer pool's lists). A
// broken invariant is a fault of the engine itself, never of a caller's input, so it aborts with
// the file, the line and the condition instead of raising an engine error.
//
// On when NDEBUG is not defined (Debug builds) or VARSEK_ASSERTIONS is defined (the sanitizer
// builds define it whatever their build type); off otherwise, and then the condition is not
// evaluated at all, so a check may cost what it likes.
#pragma once

#include <cstdio>
#include <cstdlib>

#if !defined(NDEBUG) || defined(VARSEK_ASSERTIONS)
#define VARSEK_ASSERTIONS_ON 1
#else
#define VARSEK_ASSERTIONS_ON 0
#endif

namespace varsek {

[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: VARSEK assertion failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace varsek

#if VARSEK_ASSERTIONS_ON
#define VARSEK_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::varsek::AssertionFailed(#condition, __FILE__, __LINE__))
#else
// Not evaluated, but still compiled, so that a check cannot rot in the builds that skip it.
#define VARSEK_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif
