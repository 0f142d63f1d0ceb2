// NIMBO_ASSERT_MAIN_THREAD(): the entry points of the main-thread-only components (page bridge,
// views, tick timers, the task-queue drain) state that they run on the module's main thread. In
// debug builds a call from any other thread prints where it happened and aborts; release builds
// (NDEBUG) compile the check out.
//
// The main thread is the one recorded by main_thread::SetMainThread (the orchestrator's Init).
// While none is recorded — before that step of Init, and in unit tests that drive a component
// from their own thread — the first thread that goes through a check stands in for it until
// ResetMainThreadForTests.
#pragma once

namespace nimbo::main_thread {

// The check behind the macro; aborts when the calling thread is not the main thread.
void CheckOnMainThread(const char *file, int line, const char *function) noexcept;

}  // namespace nimbo::main_thread

#ifdef NDEBUG
#define NIMBO_ASSERT_MAIN_THREAD() static_cast<void>(0)
#else
#define NIMBO_ASSERT_MAIN_THREAD() ::nimbo::main_thread::CheckOnMainThread(__FILE__, __LINE__, __func__)
#endif
