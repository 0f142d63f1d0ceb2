#include "base/main_thread_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "base/main_thread_check.h"
#include "platform/mutex.h"
#include "platform/thread_id.h"
#include "base/module_threads.h"

namespace nimbo::main_thread {
namespace {

// The background executor's shared state; owned by the dispatcher and by each of its workers.
struct executor {
    Mutex job_mu;
    std::condition_variable job_cv;
    std::deque<task> jobs NIMBO_GUARDED_BY(job_mu);
    bool stop NIMBO_GUARDED_BY(job_mu) = false;
    Mutex run_mu;
    std::condition_variable run_cv;
    int running NIMBO_GUARDED_BY(run_mu) = 0;

    bool stopped() NIMBO_EXCLUDES(job_mu) {
        MutexLock lk(job_mu);
        return stop;
    }

    // False once stopped: the job is destroyed unrun.
    bool post(task &&job) NIMBO_EXCLUDES(job_mu) {
        {
            MutexLock lk(job_mu);
            if (stop) return false;
            jobs.push_back(std::move(job));
        }
        job_cv.notify_one();
        return true;
    }

    void worker_loop() NIMBO_EXCLUDES(job_mu, run_mu) {
        for (;;) {
            task job;
            {
                UniqueLock lk(job_mu);
                job_cv.wait(lk.native(), [&]() NIMBO_REQUIRES(job_mu) { return stop || !jobs.empty(); });
                if (stop) return;
                job = std::move(jobs.front());
                jobs.pop_front();
                MutexLock rl(run_mu);
                ++running;
            }
            try {
                job();
            } catch (...) {
            }
            job = nullptr;
            {
                MutexLock rl(run_mu);
                --running;
            }
            run_cv.notify_all();
        }
    }

    // Stops the workers, drops the waiting jobs and waits up to `limit` for running ones;
    // true when none is running any more.
    bool stop_and_wait(std::chrono::milliseconds limit) NIMBO_EXCLUDES(job_mu, run_mu) {
        std::deque<task> dropped;
        {
            MutexLock lk(job_mu);
            stop = true;
            dropped.swap(jobs);
        }
        job_cv.notify_all();
        dropped.clear();  // outside the lock: a job's destructor may post
        UniqueLock lk(run_mu);
        return run_cv.wait_for(lk.native(), limit, [&]() NIMBO_REQUIRES(run_mu) { return running == 0; });
    }
};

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
    // The thread the main-thread check accepts while no main thread is recorded: the first one
    // that went through a check (unit tests drive main-thread components without recording one).
    std::atomic<uint32_t> checked_tid{0};

    // `count` mirrors queue.size() so that an idle Drain needs no lock.
    Mutex queue_mu;
    std::deque<queued_task> queue NIMBO_GUARDED_BY(queue_mu);
    std::atomic<size_t> count{0};

    // Background executor: one generation per StartWorkers after a shutdown. Each worker holds
    // its generation, so a worker that Shutdown had to detach (its job never ended) still has its
    // mutexes and condition variables when it comes back, even after the library's statics are
    // gone; it then sees its generation stopped and returns without touching a newer one.
    Mutex exec_mu;
    std::shared_ptr<executor> exec NIMBO_GUARDED_BY(exec_mu);
    std::vector<std::thread> workers;  // touched by the main thread only

    void enqueue(task &&fn, owner_token &&owner) NIMBO_EXCLUDES(queue_mu) {
        MutexLock lk(queue_mu);
        queue.push_back(queued_task{std::move(fn), std::move(owner)});
        count.fetch_add(1, std::memory_order_release);
    }

    ~dispatcher() {
        // Library unload: whatever is left is destroyed unrun; threads still attached are
        // released the same way Shutdown releases them.
        shutdown();
    }

    void shutdown() NIMBO_EXCLUDES(exec_mu, queue_mu) {
        std::shared_ptr<executor> e;
        {
            MutexLock lk(exec_mu);
            e = exec;
        }
        const bool still_running = e && !e->stop_and_wait(std::chrono::seconds(2));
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
            MutexLock lk(queue_mu);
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

void ResetMainThreadForTests() {
    auto &d = dispatcher::instance();
    d.main_tid.store(0);
    d.checked_tid.store(0);
}

void CheckOnMainThread(const char *file, int line, const char *function) noexcept {
    auto &d = dispatcher::instance();
    const uint32_t self = platform::current_thread_id();
    uint32_t main = d.main_tid.load();
    if (main == 0) {
        // No main thread recorded yet: the first checked thread stands in for it.
        if (d.checked_tid.compare_exchange_strong(main, self)) return;
    }
    if (main == self) return;
    std::fprintf(stderr, "nimbo: %s (%s:%d) runs on thread %u, not on the main thread %u\n", function, file, line,
                 static_cast<unsigned>(self), static_cast<unsigned>(main));
    std::fflush(stderr);
    std::abort();
}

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
    NIMBO_ASSERT_MAIN_THREAD();
    auto &d = dispatcher::instance();
    if (d.count.load(std::memory_order_acquire) == 0) return 0;
    int ran = 0;
    while (ran < kMaxTasksPerDrain) {
        queued_task item;
        {
            MutexLock lk(d.queue_mu);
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
    std::shared_ptr<executor> e;
    {
        MutexLock lk(d.exec_mu);
        if (!d.exec || d.exec->stopped()) d.exec = std::make_shared<executor>();
        e = d.exec;
    }
    for (int i = 0; i < n; ++i) d.workers.push_back(nimbo::module_threads::start([e] { e->worker_loop(); }));
}

void PostJob(task job) {
    if (!job) return;
    auto &d = dispatcher::instance();
    std::shared_ptr<executor> e;
    {
        MutexLock lk(d.exec_mu);
        e = d.exec;
    }
    if (e) e->post(std::move(job));
}

size_t PendingCount() { return dispatcher::instance().count.load(); }

}  // namespace nimbo::main_thread
