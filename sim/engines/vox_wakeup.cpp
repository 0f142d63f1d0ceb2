// The reference wake-word library "vox_wakeup.dll": the six entry points of voice_wakeup_api.h
// and the control table VoxWakeupControl (vox_control.h). Variants leave out UninitVoiceWakeup
// (VOX_WAKEUP_NO_UNINIT) or OpenListenVoice (VOX_WAKEUP_NO_OPEN).
//
// OpenListenVoice starts the listening thread; the wake callable and the log callback run on
// it (a log line emitted while not listening runs on a short-lived thread of the library).
// CloseListenVoice stops and joins it; UninitVoiceWakeup closes and forgets the callable and
// the log callback. No callback runs after CloseListenVoice or UninitVoiceWakeup returns, and
// none of a replaced callable or log callback after its setter returns (unless the setter is
// called from a callback).
//
// Every call is recorded: "OpenListenVoice()", "CloseListenVoice()", "UninitVoiceWakeup()",
// "RegOnVoiceWakeUp(set)" / "(empty)", "SetVoiceWakeupLogCallback(set)" / "(null)",
// "SetVoiceWakeupLogLevel(N)".
#include <condition_variable>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "call_journal.h"
#include "platform/mutex.h"
#include "vox_control.h"
#include "voice/voice_wakeup_api.h"

#define VOX_EXPORT extern "C" __attribute__((visibility("default")))

using vox_sim::journal_add;

namespace {

constexpr int kKeyLevel = 1;

struct task {
    bool wake;  // else a log line
    int level = 0;
    std::string text;
};

class wakeup_library {
public:
    ~wakeup_library() {  // unloaded while listening
        Close();
        std::thread left;
        {
            nimbo::MutexLock lk(mu_);
            left = std::move(listener_);
        }
        if (left.joinable()) left.join();
    }

    void Open() {
        std::thread old;  // a listener closed from its own callback, still on its way out
        {
            nimbo::MutexLock lk(mu_);
            if (listening_) return;
            old = std::move(listener_);
            listening_ = true;
            ++opens_;
            listener_ = std::thread([this, session = ++session_] { Listen(session); });
        }
        if (old.joinable()) {
            if (old.get_id() == std::this_thread::get_id()) old.detach();
            else old.join();
        }
    }

    void Close() {
        std::thread t;
        {
            nimbo::MutexLock lk(mu_);
            if (!listening_) return;
            listening_ = false;
            ++session_;
            ++closes_;
            // What was still queued is not heard any more.
            for (const task &q : tasks_)
                if (q.wake) ++dropped_;
            tasks_.clear();
            if (listener_.get_id() == std::this_thread::get_id()) return;  // it leaves after this callback
            t = std::move(listener_);
        }
        cv_.notify_all();
        if (t.joinable()) t.join();
    }

    void Uninit() {
        Close();
        nimbo::UniqueLock lk(mu_);
        on_wake_ = nullptr;
        log_cb_ = nullptr;
        log_ctx_ = nullptr;
        ++uninits_;
        WaitNoDelivery(lk);
    }

    void Register(const VoiceWakeupCallable &on_wake) {
        nimbo::UniqueLock lk(mu_);
        on_wake_ = on_wake;
        WaitNoDelivery(lk);
    }

    void SetLogCallback(VoiceWakeupLogCallback cb, void *ctx) {
        nimbo::UniqueLock lk(mu_);
        log_cb_ = cb;
        log_ctx_ = ctx;
        WaitNoDelivery(lk);
    }

    void SetLogLevel(int level) {
        nimbo::MutexLock lk(mu_);
        log_level_ = level;
    }

    // ---- control ----

    int FireWake() {
        {
            nimbo::MutexLock lk(mu_);
            if (!listening_) {
                ++dropped_;
                return 0;
            }
            tasks_.push_back(task{true});
        }
        cv_.notify_all();
        return 1;
    }

    void EmitLog(int level, const std::string &text) {
        {
            nimbo::MutexLock lk(mu_);
            if (listening_) {
                tasks_.push_back(task{false, level, text});
                cv_.notify_all();
                return;
            }
        }
        std::thread([&] { DeliverLog(level, text); }).join();
    }

    // Waits until what was fired before has been delivered (the callable returned) or can no
    // longer be (listening closed).
    bool Settle(uint32_t timeout_ms) {
        nimbo::UniqueLock lk(mu_);
        return cv_.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms), [&]() NIMBO_REQUIRES(mu_) {
            return !listening_ || (tasks_.empty() && !busy_);
        });
    }

    void ResetCounters() {
        nimbo::MutexLock lk(mu_);
        opens_ = closes_ = uninits_ = delivered_ = dropped_ = 0;
    }

    struct counters {
        bool listening;
        uint32_t opens, closes, uninits, delivered, dropped;
    };
    counters Counters() {
        nimbo::MutexLock lk(mu_);
        return {listening_, opens_, closes_, uninits_, delivered_, dropped_};
    }

private:
    void Listen(uint64_t session) NIMBO_EXCLUDES(mu_) {
        DeliverLog(kKeyLevel, "[wakeup] listening opened");
        nimbo::UniqueLock lk(mu_);
        for (;;) {
            cv_.wait(lk.native(), [&]() NIMBO_REQUIRES(mu_) { return session_ != session || !tasks_.empty(); });
            if (session_ != session) break;
            task t = std::move(tasks_.front());
            tasks_.pop_front();
            busy_ = true;
            lk.unlock();
            if (t.wake) DeliverWake();
            else DeliverLog(t.level, t.text);
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
        lk.unlock();
        DeliverLog(kKeyLevel, "[wakeup] listening closed");
    }

    void DeliverWake() NIMBO_EXCLUDES(mu_) {
        VoiceWakeupCallable fn;
        {
            nimbo::MutexLock lk(mu_);
            if (!on_wake_) {
                ++dropped_;
                return;
            }
            fn = on_wake_;
            ++delivered_;
            delivering_ = std::this_thread::get_id();
        }
        fn();
        EndDelivery();
    }

    void DeliverLog(int level, const std::string &text) NIMBO_EXCLUDES(mu_) {
        VoiceWakeupLogCallback cb;
        void *ctx;
        {
            nimbo::MutexLock lk(mu_);
            if (!log_cb_ || level < log_level_) return;
            cb = log_cb_;
            ctx = log_ctx_;
            delivering_ = std::this_thread::get_id();
        }
        cb(level, text.c_str(), ctx);
        EndDelivery();
    }

    void EndDelivery() NIMBO_EXCLUDES(mu_) {
        {
            nimbo::MutexLock lk(mu_);
            delivering_ = std::thread::id();
        }
        cv_.notify_all();
    }

    // A setter called from a callback returns at once; otherwise it waits for the running one.
    void WaitNoDelivery(nimbo::UniqueLock &lk) NIMBO_REQUIRES(mu_) {
        if (delivering_ == std::this_thread::get_id()) return;
        cv_.wait(lk.native(), [&]() NIMBO_REQUIRES(mu_) { return delivering_ == std::thread::id(); });
    }

    nimbo::Mutex mu_;
    std::condition_variable cv_;
    VoiceWakeupCallable on_wake_ NIMBO_GUARDED_BY(mu_);
    VoiceWakeupLogCallback log_cb_ NIMBO_GUARDED_BY(mu_) = nullptr;
    void *log_ctx_ NIMBO_GUARDED_BY(mu_) = nullptr;
    int log_level_ NIMBO_GUARDED_BY(mu_) = 0;
    bool listening_ NIMBO_GUARDED_BY(mu_) = false;
    uint64_t session_ NIMBO_GUARDED_BY(mu_) = 0;      // a listener leaves once it changed
    std::thread::id delivering_ NIMBO_GUARDED_BY(mu_);  // the thread inside a callback, if any
    std::deque<task> tasks_ NIMBO_GUARDED_BY(mu_);
    bool busy_ NIMBO_GUARDED_BY(mu_) = false;  // the listener is delivering a task it took
    std::thread listener_ NIMBO_GUARDED_BY(mu_);
    uint32_t opens_ NIMBO_GUARDED_BY(mu_) = 0, closes_ NIMBO_GUARDED_BY(mu_) = 0, uninits_ NIMBO_GUARDED_BY(mu_) = 0;
    uint32_t delivered_ NIMBO_GUARDED_BY(mu_) = 0, dropped_ NIMBO_GUARDED_BY(mu_) = 0;
};

wakeup_library &lib() {
    static wakeup_library l;
    return l;
}

std::string text(const char *s) { return s ? s : ""; }

const vox_wakeup_control kControl = {
    sizeof(vox_wakeup_control),
    [] {
        lib().ResetCounters();
        vox_sim::journal_clear();
    },
    [] { return lib().FireWake(); },
    [](int32_t level, const char *t) { lib().EmitLog(level, text(t)); },
    [] { return lib().Counters().listening ? 1 : 0; },
    [] { return lib().Counters().opens; },
    [] { return lib().Counters().closes; },
    [] { return lib().Counters().uninits; },
    [] { return lib().Counters().delivered; },
    [] { return lib().Counters().dropped; },
    [](char *buf, size_t cap, int clear) { return vox_sim::journal_take(buf, cap, clear != 0); },
    [](const char *prefix, uint32_t timeout_ms) -> int { return vox_sim::journal_wait(text(prefix), timeout_ms) ? 1 : 0; },
    [](const char *prefix) { return vox_sim::journal_count(text(prefix)); },
    [](uint32_t timeout_ms) -> int { return lib().Settle(timeout_ms) ? 1 : 0; },
};

}  // namespace

#if !defined(VOX_WAKEUP_NO_OPEN)
VOX_EXPORT void OpenListenVoice() {
    journal_add("OpenListenVoice()");
    lib().Open();
}
#endif

VOX_EXPORT void CloseListenVoice() {
    journal_add("CloseListenVoice()");
    lib().Close();
}

#if !defined(VOX_WAKEUP_NO_UNINIT)
VOX_EXPORT void UninitVoiceWakeup() {
    journal_add("UninitVoiceWakeup()");
    lib().Uninit();
}
#endif

VOX_EXPORT void RegOnVoiceWakeUp(const VoiceWakeupCallable &on_wake) {
    journal_add(on_wake ? "RegOnVoiceWakeUp(set)" : "RegOnVoiceWakeUp(empty)");
    lib().Register(on_wake);
}

VOX_EXPORT void SetVoiceWakeupLogCallback(VoiceWakeupLogCallback cb, void *ctx) {
    journal_add(cb ? "SetVoiceWakeupLogCallback(set)" : "SetVoiceWakeupLogCallback(null)");
    lib().SetLogCallback(cb, ctx);
}

VOX_EXPORT void SetVoiceWakeupLogLevel(int level) {
    journal_add("SetVoiceWakeupLogLevel(" + std::to_string(level) + ")");
    lib().SetLogLevel(level);
}

VOX_EXPORT const vox_wakeup_control *VoxWakeupControl() { return &kControl; }
