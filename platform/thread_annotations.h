// Thread-safety annotations: which lock guards which data, and which functions take, give back
// or need a lock. clang checks them at compile time (-Wthread-safety, an error in our clang
// builds); other compilers see nothing.
//
// A lock type is a VARSEK_CAPABILITY; a member it guards is VARSEK_GUARDED_BY(lock); a function
// that must run with the lock held is VARSEK_REQUIRES(lock); a scope guard is a
// VARSEK_SCOPED_CAPABILITY whose constructor acquires and destructor releases.
#pragma once

#if defined(__clang__)
#define VARSEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARSEK_THREAD_ANNOTATION(x)
#endif

#define VARSEK_CAPABILITY(name) VARSEK_THREAD_ANNOTATION(capability(name))
#define VARSEK_SCOPED_CAPABILITY VARSEK_THREAD_ANNOTATION(scoped_lockable)
#define VARSEK_GUARDED_BY(lock) VARSEK_THREAD_ANNOTATION(guarded_by(lock))
#define VARSEK_REQUIRES(...) VARSEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VARSEK_EXCLUDES(...) VARSEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VARSEK_ACQUIRE(...) VARSEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VARSEK_RELEASE(...) VARSEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VARSEK_TRY_ACQUIRE(...) VARSEK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VARSEK_RETURN_CAPABILITY(lock) VARSEK_THREAD_ANNOTATION(lock_returned(lock))
// For the few functions whose locking the analysis cannot follow (a lock taken in one call and
// given back in another through an object that may have no lock at all); say why where used.
#define VARSEK_NO_THREAD_SAFETY_ANALYSIS VARSEK_THREAD_ANNOTATION(no_thread_safety_analysis)
