// model_backend — the model behind the voice engine's model channel: a WebSocket-over-TLS
// listener on loopback (Boost.Beast) at the model channel's path, playing a small scripted model.
//
// By default it is a game-guide responder: each question is matched against a small JSON
// knowledge file (keywords -> answer) and answered in streamed packets, all carrying the
// question's trace id in "raw":
//   {"content": chunk, "is_done": false, "raw": {"trace_id": t, "content": chunk}}   (several)
//   {"content": "", "is_done": true, "raw": {"trace_id": t, "content": ""}}
//   {"type": "report", "raw": {"trace_id": t, "topic": ..., "question": ...}}
// A question about the screen (it holds one of the knowledge file's screen words) is first
// answered with one packet whose "multimodal" asks for screenshots; the frames that come back
// (requests with "image") are checked to be decodable JPEGs of the requested size, the result is
// recorded, and the answer streams after the last frame ("done": true).
//
// Tests replace the responder per question with an exact packet sequence (delays, a disconnect
// after any packet), refuse the handshake, drop every connection, and read what was received:
// handshakes, requests and frame checks, with waits that end on the event.
//
// Threads: one I/O thread of its own runs the listener and every connection (start / stop).
// Every public member may be called from any thread; the shared state is guarded by one mutex.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::sim {

// The request target the module gives the engine for its model channel.
inline constexpr const char *kModelChannelPath = "/api/ws/vantor.corvid.axis.AxisReder/gameagentws";

// The knowledge file of the default responder in this tree (sim/backend/guide_knowledge.json).
std::string default_guide_knowledge_path();

// Standard Base64 with padding (OpenSSL's decoder); false on a character outside the alphabet or a
// bad length. What the capture path sends is checked with it.
bool base64_decode(std::string_view in, std::string &out);

// One step of a scripted answer.
struct model_step {
    enum kind { send, disconnect };
    kind what = send;
    std::string text;       // send: the packet text; every "${trace_id}" becomes the question's trace id
    uint32_t delay_ms = 0;  // waited before the step, counted from the previous step
};

struct model_handshake {
    int connection = 0;  // 1, 2, ... in the order connections arrived
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    int status = 0;  // the answer: 101 when accepted
};

struct model_request {
    int connection = 0;
    std::string text;  // as received
    Json::Value json;  // parsed; null when the text is not JSON
};

// The check of one screenshot frame.
struct frame_check {
    int connection = 0;
    int index = 0, total = 0;
    bool done = false;
    int width = 0, height = 0;                 // as decoded; 0 when not decodable
    int expected_width = 0, expected_height = 0;  // what the screenshot request asked for
    bool ok = false;                           // a JPEG of the expected size
    std::string error;                         // why not ok, "" when ok
};

class model_backend {
public:
    // The certificate and key the listener presents; the default responder's knowledge file.
    model_backend(const std::string &cert_path, const std::string &key_path,
                  const std::string &knowledge_path = default_guide_knowledge_path());
    ~model_backend();
    model_backend(const model_backend &) = delete;
    model_backend &operator=(const model_backend &) = delete;

    // Listens on 127.0.0.1:port (0: any free port). The port, 0 on failure (error() says why).
    int start(int port = 0);
    // Closes the listener and every connection; joins the I/O thread.
    void stop();
    int port() const;
    std::string error() const;

    // The next question (in the order scripted) is answered with exactly these steps instead of
    // the responder. Frames are never scripted: they are checked and answered as above.
    void script_answer(std::vector<model_step> steps);
    // Handshakes are answered with this HTTP status instead of being accepted; 0 accepts.
    void set_refuse_handshake(int status);
    // The default responder's pause between two packets (default 20 ms).
    void set_packet_interval(uint32_t ms);
    // What a screen question asks for (the knowledge file's values until set).
    void set_screenshot_request(double interval_s, double duration_s, int width, int height);
    // Ends every open connection at once, without a closing handshake (a lost network).
    void disconnect_all();

    std::vector<model_handshake> handshakes() const;
    std::vector<model_request> requests() const;
    std::vector<frame_check> frames() const;
    int open_connections() const;
    // Wait until at least `n` handshakes / requests / frames were recorded, or exactly `n`
    // connections are open; false after `timeout_ms`.
    bool wait_for_handshakes(size_t n, uint32_t timeout_ms) const;
    bool wait_for_requests(size_t n, uint32_t timeout_ms) const;
    bool wait_for_frames(size_t n, uint32_t timeout_ms) const;
    bool wait_for_open_connections(int n, uint32_t timeout_ms) const;
    void clear_records();

    // The default responder's answer to `question` (the topic's answer, or the fallback).
    std::string guide_answer(const std::string &question) const;

    struct impl;

private:
    std::shared_ptr<impl> impl_;
};

}  // namespace nimbo::sim
