// Main-thread task queue: the one place where work from other threads is handed to the thread
// the host calls the module on. Any thread may Post; only the main thread drains (VTOM_Tick).
//
// A task carries an owner token (a shared reference) that keeps the object that posted it alive
// until the task has run or been discarded. At most 32 tasks run per Drain, so a burst of worker
// results cannot stall one frame of the game.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace nimbo::main_thread {

using task = std::function<void()>;
using owner_token = std::shared_ptr<const void>;

constexpr int kMaxTasksPerDrain = 32;

// Stores the calling thread's id as the main thread id; returns the previous value (0 = unset).
uint32_t SetMainThread();
uint32_t MainThreadId();
// Back to "no main thread", and the main-thread check (base/main_thread_check.h) binds afresh
// (tests start from a clean process-wide state with it).
void ResetMainThreadForTests();

// Appends the task; never runs it inline. An empty task is not queued.
void Post(task t, owner_token owner = nullptr);

// Runs the task at once (then releases the owner) when called on the main thread and returns
// true; otherwise queues it like Post and returns false.
bool RunOnMainOrPost(task t, owner_token owner = nullptr);

// Runs up to 32 queued tasks on the calling thread, the main thread (checked in debug builds);
// exceptions thrown by a task are swallowed.
// Returns the number of tasks run. Costs one atomic load when the queue is empty.
int Drain();

// Stops the background executor (waits up to 2 s for running jobs; threads still busy then are
// detached, never joined from themselves) and destroys every queued task unrun.
void Shutdown();

// Background executor beside the queue. The module itself starts no workers here; shutdown
// still waits for and joins any that exist. A job posted while no workers were started, or
// after Shutdown, is destroyed unrun. A worker Shutdown had to detach keeps its own state alive
// and returns once its job ends; it never serves workers started later.
void StartWorkers(int count);
void PostJob(task job);

// Number of tasks waiting (for diagnostics and tests).
size_t PendingCount();

}  // namespace nimbo::main_thread
