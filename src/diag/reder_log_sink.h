// reder_log_sink — the module's one logging facility.
//
// Threads: `write`, `is_enabled`, `flush` from any thread. The host sink is called on the writer
// side, never with a lock held. `open`, `close`, `set_host_sink`, `clear_host_sink` and
// `set_forward_to_host` are called by the orchestrator on the main thread.
//
// Until the module's own log file is open every record is forwarded to the host's write_log
// through the host sink, with the level mapped 0 -> 0, 1..3 -> 1, 4 -> 2, 5.. -> 3.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class reder_log_sink {
public:
    enum level : int { kTrace = 0, kDebug = 1, kInfo = 2, kKey = 3, kWarn = 4, kError = 5, kFatal = 6 };
    static constexpr int kMinLevel = kInfo;

    // Host forwarder: (context, host level, body text).
    using host_sink_fn = void (*)(void *ctx, uint32_t host_level, const char *body);

    static reder_log_sink &instance();

    static constexpr bool is_enabled(int level) noexcept { return level >= kMinLevel; }
    static const char *level_name(int level) noexcept;
    static uint32_t host_level(int level) noexcept;
    // "[" + level name + "][" + base name of file + ":" + line + "] " + message
    static std::string make_body(int level, const char *file, int line, std::string_view message);

    void write(int level, const char *file, int line, std::string_view message);
    void console_log(const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    void set_host_sink(host_sink_fn fn, void *ctx);
    void clear_host_sink();
    void set_forward_to_host(bool on);

    bool open(const std::string &directory_utf8, const std::string &name);
    void flush();
    void close();

private:
    reder_log_sink() = default;

    // Guarded by file_mu_.
    std::mutex file_mu_;
    host_sink_fn sink_ = nullptr;
    void *sink_ctx_ = nullptr;
    bool forward_ = true;
};
