/*
 * Formats log records, queues them in a fixed ring, and has one background writer thread pass them
 * to a host callback and to a log file written through a log_cipher_stream. Callers on any thread
 * build the record (the body, then a timestamp-and-thread prefix) and enqueue it under queue_mu_.
 * The writer thread starts on the first write or open, takes the whole queue as one batch, writes
 * it outside queue_mu_ and then advances processed_, which flush waits on. file_mu_ guards the
 * file, the stream, the host callback and the forwarding flag. open rotates old files and writes a
 * header; close drains the queue, writes the trailer and stops the writer.
 */
#include "diag/reder_log_sink.h"

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <system_error>

#include "diag/log_cipher_stream.h"
#include "platform/file_sync.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/thread_id.h"

namespace fs = std::filesystem;

namespace {

// Writes v in decimal, zero-padded to at least `width` digits.
char *put_dec(char *p, uint64_t v, int width) {
    // Digits are collected least significant first in tmp, then padded and copied out reversed.
    // put_dec(p, 7, 3) writes "007"; a value wider than width is never cut.
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n < width) tmp[n++] = '0';
    while (n) *p++ = tmp[--n];
    return p;
}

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

reder_log_sink::reder_log_sink() : ring_(kQueueLimit) {}

// Destruction closes the sink, draining the queue and finishing the file.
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

uint32_t reder_log_sink::host_level(int level) noexcept {
    // Maps the sink's levels onto four host levels: 0 and below to 0, 1 to 3 to 1, 4 to 2,
    // anything higher to 3.
    if (level <= 0) return 0;
    if (level <= 3) return 1;
    if (level == 4) return 2;
    return 3;
}

void reder_log_sink::append_body_head(std::string &out, int level, const char *file, int line) {
    std::string_view base;
    if (file) {
        const std::string_view p(file);
        const auto pos = p.find_last_of("\\/");
        // Only the file's base name goes into the head, so "src\a\b.cpp" becomes "b.cpp"; a null
        // file leaves the name empty, giving a head such as "[INFO][:0] ".
        base = pos == std::string_view::npos ? p : p.substr(pos + 1);
    }
    out += '[';
    out += level_name(level);
    out += "][";
    out += base;
    out += ':';
    char num[16];
    char *e = num;
    if (line < 0) *e++ = '-';
    // A negative line number is written as '-' followed by its magnitude, widened to 64 bits
    // before negation.
    e = put_dec(e, line < 0 ? -static_cast<int64_t>(line) : line, 1);
    out.append(num, e);
    out += "] ";
}

std::string reder_log_sink::make_body(int level, const char *file, int line, std::string_view message) {
    std::string body;
    body.reserve(message.size() + 48);
    append_body_head(body, level, file, line);
    body += message;
    return body;
}

// The prefix is assembled in the record's own character buffer, and prefix_len counts the
// characters written into it.
void reder_log_sink::build_prefix(record &r) {
    // "[%04u-%02u-%02u %02u:%02u:%02u.%03u][tid=%lu]"
    const auto t = nimbo::platform::local_now();
    char *p = r.prefix;
    *p++ = '[';
    p = put_dec(p, t.year, 4);
    *p++ = '-';
    p = put_dec(p, t.month, 2);
    *p++ = '-';
    p = put_dec(p, t.day, 2);
    *p++ = ' ';
    p = put_dec(p, t.hour, 2);
    *p++ = ':';
    p = put_dec(p, t.minute, 2);
    *p++ = ':';
    p = put_dec(p, t.second, 2);
    *p++ = '.';
    p = put_dec(p, t.millisecond, 3);
    static constexpr char kTid[] = "][tid=";
    for (char c : std::string_view(kTid)) *p++ = c;
    p = put_dec(p, nimbo::platform::current_thread_id(), 1);
    *p++ = ']';
    r.prefix_len = static_cast<uint8_t>(p - r.prefix);
}

void reder_log_sink::write(int level, const char *file, int line, std::string_view message) {
    if (!is_enabled(level)) return;
    write_body(level, make_body(level, file, line, message));
}

void reder_log_sink::write_body(int level, std::string &&body) {
    // Checked here as well, so a body built elsewhere is filtered the same way as one built by
    // write.
    if (!is_enabled(level)) return;
    record r;
    r.level = level;
    r.body = std::move(body);
    build_prefix(r);
    bool wake;
    {
        std::lock_guard lk(queue_mu_);
        ensure_writer_locked();
        // A full ring drops its oldest record. The drop counts as processed, so a flush waiting on
        // an earlier enqueued_ value still completes, and dropped_ feeds the overflow notice.
        if (count_ == kQueueLimit) {
            ring_[head_].body = std::string();
            head_ = (head_ + 1) % kQueueLimit;
            --count_;
            ++dropped_;
            ++processed_;
        }
        ring_[(head_ + count_) % kQueueLimit] = std::move(r);
        ++count_;
        ++enqueued_;
        // The writer is signalled only when it is parked and not held for a test; otherwise it
        // finds the record the next time it looks at the queue.
        wake = writer_waiting_ && !hold_;
    }
    if (wake) wake_writer_.notify_one();
}

void reder_log_sink::console_log(const char *tag, const char *fmt, ...) {
    if (!is_enabled(kDebug)) return;
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The copy lets the arguments be formatted a second time when the text exceeds the 512-byte
    // buffer. n is the full length without the terminator, so big gets n+1 bytes and is trimmed
    // back to n. A negative n appends nothing.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(small, sizeof(small), fmt ? fmt : "", ap);
    va_end(ap);
    std::string text = std::string("[") + (tag ? tag : "") + "] ";
    if (n >= static_cast<int>(sizeof(small))) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, ap2);
        big.resize(static_cast<size_t>(n));
        text += big;
    } else if (n > 0) {
        text.append(small, static_cast<size_t>(n));
    }
    va_end(ap2);
    write(kDebug, nullptr, 0, text);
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

std::string reder_log_sink::file_path() const {
    std::lock_guard lk(file_mu_);
    return file_path_;
}

void reder_log_sink::hold_writer_for_test(bool hold) {
    {
        std::lock_guard lk(queue_mu_);
        hold_ = hold;
    }
    wake_writer_.notify_all();
}

void reder_log_sink::ensure_writer_locked() {
    // Called with queue_mu_ held. Resetting stop_ lets a sink stopped by close start a fresh
    // writer on its next write.
    if (running_) return;
    stop_ = false;
    running_ = true;
    try {
        writer_ = std::thread([this] { writer_main(); });
        writer_id_ = writer_.get_id();
    } catch (const std::system_error &) {
        // No thread now: the records wait in the queue and the next call tries again.
        running_ = false;
    }
}

void reder_log_sink::writer_main() {
    std::vector<record> batch;
    batch.reserve(kQueueLimit);
    std::unique_lock lk(queue_mu_);
    for (;;) {
        // Parks while the queue is empty or held. A stop still wakes it, but it exits only once
        // the queue is empty, so close drains every queued record.
        while ((count_ == 0 || hold_) && !stop_) {
            writer_waiting_ = true;
            wake_writer_.wait(lk);
            writer_waiting_ = false;
        }
        if (stop_ && count_ == 0) {
            running_ = false;
            writer_id_ = std::thread::id();
            drained_.notify_all();
            return;
        }
        // The whole queue is moved out at once and the ring restarts at head 0. The lock is then
        // released, so producers keep enqueuing while the batch is written.
        for (size_t i = 0; i < count_; ++i) batch.push_back(std::move(ring_[(head_ + i) % kQueueLimit]));
        head_ = 0;
        count_ = 0;
        const uint64_t dropped = dropped_;
        dropped_ = 0;
        lk.unlock();

        try {
            // The overflow notice for records dropped since the last batch is written before the
            // batch itself.
            if (dropped != 0) {
                record notice;
                notice.level = kWarn;
                notice.body = "[WARN][reder_log_sink:0] log queue overflow, dropped=" + std::to_string(dropped);
                build_prefix(notice);
                write_record(notice);
            }
            for (const record &r : batch) write_record(r);
        } catch (...) {
            // The rest of this batch is lost; the writer carries on with the next one.
        }
        {
            std::lock_guard flk(file_mu_);
            if (file_) std::fflush(file_);  // the batch reaches the OS before waiters are released
        }
        const size_t n = batch.size();
        batch.clear();

        // processed_ advances only after the fflush above, so a flush caller returns once its
        // records have reached the OS.
        lk.lock();
        processed_ += n;
        drained_.notify_all();
    }
}

void reder_log_sink::write_record(const record &r) {
    // Records below kMinLevel go neither to the host nor to the file.
    if (r.level < kMinLevel) return;
    host_sink_fn fn;
    void *ctx;
    bool fwd;
    {
        std::lock_guard lk(file_mu_);
        fn = sink_;
        ctx = sink_ctx_;
        fwd = forward_;
    }
    // The callback and the forwarding flag are copied under file_mu_, and the callback then runs
    // without the lock held.
    if (fn && fwd) fn(ctx, host_level(r.level), r.body.c_str());

    std::lock_guard lk(file_mu_);
    if (!file_ || !stream_) return;
    // line_ and out_ are reused buffers touched only under file_mu_. Each line is prefix, body and
    // CRLF, and it passes through the stream before being written.
    line_.assign(r.prefix, r.prefix_len);
    line_ += r.body;
    line_ += "\r\n";
    out_.clear();
    if (stream_->process(line_, false, out_) && !out_.empty())
        (void)std::fwrite(out_.data(), 1, out_.size(), file_);  // a failed write loses the line
    // Levels above kError are pushed to disk at once rather than left to the batch's fflush.
    if (r.level > kError) nimbo::platform::flush_to_disk(file_);
}

void reder_log_sink::flush() {
    std::unique_lock lk(queue_mu_);
    // Returns at once when no writer is running, and on the writer thread itself, where waiting
    // would deadlock.
    if (!running_ || std::this_thread::get_id() == writer_id_) return;
    // Waits only for records enqueued before this call, so later ones do not extend the wait; a
    // writer that stops also releases it.
    const uint64_t target = enqueued_;
    if (writer_waiting_) wake_writer_.notify_one();
    drained_.wait(lk, [&] { return processed_ >= target || !running_; });
}

// Requires file_mu_. The stream is finished and its trailer appended before the file is flushed to
// disk and closed; with no open file it does nothing.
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
    // Rotation example: with twelve matching files, indices 0 to 2 are removed after sorting,
    // leaving nine, and the new file makes ten.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path &p = it->path();
        const std::string fname = path_utf8(p.filename());
        // A match starts with name, is longer than name and has the ".log" extension.
        if (fname.size() > name.size() && fname.compare(0, name.size(), name) == 0 && p.extension() == ".log")
            old.push_back(p);
    }
    if (old.size() >= 10) {
        std::sort(old.begin(), old.end(), [](const fs::path &a, const fs::path &b) { return a.native() < b.native(); });
        for (size_t i = 0; i + 9 < old.size(); ++i) fs::remove(old[i], ec);
    }

    const auto t = nimbo::platform::local_now();
    char suffix[64];
    // The new name is name plus a local-time stamp and the process id, so two processes starting
    // in the same second get different files.
    std::snprintf(suffix, sizeof(suffix), ".%04u%02u%02u-%02u%02u%02u-%lu.log", unsigned(t.year), unsigned(t.month),
                  unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second),
                  static_cast<unsigned long>(nimbo::platform::current_process_id()));
    const fs::path path = dir / utf8_path(name + suffix);
    // Remembered so that a stream failure below removes only a file this call created, not one it
    // opened for appending.
    const bool existed = fs::exists(path, ec);
    std::FILE *f = std::fopen(path.c_str(), "ab");
    if (!f) return false;

    // Queued records are drained to the previous file before it is replaced.
    flush();
    // Key agreement and deflate start outside the file mutex: the writer keeps going meanwhile.
    auto stream = std::make_unique<nimbo::diag::log_cipher_stream>(0, nimbo::platform::unix_seconds());
    if (!stream->ready()) {
        std::fclose(f);
        if (!existed) fs::remove(path, ec);
        return false;
    }
    {
        std::lock_guard lk(file_mu_);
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
        std::lock_guard lk(queue_mu_);
        // Starts the writer if none is running yet.
        ensure_writer_locked();
    }
    return true;
}

void reder_log_sink::close() {
    flush();
    {
        std::lock_guard lk(file_mu_);
        finish_file_locked();
        // After close, forwarding to the host is switched back on.
        forward_ = true;
    }
    std::thread writer;
    {
        std::lock_guard lk(queue_mu_);
        if (!running_ || std::this_thread::get_id() == writer_id_) return;  // the writer cannot join itself
        stop_ = true;
        // The thread object is moved out under the lock and joined without it, since the writer
        // needs queue_mu_ to finish draining.
        writer = std::move(writer_);
    }
    wake_writer_.notify_all();
    if (writer.joinable()) writer.join();
}
