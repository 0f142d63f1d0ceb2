/*
 * Buffers log lines from any thread in a fixed-size ring and writes them on one background writer
 * thread, which enqueue and open start when none runs. Callers build a body (level name, source
 * position, message) and enqueue it with a timestamp and thread id under queue_mu_. The writer
 * swaps the filled ring for the spare one, writes that batch outside queue_mu_ and hands the ring
 * back. Each record goes first to the host sink, when one is set and forwarding is on, then, under
 * file_mu_, through the log_cipher_stream into the file that open created. close flushes, ends the
 * file with its trailer and joins the writer.
 */
#include "base/reder_log_sink.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/log_cipher_stream.h"
#include "base/module_threads.h"
#include "platform/file_sync.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/thread_id.h"
#include "platform/thread_name.h"

namespace fs = std::filesystem;

// Bytes 0x20 and above pass unchanged except 0x7f, so UTF-8 sequences survive. CR, LF and tab
// become \r, \n and \t; any other control byte becomes \x plus two lowercase hex digits, e.g. byte
// 0x1b gives the four characters \x1b.
std::string nimbo::diag::EscapeLogText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        out += '\\';
        switch (c) {
            case '\r': out += 'r'; break;
            case '\n': out += 'n'; break;
            case '\t': out += 't'; break;
            default:
                out += 'x';
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    return out;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes v in decimal, zero-padded to at least `width` digits.
char *put_dec(char *p, uint64_t v, int width) {
    // Digits are produced right to left, two per division, through the pair table: 1234 writes the
    // pair 34, then 12. Width 4 turns 7 into 0007. The 24 chars exceed the 20 digits of any
    // uint64_t.
    char tmp[24];
    char *e = tmp + sizeof(tmp), *b = e;
    while (v >= 100) {
        const unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        *--b = kDigitPairs[2 * r + 1];
        *--b = kDigitPairs[2 * r];
    }
    if (v >= 10) {
        *--b = kDigitPairs[2 * v + 1];
        *--b = kDigitPairs[2 * v];
    } else {
        *--b = static_cast<char>('0' + v);
    }
    while (e - b < width) *--b = '0';
    std::memcpy(p, b, static_cast<size_t>(e - b));
    return p + (e - b);
}

// Two digits, 0..99.
char *put2(char *p, unsigned v) {
    // v % 100 keeps the index inside the table; put2(p, 7) writes 07.
    std::memcpy(p, kDigitPairs + 2 * (v % 100), 2);
    return p + 2;
}

// Building the path from std::u8string makes the bytes read as UTF-8 rather than the narrow native
// encoding; path_utf8 does the reverse.
fs::path utf8_path(const std::string &s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string path_utf8(const fs::path &p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace

reder_log_sink &reder_log_sink::instance() {
    static reder_log_sink sink;
    return sink;
}

// Every slot is allocated here once; enqueue and the writer only reuse slots and never resize a
// ring.
reder_log_sink::reder_log_sink() {
    for (auto &r : rings_) r.slots.resize(kQueueLimit);
}

reder_log_sink::~reder_log_sink() { close(); }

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

// Collapses the sink's levels onto four host values: 0 and below give 0, 1 to 3 give 1, 4 gives 2,
// and 5 and above give 3.
uint32_t reder_log_sink::host_level(int level) noexcept {
    if (level <= 0) return 0;
    if (level <= 3) return 1;
    if (level == 4) return 2;
    return 3;
}

// Writes the bracketed level name and opens the next bracket with no terminator, e.g. [WARN][ (7
// bytes); the result is the byte count.
size_t reder_log_sink::format_level(char *out, int level) noexcept {
    char *p = out;
    *p++ = '[';
    for (const char *n = level_name(level); *n;) *p++ = *n++;
    *p++ = ']';
    *p++ = '[';
    return static_cast<size_t>(p - out);
}

size_t reder_log_sink::format_line(char *out, int line) noexcept {
    char *p = out;
    *p++ = ':';
    // Negating through int64_t keeps INT_MIN representable; line -12 gives :-12] followed by a
    // space.
    if (line < 0) *p++ = '-';
    p = put_dec(p, line < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(line)) : static_cast<uint64_t>(line), 1);
    *p++ = ']';
    *p++ = ' ';
    return static_cast<size_t>(p - out);
}

// Gives the same body write would enqueue, as a std::string: the head from append_body_head
// followed by the message.
std::string reder_log_sink::make_body(int level, const char *file, int line, std::string_view message) {
    std::string body;
    body.reserve(message.size() + 48);
    append_body_head(body, level, file, line);
    body += message;
    return body;
}

size_t reder_log_sink::format_prefix(const record &r, char *out) {
    // "[%04u-%02u-%02u %02u:%02u:%02u.%03u][tid=%lu]"
    const auto t = nimbo::platform::to_local_time({r.seconds, r.millisecond});
    char *p = out;
    *p++ = '[';
    p = put_dec(p, t.year, 4);
    *p++ = '-';
    p = put2(p, t.month);
    *p++ = '-';
    p = put2(p, t.day);
    *p++ = ' ';
    p = put2(p, t.hour);
    *p++ = ':';
    p = put2(p, t.minute);
    *p++ = ':';
    p = put2(p, t.second);
    *p++ = '.';
    *p++ = static_cast<char>('0' + t.millisecond / 100 % 10);
    // The millisecond is written as its hundreds digit, then put2 of the remainder, so 7 gives 007
    // and 123 gives 123.
    p = put2(p, t.millisecond % 100);
    static constexpr char kTid[] = "][tid=";
    for (char c : std::string_view(kTid)) *p++ = c;
    p = put_dec(p, r.tid, 1);
    *p++ = ']';
    return static_cast<size_t>(p - out);
}

void reder_log_sink::write(int level, const char *file, int line, std::string_view message) {
    // A disabled level returns before any formatting; fmt::memory_buffer holds typical bodies in
    // its inline storage until enqueue copies them into a slot.
    if (!is_enabled(level)) return;
    fmt::memory_buffer body;
    append_body_head(body, level, file, line);
    body.append(message.data(), message.data() + message.size());
    write_body(level, std::string_view(body.data(), body.size()));
}

void reder_log_sink::write_body(int level, std::string_view body) {
    if (!is_enabled(level)) return;
    enqueue(level, body);
}

void reder_log_sink::enqueue(int level, std::string_view body) {
    // Time and thread id are taken before the lock, so the timestamp is when the caller logged,
    // not when it got the lock.
    const auto now = nimbo::platform::wall_now();
    const uint32_t tid = nimbo::platform::current_thread_id();
    bool wake;
    {
        nimbo::MutexLock lk(queue_mu_);
        ensure_writer_locked();
        ring &q = *in_;
        // A full ring drops its oldest record. dropped_ feeds the writer's overflow notice, and
        // processed_ counts the dropped record as done, so a flush target taken from enqueued_ is
        // still reached.
        if (q.count == kQueueLimit) {
            q.head = (q.head + 1) % kQueueLimit;
            --q.count;
            ++dropped_;
            ++processed_;
        }
        record &slot = q.slots[(q.head + q.count) % kQueueLimit];
        slot.level = level;
        slot.seconds = now.seconds;
        slot.millisecond = now.millisecond;
        slot.tid = tid;
        slot.body.assign(body);
        ++q.count;
        ++enqueued_;
        // One wake-up per wait: later callers see the writer already woken.
        wake = writer_waiting_ && !hold_;
        if (wake) writer_waiting_ = false;
    }
    if (wake) wake_writer_.notify_one();
}

void reder_log_sink::console_log(const char *tag, const char *fmt, ...) {
    // Gated by console_enabled instead of is_enabled, and always enqueued at kDebug.
    if (!console_enabled()) return;
    std::string text;
    append_body_head(text, kDebug, nullptr, 0);
    text += std::string("[") + (tag ? tag : "") + "] ";
    if (fmt) {
        char small[512];
        va_list ap;
        va_start(ap, fmt);
        va_list ap2;
        va_copy(ap2, ap);
        // vsnprintf consumes ap, so ap2 was copied for a second pass. A result of 512 or more
        // means the text was cut, and it is formatted again into an exact-size string; a negative
        // result appends nothing.
        const int n = std::vsnprintf(small, sizeof(small), fmt, ap);
        va_end(ap);
        if (n >= static_cast<int>(sizeof(small))) {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(big.data(), big.size(), fmt, ap2);
            big.resize(static_cast<size_t>(n));
            text += big;
        } else if (n > 0) {
            text.append(small, static_cast<size_t>(n));
        }
        va_end(ap2);
    }
    enqueue(kDebug, text);
}

void reder_log_sink::set_host_sink(host_sink_fn fn, void *ctx) {
    nimbo::UniqueLock lk(file_mu_);
    // The previous sink (and its context) may be gone once we return: wait out a call in progress,
    // unless that call is the one asking (a sink that replaces itself).
    sink_idle_.wait(lk.native(), [&]() NIMBO_REQUIRES(file_mu_) {
        return sink_calls_ == 0 || sink_caller_ == std::this_thread::get_id();
    });
    sink_ = fn;
    sink_ctx_ = ctx;
}

void reder_log_sink::clear_host_sink() { set_host_sink(nullptr, nullptr); }

void reder_log_sink::set_forward_to_host(bool on) {
    nimbo::MutexLock lk(file_mu_);
    forward_ = on;
}

std::string reder_log_sink::file_path() const {
    nimbo::MutexLock lk(file_mu_);
    return file_path_;
}

// While hold_ is set, enqueue wakes nobody and the writer keeps waiting unless stopping, so
// records pile up, and may overflow, until it is cleared.
void reder_log_sink::hold_writer_for_test(bool hold) {
    {
        nimbo::MutexLock lk(queue_mu_);
        hold_ = hold;
    }
    wake_writer_.notify_all();
}

// Caller holds queue_mu_. stop_ is cleared first so that a writer started after close does not
// exit at once; writer_id_ lets flush and close recognise calls from the writer itself.
void reder_log_sink::ensure_writer_locked() {
    if (running_) return;
    stop_ = false;
    running_ = true;
    try {
        writer_ = nimbo::module_threads::start([this] { writer_main(); });
        writer_id_ = writer_.get_id();
    } catch (const std::system_error &) {
        // No thread now: the records wait in the queue and the next call tries again.
        running_ = false;
    }
}

void reder_log_sink::writer_main() {
    nimbo::platform::set_current_thread_name(kWriterThreadName);
    nimbo::UniqueLock lk(queue_mu_);
    for (;;) {
        // hold_ keeps the writer waiting even with records queued, but stop_ ends the wait either
        // way.
        while ((in_->count == 0 || hold_) && !stop_) {
            writer_waiting_ = true;  // a caller that sees it set wakes the writer and clears it
            wake_writer_.wait(lk.native());
            writer_waiting_ = false;
        }
        // Stopping drains first: the writer exits only once the ring is empty, and clearing
        // running_ also releases any flush waiting on drained_.
        if (stop_ && in_->count == 0) {
            running_ = false;
            writer_id_ = std::thread::id();
            drained_.notify_all();
            return;
        }
        // Callers fill the other ring while this batch is written outside queue_mu_. spare_ stays
        // null until the batch comes back, and this same thread returns it before the next swap.
        ring *batch = in_;
        in_ = spare_;
        spare_ = nullptr;
        const uint64_t dropped = dropped_;
        dropped_ = 0;
        lk.unlock();

        try {
            // The notice precedes the batch because every dropped record was older than the
            // records left in it.
            if (dropped != 0) {
                record notice;
                notice.level = kWarn;
                notice.body = "[WARN][reder_log_sink:0] log queue overflow, dropped=" + std::to_string(dropped);
                const auto now = nimbo::platform::wall_now();
                notice.seconds = now.seconds;
                notice.millisecond = now.millisecond;
                notice.tid = nimbo::platform::current_thread_id();
                write_record(notice);
            }
            for (size_t i = 0; i < batch->count; ++i) write_record(batch->slots[(batch->head + i) % kQueueLimit]);
        } catch (...) {
            // The rest of this batch is lost; the writer carries on with the next one.
        }
        {
            nimbo::MutexLock flk(file_mu_);
            if (file_) std::fflush(file_);  // the batch reaches the OS before waiters are released
        }
        // processed_ advances only after the fflush above, so a flush caller returns once its
        // lines have reached the OS.
        const size_t n = batch->count;
        for (size_t i = 0; i < n; ++i) {
            std::string &b = batch->slots[(batch->head + i) % kQueueLimit].body;
            if (b.capacity() > 4096) std::string().swap(b);  // slots keep ordinary capacity only
        }
        batch->head = 0;
        batch->count = 0;

        lk.lock();
        spare_ = batch;
        processed_ += n;
        drained_.notify_all();
    }
}

// The sink is called outside file_mu_, so it may call set_host_sink itself; sink_calls_ and
// sink_caller_ let set_host_sink wait for calls from other threads to end.
void reder_log_sink::write_record(const record &r) {
    host_sink_fn fn;
    void *ctx;
    bool fwd;
    {
        nimbo::MutexLock lk(file_mu_);
        fn = sink_;
        ctx = sink_ctx_;
        fwd = forward_;
        if (fn && fwd) {
            ++sink_calls_;
            sink_caller_ = std::this_thread::get_id();
        }
    }
    if (fn && fwd) {
        try {
            fn(ctx, host_level(r.level), r.body.c_str());
        } catch (...) {
            // A throwing sink loses this line, never the sink bookkeeping.
        }
        nimbo::MutexLock lk(file_mu_);
        if (--sink_calls_ == 0) sink_caller_ = std::thread::id();
        sink_idle_.notify_all();
    }

    // A record reaches the host sink even with no file open; file output needs both file_ and
    // stream_.
    nimbo::MutexLock lk(file_mu_);
    if (!file_ || !stream_) return;
    char prefix[48];
    line_.assign(prefix, format_prefix(r, prefix));
    line_ += r.body;
    line_ += "\r\n";
    out_.clear();
    // The stream may hold input back, so out_ can stay empty and nothing is written for this line.
    if (stream_->process(line_, false, out_) && !out_.empty())
        (void)std::fwrite(out_.data(), 1, out_.size(), file_);  // a failed write loses the line
    // Records above kError are forced to disk at once instead of waiting for the batch fflush.
    if (r.level > kError) nimbo::platform::flush_to_disk(file_);
}

void reder_log_sink::flush() {
    nimbo::UniqueLock lk(queue_mu_);
    // Returns at once when no writer runs, and on the writer thread, which would otherwise wait on
    // itself.
    if (!running_ || std::this_thread::get_id() == writer_id_) return;
    // Waits only for records enqueued up to now, and is also released when the writer stops.
    const uint64_t target = enqueued_;
    if (writer_waiting_) wake_writer_.notify_one();
    drained_.wait(lk.native(), [&]() NIMBO_REQUIRES(queue_mu_) { return processed_ >= target || !running_; });
}

// Caller holds file_mu_. Finishing the stream emits its buffered tail, and the trailer follows it,
// so the file ends with a complete segment before it is closed.
void reder_log_sink::finish_file_locked() {
    if (!file_) return;
    if (stream_) {
        out_.clear();
        stream_->process({}, true, out_);
        uint8_t trailer[nimbo::diag::logfmt::kTrailerSize];
        stream_->trailer(trailer);
        out_.append(reinterpret_cast<const char *>(trailer), sizeof(trailer));
        (void)std::fwrite(out_.data(), 1, out_.size(), file_);
    }
    stream_.reset();
    nimbo::platform::flush_to_disk(file_);
    std::fclose(file_);
    file_ = nullptr;
    file_path_.clear();
}

bool reder_log_sink::open(const std::string &directory_utf8, const std::string &name) {
    if (directory_utf8.empty() || name.empty()) return false;
    const fs::path dir = utf8_path(directory_utf8);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) return false;

    // Rotation: of the files "<name>...log" keep the nine newest (names sort by time).
    std::vector<fs::path> old;
    // A failed directory read just ends the scan. Matching names start with name, are longer than
    // it and end in .log.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path &p = it->path();
        const std::string fname = path_utf8(p.filename());
        if (fname.size() > name.size() && fname.compare(0, name.size(), name) == 0 && p.extension() == ".log")
            old.push_back(p);
    }
    // With ten or more matches, the oldest by name are removed until nine remain, which leaves
    // room for the new file: 12 matches remove indexes 0 to 2.
    if (old.size() >= 10) {
        std::sort(old.begin(), old.end(), [](const fs::path &a, const fs::path &b) { return a.native() < b.native(); });
        for (size_t i = 0; i + 9 < old.size(); ++i) fs::remove(old[i], ec);
    }

    const auto t = nimbo::platform::local_now();
    char suffix[64];
    // Local time plus the process id keep two processes that open in the same second from sharing
    // a file.
    std::snprintf(suffix, sizeof(suffix), ".%04u%02u%02u-%02u%02u%02u-%lu.log", unsigned(t.year), unsigned(t.month),
                  unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second),
                  static_cast<unsigned long>(nimbo::platform::current_process_id()));
    const fs::path path = dir / utf8_path(name + suffix);
    // Only a file this call created is deleted when setup fails.
    const bool existed = fs::exists(path, ec);
    std::FILE *f = nimbo::platform::open_for_append(path);
    if (!f) return false;

    // Records queued so far are written before the current file is finished and replaced, so they
    // land in that file.
    flush();
    // Key agreement and deflate start outside the file mutex: the writer keeps going meanwhile.
    auto stream = std::make_unique<nimbo::diag::log_cipher_stream>(0, nimbo::platform::unix_seconds());
    if (!stream->ready()) {
        std::fclose(f);
        if (!existed) fs::remove(path, ec);
        return false;
    }
    {
        // The header is written under the lock write_record takes, so no record reaches the new
        // file before its header.
        nimbo::MutexLock lk(file_mu_);
        finish_file_locked();  // a previously open file ends with its trailer
        file_ = f;
        file_path_ = path_utf8(path);
        stream_ = std::move(stream);
        uint8_t header[nimbo::diag::logfmt::kHeaderSize];
        stream_->header(header);
        (void)std::fwrite(header, 1, sizeof(header), file_);
        std::fflush(file_);
    }
    {
        nimbo::MutexLock lk(queue_mu_);
        // Starts the writer if none runs, as after close or a failed thread start.
        ensure_writer_locked();
    }
    return true;
}

void reder_log_sink::close() {
    // Queued records reach the file before its trailer; anything arriving later goes only to the
    // host sink, because the file is closed.
    flush();
    {
        nimbo::MutexLock lk(file_mu_);
        finish_file_locked();
        // Forwarding to the host sink is turned back on, so lines logged after close still reach
        // it.
        forward_ = true;
    }
    std::thread writer;
    {
        nimbo::MutexLock lk(queue_mu_);
        if (!running_ || std::this_thread::get_id() == writer_id_) return;  // the writer cannot join itself
        stop_ = true;
        // The thread is moved out under the lock and joined outside it, because the writer needs
        // queue_mu_ to finish draining.
        writer = std::move(writer_);
    }
    wake_writer_.notify_all();
    if (writer.joinable()) writer.join();
}
