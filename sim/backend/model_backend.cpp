#include "model_backend.h"

#include <turbojpeg.h>

#include <algorithm>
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
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include <climits>
#include <string_view>

#include "platform/mutex.h"

namespace nimbo::sim {

// Decodes padded Base64 with OpenSSL, rejecting empty input, lengths that are not a multiple of 4,
// lengths above INT_MAX (EVP_DecodeBlock takes an int) and any white space.
bool base64_decode(std::string_view in, std::string &out) {
    out.clear();
    if (in.empty() || in.size() % 4 != 0 || in.size() > static_cast<size_t>(INT_MAX)) return false;
    // EVP_DecodeBlock skips surrounding white space; a text with any is not one we sent.
    if (in.find_first_of(" \t\r\n") != std::string_view::npos) return false;
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so the buffer must
    // hold the full count before it is trimmed.
    out.resize(in.size() / 4 * 3);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
    // EVP_DecodeBlock returns -1 when the text holds a character outside the Base64 alphabet.
    if (n < 0) return false;
    // The padding decodes as zero bytes that are not part of the data.
    const size_t pad = in.back() != '=' ? 0 : (in[in.size() - 2] == '=' ? 2 : 1);
    // For example "QUI=" gives n = 3 and pad = 1, so out keeps 2 bytes.
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// jpeg_size checks this prefix with rfind at position 0, and the Base64 payload starts right after
// it.
constexpr const char *kJpegPrefix = "data:image/jpeg;base64,";

// Every packet sent to a connection is serialized here, as one line with no indentation and with
// UTF-8 written out rather than escaped.
std::string compact(const Json::Value &v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// On failure a null value is returned, so callers never see a partly filled one; the parser's
// error text is dropped.
Json::Value parse(const std::string &text, bool &ok) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    ok = Json::parseFromStream(b, in, &v, &errs);
    return ok ? v : Json::Value();
}

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F. Keyword matching
// works only because both sides pass through this function.
std::string lower_ascii(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// `text` cut into pieces of `n` UTF-8 characters.
std::vector<std::string> utf8_chunks(const std::string &text, size_t n) {
    // The length of each character comes from its lead byte alone (0xF0 and up is 4, 0xE0 is 3,
    // 0xC0 is 2, anything else 1), and a cut-off last character is clipped to the text end by
    // std::min. For example "héllo" with n = 2 gives "hé", "ll", "o". Empty text gives no pieces.
    // The loop advances only when n is at least 1.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        for (size_t k = 0; k < n && i < text.size(); ++k) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            i = std::min(text.size(), i + len);
        }
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

// The size of the JPEG in `image` (a data URL); false with `error` when it is not one.
bool jpeg_size(const std::string &image, int &width, int &height, std::string &error) {
    // Both sizes are zeroed first, so every failure path leaves them at 0x0.
    width = height = 0;
    if (image.rfind(kJpegPrefix, 0) != 0) {
        error = "not a JPEG data URL";
        return false;
    }
    std::string bytes;
    if (!base64_decode(image.substr(std::char_traits<char>::length(kJpegPrefix)), bytes)) {
        error = "not Base64";
        return false;
    }
    // A new handle is made on each call and destroyed on both outcomes. Only the JPEG header is
    // read, so the pixel data is never decoded.
    tjhandle tj = tjInitDecompress();
    if (!tj) {
        error = "turbojpeg unavailable";
        return false;
    }
    int subsamp = 0, colorspace = 0;
    const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char *>(bytes.data()),
                                       static_cast<unsigned long>(bytes.size()), &width, &height, &subsamp, &colorspace);
    if (rc != 0) {
        error = std::string("not a JPEG: ") + tjGetErrorStr2(tj);
        // A failed header read may have written to the outputs, so they are reset to keep the 0x0
        // rule.
        width = height = 0;
    }
    tjDestroy(tj);
    return rc == 0;
}

// One answer from the knowledge file, with the keywords that select it.
struct topic {
    std::string name;
    std::vector<std::string> keywords;  // lower-cased
    std::string answer;
};

// The parsed knowledge file. Only chunk_chars and the screenshot values have defaults; string
// members that are missing read as empty.
struct knowledge {
    size_t chunk_chars = 8;
    std::string fallback, screen_look, screen_answer, frame_error;
    std::vector<std::string> screen_words;
    double shot_interval = 1, shot_duration = 2;
    int shot_width = 640, shot_height = 360;
    std::vector<topic> topics;

    // jsoncpp's as* conversions throw when a member holds an incompatible type, and that exception
    // is turned into error text with the path.
    bool load(const std::string &path, std::string &error) {
        try {
            return read(path, error);
        } catch (const std::exception &e) {  // a member of the wrong type
            error = path + ": " + e.what();
            return false;
        }
    }
    bool read(const std::string &path, std::string &error) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = "cannot read " + path;
            return false;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        bool ok = false;
        const Json::Value v = parse(ss.str(), ok);
        if (!ok || !v.isObject() || !v["topics"].isArray()) {
            error = path + " is not a knowledge file";
            return false;
        }
        // Clamped to at least 1 so utf8_chunks always advances; a file value of 0 becomes 1.
        chunk_chars = std::max<Json::UInt>(1, v.get("chunk_chars", 8).asUInt());
        fallback = v["fallback"].asString();
        screen_look = v["screen_look"].asString();
        screen_answer = v["screen_answer"].asString();
        frame_error = v["frame_error"].asString();
        for (const auto &w : v["screen_words"]) screen_words.push_back(lower_ascii(w.asString()));
        // A missing "screenshot" reads as null, and get on null returns the defaults, so 1 s, 2 s
        // and 640x360 apply.
        const Json::Value &shot = v["screenshot"];
        shot_interval = shot.get("interval", 1).asDouble();
        shot_duration = shot.get("duration", 2).asDouble();
        shot_width = shot.get("resolution_width", 640).asInt();
        shot_height = shot.get("resolution_height", 360).asInt();
        // Topics keep their file order, and match returns the first hit, so an earlier topic wins
        // when keywords overlap.
        for (const auto &t : v["topics"]) {
            topic tp{t["topic"].asString(), {}, t["answer"].asString()};
            for (const auto &k : t["keywords"]) tp.keywords.push_back(lower_ascii(k.asString()));
            topics.push_back(std::move(tp));
        }
        return true;
    }

    // Returns the first topic in file order with a non-empty keyword found as a substring of the
    // lower-cased question. For example, keyword "map" also matches "mapping". The pointer points
    // into topics; it is null when nothing matches.
    const topic *match(const std::string &question) const {
        const std::string q = lower_ascii(question);
        for (const auto &t : topics)
            for (const auto &k : t.keywords)
                if (!k.empty() && q.find(k) != std::string::npos) return &t;
        return nullptr;
    }
    // Empty words are skipped because an empty substring would match every question.
    bool about_screen(const std::string &question) const {
        const std::string q = lower_ascii(question);
        for (const auto &w : screen_words)
            if (!w.empty() && q.find(w) != std::string::npos) return true;
        return false;
    }
};

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again and the loop ends.
void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

// Returns the path compiled in through the NIMBO_GUIDE_KNOWLEDGE_FILE macro.
std::string default_guide_knowledge_path() { return NIMBO_GUIDE_KNOWLEDGE_FILE; }

namespace model_detail {
struct session;
}
using model_detail::session;

// Shared state: `mu` guards everything from `records` on; the rest belongs to the I/O thread.
struct model_backend::impl : std::enable_shared_from_this<impl> {
    // Driven by the single thread that start creates. The acceptor, every session and every player
    // timer queue their handlers here.
    net::io_context ioc;
    // Keeps ioc.run from returning while nothing is pending. stop resets it from inside the loop
    // so that run can return and the join can finish.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    // Server context loaded with the certificate chain and key in the constructor, and shared by
    // all sessions.
    ssl::context tls{ssl::context::tls_server};
    std::optional<tcp::acceptor> acceptor;
    // Lets stop and disconnect_all reach every live session; end() removes each one.
    std::set<std::shared_ptr<session>> sessions;  // I/O thread
    // Pre-incremented in accept, so connection ids start at 1.
    int next_connection = 0;                       // I/O thread
    std::thread thread;
    knowledge know;     // read-only once loaded
    // False when the knowledge file or the TLS files failed to load. start then refuses and
    // reports load_error.
    bool know_ok = false;
    std::string load_error;
    // 0 until start succeeds, and 0 again after stop.
    int port = 0;

    mutable nimbo::Mutex mu;
    mutable std::condition_variable changed;  // a record was added or a connection opened or ended
    // The reason the last start failed, read by error().
    std::string error NIMBO_GUARDED_BY(mu);
    // Answers queued by script_answer. Each non-image message takes the front one before the
    // knowledge file is consulted.
    std::deque<std::vector<model_step>> scripts NIMBO_GUARDED_BY(mu);
    // 0 accepts handshakes; any other value is sent back as the HTTP status.
    int refuse_status NIMBO_GUARDED_BY(mu) = 0;
    // Delay before each played packet.
    uint32_t packet_interval_ms NIMBO_GUARDED_BY(mu) = 20;
    // The screenshot values sent in requests and used to check frames. The constructor copies them
    // from the knowledge file, and set_screenshot_request changes them.
    double shot_interval NIMBO_GUARDED_BY(mu) = 1, shot_duration NIMBO_GUARDED_BY(mu) = 2;
    int shot_width NIMBO_GUARDED_BY(mu) = 640, shot_height NIMBO_GUARDED_BY(mu) = 360;
    std::vector<model_handshake> handshakes NIMBO_GUARDED_BY(mu);
    std::vector<model_request> requests NIMBO_GUARDED_BY(mu);
    std::vector<frame_check> frames NIMBO_GUARDED_BY(mu);
    // Connections that completed the WebSocket accept and have not yet ended.
    int open NIMBO_GUARDED_BY(mu) = 0;

    // Each add_* appends under mu and notifies only after the lock is released, so woken waiters
    // do not block on mu at once.
    void add_handshake(model_handshake h) NIMBO_EXCLUDES(mu) {
        {
            nimbo::MutexLock lk(mu);
            handshakes.push_back(std::move(h));
        }
        changed.notify_all();
    }
    void add_request(model_request r) NIMBO_EXCLUDES(mu) {
        {
            nimbo::MutexLock lk(mu);
            requests.push_back(std::move(r));
        }
        changed.notify_all();
    }
    void add_frame(frame_check f) NIMBO_EXCLUDES(mu) {
        {
            nimbo::MutexLock lk(mu);
            frames.push_back(std::move(f));
        }
        changed.notify_all();
    }
    void add_open(int d) NIMBO_EXCLUDES(mu) {
        {
            nimbo::MutexLock lk(mu);
            open += d;
        }
        changed.notify_all();
    }
    // Read under mu each time it is used, so set_packet_interval affects every answer built after
    // the call.
    uint32_t pace() const NIMBO_EXCLUDES(mu) {
        nimbo::MutexLock lk(mu);
        return packet_interval_ms;
    }

    void accept();
    void answer_question(const std::shared_ptr<session> &s, const std::string &trace, const std::string &question);
    std::vector<model_step> stream(const std::string &trace, const std::string &question, const std::string &answer,
                                   const std::string &topic_name) const;
};

namespace model_detail {

struct player;

// One connection: TLS, the HTTP upgrade, then WebSocket messages until either side ends it.
struct session : std::enable_shared_from_this<session> {
    // Wraps the accepted socket in TLS and then WebSocket layers, using the backend's shared TLS
    // context. The id is stored with every record this connection adds.
    session(model_backend::impl &b, tcp::socket sock, int id)
        : be(b), ws(beast::tcp_stream(std::move(sock)), b.tls), connection(id) {}

    model_backend::impl &be;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    int connection;
    // Reused, first for the HTTP upgrade read and then for each WebSocket message; read() empties
    // it after each message.
    beast::flat_buffer inbox;
    http::request<http::string_body> upgrade;
    // Messages waiting to be written. The front one is being written, so only one async_write is
    // in flight at a time.
    std::deque<std::string> outbox;
    // accepted is set only after the WebSocket accept succeeds, which keeps end()'s decrement of
    // open paired with the increment. ended turns later end() and send() calls into no-ops.
    bool accepted = false, ended = false;
    bool ending = false;  // ends once the outbox is written
    std::vector<std::weak_ptr<player>> players;  // answers being played; stopped by end()

    // A screen question waiting for its frames.
    struct pending_shot {
        // The screen question's trace and text, the frame size that was asked for, and whether
        // every frame so far has matched it.
        std::string trace, question;
        int width = 0, height = 0;
        bool frames_ok = true;
    };
    // Set by answer_question when a screenshot action is sent, and cleared when a frame marked
    // done arrives.
    std::optional<pending_shot> shot;

    // A 10 s deadline on the TCP layer covers the TLS handshake and the upgrade read; on_upgrade
    // lifts it. Each handler captures self, so the session lives until its chain of operations
    // ends.
    void run() {
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
        ws.next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](const error_code &ec) {
            if (ec) return self->end();
            http::async_read(self->ws.next_layer(), self->inbox, self->upgrade,
                             [self](const error_code &e, size_t) { self->on_upgrade(e); });
        });
    }

    // Records the handshake first, with lower-cased header names (a repeated header keeps its last
    // value), so waiters also see refused ones. The status is chosen in order: the configured
    // refusal, then 404 for a wrong target, then 400 for a request that is not a WebSocket
    // upgrade. A handshake that passes is recorded as 101.
    void on_upgrade(const error_code &ec) {
        if (ec) return end();
        model_handshake h;
        h.connection = connection;
        h.target = std::string(upgrade.target());
        for (const auto &f : upgrade) h.headers[lower(std::string(f.name_string()))] = std::string(f.value());
        int status;
        {
            nimbo::MutexLock lk(be.mu);
            status = be.refuse_status;
        }
        if (status == 0 && h.target != kModelChannelPath) status = 404;
        if (status == 0 && !websocket::is_upgrade(upgrade)) status = 400;
        h.status = status == 0 ? 101 : status;
        be.add_handshake(h);
        if (status != 0) return refuse(status);
        // Once accepted, an idle connection is never timed out.
        beast::get_lowest_layer(ws).expires_never();
        ws.async_accept(upgrade, [self = shared_from_this()](const error_code &e) {
            if (e) return self->end();
            self->accepted = true;
            // Every outgoing message is sent as a text frame.
            self->ws.text(true);
            self->be.add_open(1);
            self->read();
        });
    }

    void refuse(int status) {
        // The response is held on the heap and captured in the handler so it outlives the async
        // write. Write errors are ignored because the session ends either way.
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), upgrade.version());
        res->set(http::field::content_type, "application/json");
        res->body() = R"({"error":"handshake refused"})";
        res->prepare_payload();
        // Sets "Connection: close" on the refusal.
        res->keep_alive(false);
        http::async_write(ws.next_layer(), *res, [self = shared_from_this(), res](const error_code &, size_t) { self->end(); });
    }

    // Reads one message, passes its text to on_message, then reads again. The loop stops at the
    // first error, which ends the session.
    void read() {
        ws.async_read(inbox, [self = shared_from_this()](const error_code &ec, size_t) {
            if (ec) return self->end();
            std::string text = beast::buffers_to_string(self->inbox.data());
            // The whole buffer is consumed so the next message does not start with this one's
            // bytes.
            self->inbox.consume(self->inbox.size());
            self->on_message(text);
            self->read();
        });
    }

    void on_message(const std::string &text);

    // A write starts only when the queue was empty; otherwise the running write's handler picks up
    // the new message. Messages are dropped after end() or once end_after_flush has begun.
    void send(std::string text) {
        if (ended || ending) return;
        outbox.push_back(std::move(text));
        if (outbox.size() == 1) write();
    }
    void write() {
        // The buffer points into outbox.front(), which is popped only after its write completes.
        // deque push_back does not move existing elements, so send can queue more meanwhile.
        ws.async_write(net::buffer(outbox.front()), [self = shared_from_this()](const error_code &ec, size_t) {
            if (ec) return self->end();
            self->outbox.pop_front();
            if (!self->outbox.empty()) self->write();
            else if (self->ending) self->end();
        });
    }
    // What was sent before still goes out, then the connection ends as end() ends it.
    void end_after_flush() {
        // From here send drops new messages, and write() calls end() once the queue drains.
        ending = true;
        if (outbox.empty()) end();
    }

    // Abrupt: the socket closes, whatever is in flight fails.
    void end() {
        // Safe to call more than once, because every later call returns here.
        if (ended) return;
        ended = true;
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        // Pairs with add_open(1) in on_upgrade, which runs only for accepted connections.
        if (accepted) be.add_open(-1);
        stop_players();
        be.sessions.erase(shared_from_this());
    }
    void stop_players();

    static std::string lower(std::string s) { return lower_ascii(std::move(s)); }
};

// Plays steps one after another on a timer of its own; ends with its session.
struct player : std::enable_shared_from_this<player> {
    // The timer runs on the backend's io_context, and the player holds its session so the session
    // stays alive while steps remain.
    player(std::shared_ptr<session> s, std::vector<model_step> st, std::string tr)
        : sess(std::move(s)), steps(std::move(st)), trace(std::move(tr)), timer(sess->be.ioc) {}
    std::shared_ptr<session> sess;
    std::vector<model_step> steps;
    std::string trace;
    net::steady_timer timer;
    size_t next = 0;

    // Waits delay_ms for the next step, then sends it with ${trace_id} replaced, or ends the
    // session after the flush for a disconnect step. It stops at the last step, once the session
    // has ended, or when the timer is cancelled. For example, three steps of 20 ms go out at about
    // 20, 40 and 60 ms.
    void go() {
        if (next >= steps.size() || sess->ended) return;
        timer.expires_after(std::chrono::milliseconds(steps[next].delay_ms));
        timer.async_wait([self = shared_from_this()](const error_code &ec) {
            if (ec) return;
            // next is advanced before the step runs, so a disconnect step is never replayed.
            const model_step &st = self->steps[self->next++];
            if (st.what == model_step::disconnect) return self->sess->end_after_flush();
            std::string text = st.text;
            replace_all(text, "${trace_id}", self->trace);
            self->sess->send(std::move(text));
            self->go();
        });
    }
};

// Expired players are pruned first so the list does not grow with finished answers. Several
// players on one session run side by side, and their packets interleave in the outbox.
void play(const std::shared_ptr<session> &s, std::vector<model_step> steps, const std::string &trace) {
    auto p = std::make_shared<player>(s, std::move(steps), trace);
    std::erase_if(s->players, [](const std::weak_ptr<player> &w) { return w.expired(); });
    s->players.push_back(p);
    p->go();
}

// A pending pause ends at once, so that nothing holds the I/O thread after the connection.
void session::stop_players() {
    for (const auto &w : players)
        if (auto p = w.lock()) p->timer.cancel();
    players.clear();
}

// Every message is recorded first, as raw text plus its parsed value (null when the text is not
// JSON); messages that are not JSON objects get no reply. A non-empty image string makes the
// message a frame. Otherwise the front queued script is played if there is one, and failing that
// the query is answered from the knowledge file.
void session::on_message(const std::string &text) {
    bool ok = false;
    const Json::Value req = parse(text, ok);
    be.add_request({connection, text, ok ? req : Json::Value()});
    if (!ok || !req.isObject()) return;
    const std::string trace = req["trace_id"].isString() ? req["trace_id"].asString() : "";

    if (req["image"].isString() && !req["image"].asString().empty()) {
        frame_check f;
        f.connection = connection;
        // A client may send anything: members of another type read as 0 / false.
        f.index = req["index"].isInt() ? req["index"].asInt() : 0;
        f.total = req["total"].isInt() ? req["total"].asInt() : 0;
        f.done = req["done"].isBool() && req["done"].asBool();
        // A frame that arrives with no pending shot is checked against the current settings and
        // recorded, but gets no answer.
        if (shot) {
            f.expected_width = shot->width;
            f.expected_height = shot->height;
        } else {
            nimbo::MutexLock lk(be.mu);
            f.expected_width = be.shot_width;
            f.expected_height = be.shot_height;
        }
        // f.ok is assigned only here, so a frame that fails to decode keeps jpeg_size's error
        // text. For example, a 1280x720 frame when 640x360 was asked gives "size 1280x720, asked
        // for 640x360".
        if (jpeg_size(req["image"].asString(), f.width, f.height, f.error)) {
            f.ok = f.width == f.expected_width && f.height == f.expected_height;
            if (!f.ok)
                f.error = "size " + std::to_string(f.width) + "x" + std::to_string(f.height) + ", asked for " +
                          std::to_string(f.expected_width) + "x" + std::to_string(f.expected_height);
        }
        be.add_frame(f);
        if (!shot) return;
        // One mismatched frame makes the whole shot answer with frame_error.
        shot->frames_ok = shot->frames_ok && f.ok;
        // Only done ends the shot; index and total are recorded but not used.
        if (!f.done) return;
        // Copied before the reset. The answer is frame_error if any frame failed, otherwise the
        // answer of the topic that matches the question, otherwise screen_answer; the report names
        // the topic "screen" when none matched.
        const pending_shot done = *shot;
        shot.reset();
        const topic *t = be.know.match(done.question);
        const std::string answer = !done.frames_ok ? be.know.frame_error : t ? t->answer : be.know.screen_answer;
        play(shared_from_this(), be.stream(done.trace, done.question, answer, t ? t->name : "screen"), done.trace);
        return;
    }

    // Scripts are used one per message, whatever it asks. The lock is released before playing.
    std::optional<std::vector<model_step>> scripted;
    {
        nimbo::MutexLock lk(be.mu);
        if (!be.scripts.empty()) {
            scripted = std::move(be.scripts.front());
            be.scripts.pop_front();
        }
    }
    if (scripted) return play(shared_from_this(), std::move(*scripted), trace);
    // A missing or non-string query is treated as an empty question, which matches no topic and
    // gets the fallback.
    be.answer_question(shared_from_this(), trace, req["query"].isString() ? req["query"].asString() : "");
}

}  // namespace model_detail

using model_detail::play;

// A screen question gets a single packet with is_done false and one screenshot action, and the
// session waits for frames; any earlier pending shot is replaced. Every other question streams the
// matched topic's answer, or the fallback with an empty topic name.
void model_backend::impl::answer_question(const std::shared_ptr<session> &s, const std::string &trace,
                                          const std::string &question) {
    if (know.about_screen(question)) {
        double interval, duration;
        int width, height;
        {
            nimbo::MutexLock lk(mu);
            interval = shot_interval, duration = shot_duration, width = shot_width, height = shot_height;
        }
        Json::Value action;
        action["action_type"] = "screenshot";
        action["action_params"]["interval"] = interval;
        action["action_params"]["duration"] = duration;
        action["action_params"]["resolution_width"] = width;
        action["action_params"]["resolution_height"] = height;
        Json::Value components(Json::arrayValue);
        components.append(action);
        Json::Value pkt;
        pkt["content"] = know.screen_look;
        pkt["is_done"] = false;
        // The components array is sent as a serialized JSON string inside the packet, not as a
        // nested value.
        pkt["multimodal"]["components"] = compact(components);
        pkt["raw"]["trace_id"] = trace;
        pkt["raw"]["content"] = know.screen_look;
        s->shot = session::pending_shot{trace, question, width, height, true};
        play(s, {{model_step::send, compact(pkt), pace()}}, trace);
        return;
    }
    const topic *t = know.match(question);
    play(s, stream(trace, question, t ? t->answer : know.fallback, t ? t->name : ""), trace);
}

// Each chunk of the answer becomes a packet with is_done false, followed by an empty packet with
// is_done true and then a report naming the topic and the question, each after the same delay. For
// example, "Hello world" with chunk_chars 8 gives "Hello wo", "rld", the done packet and the
// report: four steps over about 80 ms at 20 ms each.
std::vector<model_step> model_backend::impl::stream(const std::string &trace, const std::string &question,
                                                    const std::string &answer, const std::string &topic_name) const {
    const uint32_t interval = pace();
    std::vector<model_step> steps;
    auto packet = [&](const std::string &content, bool done) {
        Json::Value p;
        p["content"] = content;
        p["is_done"] = done;
        p["raw"]["trace_id"] = trace;
        p["raw"]["content"] = content;
        steps.push_back({model_step::send, compact(p), interval});
    };
    for (const auto &chunk : utf8_chunks(answer, know.chunk_chars)) packet(chunk, false);
    packet("", true);
    Json::Value report;
    report["type"] = "report";
    report["raw"]["trace_id"] = trace;
    report["raw"]["topic"] = topic_name;
    report["raw"]["question"] = question;
    steps.push_back({model_step::send, compact(report), interval});
    return steps;
}

void model_backend::impl::accept() {
    // Each accepted socket becomes a session with the next id; it is registered, started, and then
    // the listener is re-armed. The handler holds impl, so the backend outlives the loop.
    acceptor->async_accept([self = shared_from_this()](const error_code &ec, tcp::socket sock) {
        if (ec) return;  // the listener closed
        auto s = std::make_shared<session>(*self, std::move(sock), ++self->next_connection);
        self->sessions.insert(s);
        s->run();
        self->accept();
    });
}

// Nothing here throws. Load failures leave know_ok false with load_error for start to report, and
// a knowledge error is kept over a TLS error because the TLS error is stored only when the
// knowledge loaded.
model_backend::model_backend(const std::string &cert_path, const std::string &key_path, const std::string &knowledge_path)
    : impl_(std::make_shared<impl>()) {
    impl &im = *impl_;
    im.know_ok = im.know.load(knowledge_path, im.load_error);
    {
        nimbo::MutexLock lk(im.mu);
        im.shot_interval = im.know.shot_interval;
        im.shot_duration = im.know.shot_duration;
        im.shot_width = im.know.shot_width;
        im.shot_height = im.know.shot_height;
    }
    error_code ec;
    im.tls.use_certificate_chain_file(cert_path, ec);
    if (!ec) im.tls.use_private_key_file(key_path, ssl::context::pem, ec);
    if (ec && im.know_ok) {
        im.know_ok = false;
        im.load_error = "certificate or key: " + ec.message();
    }
}

model_backend::~model_backend() { stop(); }

// Calling start again while running returns the current port. The listener binds to loopback only;
// port 0 lets the system choose a port, which is read back. On failure it returns 0, and error()
// gives the reason.
int model_backend::start(int port) {
    impl &im = *impl_;
    if (im.thread.joinable()) return im.port;
    auto fail = [&](const std::string &why) {
        nimbo::MutexLock lk(im.mu);
        im.error = why;
        return 0;
    };
    if (!im.know_ok) return fail(im.load_error);
    error_code ec;
    im.acceptor.emplace(im.ioc);
    const tcp::endpoint at(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    im.acceptor->open(at.protocol(), ec);
    if (!ec) im.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) im.acceptor->bind(at, ec);
    if (!ec) im.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        im.acceptor.reset();
        return fail("listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    }
    im.port = im.acceptor->local_endpoint().port();
    // restart is needed because a previous stop left the io_context stopped. The work guard is
    // created before the thread, so run does not return at once.
    im.ioc.restart();
    im.work.emplace(im.ioc.get_executor());
    im.accept();
    im.thread = std::thread([p = impl_] { p->ioc.run(); });
    return im.port;
}

void model_backend::stop() {
    impl &im = *impl_;
    if (!im.thread.joinable()) return;
    // The acceptor and sessions belong to the I/O thread, so they are closed there. Dropping the
    // work guard lets run return once the handlers that remain have finished.
    net::post(im.ioc, [p = impl_] {
        error_code ignored;
        p->acceptor->close(ignored);
        for (const auto &s : std::vector<std::shared_ptr<session>>(p->sessions.begin(), p->sessions.end())) s->end();
        p->work.reset();
    });
    im.thread.join();
    // After the join nothing else runs on the io_context, so leftovers are cleared here and start
    // can run again.
    im.sessions.clear();
    im.acceptor.reset();
    im.port = 0;
}

int model_backend::port() const { return impl_->port; }

std::string model_backend::error() const {
    nimbo::MutexLock lk(impl_->mu);
    return impl_->error;
}

// Queued first in, first out; each script is used by one later non-image message on any
// connection.
void model_backend::script_answer(std::vector<model_step> steps) {
    nimbo::MutexLock lk(impl_->mu);
    impl_->scripts.push_back(std::move(steps));
}

// Applies to handshakes read after the call; 0 accepts them again.
void model_backend::set_refuse_handshake(int status) {
    nimbo::MutexLock lk(impl_->mu);
    impl_->refuse_status = status;
}

void model_backend::set_packet_interval(uint32_t ms) {
    nimbo::MutexLock lk(impl_->mu);
    impl_->packet_interval_ms = ms;
}

// Affects later screenshot requests and frames with no pending shot; a shot already pending keeps
// its size.
void model_backend::set_screenshot_request(double interval_s, double duration_s, int width, int height) {
    nimbo::MutexLock lk(impl_->mu);
    impl_->shot_interval = interval_s;
    impl_->shot_duration = duration_s;
    impl_->shot_width = width;
    impl_->shot_height = height;
}

// Ends every session abruptly on the I/O thread and returns without waiting; use
// wait_for_open_connections to see the result. The listener keeps accepting.
void model_backend::disconnect_all() {
    if (!impl_->thread.joinable()) return;
    net::post(impl_->ioc, [p = impl_] {
        for (const auto &s : std::vector<std::shared_ptr<session>>(p->sessions.begin(), p->sessions.end())) s->end();
    });
}

// Each record getter returns a copy made under mu.
std::vector<model_handshake> model_backend::handshakes() const {
    nimbo::MutexLock lk(impl_->mu);
    return impl_->handshakes;
}
std::vector<model_request> model_backend::requests() const {
    nimbo::MutexLock lk(impl_->mu);
    return impl_->requests;
}
std::vector<frame_check> model_backend::frames() const {
    nimbo::MutexLock lk(impl_->mu);
    return impl_->frames;
}
int model_backend::open_connections() const {
    nimbo::MutexLock lk(impl_->mu);
    return impl_->open;
}
// Waits up to timeout_ms for the count to reach n, checking under mu each time changed is
// notified; it returns whether the count got there. Counts run from the last clear_records.
bool model_backend::wait_for_handshakes(size_t n, uint32_t timeout_ms) const {
    impl &im = *impl_;
    nimbo::UniqueLock lk(im.mu);
    return im.changed.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms),
                               [&]() NIMBO_REQUIRES(im.mu) { return im.handshakes.size() >= n; });
}
bool model_backend::wait_for_requests(size_t n, uint32_t timeout_ms) const {
    impl &im = *impl_;
    nimbo::UniqueLock lk(im.mu);
    return im.changed.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms),
                               [&]() NIMBO_REQUIRES(im.mu) { return im.requests.size() >= n; });
}
bool model_backend::wait_for_frames(size_t n, uint32_t timeout_ms) const {
    impl &im = *impl_;
    nimbo::UniqueLock lk(im.mu);
    return im.changed.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms),
                               [&]() NIMBO_REQUIRES(im.mu) { return im.frames.size() >= n; });
}
bool model_backend::wait_for_open_connections(int n, uint32_t timeout_ms) const {
    impl &im = *impl_;
    nimbo::UniqueLock lk(im.mu);
    return im.changed.wait_for(lk.native(), std::chrono::milliseconds(timeout_ms),
                               [&]() NIMBO_REQUIRES(im.mu) { return im.open == n; });
}
// The open-connection count and any queued scripts are left untouched.
void model_backend::clear_records() {
    nimbo::MutexLock lk(impl_->mu);
    impl_->handshakes.clear();
    impl_->requests.clear();
    impl_->frames.clear();
}

std::string model_backend::guide_answer(const std::string &question) const {
    // Gives the same answer the knowledge file provides over the network, reading know without mu;
    // know is not written after the constructor.
    const topic *t = impl_->know.match(question);
    return t ? t->answer : impl_->know.fallback;
}

}  // namespace nimbo::sim
