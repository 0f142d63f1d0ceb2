// The log call used by every component.
//
//   NLOG_KEY("[ingame]Init, cache dir: {}", dir);
//
// The level is tested before anything is formatted: a disabled level costs one comparison (and
// with the fixed minimum level, TRACE and DEBUG calls compile to nothing). Messages use "{}"
// placeholders, filled by fmt. Any thread.
#pragma once

#include <fmt/format.h>

#include <cstdarg>
#include <iterator>
#include <string>
#include <string_view>

#include "base/reder_log_sink.h"

namespace nimbo::diag {

// Text that comes from the page, the desktop helper or the backend, made fit for one record:
// CR, LF and TAB become \r, \n and \t, every other byte below 0x20 and DEL become \xHH (lower-case
// hex); all other bytes are kept. Log such text only through this, so that one call is one record
// whatever the text holds.
std::string EscapeLogText(std::string_view text);

template <typename... Args>
inline void log_format_and_write(int level, std::string_view file_base, int line, fmt::format_string<Args...> f,
                                 Args &&...args) {
    // The body "[LEVEL][file:line] message" is built in a stack buffer, the message formatted in
    // place; the sink copies it into its queue slot.
    fmt::memory_buffer body;
    reder_log_sink::append_body_head(body, level, file_base, line);
    fmt::format_to(fmt::appender(body), f, std::forward<Args>(args)...);
    reder_log_sink::instance().write_body(level, std::string_view(body.data(), body.size()));
}

inline void log_write_plain(int level, const char *file, int line, std::string_view text) {
    reder_log_sink::instance().write(level, file, line, text);
}

}  // namespace nimbo::diag

// The file's base name is cut from __FILE__ at compile time.
#define NLOG_AT(level, ...)                                                                          \
    do {                                                                                             \
        if (::reder_log_sink::is_enabled(level)) {                                                   \
            static constexpr std::string_view nlog_file_base_ = ::reder_log_sink::base_name(__FILE__); \
            ::nimbo::diag::log_format_and_write((level), nlog_file_base_, __LINE__, __VA_ARGS__);     \
        }                                                                                            \
    } while (0)

#define NLOG_TRACE(...) NLOG_AT(::reder_log_sink::kTrace, __VA_ARGS__)
#define NLOG_DEBUG(...) NLOG_AT(::reder_log_sink::kDebug, __VA_ARGS__)
#define NLOG_INFO(...) NLOG_AT(::reder_log_sink::kInfo, __VA_ARGS__)
#define NLOG_KEY(...) NLOG_AT(::reder_log_sink::kKey, __VA_ARGS__)
#define NLOG_WARN(...) NLOG_AT(::reder_log_sink::kWarn, __VA_ARGS__)
#define NLOG_ERROR(...) NLOG_AT(::reder_log_sink::kError, __VA_ARGS__)
#define NLOG_FATAL(...) NLOG_AT(::reder_log_sink::kFatal, __VA_ARGS__)

// printf-style trace line under a tag, written at DEBUG while console lines are switched on
// (reder_log_sink::set_console_enabled); the arguments are not evaluated while they are off.
#define NCONSOLE(tag, ...)                                                  \
    do {                                                                    \
        if (::reder_log_sink::console_enabled())                            \
            ::reder_log_sink::instance().console_log((tag), __VA_ARGS__);   \
    } while (0)
