// Clang thread-safety annotations. With clang and -Wthread-safety the compiler checks that a
// member marked NIMBO_GUARDED_BY(mu) is touched only with `mu` held, that a function marked
// NIMBO_REQUIRES(mu) is called only with it held and one marked NIMBO_EXCLUDES(mu) only without
// it. Other compilers see nothing: every macro expands to nothing there.
//
// It lives in the platform layer, the lowest one, because platform code holds mutexes too; the
// annotated mutex types are in platform/mutex.h.
//
//   NIMBO_GUARDED_BY(mu)         data member (or global) read and written only with mu held
//   NIMBO_PT_GUARDED_BY(mu)      what a pointer member points to is guarded by mu
//   NIMBO_REQUIRES(mu...)        the caller holds mu exclusively (private "...Locked" helpers)
//   NIMBO_REQUIRES_SHARED(mu...) the caller holds mu at least shared
//   NIMBO_EXCLUDES(mu...)        the caller must not hold mu (the function takes it itself)
//   NIMBO_ACQUIRE / NIMBO_RELEASE and the _SHARED and TRY_ forms: the function takes or drops
//                                the capability (mutex members, scoped lock constructors)
//   NIMBO_CAPABILITY(name)       the class is a lock; NIMBO_SCOPED_CAPABILITY: an RAII holder
//   NIMBO_NO_THREAD_SAFETY_ANALYSIS  the function is not checked (say why next to it)
#pragma once

#if defined(__clang__)
#define NIMBO_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define NIMBO_THREAD_ANNOTATION_(x)
#endif

#define NIMBO_CAPABILITY(x) NIMBO_THREAD_ANNOTATION_(capability(x))
#define NIMBO_SCOPED_CAPABILITY NIMBO_THREAD_ANNOTATION_(scoped_lockable)

#define NIMBO_GUARDED_BY(x) NIMBO_THREAD_ANNOTATION_(guarded_by(x))
#define NIMBO_PT_GUARDED_BY(x) NIMBO_THREAD_ANNOTATION_(pt_guarded_by(x))
#define NIMBO_ACQUIRED_BEFORE(...) NIMBO_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define NIMBO_ACQUIRED_AFTER(...) NIMBO_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

#define NIMBO_REQUIRES(...) NIMBO_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define NIMBO_REQUIRES_SHARED(...) NIMBO_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define NIMBO_EXCLUDES(...) NIMBO_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

#define NIMBO_ACQUIRE(...) NIMBO_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define NIMBO_ACQUIRE_SHARED(...) NIMBO_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define NIMBO_RELEASE(...) NIMBO_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define NIMBO_RELEASE_SHARED(...) NIMBO_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define NIMBO_RELEASE_GENERIC(...) NIMBO_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define NIMBO_TRY_ACQUIRE(...) NIMBO_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define NIMBO_TRY_ACQUIRE_SHARED(...) NIMBO_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

#define NIMBO_ASSERT_CAPABILITY(x) NIMBO_THREAD_ANNOTATION_(assert_capability(x))
#define NIMBO_ASSERT_SHARED_CAPABILITY(x) NIMBO_THREAD_ANNOTATION_(assert_shared_capability(x))
#define NIMBO_RETURN_CAPABILITY(x) NIMBO_THREAD_ANNOTATION_(lock_returned(x))

#define NIMBO_NO_THREAD_SAFETY_ANALYSIS NIMBO_THREAD_ANNOTATION_(no_thread_safety_analysis)
