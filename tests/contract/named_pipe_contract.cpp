// The named pipe facility through its interface: events, opening and exclusivity, bytes both
// ways, pending reads that end on stop, time-out or a failing wake-up, reconnecting, and names
// with odd characters.
#include "platform/named_pipe.h"

#include <atomic>
#include <string>
#include <thread>

#include "contract_support.h"
#include "platform/error_codes.h"

namespace p = nimbo::platform;
using p::io_event;
using p::io_status;

namespace {

// Every call runs the base through contract::unique and adds the local pipe prefix; the odd-name
// rows below go through this too, so only their base differs.
std::u16string pipe_name(const std::u16string &base = u"contract_pipe") { return u"\\\\.\\pipe\\" + contract::unique(base); }

// A listening server, one client and the server's stream for that client, all sharing one manual
// stop event. A manual event stays set, so one stop.set() ends every later wait on it.
struct connected_pair {
    std::u16string name = pipe_name();
    std::unique_ptr<p::pipe_server> server;
    std::unique_ptr<p::pipe_stream> client, served;
    io_event stop{io_event::reset_mode::manual};
    // The order matters: listen must come before open_client, since opening with no server fails
    // with file-not-found. The accept waits at most 5000 ms, and the client is already waiting by
    // then.
    bool open() {
        if (p::pipe_server::listen(name, server) != 0) return false;
        if (p::pipe_stream::open_client(name, client) != 0) return false;
        return server->accept(served, stop, 5000) == io_status::ok;
    }
};

template <typename B>
class NamedPipeContract : public ::testing::Test {};
TYPED_TEST_SUITE(NamedPipeContract, contract::backends, contract::backend_names);

// Each row sets the event twice and then waits twice with a zero timeout. The second wait shows
// whether the signal stayed (manual) or was used up by the first wait (automatic).
TYPED_TEST(NamedPipeContract, ManualEventStaysSignalledAutomaticIsConsumedOnce) {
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
        EXPECT_EQ(ev.wait(0), r.second_wait);
        // For the automatic row the event is already clear here, so reset must also be harmless on
        // a clear event.
        ev.reset();
        EXPECT_FALSE(ev.wait(0));
    }
}

TYPED_TEST(NamedPipeContract, OpeningWithoutServerIsFileNotFoundAndNamesAreExclusive) {
    const std::u16string name = pipe_name();
    std::unique_ptr<p::pipe_stream> c;
    // A failed open leaves the out pointer null.
    EXPECT_EQ(p::pipe_stream::open_client(name, c), p::kErrFileNotFound);
    EXPECT_EQ(c, nullptr);
    std::unique_ptr<p::pipe_server> a, b;
    ASSERT_EQ(p::pipe_server::listen(name, a), 0u);
    // While server a lives, a second listen on the same name is refused as busy.
    EXPECT_EQ(p::pipe_server::listen(name, b), p::kErrPipeBusy);
    a.reset();
    EXPECT_EQ(p::pipe_stream::open_client(name, c), p::kErrFileNotFound) << "the pipe goes with its server";
}

TYPED_TEST(NamedPipeContract, BytesTravelBothWaysAndCloseIsSeen) {
    connected_pair cp;
    ASSERT_TRUE(cp.open());
    // 200000 bytes in 7000-byte reads takes at least 29 reads. The writer has its own thread
    // because write_all may block until the reader drains the pipe.
    const std::string big(200000, 'x');
    std::thread writer([&] { EXPECT_EQ(cp.client->write_all(big.data(), big.size(), cp.stop), io_status::ok); });
    std::string got;
    char buf[7000];
    // read_some may return fewer bytes than asked for, so this loops on the running total.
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
    cp.served->close();
    // Once the served end closes, both reading and writing on the client report closed.
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop), io_status::closed);
    EXPECT_EQ(cp.client->write_all("late", 4, cp.stop), io_status::closed);
}

TYPED_TEST(NamedPipeContract, PendingReadEndsOnStopOrTimeoutAndServesWakeUps) {
    connected_pair cp;
    ASSERT_TRUE(cp.open());
    char buf[16];
    size_t n = 0;
    // With no wake event and no callback, an idle read returns timeout after 50 ms.
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop, nullptr, {}, 50), io_status::timeout);

    // A wake-up runs the callback while the read stays pending; the read then completes.
    io_event wake(io_event::reset_mode::automatic);
    std::atomic<int> wakes{0};
    // The thread sets the wake and writes only after the callback has run, so the callback is seen
    // while the read is still pending.
    std::thread t([&] {
        wake.set();
        while (wakes.load() == 0) std::this_thread::yield();
        cp.served->write_all("data", 4, cp.stop);
    });
    // The callback counts itself and returns true, which keeps the read waiting for data.
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop, &wake, [&] { return ++wakes, true; }), io_status::ok);
    t.join();
    EXPECT_EQ(std::string(buf, n), "data");
    // The automatic wake event is used up by one signal, so the callback ran exactly once.
    EXPECT_EQ(wakes.load(), 1);

    // A callback that fails fails the read, and the stream still works afterwards.
    wake.set();
    // The wake is already set, so the callback runs at once; its false result ends the read as
    // failed.
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop, &wake, [] { return false; }), io_status::failed);
    ASSERT_EQ(cp.served->write_all("more", 4, cp.stop), io_status::ok);
    ASSERT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop), io_status::ok);
    EXPECT_EQ(std::string(buf, n), "more");

    // The stop event ends a pending read and a pending accept.
    std::thread s([&] { cp.stop.set(); });
    EXPECT_EQ(cp.client->read_some(buf, sizeof(buf), n, cp.stop), io_status::stopped);
    s.join();
    std::unique_ptr<p::pipe_stream> none;
    EXPECT_EQ(cp.server->accept(none, cp.stop), io_status::stopped);
}

TYPED_TEST(NamedPipeContract, ServerAcceptsAgainAfterAClientLeaves) {
    connected_pair cp;
    ASSERT_TRUE(cp.open());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each round closes the client, checks that the served end sees closed, then reopens under
        // the same name. The new client and served stream replace the old ones in cp.
        cp.client->close();
        char buf[8];
        size_t n = 0;
        EXPECT_EQ(cp.served->read_some(buf, sizeof(buf), n, cp.stop), io_status::closed);
        ASSERT_EQ(p::pipe_stream::open_client(cp.name, cp.client), 0u);
        ASSERT_EQ(cp.server->accept(cp.served, cp.stop, 5000), io_status::ok);
        ASSERT_EQ(cp.client->write_all("hi", 2, cp.stop), io_status::ok);
        ASSERT_EQ(cp.served->read_some(buf, sizeof(buf), n, cp.stop), io_status::ok);
        EXPECT_EQ(std::string(buf, n), "hi");
    }
    std::unique_ptr<p::pipe_stream> none;
    // With no client waiting, accept returns timeout after 50 ms.
    EXPECT_EQ(cp.server->accept(none, cp.stop, 50), io_status::timeout) << "no client waits";
}

// The embedded-NUL row passes length 11 explicitly, because building it from the literal alone
// would stop at the NUL.
TYPED_TEST(NamedPipeContract, NamesWithOddCharactersWorkOrAreRefusedCleanly) {
    struct row {
        const char *what;
        std::u16string name;
        bool usable;
    } rows[] = {
        {"non-ASCII", pipe_name(u"k\u00e4se_\u6c34_\U0001F600"), true},
        {"blanks and punctuation", pipe_name(u"a b.c-d_e+f(g)"), true},
        {"forward slash", pipe_name(u"a/b"), true},
        {"no name after the prefix", u"\\\\.\\pipe\\", false},
        {"embedded NUL", std::u16string(u"\\\\.\\pipe\\a\0b", 11), false},
        {"empty", u"", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<p::pipe_server> server;
        const uint32_t err = p::pipe_server::listen(r.name, server);
        // An unusable name must fail both ways: listen returns an error and leaves a null server,
        // and open_client also fails.
        if (!r.usable) {
            EXPECT_NE(err, 0u);
            EXPECT_EQ(server, nullptr);
            std::unique_ptr<p::pipe_stream> c;
            EXPECT_NE(p::pipe_stream::open_client(r.name, c), 0u);
            continue;
        }
        ASSERT_EQ(err, 0u);
        std::unique_ptr<p::pipe_stream> client, served;
        // Each usable row gets its own server and stop event and sends one byte across.
        io_event stop(io_event::reset_mode::manual);
        ASSERT_EQ(p::pipe_stream::open_client(r.name, client), 0u);
        ASSERT_EQ(server->accept(served, stop, 5000), io_status::ok);
        ASSERT_EQ(client->write_all("x", 1, stop), io_status::ok);
        char c = 0;
        size_t n = 0;
        ASSERT_EQ(served->read_some(&c, 1, n, stop), io_status::ok);
        EXPECT_EQ(c, 'x');
    }
}

}  // namespace
