// module_threads — the one place where the module starts a thread of its own.
//
// Every component (log writer, HTTP workers, telemetry uploader, helper pipe, main-thread
// executor) starts its threads through `start`, which
//   - counts the module's threads whose function has not returned yet (`running`), so a test can
//     see that nothing of the module runs after a failed VTOM_Initialize or after VTOM_Shutdown;
//   - lets a test make a chosen start fail (`fail_start_for_tests`) exactly as std::thread fails
//     when the system cannot create a thread (std::system_error, resource_unavailable_try_again),
//     so the callers' failure paths can be driven. Unarmed (always, outside tests) a start costs
//     one relaxed atomic load beyond std::thread.
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <thread>
#include <utility>

namespace nimbo::module_threads {

namespace detail {
// Throws std::system_error when a test armed this start to fail; otherwise counts the thread.
void begin_start();
// The thread did not start after all (std::thread threw).
void abandon_start() noexcept;
// The thread's function returned (or threw).
void thread_ended() noexcept;
}  // namespace detail

// Starts a thread running `fn()`. Throws what std::thread throws.
template <class F>
std::thread start(F &&fn) {
    detail::begin_start();
    try {
        return std::thread([fn = std::forward<F>(fn)]() mutable {
            struct ended {
                ~ended() { detail::thread_ended(); }
            } guard;
            fn();
        });
    } catch (...) {
        detail::abandon_start();
        throw;
    }
}

// Threads started through `start` whose function has not returned yet.
size_t running() noexcept;

// Tests: the nth start from now (1 = the next one) fails; 0 disarms. Process-wide.
void fail_start_for_tests(unsigned nth) noexcept;
// Tests: true while an armed failure has not been used yet.
bool failure_pending_for_tests() noexcept;

}  // namespace nimbo::module_threads
