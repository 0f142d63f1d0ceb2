/*
 * Connects to a DevTools WebSocket and runs all socket work on one I/O thread that drives an
 * io_context. Commands from any thread are turned into compact JSON, posted to that context and
 * written one after another from a queue. Answers are matched by id to callbacks kept in
 * callbacks_ under mu_, and other messages go to on_event_ as events. call wraps send with a
 * shared slot and a condition variable. When the read fails or close runs, every pending callback
 * gets an error answer, so waiting callers wake.
 */
#include "devtools_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>

namespace nimbo::sim {
namespace {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string compact(const Json::Value &v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, v);
}
}  // namespace

// The work guard keeps ctx.run from returning while nothing is pending, and resetting it lets the
// thread end. The front of out must stay in place until its async_write completes, because the
// write buffer points into it.
struct devtools_client::io {
    net::io_context ctx;
    net::executor_work_guard<net::io_context::executor_type> work{ctx.get_executor()};
    websocket::stream<tcp::socket> ws{ctx};
    beast::flat_buffer in;
    std::deque<std::string> out;  // texts waiting to be written, the front one being written
    bool closing = false;
};

devtools_client::devtools_client() = default;
devtools_client::~devtools_client() { close(); }

// The connect and the handshake run on the caller's thread, so a failure is reported before any
// thread exists. The close call first tears down an earlier connection and fails its waiting
// commands.
bool devtools_client::connect(uint16_t port, const std::string &path, event_fn on_event, std::string *error) {
    close();
    io_ = std::make_unique<io>();
    on_event_ = std::move(on_event);
    try {
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
        io_->ws.next_layer().connect(ep);
        // 256u << 20 is 268435456 bytes, the largest single message that is accepted.
        io_->ws.read_message_max(256u << 20);  // screenshots come as one large text
        io_->ws.handshake("127.0.0.1:" + std::to_string(port), path);
    } catch (const std::exception &e) {
        if (error) *error = e.what();
        io_.reset();
        return false;
    }
    // open_ is set before the thread starts, so a send made right after connect returns is
    // accepted.
    open_ = true;
    start_read();
    thread_ = std::thread([this] {
        try {
            io_->ctx.run();
        } catch (...) {
        }
    });
    return true;
}

// Each completed read starts the next one, so one read is always outstanding. On an error,
// including the one close causes, open_ drops so send and call refuse new work, waiting callbacks
// get a closed answer, and the guard is released.
void devtools_client::start_read() {
    io_->ws.async_read(io_->in, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            open_ = false;
            fail_all();
            io_->work.reset();
            return;
        }
        std::string text = beast::buffers_to_string(io_->in.data());
        io_->in.consume(io_->in.size());
        on_message(text);
        start_read();
    });
}

// Text that is not a JSON object is dropped. A message with an id is an answer, and a message with
// a string method is an event.
void devtools_client::on_message(const std::string &text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errs;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errs) || !v.isObject()) return;
    if (v.isMember("id")) {
        const int64_t id = v["id"].asInt64();
        answer_fn cb;
        {
            std::lock_guard lk(mu_);
            auto it = callbacks_.find(id);
            if (it != callbacks_.end()) {
                // The callback is moved out under the lock and run after the lock is released, so
                // it may call send, which takes mu_ again.
                cb = std::move(it->second);
                callbacks_.erase(it);
            }
        }
        if (cb) cb(v);  // answers nobody waits for are dropped
        return;
    }
    if (on_event_ && v["method"].isString())
        on_event_(v["method"].asString(), v["sessionId"].asString(), v["params"]);
}

// Swaps the map out under the lock and runs the callbacks without it. Each callback gets an error
// member, so a blocked call returns nothing with the message "connection closed".
void devtools_client::fail_all() {
    std::map<int64_t, answer_fn> cbs;
    {
        std::lock_guard lk(mu_);
        cbs.swap(callbacks_);
    }
    Json::Value closed;
    closed["error"]["message"] = "connection closed";
    for (auto &[id, cb] : cbs)
        if (cb) cb(closed);
}

bool devtools_client::send(const std::string &method, const Json::Value &params, const std::string &session,
                           answer_fn on_answer) {
    if (!open_ || !io_) return false;
    const int64_t id = next_id_++;
    Json::Value msg;
    msg["id"] = static_cast<Json::Int64>(id);
    msg["method"] = method;
    // DevTools takes params as an object, so null params are sent as {}.
    msg["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
    if (!session.empty()) msg["sessionId"] = session;
    // The callback is registered before the post, so an answer cannot arrive for an unknown id.
    if (on_answer) {
        std::lock_guard lk(mu_);
        callbacks_[id] = std::move(on_answer);
    }
    net::post(io_->ctx, [this, text = compact(msg)]() mutable {
        // Once close has begun, commands that arrive later are dropped; close's fail_all answers
        // their callbacks.
        if (io_->closing) return;
        io_->out.push_back(std::move(text));
        if (io_->out.size() > 1) return;  // a write is in progress; it continues with this one
        // Writes the front text, then the next, until the queue is empty.
        struct writer {
            devtools_client *self;
            void operator()() const {
                auto &q = self->io_->out;
                self->io_->ws.text(true);
                self->io_->ws.async_write(net::buffer(q.front()), [s = self](beast::error_code ec, std::size_t) {
                    auto &qq = s->io_->out;
                    // A write error empties the queue. The callbacks of those commands stay
                    // registered until the read fails or close fails them.
                    if (ec) {
                        qq.clear();
                        return;
                    }
                    qq.pop_front();
                    if (!qq.empty()) writer{s}();
                });
            }
        };
        writer{this}();
    });
    return true;
}

std::optional<Json::Value> devtools_client::call(const std::string &method, const Json::Value &params,
                                                 const std::string &session, uint32_t timeout_ms, std::string *error) {
    if (!open_ || !io_) {
        if (error) *error = "not connected";
        return std::nullopt;
    }
    // The id is known only inside send; a callback hands the answer over.
    struct slot {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Json::Value answer;
    };
    auto s = std::make_shared<slot>();
    if (!send(method, params, session, [s](const Json::Value &a) {
            {
                std::lock_guard lk(s->mu);
                s->answer = a;
                s->done = true;
            }
            s->cv.notify_all();
        })) {
        if (error) *error = "not connected";
        return std::nullopt;
    }
    std::unique_lock lk(s->mu);
    // A timeout leaves the callback registered; a late answer then fills the abandoned slot and is
    // ignored.
    if (!s->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return s->done; })) {
        if (error) *error = "timeout waiting for " + method;
        return std::nullopt;
    }
    if (s->answer.isMember("error")) {
        if (error) *error = s->answer["error"]["message"].asString();
        return std::nullopt;
    }
    return s->answer["result"];
}

// The shutdown is posted so the socket closes on the I/O thread. The pending read then fails and
// releases the guard, and join waits for run to return.
void devtools_client::close() {
    if (io_ && thread_.joinable()) {
        net::post(io_->ctx, [this] {
            io_->closing = true;
            beast::error_code ec;
            io_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
            io_->ws.next_layer().close(ec);
            io_->work.reset();
        });
        thread_.join();
    }
    open_ = false;
    // This handles the case where no thread ran, such as a second close. Callbacks that were
    // already failed are gone from the map, so none of them runs twice.
    fail_all();
    io_.reset();
}

}  // namespace nimbo::sim
