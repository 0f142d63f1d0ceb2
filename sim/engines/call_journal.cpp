/*
 * Keeps one process-wide list of text lines, capped at 4096, behind a mutex. Each add wakes every
 * thread in journal_wait, which checks the lines again for its prefix. journal_take joins the
 * lines into one newline-ended text, and journal_count counts the lines that match a prefix.
 */
#include "call_journal.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "platform/mutex.h"

namespace vox_sim {
namespace {

constexpr size_t kMaxLines = 4096;

struct journal {
    nimbo::Mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines NIMBO_GUARDED_BY(mu);
};

journal &the_journal() {
    static journal j;
    return j;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

void journal_add(std::string line) {
    journal &j = the_journal();
    {
        nimbo::MutexLock lk(j.mu);
        j.lines.push_back(std::move(line));
        // The 4097th line pushes out the oldest, so prefixes can only be found among the newest
        // 4096 lines.
        if (j.lines.size() > kMaxLines) j.lines.pop_front();
    }
    // Waiters are woken only after the lock is released, so each can take the lock straight away
    // to check its prefix.
    j.cv.notify_all();
}

size_t journal_take(char *buf, size_t cap, bool clear) {
    journal &j = the_journal();
    nimbo::MutexLock lk(j.mu);
    std::string text;
    for (const auto &l : j.lines) {
        text += l;
        text += '\n';
    }
    // Copies only when the text and its terminating NUL fit: 10 characters need cap 11. If they
    // don't fit, nothing is copied or cleared, and the returned size tells the caller how large a
    // buffer to retry with.
    if (buf && cap > text.size()) {
        std::memcpy(buf, text.c_str(), text.size() + 1);
        if (clear) j.lines.clear();
    }
    return text.size();
}

bool journal_wait(const std::string &prefix, uint32_t timeout_ms) {
    journal &j = the_journal();
    nimbo::UniqueLock lk(j.mu);
    auto found = [&]() NIMBO_REQUIRES(j.mu) {
        for (const auto &l : j.lines)
            if (starts_with(l, prefix)) return true;
        return false;
    };
    // The predicate is checked before waiting, so a matching line already present returns true at
    // once. Lines that were dropped or cleared no longer count.
    return j.cv.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms), found);
}

size_t journal_count(const std::string &prefix) {
    journal &j = the_journal();
    nimbo::MutexLock lk(j.mu);
    size_t n = 0;
    for (const auto &l : j.lines)
        if (starts_with(l, prefix)) ++n;
    return n;
}

void journal_clear() {
    journal &j = the_journal();
    nimbo::MutexLock lk(j.mu);
    j.lines.clear();
}

}  // namespace vox_sim
