// voice_service_proxy: the service's two workers (the asynchronous task worker that speaks prompts
// off the main thread, and the screenshot worker).
#include <algorithm>
#include <chrono>
#include <exception>

#include <json/json.h>

#include "base/log.h"
#include "base/module_threads.h"
#include "config/config_helper.h"
#include "voice/model_text.h"
#include "voice/snapshot_mgr.h"
#include "voice/voice_service_proxy.h"

// ---- workers ------------------------------------------------------------------------------------

bool voice_service_proxy::StartWorkers() {
    // Raises each worker's running flag under its mutex before starting that thread, so the
    // worker's wait predicate sees true and a task posted right after the start is accepted.
    // Returns true only when both starts completed without an exception; otherwise control falls
    // through to the rollback below.
    try {
        {
            nimbo::MutexLock lk(shot_mu_);
            // shot_running_ gates enqueueing and the worker loop under shot_mu_, while
            // shot_worker_running_ is its atomic mirror, read without the lock by ShotTaskLive.
            shot_running_ = true;
            shot_worker_running_.store(true, std::memory_order_release);
        }
        // If this start throws, the async flag has not been raised yet and the shot flag is
        // lowered by the rollback, because shot_thread_ then did not become joinable.
        shot_thread_ = nimbo::module_threads::start([this] { ScreenShotWorker(); });
        {
            nimbo::MutexLock lk(async_mu_);
            async_running_ = true;
        }
        async_thread_ = nimbo::module_threads::start([this] { AsyncTaskWorker(); });
        return true;
    } catch (const std::exception &e) {
        NLOG_ERROR("[voice_service_proxy] Init, cannot start a worker thread: {}", e.what());
    } catch (...) {
        NLOG_ERROR("[voice_service_proxy] Init, cannot start a worker thread");
    }
    // A worker that did not start takes no tasks: its flag goes back down (the one that did start
    // is stopped and joined by the caller).
    if (!shot_thread_.joinable()) {
        nimbo::MutexLock lk(shot_mu_);
        shot_running_ = false;
        shot_worker_running_.store(false, std::memory_order_release);
    }
    if (!async_thread_.joinable()) {
        nimbo::MutexLock lk(async_mu_);
        async_running_ = false;
    }
    return false;
}

// A null function is ignored. A task posted while the worker is not running (before StartWorkers,
// or after StopAsyncTaskWorker) is dropped with a warning, not run inline. Tasks run in posting
// order.
void voice_service_proxy::PostAsyncTask(std::function<void()> task) {
    if (!task) return;
    {
        nimbo::MutexLock lk(async_mu_);
        if (async_running_) {
            async_tasks_.push_back(std::move(task));
            async_cv_.notify_one();
            return;
        }
    }
    NLOG_WARN("[voice_service_proxy] PostAsyncTask: worker not running, drop task");
}

// Runs one task at a time in posting order. The lock is released before the task runs, so a task
// may post further tasks. Stopping wins over queued work: once async_running_ is false the loop
// exits even with tasks still queued. An exception from a task is logged and the loop goes on.
void voice_service_proxy::AsyncTaskWorker() {
    NLOG_KEY("[voice_service_proxy] AsyncTaskWorker thread started");
    for (;;) {
        std::function<void()> task;
        {
            nimbo::UniqueLock lk(async_mu_);
            // The predicate covers spurious wakeups and a notify that arrived before this wait
            // began.
            async_cv_.wait(lk.native(), [&]() NIMBO_REQUIRES(async_mu_) { return !async_running_ || !async_tasks_.empty(); });
            if (!async_running_) break;
            task = std::move(async_tasks_.front());
            async_tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception &e) {
            NLOG_ERROR("[voice_service_proxy] AsyncTaskWorker, task failed: {}", e.what());
        } catch (...) {
            NLOG_ERROR("[voice_service_proxy] AsyncTaskWorker, task failed");
        }
    }
    NLOG_KEY("[voice_service_proxy] AsyncTaskWorker thread ended");
}

// Returns at once when no thread is joinable, so a second call does nothing. Called from the
// worker thread itself (for example from inside a task), the thread cannot join itself, so it is
// detached instead.
void voice_service_proxy::StopAsyncTaskWorker() {
    if (!async_thread_.joinable()) return;
    NLOG_KEY("[voice_service_proxy] StopAsyncTaskWorker: stopping");
    {
        nimbo::MutexLock lk(async_mu_);
        async_running_ = false;
        async_cv_.notify_all();
    }
    if (async_thread_.get_id() != std::this_thread::get_id()) async_thread_.join();
    else async_thread_.detach();
    // Tasks still queued after the worker exits are never run; they are swapped out under the lock
    // and destroyed after it.
    std::deque<std::function<void()>> dropped;
    {
        nimbo::MutexLock lk(async_mu_);
        dropped.swap(async_tasks_);
    }
    dropped.clear();  // outside the lock: a task's captures may take locks of their own
    NLOG_KEY("[voice_service_proxy] StopAsyncTaskWorker: stopped");
}

// The current request context is stored with the task, so frames sent later from the worker carry
// the context of the request that started them. Returns false when the worker is not running or
// the queue is full.
bool voice_service_proxy::StartScreenShotTask(int32_t interval_ms, int32_t duration_ms, int32_t width, int32_t height) {
    screenshot_task task{interval_ms, duration_ms, width, height, 0, CurrentRequestContext()};
    size_t queued = 0;
    {
        nimbo::MutexLock lk(shot_mu_);
        if (!shot_running_) {
            NLOG_WARN("[voice_service_proxy] StartScreenShotTask: worker not running, task dropped");
            return false;
        }
        // The model cannot pile up work: beyond a few waiting tasks a new one is refused.
        if (shot_tasks_.size() >= kMaxQueuedScreenShotTasks) {
            NLOG_WARN("[voice_service_proxy] StartScreenShotTask: queue full ({}), task dropped", shot_tasks_.size());
            return false;
        }
        // The task carries the generation current at enqueue. Every cancel or stop increments the
        // counter under this same mutex, after which ShotTaskLive reports the task dead.
        task.generation = shot_generation_.load(std::memory_order_relaxed);
        shot_tasks_.push_back(std::move(task));
        queued = shot_tasks_.size();
        // WaitBetweenFrames waits on the same condition variable; a wake there only re-checks
        // liveness and the deadline.
        shot_cv_.notify_all();
    }
    NLOG_KEY("[voice_service_proxy] StartScreenShotTask: enqueued task, interval={}ms, duration={}ms, resolution={}x{}, "
             "queue_size={}",
             interval_ms, duration_ms, width, height, queued);
    NCONSOLE("voice", "截图任务入队: interval=%dms, duration=%dms, 队列大小=%zu", interval_ms, duration_ms, queued);
    return true;
}

// Takes one task at a time. shot_task_active_ is raised under shot_mu_ when a task is taken and
// lowered after it ends or throws, so it is true only while a task is in hand. A stop exits the
// loop even with tasks queued.
void voice_service_proxy::ScreenShotWorker() {
    NLOG_KEY("[voice_service_proxy] ScreenShotWorker thread started");
    for (;;) {
        screenshot_task task;
        {
            nimbo::UniqueLock lk(shot_mu_);
            shot_cv_.wait(lk.native(), [&]() NIMBO_REQUIRES(shot_mu_) { return !shot_running_ || !shot_tasks_.empty(); });
            if (!shot_running_) break;
            task = std::move(shot_tasks_.front());
            shot_tasks_.pop_front();
            shot_task_active_.store(true, std::memory_order_release);
        }
        // A failing pass loses its task, never the worker (nor, through an escaping exception, the game).
        try {
            ExecuteOneScreenShotTask(task);
        } catch (const std::exception &e) {
            NLOG_ERROR("[voice_service_proxy] ScreenShotWorker, task failed: {}", e.what());
        } catch (...) {
            NLOG_ERROR("[voice_service_proxy] ScreenShotWorker, task failed");
        }
        shot_task_active_.store(false, std::memory_order_release);
    }
    NLOG_KEY("[voice_service_proxy] ScreenShotWorker thread ended");
}

// Lock-free, so it can be called both under shot_mu_ (from WaitBetweenFrames) and without it.
bool voice_service_proxy::ShotTaskLive(const screenshot_task &task) const {
    return shot_worker_running_.load(std::memory_order_acquire) &&
           shot_generation_.load(std::memory_order_acquire) == task.generation;
}

// Waits `ms` in slices of at most 50 ms; false as soon as the task was cancelled (a cancel wakes
// the wait at once).
bool voice_service_proxy::WaitBetweenFrames(const screenshot_task &task, int32_t ms) {
    // When shot_wait_ is set it replaces the timed wait; liveness is checked only after it
    // returns, so a cancel does not shorten it.
    if (shot_wait_) return shot_wait_(ms) && ShotTaskLive(task);
    // Example: ms = 120 waits slices of 50, 50 and 20 ms, re-checking liveness after each wake; a
    // cancel's notify_all ends the current slice early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    nimbo::UniqueLock lk(shot_mu_);
    for (;;) {
        if (!ShotTaskLive(task)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
        shot_cv_.wait_for(lk.native(), slice);
    }
}

void voice_service_proxy::ExecuteOneScreenShotTask(const screenshot_task &task) {
    NLOG_KEY("[voice_service_proxy] ExecuteOneScreenShotTask: interval={}ms, duration={}ms, resolution={}x{}",
             task.interval_ms, task.duration_ms, task.width, task.height);
    // Rejecting an interval below 1 also keeps the division below from dividing by zero.
    if (task.interval_ms < 1) {
        NLOG_ERROR("[voice_service_proxy] ExecuteOneScreenShotTask: invalid interval_ms={}, abort", task.interval_ms);
        return;
    }
    // Example: duration 5000 and interval 1000 give 5 frames; duration 300 and interval 1000 give
    // 0, clamped to 1; a very large ratio is clamped to kMaxScreenShotFrames.
    const int32_t total = std::clamp(task.duration_ms / task.interval_ms, 1, kMaxScreenShotFrames);
    for (int32_t index = 1; index <= total; ++index) {
        if (!ShotTaskLive(task)) break;
        // The wait comes before the capture, so the first frame is taken one interval after the
        // task starts.
        if (!WaitBetweenFrames(task, task.interval_ms)) {
            NLOG_KEY("[voice_service_proxy] ExecuteOneScreenShotTask: task stopped during wait, exit");
            break;
        }
        std::string data;
        const bool ok = capture_ ? capture_(data, task.width, task.height, kCaptureTimeoutMs)
                                 : snapshot_mgr::instance().CaptureScreenToBase64(data, task.width, task.height,
                                                                                  kCaptureTimeoutMs);
        // The capture can take up to kCaptureTimeoutMs; re-checking here means a frame captured
        // across a cancel is discarded rather than sent.
        if (!ShotTaskLive(task)) {
            NLOG_KEY("[voice_service_proxy] ExecuteOneScreenShotTask: task stopped after capture, exit");
            break;
        }
        // A failed or empty capture skips only that frame and index still advances. Example: with
        // total 3 and frame 2 failing, frames 1 and 3 are sent, and frame 3 carries done = true.
        if (!ok || data.empty()) {
            NLOG_KEY("[voice_service_proxy] ExecuteOneScreenShotTask: capture failed at frame {}/{}", index, total);
            NCONSOLE("voice", "截图任务: 截图失败 %d/%d", index, total);
            continue;
        }
        // The 64-bit hash of the base64 text is sent as a decimal string.
        const uint64_t image_index = nimbo::voice::Fnv1a64(data);
        Json::Value frame(Json::objectValue);
        frame["image"] = "data:image/jpeg;base64," + data;
        frame["user_data"] = "voice_helperjsonstring";
        frame["filename"] = "screenshot_" + std::to_string(index) + ".jpg";
        frame["index"] = index;
        frame["total"] = total;
        frame["done"] = index == total;
        frame["image_index"] = std::to_string(image_index);
        NLOG_KEY("[voice_service_proxy] ExecuteOneScreenShotTask: image_index={}", image_index);
        std::string trace_id;
        // The task's stored context is passed, not the worker's current one; trace_id is filled by
        // the call and not used here.
        SendQueryToLLM(config_helper::CompactJson(frame), trace_id, &task.context);
        NLOG_KEY("[voice_service_proxy] ExecuteOneScreenShotTask: sent frame {}/{}", index, total);
        NCONSOLE("voice", "截图任务: 发送帧 %d/%d", index, total);
    }
    NLOG_KEY("[voice_service_proxy] ExecuteOneScreenShotTask: finished");
}

// The worker keeps running and takes later tasks. Queued tasks are dropped, and the one in
// progress ends at its next liveness check.
void voice_service_proxy::CancelScreenShotTasks() {
    // Always a new generation: a task the worker has just taken but not yet begun is cancelled too.
    nimbo::MutexLock lk(shot_mu_);
    shot_generation_.fetch_add(1, std::memory_order_acq_rel);
    shot_tasks_.clear();
    shot_cv_.notify_all();
}

// Under one lock it bumps the generation, lowers both flags and clears the queue: the running task
// ends at its next check, the loop exits instead of taking another task, and StartScreenShotTask
// refuses new ones. The worker is joined, or detached when this runs on the worker thread itself.
void voice_service_proxy::StopScreenShotTask() {
    if (!shot_thread_.joinable()) return;
    NLOG_KEY("[voice_service_proxy] StopScreenShotTask: stopping");
    NCONSOLE("voice", "停止截图任务");
    {
        nimbo::MutexLock lk(shot_mu_);
        shot_generation_.fetch_add(1, std::memory_order_acq_rel);
        shot_worker_running_.store(false, std::memory_order_release);
        shot_tasks_.clear();
        shot_running_ = false;
        shot_cv_.notify_all();
    }
    if (shot_thread_.get_id() != std::this_thread::get_id()) shot_thread_.join();
    else shot_thread_.detach();
    NLOG_KEY("[voice_service_proxy] StopScreenShotTask: all stopped");
}
