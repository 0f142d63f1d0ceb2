// voice_service_proxy: the service's two workers (the asynchronous task worker that speaks prompts
// off the main thread, and the screenshot worker).
#include <exception>

#include "base/log.h"
#include "base/module_threads.h"
#include "voice/voice_service_proxy.h"

// ---- workers ------------------------------------------------------------------------------------

bool voice_service_proxy::StartWorkers() {
    try {
        {
            nimbo::MutexLock lk(shot_mu_);
            shot_running_ = true;
        }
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
    }
    if (!async_thread_.joinable()) {
        nimbo::MutexLock lk(async_mu_);
        async_running_ = false;
    }
    return false;
}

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

void voice_service_proxy::AsyncTaskWorker() {
    NLOG_KEY("[voice_service_proxy] AsyncTaskWorker thread started");
    for (;;) {
        std::function<void()> task;
        {
            nimbo::UniqueLock lk(async_mu_);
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
    std::deque<std::function<void()>> dropped;
    {
        nimbo::MutexLock lk(async_mu_);
        dropped.swap(async_tasks_);
    }
    dropped.clear();  // outside the lock: a task's captures may take locks of their own
    NLOG_KEY("[voice_service_proxy] StopAsyncTaskWorker: stopped");
}

void voice_service_proxy::StartScreenShotTask(int32_t interval_ms, int32_t duration_ms, int32_t width, int32_t height) {
    nimbo::MutexLock lk(shot_mu_);
    if (!shot_running_) return;
    shot_tasks_.push_back({interval_ms, duration_ms, width, height});
    shot_task_active_.store(true, std::memory_order_release);
    shot_cv_.notify_one();
}

void voice_service_proxy::ScreenShotWorker() {
    for (;;) {
        screenshot_task task;
        {
            nimbo::UniqueLock lk(shot_mu_);
            shot_cv_.wait(lk.native(), [&]() NIMBO_REQUIRES(shot_mu_) { return !shot_running_ || !shot_tasks_.empty(); });
            if (!shot_running_) break;
            task = shot_tasks_.front();
            shot_tasks_.pop_front();
        }
        ExecuteOneScreenShotTask(task);
    }
}

// Frames are captured and sent with the capture library and the model requests; until then a task
// ends at once.
void voice_service_proxy::ExecuteOneScreenShotTask(const screenshot_task &task) {
    NLOG_WARN("[voice_service_proxy] ExecuteOneScreenShotTask: no capture available, task of {}ms ends",
              task.duration_ms);
    shot_task_active_.store(false, std::memory_order_release);
}

void voice_service_proxy::StopScreenShotTask() {
    if (!shot_thread_.joinable()) return;
    NLOG_KEY("[voice_service_proxy] StopScreenShotTask: stopping");
    NCONSOLE("voice", "停止截图任务");
    shot_task_active_.store(false, std::memory_order_release);
    {
        nimbo::MutexLock lk(shot_mu_);
        shot_tasks_.clear();
        shot_running_ = false;
        shot_cv_.notify_all();
    }
    if (shot_thread_.get_id() != std::this_thread::get_id()) shot_thread_.join();
    else shot_thread_.detach();
    NLOG_KEY("[voice_service_proxy] StopScreenShotTask: all stopped");
}

