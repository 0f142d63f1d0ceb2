// reder_log_sink — the module's one logging facility.
//
// The log call (`write`, or `write_body` behind the NLOG_* macros) builds the record on the
// calling thread — the body "[LEVEL][file:line] message", the wall-clock time and the caller's
// thread id, from which the writer renders the prefix "[local time][tid=N]" — puts it on a
// bounded queue (2048 records; the oldest goes when full and the next batch starts with an
// overflow notice) and wakes the writer thread if it waits. It never blocks on the disk or on
// the host.
//
// The module's instance lives until the library unloads; its destructor closes it (joining the
// writer). The orchestrator closes it earlier, in Uninit and on Init's early returns, so that no
// thread runs when the host unloads the library.
//
// The writer thread takes the queue in batches. For every record it calls the host sink (while
// forwarding is on: until the module's own file is open, and again after `close`) with the level
// mapped 0 -> 0, 1..3 -> 1, 4 -> 2, 5.. -> 3, and appends "prefix body CR LF" to the open file
// through the compressing, enciphering `log_cipher_stream`.
//
// Threads: `write`, `write_body`, `console_log`, `is_enabled` and `flush` from any thread (flush
// from the writer thread itself — e.g. inside the host sink — returns at once). `open`, `close`
// and the host-sink setters come from the orchestrator. The host sink runs on the writer thread
// with no lock held. Two mutexes, never held together: queue_mu_ (queue, counters, writer
// control) and file_mu_ (file, cipher stream, host sink, forward flag).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace nimbo::diag {
class log_cipher_stream;
}

class reder_log_sink {
public:
    enum level : int { kTrace = 0, kDebug = 1, kInfo = 2, kKey = 3, kWarn = 4, kError = 5, kFatal = 6 };
    static constexpr int kMinLevel = kInfo;
    static constexpr size_t kQueueLimit = 2048;
    static constexpr const char *kWriterThreadName = "nimbo-log";

    // Host forwarder: (context, host level, body text).
    using host_sink_fn = void (*)(void *ctx, uint32_t host_level, const char *body);

    // The module's instance. Tests may build their own.
    static reder_log_sink &instance();
    reder_log_sink();
    ~reder_log_sink();  // closes
    reder_log_sink(const reder_log_sink &) = delete;
    reder_log_sink &operator=(const reder_log_sink &) = delete;

    static constexpr bool is_enabled(int level) noexcept { return level >= kMinLevel; }
    static const char *level_name(int level) noexcept;  // "?" for an unknown level
    static uint32_t host_level(int level) noexcept;
    // Appends "[" + level name + "][" + base name of file + ":" + line + "] " (the base name is
    // what follows the last '\' or '/'; empty for a null path) to a std::string or a
    // fmt::memory_buffer.
    template <typename Buffer>
    static void append_body_head(Buffer &out, int level, const char *file, int line) {
        append_body_head(out, level, base_name(file), line);
    }
    template <typename Buffer>
    static void append_body_head(Buffer &out, int level, std::string_view base, int line) {
        char head[32];
        const size_t n = format_level(head, level);
        out.append(head, head + n);
        out.append(base.data(), base.data() + base.size());
        const size_t m = format_line(head, line);
        out.append(head, head + m);
    }
    // The part of a path after its last '\' or '/'; empty for null. Usable at compile time.
    static constexpr std::string_view base_name(const char *file) noexcept {
        if (!file) return {};
        const std::string_view p(file);
        const auto pos = p.find_last_of("\\/");
        return pos == std::string_view::npos ? p : p.substr(pos + 1);
    }
    static size_t format_level(char *out, int level) noexcept;  // "[NAME][", at most 8 chars
    static size_t format_line(char *out, int line) noexcept;    // ":N] ", at most 16 chars
    static std::string make_body(int level, const char *file, int line, std::string_view message);

    // The log call with a formatted message.
    void write(int level, const char *file, int line, std::string_view message) NIMBO_EXCLUDES(queue_mu_);
    // The same with the body already built (append_body_head + message); the NLOG_* path. The
    // body is copied into a queue slot that keeps its capacity: no allocation once warm.
    void write_body(int level, std::string_view body) NIMBO_EXCLUDES(queue_mu_);
    // Console lines: operation traces under a tag, below the file's minimum level. They are off
    // unless switched on ("ConsoleLog" in the debug settings file, read at Init); when on,
    // `console_log` writes "[" + tag + "] " + printf result at DEBUG to the file and the host sink
    // like any record. One relaxed atomic word: NCONSOLE costs one load when off. Any thread.
    static bool console_enabled() noexcept { return console_on_.load(std::memory_order_relaxed); }
    static void set_console_enabled(bool on) noexcept { console_on_.store(on, std::memory_order_relaxed); }
    void console_log(const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    NIMBO_EXCLUDES(queue_mu_);

    void set_host_sink(host_sink_fn fn, void *ctx) NIMBO_EXCLUDES(file_mu_);
    void clear_host_sink() NIMBO_EXCLUDES(file_mu_);
    void set_forward_to_host(bool on) NIMBO_EXCLUDES(file_mu_);

    // Creates `directory` (with parents), rotates old files "<name>*.log" down to nine, creates
    // "<name>.YYYYMMDD-hhmmss-<pid>.log" and starts a segment. false leaves the previous state.
    bool open(const std::string &directory_utf8, const std::string &name) NIMBO_EXCLUDES(queue_mu_, file_mu_);
    // Waits until every record enqueued before the call has been processed.
    void flush() NIMBO_EXCLUDES(queue_mu_);
    // Flushes, ends the segment (padding, trailer), closes the file, forwards to the host again
    // and stops the writer thread.
    void close() NIMBO_EXCLUDES(queue_mu_, file_mu_);

    // Path of the open log file (UTF-8); empty when none. Any thread.
    std::string file_path() const NIMBO_EXCLUDES(file_mu_);

    // For tests only: while held, the writer takes no batch, so records pile up in the queue and
    // overflow. Release before calling `flush`.
    void hold_writer_for_test(bool hold) NIMBO_EXCLUDES(queue_mu_);

private:
    static inline std::atomic<bool> console_on_{false};

    // Puts a finished body on the queue; the level has been decided by the caller.
    void enqueue(int level, std::string_view body) NIMBO_EXCLUDES(queue_mu_);

    // The caller's time and thread id are taken at the call; the prefix text is rendered from
    // them on the writer thread.
    struct record {
        int level = 0;
        uint16_t millisecond = 0;
        uint32_t tid = 0;
        int64_t seconds = 0;
        std::string body;
    };
    // A ring of kQueueLimit records. The producers fill one; the writer swaps it for the empty
    // one in a single step and works through it without the lock.
    struct ring {
        std::vector<record> slots;
        size_t head = 0, count = 0;
    };

    static size_t format_prefix(const record &r, char *out);  // at most 48 chars
    void ensure_writer_locked() NIMBO_REQUIRES(queue_mu_);
    void writer_main() NIMBO_EXCLUDES(queue_mu_, file_mu_);
    void write_record(const record &r) NIMBO_EXCLUDES(file_mu_);
    void finish_file_locked() NIMBO_REQUIRES(file_mu_);

    nimbo::Mutex queue_mu_;
    std::condition_variable wake_writer_;
    std::condition_variable drained_;
    // The two rings, reached only through in_ and spare_: the ring the writer has taken out (in_
    // and spare_ point elsewhere then) is the writer's alone until it hands it back as spare_.
    ring rings_[2];
    ring *in_ NIMBO_GUARDED_BY(queue_mu_) NIMBO_PT_GUARDED_BY(queue_mu_) = &rings_[0];  // the queue
    ring *spare_ NIMBO_GUARDED_BY(queue_mu_) = &rings_[1];  // empty; null while the writer works through it
    uint64_t enqueued_ NIMBO_GUARDED_BY(queue_mu_) = 0;
    uint64_t processed_ NIMBO_GUARDED_BY(queue_mu_) = 0;
    uint64_t dropped_ NIMBO_GUARDED_BY(queue_mu_) = 0;
    bool running_ NIMBO_GUARDED_BY(queue_mu_) = false;
    bool stop_ NIMBO_GUARDED_BY(queue_mu_) = false;
    bool writer_waiting_ NIMBO_GUARDED_BY(queue_mu_) = false;
    bool hold_ NIMBO_GUARDED_BY(queue_mu_) = false;
    std::thread writer_ NIMBO_GUARDED_BY(queue_mu_);
    std::thread::id writer_id_ NIMBO_GUARDED_BY(queue_mu_);

    mutable nimbo::Mutex file_mu_;
    std::FILE *file_ NIMBO_GUARDED_BY(file_mu_) = nullptr;
    std::string file_path_ NIMBO_GUARDED_BY(file_mu_);
    std::unique_ptr<nimbo::diag::log_cipher_stream> stream_ NIMBO_GUARDED_BY(file_mu_);
    std::string line_ NIMBO_GUARDED_BY(file_mu_), out_ NIMBO_GUARDED_BY(file_mu_);  // writer scratch
    host_sink_fn sink_ NIMBO_GUARDED_BY(file_mu_) = nullptr;
    void *sink_ctx_ NIMBO_GUARDED_BY(file_mu_) = nullptr;
    bool forward_ NIMBO_GUARDED_BY(file_mu_) = true;
    // A host sink call in progress (made without the lock); clear_host_sink and set_host_sink
    // wait for it to end, so a removed sink is never called after they return.
    int sink_calls_ NIMBO_GUARDED_BY(file_mu_) = 0;
    std::thread::id sink_caller_ NIMBO_GUARDED_BY(file_mu_);
    std::condition_variable sink_idle_;
};
