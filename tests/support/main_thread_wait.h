// Waiting in unit tests whose code under test finishes its work on the main thread (HTTP
// completions, configuration notifications): the test thread is the main thread and drains the
// task queue while it waits.
#pragma once

#include <chrono>
#include <thread>

#include "base/main_thread_queue.h"
#include "net/http_client.h"

// Drains the main-thread queue until `pred` holds; false after `limit`.
template <class F>
bool drain_until(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        nimbo::main_thread::Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs main-thread work until the queue and the HTTP client have been idle for `quiet_rounds`
// looks in a row, 4 ms apart.
inline void settle_main_thread(int quiet_rounds) {
    for (int quiet = 0; quiet < quiet_rounds;) {
        const bool idle =
            nimbo::main_thread::Drain() == 0 && ulmo_zep::http_util::http_client::instance().queued_count() == 0;
        quiet = idle ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}
