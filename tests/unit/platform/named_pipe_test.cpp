// The named pipe facility through its interface (any backend runs these unchanged).
#include "platform/named_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/error_codes.h"

namespace p = nimbo::platform;
using p::io_event;
using p::io_status;

namespace {

// One pipe name is shared by every test in the file. A server left listening on it at the end of a
// test would make the next listen fail with kErrPipeBusy, as the exclusivity test shows; the
// unique_ptr members release it when the test ends.
const std::u16string kName = u"\\\\.\\pipe\\nimbo_platform_test";

// A listening server, a client connected to it, and the server's end of that connection. All three
// share one manual-reset stop event, which stays signalled once set, so a single set can end a
// pending read and then a later accept.
struct connected_pair {
    std::unique_ptr<p::pipe_server> server;
    std::unique_ptr<p::pipe_stream> client, served;
    io_event stop{io_event::reset_mode::manual};
    // The order is needed: without a listening server, open_client gets kErrFileNotFound. accept
    // then has 5000 ms to hand over the end the client already reached. Any failing step returns
    // false and leaves what was made to the destructors.
    bool open() {
        if (p::pipe_server::listen(kName, server) != 0) return false;
        if (p::pipe_stream::open_client(kName, client) != 0) return false;
        return server->accept(served, stop, 5000) == io_status::ok;
    }
};

// Each row runs the same sequence. Only the second zero-time-out wait differs: a manual event
// still reports signalled, while an automatic one was consumed by the first successful wait.
TEST(PlatformIoEvent, ManualStaysSignalledAutomaticIsConsumedOnce) {
    struct row {
        io_event::reset_mode mode;
        bool second_wait;
    } rows[] = {{io_event::reset_mode::manual, true}, {io_event::reset_mode::automatic, false}};
    for (const auto &r : rows) {
        io_event ev(r.mode);
        ASSERT_TRUE(ev.valid());
        EXPECT_FALSE(ev.wait(0));
        ev.set();
        ev.set();  // setting twice is still one signal for an automatic event
        EXPECT_TRUE(ev.wait(0));
        // wait(0) only polls. In the automatic row the previous wait already took the single
        // signal, so this one sees none.
        EXPECT_EQ(ev.wait(0), r.second_wait);
        ev.reset();
        EXPECT_FALSE(ev.wait(0));
    }
}

// The client is probed first, with nothing listening. Then a holds the name, so b's listen is
// refused. Once a is destroyed the name no longer answers clients.
TEST(PlatformNamedPipe, OpeningWithoutServerIsFileNotFoundAndNamesAreExclusive) {
    std::unique_ptr<p::pipe_stream> c;
    EXPECT_EQ(p::pipe_stream::open_client(kName, c), p::kErrFileNotFound);
    // A failed open leaves the out pointer null.
    EXPECT_EQ(c, nullptr);
    std::unique_ptr<p::pipe_server> a, b;
    ASSERT_EQ(p::pipe_server::listen(kName, a), 0u);
    EXPECT_EQ(p::pipe_server::listen(kName, b), p::kErrPipeBusy);
    a.reset();
    EXPECT_EQ(p::pipe_stream::open_client(kName, c), p::kErrFileNotFound) << "the pipe goes with its server";
}

TEST(PlatformNamedPipe, BytesTravelBothWaysAndCloseIsSeen) {
    connected_pair cp;
    ASSERT_TRUE(cp.open());
    // 200000 bytes against a 7000-byte buffer forces many partial reads. write_all runs on its own
    // thread so these reads can drain it while it is still writing.
    const std::string big(200000, 'x');
    std::thread writer([&] { EXPECT_EQ(cp.client->write_all(big.data(), big.size(), cp.stop), io_status::ok); });
    std::string got;
    char buf[7000];
    // read_some reports in n however much arrived, up to sizeof(buf). The loop ends on the total
    // byte count, not on any particular read size.
    while (got.size() < big.size()) {
        size_t n = 0;
        ASSERT_EQ(cp.served->read_some(buf, sizeof(buf), n, cp.stop), io_status::ok);
        got.append(buf, n);
    }
    writer.join();
    EXPECT_EQ(got, big);
    ASSERT_EQ(cp.served->write_all("ok", 2, cp.stop), io_status::ok);
    size_t n = 0;
    ASSERT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop), io_status::ok);
    EXPECT_EQ(std::string(buf, n), "ok");
    // Closing the served end must show on the client's next read as closed, not as ok with some
    // byte count.
    cp.served->close();
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop), io_status::closed);
}

TEST(PlatformNamedPipe, PendingReadEndsOnStopOrTimeoutAndServesWakeUps) {
    connected_pair cp;
    ASSERT_TRUE(cp.open());
    char buf[16];
    size_t n = 0;
    // With no wake event, an empty callback, a 50 ms time-out and nothing written, the read can
    // only end in timeout.
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop, nullptr, {}, 50), io_status::timeout);

    // A wake-up runs the callback while the read stays pending; the read then completes.
    io_event wake(io_event::reset_mode::automatic);
    std::atomic<int> wakes{0};
    // The helper thread sets wake first and writes only after the callback has counted the
    // wake-up. So the read is still pending when the callback runs, and it finishes only once the
    // data arrives.
    std::thread t([&] {
        wake.set();
        while (wakes.load() == 0) std::this_thread::yield();
        cp.served->write_all("data", 4, cp.stop);
    });
    // Returning true from the callback keeps the read pending. wakes counts the calls, and one is
    // expected because the automatic event gives one signal per set.
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop, &wake, [&] { return ++wakes, true; }), io_status::ok);
    t.join();
    EXPECT_EQ(std::string(buf, n), "data");
    EXPECT_EQ(wakes.load(), 1);

    // A callback that fails fails the read.
    wake.set();
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop, &wake, [] { return false; }), io_status::failed);

    // The stop event ends a pending read and a pending accept.
    std::thread s([&] { cp.stop.set(); });
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop), io_status::stopped);
    s.join();
    std::unique_ptr<p::pipe_stream> none;
    // No client is connecting, and no time-out is passed, so only the still-set stop event can end
    // this accept.
    EXPECT_EQ(cp.server->accept(none, cp.stop), io_status::stopped);
}

}  // namespace
