/*
 * Opens one TLS WebSocket channel on its own io_context thread and passes each received text
 * message to the handlers. Open posts start, which chains resolve, connect, TLS handshake and
 * WebSocket handshake; each step either hands off to the next or settles the promise with an
 * error, and the caller blocks on the matching future. Send posts text to enqueue, which writes
 * one message at a time. The destructor posts shut and then drops the work guard before joining
 * the thread. A process-wide count of open channels, with a condition variable, lets callers wait
 * for a given count.
 */
#include "model_connection.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "platform/mutex.h"

namespace vox_sim {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Channels open in the process.
struct open_channels {
    nimbo::Mutex mu;
    std::condition_variable cv;
    int32_t n NIMBO_GUARDED_BY(mu) = 0;

    // Waiters are notified after the lock is released; d is +1 when a handshake completes and -1
    // when drop runs.
    void add(int32_t d) {
        {
            nimbo::MutexLock lk(mu);
            n += d;
        }
        cv.notify_all();
    }
};

open_channels &channels() {
    static open_channels c;
    return c;
}

// True only for an IPv4 or IPv6 literal, which decides whether a server name is sent in the TLS
// handshake.
bool is_address(const std::string &host) {
    error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// Everything below `thread` runs on the I/O thread only, except `open` (atomic: Send reads it).
struct model_connection::impl : std::enable_shared_from_this<impl> {
    explicit impl(model_handlers h) : handlers(std::move(h)) {}

    using stream_type = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    model_handlers handlers;
    net::io_context ioc;
    // Keeps ioc.run() from returning while nothing is pending; the destructor resets it only after
    // shut, so the thread ends once the close has finished.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
    ssl::context tls{ssl::context::tls_client};
    tcp::resolver resolver{ioc};
    // Emplaced by Open after tls has its verify settings, because the stream is built on that
    // context.
    std::optional<stream_type> ws;
    std::thread thread;
    std::atomic<bool> open{false};

    model_endpoint ep;
    std::chrono::milliseconds timeout{0};
    std::promise<std::string> opened;  // "" when open, else why not
    // Set by the first settle; a second set_value on the promise would throw, so any later result
    // is ignored.
    bool settled = false;              // `opened` has its value
    bool closing = false;              // we are closing: a drop is not reported
    beast::flat_buffer inbox;
    std::deque<std::string> outbox;  // the front one is being written
    websocket::response_type handshake_answer;

    void settle(std::string result) {
        if (settled) return;
        settled = true;
        opened.set_value(std::move(result));
    }
    // Closing the socket ends any pending operation on it. The error reads as the step, then ": ",
    // then the error message, for example "connect: " followed by it.
    void fail_open(const std::string &step, const error_code &ec) {
        if (ws) beast::get_lowest_layer(*ws).close();
        settle(step + ": " + ec.message());
    }

    void start() {
        // abort may already have run before start is dequeued; the open then fails as aborted
        // without resolving.
        if (closing) return fail_open("open", net::error::operation_aborted);
        resolver.async_resolve(ep.host, std::to_string(ep.port),
                               [self = shared_from_this()](const error_code &ec, tcp::resolver::results_type r) {
                                   self->on_resolve(ec, std::move(r));
                               });
    }
    void on_resolve(const error_code &ec, tcp::resolver::results_type results) {
        // Every step checks closing because abort may run between steps. If closing is set but
        // there is no error code, operation_aborted supplies the message.
        if (ec || closing) return fail_open("resolve " + ep.host, ec ? ec : net::error::operation_aborted);
        // The limit restarts at each step, so connect, TLS and WebSocket handshakes each get the
        // full timeout. Resolving has no such limit.
        beast::get_lowest_layer(*ws).expires_after(timeout);
        beast::get_lowest_layer(*ws).async_connect(
            results, [self = shared_from_this()](const error_code &e, const tcp::endpoint &) { self->on_connect(e); });
    }
    void on_connect(const error_code &ec) {
        if (ec || closing) return fail_open("connect", ec ? ec : net::error::operation_aborted);
        // The name for the server's certificate choice; an address is not sent (RFC 6066).
        if (!is_address(ep.host)) SSL_set_tlsext_host_name(ws->next_layer().native_handle(), ep.host.c_str());
        // Host-name checking is added only when a CA file was given; without one, Open set
        // verify_none.
        if (!ep.ca_file.empty()) ws->next_layer().set_verify_callback(ssl::host_name_verification(ep.host));
        beast::get_lowest_layer(*ws).expires_after(timeout);
        ws->next_layer().async_handshake(ssl::stream_base::client,
                                         [self = shared_from_this()](const error_code &e) { self->on_tls(e); });
    }
    void on_tls(const error_code &ec) {
        if (ec || closing) return fail_open("tls handshake", ec ? ec : net::error::operation_aborted);
        // The limits are the TCP stream's throughout (the WebSocket's own stay off: a timer of
        // theirs would outlive a failed handshake and hold the I/O thread).
        beast::get_lowest_layer(*ws).expires_after(timeout);
        // Every upgrade request carries the user agent, plus a Bearer authorization header when a
        // token is set.
        ws->set_option(websocket::stream_base::decorator([token = ep.token](websocket::request_type &req) {
            req.set(http::field::user_agent, "vox_rtc reference engine");
            if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        }));
        const std::string host_header = ep.host + ":" + std::to_string(ep.port);
        ws->async_handshake(handshake_answer, host_header, ep.path,
                            [self = shared_from_this()](const error_code &e) { self->on_handshake(e); });
    }
    void on_handshake(const error_code &ec) {
        if (ec || closing) {
            // result_int is 0 when no HTTP answer was parsed. A 401 reply gives "websocket
            // handshake (HTTP 401): " followed by the error.
            const unsigned status = handshake_answer.result_int();
            return fail_open(status ? "websocket handshake (HTTP " + std::to_string(status) + ")" : "websocket handshake",
                             ec ? ec : net::error::operation_aborted);
        }
        // Removes the timer so an idle open channel is not cut off.
        beast::get_lowest_layer(*ws).expires_never();
        ws->text(true);
        // open is set before settle, so a Send made right after Open returns true finds the
        // channel open.
        open = true;
        channels().add(1);
        settle("");
        read();
    }

    void read() {
        ws->async_read(inbox, [self = shared_from_this()](const error_code &ec, size_t) { self->on_read(ec); });
    }
    void on_read(const error_code &ec) {
        if (ec) return drop(ec.message());
        std::string text = beast::buffers_to_string(inbox.data());
        inbox.consume(inbox.size());
        if (handlers.message) handlers.message(std::move(text));
        // Reads again; the chain stops only on an error, which drops the channel.
        read();
    }
    // The open channel ended: every later send fails.
    void drop(const std::string &reason) {
        // The open flag makes drop run once, so the count falls by one even when both the read and
        // a write fail.
        if (!open) return;
        open = false;
        channels().add(-1);
        beast::get_lowest_layer(*ws).close();  // a write in progress ends with an error
        // A drop during the owner's own close (closing set) is not reported.
        if (!closing && handlers.dropped) handlers.dropped(reason);
    }

    void enqueue(std::string text) {
        // Send saw the channel open, but it may have dropped before this ran on the I/O thread;
        // send_failed reports it.
        if (!open) {
            if (handlers.send_failed) handlers.send_failed();
            return;
        }
        outbox.push_back(std::move(text));
        // A write starts only when the outbox was empty, because on_write continues with the rest
        // and only one async_write may be in flight.
        if (outbox.size() == 1) write();
    }
    void write() {
        // The buffer points into outbox.front(); deque push_back keeps existing elements in place,
        // so later enqueues don't move it.
        ws->async_write(net::buffer(outbox.front()),
                        [self = shared_from_this()](const error_code &ec, size_t) { self->on_write(ec); });
    }
    void on_write(const error_code &ec) {
        if (ec) {
            // Every queued message, the one in flight included, counts as lost: with 3 queued,
            // send_failed is called 3 times, after drop.
            const size_t lost = outbox.size();
            outbox.clear();
            drop(ec.message());
            for (size_t i = 0; i < lost; ++i)
                if (handlers.send_failed) handlers.send_failed();
            return;
        }
        outbox.pop_front();
        if (!outbox.empty()) write();
    }

    // Ends an open attempt in progress (stop requested).
    void abort() {
        // closing is not set in that case, so the open channel is left for shut to close.
        if (settled) return;  // opened meanwhile: the owner closes it
        closing = true;
        resolver.cancel();
        if (ws && !open) beast::get_lowest_layer(*ws).close();
    }
    // The owner goes away: a closing handshake when open, one second at most.
    void shut() {
        closing = true;
        resolver.cancel();
        if (!ws) return;
        if (!open) {
            beast::get_lowest_layer(*ws).close();
            return;
        }
        // The stream's own expiry cannot be set while a read and a write are both in flight (a
        // frame still going out), so a timer of its own bounds the close.
        auto limit = std::make_shared<net::steady_timer>(ioc, std::chrono::seconds(1));
        limit->async_wait([self = shared_from_this()](const error_code &ec) {
            if (!ec) beast::get_lowest_layer(*self->ws).close();
        });
        ws->async_close(websocket::close_code::normal, [self = shared_from_this(), limit](const error_code &) {
            limit->cancel();
            // closing is already set, so drop only lowers the count and does not call the dropped
            // handler.
            self->drop("closed");
        });
    }
};

model_connection::model_connection(model_handlers handlers) : impl_(std::make_shared<impl>(std::move(handlers))) {}

model_connection::~model_connection() {
    // With no thread, Open never got as far as starting one, and there is nothing to stop.
    if (!impl_->thread.joinable()) return;
    // The single I/O thread runs posted handlers in order, so shut runs before the work guard
    // goes. join then waits out the close handshake or its one-second limit.
    net::post(impl_->ioc, [p = impl_] { p->shut(); });
    net::post(impl_->ioc, [p = impl_] { p->work.reset(); });
    impl_->thread.join();
}

bool model_connection::Open(const model_endpoint &ep, uint32_t timeout_ms, std::stop_token stop, std::string &error) {
    impl &im = *impl_;
    if (im.thread.joinable()) {
        error = "a channel opens once";
        return false;
    }
    if (!ep.ca_file.empty()) {
        error_code ec;
        im.tls.load_verify_file(ep.ca_file, ec);
        if (ec) {
            error = "certificates " + ep.ca_file + ": " + ec.message();
            return false;
        }
        im.tls.set_verify_mode(ssl::verify_peer);
    } else {
        im.tls.set_verify_mode(ssl::verify_none);
    }
    im.ep = ep;
    im.timeout = std::chrono::milliseconds(timeout_ms);
    im.ws.emplace(im.ioc, im.tls);
    // The future is taken before start is posted, so the result cannot be set before anyone waits
    // for it.
    std::future<std::string> result = im.opened.get_future();
    net::post(im.ioc, [p = impl_] { p->start(); });
    im.thread = std::thread([p = impl_] { p->ioc.run(); });
    {
        // If stop was already requested, the callback runs here at once. abort is posted so that
        // it runs on the I/O thread. The callback is removed when this scope ends, before Open
        // returns.
        std::stop_callback cancel(stop, [p = impl_] { net::post(p->ioc, [p] { p->abort(); }); });
        // Blocks until settle: "" once the WebSocket handshake succeeds, otherwise the failing
        // step and its error.
        error = result.get();
    }
    return error.empty();
}

bool model_connection::Send(std::string text) {
    // true only means the text was queued; if the write later fails, send_failed reports it.
    if (!impl_->open.load()) return false;
    net::post(impl_->ioc, [p = impl_, t = std::move(text)]() mutable { p->enqueue(std::move(t)); });
    return true;
}

bool model_connection::IsOpen() const { return impl_->open.load(); }

int32_t model_connection::open_count() {
    open_channels &c = channels();
    nimbo::MutexLock lk(c.mu);
    return c.n;
}

bool model_connection::wait_open_count(int32_t n, uint32_t timeout_ms) {
    open_channels &c = channels();
    nimbo::UniqueLock lk(c.mu);
    // True only when the count equals n exactly within the time limit, for example 0 once every
    // channel has closed.
    return c.cv.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms),
                         [&]() NIMBO_REQUIRES(c.mu) { return c.n == n; });
}

}  // namespace vox_sim
