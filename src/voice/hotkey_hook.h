// hotkey_hook — the desktop-wide low-level keyboard hook that turns the assistant's hotkey into
// hits and keeps the combination from the game.
//
// One instance per process may run (the hook procedure finds it through a process-wide
// pointer); the voice service embeds it.
//
// Threads:
//  - main thread: Start, Stop, TakeHits, the setters and readers.
//  - hook thread (started by Start, joined by Stop): makes its message queue, signals the ready
//    event, installs the hook and runs its message loop, in which the system calls the hook
//    procedure and so HandleKey for every key event of the desktop.
// Shared between them, all plain values without a lock: the hotkey, enabled and foreground-ok
// (main → hook thread), installed and install-failed (hook thread → main), running (both) and
// the hit counter. Each is an atomic used with relaxed order: every one is a value of its own,
// and no other memory is published through it. The live modifiers and the consumed and
// pass-through keys belong to the hook thread alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/keyboard_hook.h"
#include "voice/hotkey_spec.h"

namespace nimbo::platform {
class io_event;
}

class hotkey_hook {
public:
    hotkey_hook();
    ~hotkey_hook();  // Stop
    hotkey_hook(const hotkey_hook &) = delete;
    hotkey_hook &operator=(const hotkey_hook &) = delete;

    // Starts the hook thread; true when it runs (also when it already ran). false when another
    // instance of the process runs, or the ready event or the thread cannot be made. Whether the
    // hook got installed shows later through IsInstalled / InstallFailed.
    bool Start();
    // Ends the hook thread and removes the hook. Idempotent.
    void Stop();
    // Hits since the last call.
    int32_t TakeHits();

    void SetHotkey(const hotkey_spec &s);
    void SetEnabled(bool on);       // not in battle
    void SetForegroundOk(bool on);  // the game (or this process) is in the foreground

    bool IsInstalled() const { return installed_.load(std::memory_order_acquire); }
    bool InstallFailed() const { return install_failed_.load(std::memory_order_acquire); }
    bool IsRunning() const { return running_.load(std::memory_order_relaxed); }

    // The key handler (hook thread; public for the benchmark and the table tests): true swallows
    // the event. No allocation, no lock, no log.
    bool HandleKey(const nimbo::platform::key_event &ev);

    // Tests: how long Stop waits for the hook thread's ready event (5000 ms until set).
    void SetReadyWaitForTests(uint32_t ms) { ready_wait_ms_ = ms; }

private:
    static bool HookProc(const nimbo::platform::key_event &ev);
    void ThreadMain();

    // Packed hotkey: bits 0-7 the key, bits 8-15 the modifier mask (main → hook thread).
    std::atomic<uint32_t> hotkey_;
    std::atomic<bool> enabled_{false};        // main → hook thread
    std::atomic<bool> foreground_ok_{false};  // main → hook thread
    std::atomic<bool> installed_{false};      // hook thread → main
    std::atomic<bool> install_failed_{false};  // hook thread → main
    std::atomic<bool> running_{false};        // main sets and clears; the hook thread reads
    std::atomic<bool> thread_ended_{false};   // the hook thread sets it as it returns; main reads

    // Hook thread only.
    bool ctrl_ = false, alt_ = false, shift_ = false;
    uint32_t consumed_key_ = 0;  // the hotkey's key while held after a hit
    uint32_t pass_key_ = 0;      // a considered key held that was passed on

    std::atomic<int32_t> hits_{0};  // hook thread increments; main reads
    int32_t hits_read_ = 0;         // main thread

    std::thread thread_;                                // main thread
    std::atomic<uint32_t> thread_id_{0};                // written by the hook thread before ready
    std::unique_ptr<nimbo::platform::io_event> ready_;  // manual reset; main creates and closes it
    uint32_t ready_wait_ms_ = 5000;                     // main thread
};
