// Waiting in unit tests whose code under test finishes its work on the main thread (HTTP
// completions, configuration notifications): the test thread is the main thread and drains the
// task queue while it waits. Between drains it blocks on the HTTP client's delivery signal (a
// completion was posted, or nothing is in flight), so no wait depends on a guessed pause.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/main_thread_queue.h"
#include "net/http_client.h"
#include "net/qos_command.h"

namespace main_thread_wait_detail {

inline std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point end) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1);
}

// Runs main-thread tasks until the queue is empty and the HTTP client has nothing in flight:
// every request started so far (also by the callbacks that ran here) has had its callback run.
inline bool drain_http(std::chrono::steady_clock::time_point end) {
    auto &client = ulmo_zep::http_util::http_client::instance();
    for (;;) {
        while (nimbo::main_thread::Drain() > 0) {
        }
        if (client.in_flight_count() == 0 && nimbo::main_thread::PendingCount() == 0) return true;
        if (!client.wait_for_delivery(left_until(end))) return false;
    }
}

}  // namespace main_thread_wait_detail

// Runs main-thread work until nothing of it is left: every HTTP request made so far has been
// delivered (callback run here), the task queue is empty and the QoS uploader has handled every
// report made so far. false when that takes longer than `limit`.
inline bool settle_main_thread(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    using namespace main_thread_wait_detail;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!drain_http(end)) return false;
        const auto left = left_until(end);
        if (!qos_command::instance().WaitIdle(static_cast<uint32_t>(left.count()))) return false;
        // The uploader posts nothing to the main thread; one more look covers a report whose
        // callback started a request while we waited.
        if (ulmo_zep::http_util::http_client::instance().in_flight_count() == 0 &&
            nimbo::main_thread::PendingCount() == 0)
            return true;
    }
}

// Runs main-thread work until `pred` holds. `pred` is checked after each batch of delivered
// work; once everything in flight has been delivered and reported it is checked one last time,
// and false is returned when it still does not hold (nothing left could make it hold). False also
// after `limit`.
template <class F>
bool drain_until(F pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    using namespace main_thread_wait_detail;
    const auto end = std::chrono::steady_clock::now() + limit;
    auto &client = ulmo_zep::http_util::http_client::instance();
    for (;;) {
        while (nimbo::main_thread::Drain() > 0) {
        }
        if (pred()) return true;
        if (client.in_flight_count() == 0 && nimbo::main_thread::PendingCount() == 0) {
            // Nothing of the HTTP client is left; what may still come is the uploader's.
            if (!qos_command::instance().WaitIdle(static_cast<uint32_t>(left_until(end).count()))) return false;
            while (nimbo::main_thread::Drain() > 0) {
            }
            if (pred()) return true;
            if (client.in_flight_count() == 0 && nimbo::main_thread::PendingCount() == 0) return false;
            continue;
        }
        if (!client.wait_for_delivery(left_until(end))) return pred();
    }
}
