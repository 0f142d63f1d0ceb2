// Log sink, host-forwarding half: records are formatted and handed to the host sink on the
// calling thread. The file half (writer thread, compressed and enciphered segments) builds on
// the same interface.
#include "diag/reder_log_sink.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

reder_log_sink &reder_log_sink::instance() {
    static reder_log_sink sink;
    return sink;
}

const char *reder_log_sink::level_name(int level) noexcept {
    switch (level) {
        case kTrace: return "TRACE";
        case kDebug: return "DEBUG";
        case kInfo: return "INFO";
        case kKey: return "KEY";
        case kWarn: return "WARN";
        case kError: return "ERROR";
        case kFatal: return "FATAL";
        default: return "?";
    }
}

uint32_t reder_log_sink::host_level(int level) noexcept {
    if (level <= 0) return 0;
    if (level <= 3) return 1;
    if (level == 4) return 2;
    return 3;
}

std::string reder_log_sink::make_body(int level, const char *file, int line, std::string_view message) {
    std::string_view base;
    if (file) {
        std::string_view p(file);
        auto pos = p.find_last_of("\\/");
        base = pos == std::string_view::npos ? p : p.substr(pos + 1);
    }
    std::string body;
    body.reserve(message.size() + base.size() + 24);
    body += '[';
    body += level_name(level);
    body += "][";
    body += base;
    body += ':';
    body += std::to_string(line);
    body += "] ";
    body += message;
    return body;
}

void reder_log_sink::write(int level, const char *file, int line, std::string_view message) {
    if (!is_enabled(level)) return;
    const std::string body = make_body(level, file, line, message);
    host_sink_fn fn;
    void *ctx;
    bool fwd;
    {
        std::lock_guard lk(file_mu_);
        fn = sink_;
        ctx = sink_ctx_;
        fwd = forward_;
    }
    if (fn && fwd) fn(ctx, host_level(level), body.c_str());
}

void reder_log_sink::console_log(const char *tag, const char *fmt, ...) {
    if (!is_enabled(kDebug)) return;
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    write(kDebug, nullptr, 0, std::string("[") + (tag ? tag : "") + "] " + buf);
}

void reder_log_sink::set_host_sink(host_sink_fn fn, void *ctx) {
    std::lock_guard lk(file_mu_);
    sink_ = fn;
    sink_ctx_ = ctx;
}

void reder_log_sink::clear_host_sink() {
    std::lock_guard lk(file_mu_);
    sink_ = nullptr;
    sink_ctx_ = nullptr;
}

void reder_log_sink::set_forward_to_host(bool on) {
    std::lock_guard lk(file_mu_);
    forward_ = on;
}

bool reder_log_sink::open(const std::string &, const std::string &) { return false; }

void reder_log_sink::flush() {}

void reder_log_sink::close() {
    std::lock_guard lk(file_mu_);
    forward_ = true;
}
