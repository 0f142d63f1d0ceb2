/*
 * Counts the module's threads whose function has not returned and holds the test countdown that
 * makes one chosen start throw. begin_start counts a thread before std::thread is built,
 * abandon_start takes that count back when construction throws, and thread_ended drops it from
 * inside the started thread.
 */
#include "base/module_threads.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace nimbo::module_threads {
namespace {
std::atomic<size_t> g_running{0};
// Starts left before the armed one fails; 0 when unarmed.
std::atomic<unsigned> g_fail_countdown{0};
}  // namespace

namespace detail {

// The first relaxed load keeps the unarmed path to one load. The CAS loop decrements only a
// non-zero value, so exactly one start sees n == 1. With nth = 2, the next start moves 2 to 1 and
// proceeds; the one after moves 1 to 0 and throws without being counted.
void begin_start() {
    if (g_fail_countdown.load(std::memory_order_relaxed) != 0) {
        unsigned n = g_fail_countdown.load(std::memory_order_relaxed);
        while (n != 0 && !g_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
        }
        if (n == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                            "thread start failed (test)");
    }
    g_running.fetch_add(1, std::memory_order_relaxed);
}

void abandon_start() noexcept { g_running.fetch_sub(1, std::memory_order_relaxed); }

void thread_ended() noexcept { g_running.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace detail

size_t running() noexcept { return g_running.load(std::memory_order_acquire); }

void fail_start_for_tests(unsigned nth) noexcept { g_fail_countdown.store(nth, std::memory_order_relaxed); }

bool failure_pending_for_tests() noexcept { return g_fail_countdown.load(std::memory_order_relaxed) != 0; }

}  // namespace nimbo::module_threads
