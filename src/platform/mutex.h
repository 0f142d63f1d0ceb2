// The module's mutexes: std::mutex and std::shared_mutex with the thread-safety annotations of
// platform/thread_annotations.h, so that clang checks every NIMBO_GUARDED_BY member against the
// locks actually held. Each type is the standard one inside, every call inline: no cost beyond
// the standard types.
//
//   nimbo::Mutex        lock / unlock / try_lock
//   nimbo::MutexLock    holds a Mutex for its scope (std::lock_guard)
//   nimbo::UniqueLock   holds a Mutex, may unlock and lock again, and is what a
//                       std::condition_variable waits with: cv.wait(lk.native(), pred)
//   nimbo::SharedMutex  reader/writer mutex; nimbo::ReaderLock and nimbo::WriterLock hold it
//
// Condition-variable waits drop and retake the mutex inside the standard library, where the
// analysis does not look; the mutex is held whenever the wait returns, as the analysis assumes.
// A wait predicate is a lambda, which the analysis checks as a function of its own: give it the
// capability it runs with, [&]() NIMBO_REQUIRES(mu_) { return stop_; }.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace nimbo {

class NIMBO_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() NIMBO_ACQUIRE() { mu_.lock(); }
    void unlock() NIMBO_RELEASE() { mu_.unlock(); }
    bool try_lock() NIMBO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

    // Tells the analysis that the caller holds this mutex; checks nothing at run time.
    void AssertHeld() const NIMBO_ASSERT_CAPABILITY(this) {}

private:
    friend class UniqueLock;
    std::mutex mu_;
};

class NIMBO_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mu) NIMBO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() NIMBO_RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mu_;
};

class NIMBO_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex &mu) NIMBO_ACQUIRE(mu) : lk_(mu.mu_) {}
    // Unlocks unless already unlocked.
    ~UniqueLock() NIMBO_RELEASE() {}
    UniqueLock(const UniqueLock &) = delete;
    UniqueLock &operator=(const UniqueLock &) = delete;

    void lock() NIMBO_ACQUIRE() { lk_.lock(); }
    void unlock() NIMBO_RELEASE() { lk_.unlock(); }

    // The standard lock, for std::condition_variable's waits only.
    std::unique_lock<std::mutex> &native() { return lk_; }

private:
    std::unique_lock<std::mutex> lk_;
};

class NIMBO_CAPABILITY("shared_mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex &) = delete;
    SharedMutex &operator=(const SharedMutex &) = delete;

    void lock() NIMBO_ACQUIRE() { mu_.lock(); }
    void unlock() NIMBO_RELEASE() { mu_.unlock(); }
    bool try_lock() NIMBO_TRY_ACQUIRE(true) { return mu_.try_lock(); }
    void lock_shared() NIMBO_ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() NIMBO_RELEASE_SHARED() { mu_.unlock_shared(); }
    bool try_lock_shared() NIMBO_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

    void AssertHeld() const NIMBO_ASSERT_CAPABILITY(this) {}
    void AssertReaderHeld() const NIMBO_ASSERT_SHARED_CAPABILITY(this) {}

private:
    std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class NIMBO_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex &mu) NIMBO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriterLock() NIMBO_RELEASE() { mu_.unlock(); }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;

private:
    SharedMutex &mu_;
};

// Holds a SharedMutex shared for its scope.
class NIMBO_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex &mu) NIMBO_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~ReaderLock() NIMBO_RELEASE_GENERIC() { mu_.unlock_shared(); }
    ReaderLock(const ReaderLock &) = delete;
    ReaderLock &operator=(const ReaderLock &) = delete;

private:
    SharedMutex &mu_;
};

}  // namespace nimbo
