#include "base/main_thread_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_id.h"
#include "base/module_threads.h"

namespace nimbo::main_thread {
namespace {

struct queued_task {
    task fn;
    owner_token owner;
};

class dispatcher {
public:
    static dispatcher &instance() {
        static dispatcher d;
        return d;
    }

    std::atomic<uint32_t> main_tid{0};

    // Guarded by queue_mu. `count` mirrors queue.size() so that an idle Drain needs no lock.
    std::mutex queue_mu;
    std::deque<queued_task> queue;
    std::atomic<size_t> count{0};

    // Background executor. jobs/stop guarded by job_mu; running guarded by run_mu.
    std::mutex job_mu;
    std::condition_variable job_cv;
    std::deque<task> jobs;
    bool stop = false;
    std::vector<std::thread> workers;  // touched by the main thread only
    std::mutex run_mu;
    std::condition_variable run_cv;
    int running = 0;

    void enqueue(task &&fn, owner_token &&owner) {
        std::lock_guard lk(queue_mu);
        queue.push_back(queued_task{std::move(fn), std::move(owner)});
        count.fetch_add(1, std::memory_order_release);
    }

    void worker_loop() {
        for (;;) {
            task job;
            {
                std::unique_lock lk(job_mu);
                job_cv.wait(lk, [&] { return stop || !jobs.empty(); });
                if (stop) return;
                job = std::move(jobs.front());
                jobs.pop_front();
                std::lock_guard rl(run_mu);
                ++running;
            }
            try {
                job();
            } catch (...) {
            }
            job = nullptr;
            {
                std::lock_guard rl(run_mu);
                --running;
            }
            run_cv.notify_all();
        }
    }

    ~dispatcher() {
        // Library unload: whatever is left is destroyed unrun; threads still attached are
        // released the same way Shutdown releases them.
        shutdown();
    }

    void shutdown() {
        {
            std::lock_guard lk(job_mu);
            stop = true;
            jobs.clear();
        }
        job_cv.notify_all();
        bool still_running;
        {
            std::unique_lock lk(run_mu);
            still_running = !run_cv.wait_for(lk, std::chrono::seconds(2), [&] { return running == 0; });
        }
        const auto self = std::this_thread::get_id();
        for (auto &t : workers) {
            if (!t.joinable()) continue;
            if (still_running || t.get_id() == self)
                t.detach();
            else
                t.join();
        }
        workers.clear();
        std::deque<queued_task> dropped;
        {
            std::lock_guard lk(queue_mu);
            dropped.swap(queue);
            count.store(0, std::memory_order_release);
        }
        // Destroyed outside the lock: a task's destructor may post.
    }
};

}  // namespace

uint32_t SetMainThread() {
    return dispatcher::instance().main_tid.exchange(platform::current_thread_id());
}

uint32_t MainThreadId() { return dispatcher::instance().main_tid.load(); }

void ResetMainThreadForTests() { dispatcher::instance().main_tid.store(0); }

void Post(task t, owner_token owner) {
    if (!t) return;
    dispatcher::instance().enqueue(std::move(t), std::move(owner));
}

bool RunOnMainOrPost(task t, owner_token owner) {
    if (!t) return false;
    auto &d = dispatcher::instance();
    const uint32_t main = d.main_tid.load();
    if (main != 0 && main == platform::current_thread_id()) {
        try {
            t();
        } catch (...) {
        }
        t = nullptr;
        owner.reset();
        return true;
    }
    d.enqueue(std::move(t), std::move(owner));
    return false;
}

int Drain() {
    auto &d = dispatcher::instance();
    if (d.count.load(std::memory_order_acquire) == 0) return 0;
    int ran = 0;
    while (ran < kMaxTasksPerDrain) {
        queued_task item;
        {
            std::lock_guard lk(d.queue_mu);
            if (d.queue.empty()) break;
            item = std::move(d.queue.front());
            d.queue.pop_front();
            d.count.fetch_sub(1, std::memory_order_release);
        }
        try {
            item.fn();
        } catch (...) {
        }
        ++ran;
        item.fn = nullptr;  // the callable first, then the owner it may point into
        item.owner.reset();
    }
    return ran;
}

void Shutdown() { dispatcher::instance().shutdown(); }

void StartWorkers(int n) {
    auto &d = dispatcher::instance();
    {
        std::lock_guard lk(d.job_mu);
        d.stop = false;
    }
    for (int i = 0; i < n; ++i) d.workers.push_back(nimbo::module_threads::start([&d] { d.worker_loop(); }));
}

void PostJob(task job) {
    if (!job) return;
    auto &d = dispatcher::instance();
    {
        std::lock_guard lk(d.job_mu);
        if (d.stop) return;
        d.jobs.push_back(std::move(job));
    }
    d.job_cv.notify_one();
}

size_t PendingCount() { return dispatcher::instance().count.load(); }

}  // namespace nimbo::main_thread
