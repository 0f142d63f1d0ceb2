// The log sink end to end: records, host forwarding, the writer thread and its queue, the log
// file (rotation, segments) read back with the log reader's code.
#include "base/reder_log_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/log_format.h"
#include "log_test_support.h"
#include "platform/thread_id.h"

namespace {

using nimbo::test::body_of;
using nimbo::test::log_files;
using nimbo::test::read_lines;
using nimbo::test::scratch_dir;
namespace fs = std::filesystem;
namespace lf = nimbo::diag::logfmt;

// A host that records what the sink forwards.
struct host_record {
    // mu guards lines, because sink() is called from the sink's writer thread while the test
    // thread calls take().
    std::mutex mu;
    std::vector<std::pair<uint32_t, std::string>> lines;

    // ctx is the pointer given to set_host_sink, which here is the host_record itself.
    static void sink(void *ctx, uint32_t level, const char *body) {
        auto *self = static_cast<host_record *>(ctx);
        std::lock_guard lk(self->mu);
        self->lines.emplace_back(level, body);
    }
    // Returns what has arrived so far and empties the list, so each check sees only the lines sent
    // since the previous take.
    std::vector<std::pair<uint32_t, std::string>> take() {
        std::lock_guard lk(mu);
        return std::exchange(lines, {});
    }
};

// Levels 0..6 map to TRACE..FATAL, and any other level to "?". The file is cut to the text after
// its last / or \, so nullptr or a trailing separator gives an empty name. The line number is
// printed as given, even if negative.
TEST(reder_log_sink, body_names_level_file_base_and_line) {
    struct body_case {
        int level;
        const char *file;
        int line;
        const char *expect;
    };
    const body_case cases[] = {
        {2, "src/diag/x.cpp", 12, "[INFO][x.cpp:12] m"},
        {3, "C:\\work\\src/core\\guide.cpp", 7, "[KEY][guide.cpp:7] m"},
        {4, "C:/work\\src\\b.cpp", 0, "[WARN][b.cpp:0] m"},
        {5, nullptr, 3, "[ERROR][:3] m"},
        {6, "noslash.cpp", -42, "[FATAL][noslash.cpp:-42] m"},
        {7, "dir/", 1, "[?][:1] m"},
        {-1, "a.cpp", 1, "[?][a.cpp:1] m"},
        {0, "a.cpp", 1, "[TRACE][a.cpp:1] m"},
        {1, "a.cpp", 1, "[DEBUG][a.cpp:1] m"},
    };
    for (const auto &c : cases) EXPECT_EQ(reder_log_sink::make_body(c.level, c.file, c.line, "m"), c.expect);
}

// Levels 0 and 1 fall below the minimum and are never written. Levels 2 and 3 reach the host as 1,
// level 4 as 2, and levels 5 and above as 3. flush() waits until the writer has forwarded them.
TEST(reder_log_sink, before_open_every_written_level_reaches_the_host_mapped) {
    struct fwd_case {
        int level;
        bool written;
        uint32_t host_level;
    };
    const fwd_case cases[] = {{0, false, 0}, {1, false, 0}, {2, true, 1}, {3, true, 1},
                              {4, true, 2},  {5, true, 3},  {6, true, 3}, {9, true, 3}};
    host_record host;
    reder_log_sink sink;
    sink.set_host_sink(&host_record::sink, &host);
    for (const auto &c : cases) sink.write(c.level, "f.cpp", c.level, "lvl");
    sink.flush();
    std::vector<std::pair<uint32_t, std::string>> expect;
    for (const auto &c : cases)
        if (c.written) expect.emplace_back(c.host_level, reder_log_sink::make_body(c.level, "f.cpp", c.level, "lvl"));
    EXPECT_EQ(host.take(), expect);

    // Console lines are below the minimum level: written only while switched on, at DEBUG (host
    // level 1), and gone again once switched off.
    sink.console_log("tag", "printf %d %s", 5, "x");
    sink.flush();
    EXPECT_TRUE(host.take().empty());
    reder_log_sink::set_console_enabled(true);
    sink.console_log("voice", "mic %s %d", "\xe9\x9d\x99\xe9\x9f\xb3", 1);
    // A nullptr tag prints as "[]". The 600-character message exercises the path for output too
    // long for the fixed buffer.
    sink.console_log(nullptr, "%s", std::string(600, 'x').c_str());  // longer than the stack buffer
    reder_log_sink::set_console_enabled(false);
    sink.console_log("tag", "after");
    sink.flush();
    EXPECT_EQ(host.take(), (std::vector<std::pair<uint32_t, std::string>>{
                               {1, "[DEBUG][:0] [voice] mic \xe9\x9d\x99\xe9\x9f\xb3 1"},
                               {1, "[DEBUG][:0] [] " + std::string(600, 'x')}}));
}

// The "before open" line reaches only the host. Once forwarding is switched off, the KEY line goes
// only to the file. After close, lines reach the host again without set_forward_to_host(true), and
// clear_host_sink stops them all.
TEST(reder_log_sink, forwarding_stops_while_the_file_is_open_and_resumes_after_close) {
    scratch_dir dir;
    host_record host;
    reder_log_sink sink;
    sink.set_host_sink(&host_record::sink, &host);
    sink.write(2, "a.cpp", 1, "before open");
    ASSERT_TRUE(sink.open(dir.str(), "nimbo"));
    sink.flush();
    sink.set_forward_to_host(false);
    sink.write(3, "a.cpp", 2, "file only");
    sink.flush();
    EXPECT_EQ(host.take(), (std::vector<std::pair<uint32_t, std::string>>{{1, "[INFO][a.cpp:1] before open"}}));
    sink.close();
    sink.write(4, "a.cpp", 3, "after close");
    sink.flush();
    EXPECT_EQ(host.take(), (std::vector<std::pair<uint32_t, std::string>>{{2, "[WARN][a.cpp:3] after close"}}));
    sink.clear_host_sink();
    sink.write(4, "a.cpp", 4, "no sink");
    sink.flush();
    EXPECT_TRUE(host.take().empty());

    const auto files = log_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> bodies;
    for (const auto &l : read_lines(files[0])) bodies.push_back(body_of(l));
    EXPECT_EQ(bodies, (std::vector<std::string>{"[KEY][a.cpp:2] file only"}));
}

// The file name carries the date, time and process id. Each worker passes its index t as the line
// number, so the reader can tell which thread wrote a line. Lines from different threads may
// interleave, but each thread's own lines must stay in order.
TEST(reder_log_sink, round_trip_from_many_threads_keeps_every_line_and_each_threads_order) {
    scratch_dir dir;
    reder_log_sink sink;
    ASSERT_TRUE(sink.open(dir.str(), "nimbo"));
    const std::string path = sink.file_path();
    EXPECT_THAT(path, testing::MatchesRegex(".*/nimbo\\.[0-9]{8}-[0-9]{6}-" + std::to_string(getpid()) + "\\.log"));

    constexpr int kThreads = 4, kLines = 400;  // 1600 records: below the queue bound, nothing dropped
    std::vector<uint32_t> tids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            tids[t] = nimbo::platform::current_thread_id();
            for (int i = 0; i < kLines; ++i)
                sink.write(i % 2 ? 3 : 2, "src/x/worker.cpp", t,
                           fmt::format("t{} n{} \xc3\xbc\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae", t, i));
        });
    for (auto &th : threads) th.join();
    sink.write(6, "main.cpp", 99, "fatal \xe2\x9c\x93");
    sink.close();
    EXPECT_TRUE(sink.file_path().empty());

    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines + 1));
    // Group 8 is the thread id and group 9 is the body, meaning everything after the prefix.
    const std::regex shape(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\]\[tid=(\d+)\](.*))");
    std::vector<int> next(kThreads, 0);
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k], m, shape)) << lines[k];
        const std::string body = m[9];
        int t = -1, i = -1;
        // %*[A-Z] skips the level name and %*d skips the thread number in the text. The two values
        // read are the line-number field (the thread index) and n.
        ASSERT_EQ(std::sscanf(body.c_str(), "[%*[A-Z]][worker.cpp:%d] t%*d n%d", &t, &i), 2) << body;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
        EXPECT_EQ(std::stoul(m[8]), tids[t]) << "the prefix names the logging thread";
        const std::string expect = fmt::format("[{}][worker.cpp:{}] t{} n{} \xc3\xbc\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae",
                                               i % 2 ? "KEY" : "INFO", t, t, i);
        EXPECT_EQ(body, expect);
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
    EXPECT_EQ(body_of(lines.back()), "[FATAL][main.cpp:99] fatal \xe2\x9c\x93");
}

TEST(reder_log_sink, a_held_writer_drops_the_oldest_and_reports_the_overflow_first) {
    scratch_dir dir;
    reder_log_sink sink;
    ASSERT_TRUE(sink.open(dir.str(), "nimbo"));
    sink.flush();
    sink.hold_writer_for_test(true);
    for (int i = 0; i < 2100; ++i) sink.write(2, "q.cpp", 1, "line " + std::to_string(i));
    sink.hold_writer_for_test(false);
    sink.flush();
    sink.write(2, "q.cpp", 2, "after");
    sink.close();

    const auto lines = read_lines(log_files(dir.path()).at(0));
    ASSERT_EQ(lines.size(), 1u + 2048u + 1u);
    EXPECT_EQ(body_of(lines[0]), "[WARN][reder_log_sink:0] log queue overflow, dropped=52");
    for (int k = 0; k < 2048; ++k) ASSERT_EQ(body_of(lines[1 + k]), "[INFO][q.cpp:1] line " + std::to_string(52 + k));
    EXPECT_EQ(body_of(lines.back()), "[INFO][q.cpp:2] after") << "the overflow count starts again at zero";
}

// The host blocks the writer inside its callback, yet all 3000 writes return. Lines pile up in the
// bounded queue, and the oldest are dropped once it is full.
TEST(reder_log_sink, a_stuck_host_never_blocks_the_log_call) {
    struct stuck_host {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
        std::vector<std::string> bodies;
        static void sink(void *c, uint32_t, const char *body) {
            auto *h = static_cast<stuck_host *>(c);
            std::unique_lock lk(h->mu);
            h->cv.wait(lk, [&] { return h->released; });
            h->bodies.emplace_back(body);
        }
    } host;
    reder_log_sink sink;
    sink.set_host_sink(&stuck_host::sink, &host);
    for (int i = 0; i < 3000; ++i) sink.write(2, "s.cpp", 1, std::to_string(i));  // returns while the host hangs
    {
        std::lock_guard lk(host.mu);
        host.released = true;
    }
    host.cv.notify_all();
    sink.flush();
    sink.close();

    // However the writer's batches fell, every line arrives in order or is counted by the overflow
    // notice that precedes the next batch, and the queue never held more than its bound.
    const std::string notice = "[WARN][reder_log_sink:0] log queue overflow, dropped=";
    int next = 0, notices = 0;
    for (const auto &body : host.bodies) {
        // rfind at position 0 is a prefix test. The number after the prefix moves next past the
        // dropped lines, so the next plain line must carry that index.
        if (body.rfind(notice, 0) == 0) {
            const int dropped = std::stoi(body.substr(notice.size()));
            EXPECT_GT(dropped, 0);
            next += dropped;
            ++notices;
            continue;
        }
        ASSERT_EQ(body, "[INFO][s.cpp:1] " + std::to_string(next));
        ++next;
    }
    EXPECT_EQ(next, 3000);
    EXPECT_GE(host.bodies.size() - notices, reder_log_sink::kQueueLimit);
}

// Counting the new file, open keeps at most ten files of the form name.*.log: 8 + 1 and 9 + 1
// delete none, while 10 and 13 delete 1 and 4.
TEST(reder_log_sink, rotation_keeps_ten_files_of_the_name) {
    struct rotation_case {
        int present;     // files "nimbo.2020MMDD-000000-1.log" before open
        int deleted;     // the oldest ones open removes
    };
    const rotation_case cases[] = {{8, 0}, {9, 0}, {10, 1}, {13, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.present);
        scratch_dir dir;
        std::vector<std::string> old;
        for (int i = 0; i < c.present; ++i) {
            char name[64];
            // The month is 1 + i/28 and the day is 1 + i%28. These are valid dates that rise with
            // i, so the first c.deleted names in old are the oldest.
            std::snprintf(name, sizeof(name), "nimbo.2020%02d%02d-000000-1.log", 1 + i / 28, 1 + i % 28);
            old.push_back(name);
            std::ofstream(dir.path() / name) << "old";
        }
        // Not of the name, or not a log: never counted, never deleted.
        for (const char *other : {"nimbo.txt", "other.20200101-000000-1.log", "nimbo", "nimbox.log.bak"})
            std::ofstream(dir.path() / other) << "keep";

        reder_log_sink sink;
        ASSERT_TRUE(sink.open(dir.str(), "nimbo"));
        const std::string created = fs::path(sink.file_path()).filename().string();
        sink.close();

        std::set<std::string> expect(old.begin() + c.deleted, old.end());
        expect.insert(created);
        for (const char *other : {"nimbo.txt", "other.20200101-000000-1.log", "nimbo", "nimbox.log.bak"})
            expect.insert(other);
        std::set<std::string> have;
        for (const auto &e : fs::directory_iterator(dir.path())) have.insert(e.path().filename().string());
        EXPECT_EQ(have, expect);
    }
}

TEST(reder_log_sink, past_ten_mib_of_compressed_output_a_new_segment_begins) {
    scratch_dir dir;
    reder_log_sink sink;
    ASSERT_TRUE(sink.open(dir.str(), "nimbo"));
    // Random printable text barely compresses: 14,000 lines of 1,000 characters give well over
    // 10 MiB of deflate output.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> ch(33, 126);
    std::vector<std::string> sent;
    for (int i = 0; i < 14000; ++i) {
        std::string s(1000, ' ');
        for (auto &c : s) c = static_cast<char>(ch(rng));
        sent.push_back(std::to_string(i) + " " + s);
        sink.write(2, "big.cpp", 1, sent.back());
        if (i % 1000 == 999) sink.flush();  // stay below the queue bound
    }
    sink.close();

    const auto file = log_files(dir.path()).at(0);
    const auto bytes = nimbo::test::file_bytes(file);
    const auto fc = nimbo::logread::read_log(bytes.data(), bytes.size(), nimbo::test::dev_key());
    ASSERT_TRUE(fc.clean());
    ASSERT_EQ(fc.segments.size(), 2u);
    const auto &first = fc.segments[0];
    EXPECT_GT(first.body_bytes, size_t(lf::kSegmentLimit));
    // The upper bound shows the segment closes right after the line that carried it past the
    // limit, not later.
    EXPECT_LT(first.body_bytes, size_t(lf::kSegmentLimit) + 2048) << "the segment ends with the line that crossed";
    // In the middle: a trailer, then a header with the same creation time and public key.
    const size_t mid = lf::kHeaderSize + first.body_bytes;
    uint32_t created = 0;
    ASSERT_TRUE(lf::parse_trailer(bytes.data() + mid, created));
    lf::header_fields h0, h1;
    ASSERT_TRUE(lf::parse_header(bytes.data(), h0));
    ASSERT_TRUE(lf::parse_header(bytes.data() + mid + lf::kTrailerSize, h1));
    EXPECT_EQ(created, h0.created);
    EXPECT_EQ(h1.created, h0.created);
    EXPECT_EQ(h1.public_key, h0.public_key);
    // The file ends with a trailer.
    ASSERT_GE(bytes.size(), lf::kTrailerSize);
    EXPECT_TRUE(lf::parse_trailer(bytes.data() + bytes.size() - lf::kTrailerSize, created));

    std::vector<std::string> got;
    for (const auto &s : fc.segments)
        for (const auto &l : s.lines) got.push_back(body_of(l).substr(std::string("[INFO][big.cpp:1] ").size()));
    EXPECT_TRUE(got == sent) << "every line, in order, across the segment boundary";
}

// The host callback runs on the writer thread and calls flush() there. If flush waited for the
// writer's queue, the writer would wait for itself and none of the three callbacks would finish.
TEST(reder_log_sink, flush_on_the_writer_thread_returns_at_once) {
    struct ctx_t {
        reder_log_sink *sink;
        std::mutex mu;
        std::condition_variable cv;
        int flushed = 0;  // guarded by mu
    } ctx;
    reder_log_sink sink;
    ctx.sink = &sink;
    sink.set_host_sink(
        [](void *c, uint32_t, const char *) {
            auto *x = static_cast<ctx_t *>(c);
            x->sink->flush();  // the host sink runs on the writer thread
            std::lock_guard lk(x->mu);
            ++x->flushed;
            x->cv.notify_all();
        },
        &ctx);
    for (int i = 0; i < 3; ++i) sink.write(2, "w.cpp", i, "x");
    bool all_returned;
    {
        std::unique_lock lk(ctx.mu);
        all_returned = ctx.cv.wait_for(lk, std::chrono::seconds(10), [&] { return ctx.flushed >= 3; });
    }
    if (!all_returned) {
        ADD_FAILURE() << "flush on the writer thread waited for itself";
        std::_Exit(1);  // the writer is stuck for good; nothing else can end this process
    }
    sink.flush();
    sink.close();
}

// Each bad case makes open return false and leaves no path set. The WARN line still reaches the
// host as level 2, and no log file appears in dir.
TEST(reder_log_sink, open_fails_cleanly_and_lines_keep_reaching_the_host) {
    scratch_dir dir;
    const fs::path a_file = dir.path() / "plain-file";
    std::ofstream(a_file) << "x";
    struct bad_case {
        const char *what;
        std::string directory, name;
    };
    const bad_case cases[] = {
        {"empty directory", "", "nimbo"},
        {"empty name", dir.str(), ""},
        {"directory is a file", a_file.string(), "nimbo"},
        {"directory under a file", (a_file / "Log").string(), "nimbo"},
        {"directory cannot be created", "/proc/nimbo-no-such-dir/Log", "nimbo"},
    };
    host_record host;
    reder_log_sink sink;
    sink.set_host_sink(&host_record::sink, &host);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(sink.open(c.directory, c.name));
        EXPECT_TRUE(sink.file_path().empty());
        sink.write(4, "b.cpp", 1, c.what);
        sink.flush();
        EXPECT_EQ(host.take(), (std::vector<std::pair<uint32_t, std::string>>{
                                   {2, std::string("[WARN][b.cpp:1] ") + c.what}}));
    }
    EXPECT_EQ(log_files(dir.path()).size(), 0u);

    // A failed open leaves the open file in use.
    ASSERT_TRUE(sink.open(dir.str(), "nimbo"));
    const std::string good = sink.file_path();
    EXPECT_FALSE(sink.open(a_file.string(), "nimbo"));
    EXPECT_EQ(sink.file_path(), good);
    sink.set_forward_to_host(false);
    sink.write(3, "b.cpp", 2, "still in the file");
    sink.close();
    std::vector<std::string> bodies;
    for (const auto &l : read_lines(good)) bodies.push_back(body_of(l));
    EXPECT_EQ(bodies, (std::vector<std::string>{"[KEY][b.cpp:2] still in the file"}));
}

// The second open ends the first file before writing to the new one, so each file holds only its
// own line.
TEST(reder_log_sink, reopening_ends_the_previous_file_with_its_trailer) {
    scratch_dir a, b;
    reder_log_sink sink;
    ASSERT_TRUE(sink.open(a.str(), "nimbo"));
    sink.write(2, "r.cpp", 1, "first");
    ASSERT_TRUE(sink.open(b.str(), "nimbo"));
    sink.write(2, "r.cpp", 2, "second");
    sink.close();
    const auto la = read_lines(log_files(a.path()).at(0));  // read_lines checks every segment is closed
    const auto lb = read_lines(log_files(b.path()).at(0));
    ASSERT_EQ(la.size(), 1u);
    ASSERT_EQ(lb.size(), 1u);
    EXPECT_EQ(body_of(la[0]), "[INFO][r.cpp:1] first");
    EXPECT_EQ(body_of(lb[0]), "[INFO][r.cpp:2] second");
}

// Counts calls to touch(), showing whether a macro evaluated its arguments.
int g_evaluated = 0;
int touch() { return ++g_evaluated; }

// The global instance is used because the macros write through it. DEBUG and TRACE are disabled,
// and NCONSOLE is off until switched on, so only the enabled console call evaluates touch(). NLOG
// takes {} placeholders while NCONSOLE takes printf directives.
TEST(log_macros, disabled_levels_format_nothing_and_enabled_ones_fill_placeholders) {
    host_record host;
    auto &log = reder_log_sink::instance();
    log.set_host_sink(&host_record::sink, &host);
    g_evaluated = 0;
    NLOG_DEBUG("debug {}", touch());
    NLOG_TRACE("trace {}", touch());
    NCONSOLE("tag", "console %d", touch());
    EXPECT_EQ(g_evaluated, 0) << "arguments of a disabled level are never evaluated";
    reder_log_sink::set_console_enabled(true);
    NCONSOLE("tag", "console %d", touch());
    reder_log_sink::set_console_enabled(false);
    EXPECT_EQ(g_evaluated, 1) << "a console line switched on is formatted";
    // This is the line of the NLOG_WARN call. The NLOG_INFO call on the next line is expected with
    // line + 1, and the macros report only the base name of the source file.
    const int line = __LINE__ + 1;
    NLOG_WARN("w {} {} {}", 1, std::string("two"), 3.5);
    NLOG_INFO("no placeholders");
    log.flush();
    log.clear_host_sink();
    log.close();
    EXPECT_EQ(host.take(), (std::vector<std::pair<uint32_t, std::string>>{
                               {1, "[DEBUG][:0] [tag] console 1"},
                               {2, "[WARN][reder_log_sink_test.cpp:" + std::to_string(line) + "] w 1 two 3.5"},
                               {1, "[INFO][reder_log_sink_test.cpp:" + std::to_string(line + 1) + "] no placeholders"}}));
}

}  // namespace
