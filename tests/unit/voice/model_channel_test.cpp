// The reference engine's model channel against the backend stand-in's model: a WebSocket over
// TLS on loopback. The engine is vox_rtc.dll loaded as the module loads it; the backend runs in
// this process on a free port with a certificate made for the test and trusted by the engine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model_backend.h"
#include "platform/mutex.h"
#include "process_threads.h"
#include "voice/ivoice_helper.h"
#include "vox_control.h"
#include "web_backend.h"

namespace {

using namespace std::chrono_literals;
using nimbo::sim::model_backend;
using nimbo::sim::model_step;

// Engine path built from the build-time engine directory.
const std::string kEngine = std::string(NIMBO_ENGINE_DIR) + "/vox_rtc.dll";
// The exact error JSON expected on the error callback when a request is made without a live
// channel.
const std::string kNotConnected = R"({"module":"llm","code":"SEND_FAIL_NOT_CONNECTED"})";

using nimbo::test::thread_count;
using nimbo::test::thread_count_after_exits;

// Records a non-fatal failure with the offending text when parsing fails, and returns whatever
// value was read.
Json::Value parse(const std::string &text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << text;
    return v;
}

// Standard Base64 with '=' padding. Example: the single byte 0x4D gives v = 0x4D0000, so the
// indexes are 19 and 16, which encode as "TQ==".
std::string base64(const unsigned char *p, size_t n) {
    static const char *const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        // Packs up to three input bytes into 24 bits. Bytes past the end count as zero.
        const uint32_t v = (uint32_t(p[i]) << 16) | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        // Output positions with no input byte behind them become '='.
        out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < n ? abc[v & 63] : '=';
    }
    return out;
}

// A real JPEG of `w` x `h` (a gradient) as the data URL a screenshot frame carries.
std::string jpeg_data_url(int w, int h) {
    // Three bytes per pixel, filled with i * 7 cut to a byte. The pattern varies across the image,
    // so it is not a single flat colour.
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
    tjhandle tj = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows of w * 3 bytes. The image uses 4:2:0 subsampling at
    // quality 80. tjCompress2 allocates the output buffer, which tjFree releases.
    const int rc = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0);
    // If compression fails the URL is empty, which makes a frame carrying an empty image.
    std::string url = rc == 0 ? "data:image/jpeg;base64," + base64(jpeg, size) : "";
    tjFree(jpeg);
    tjDestroy(tj);
    return url;
}

// Builds one screenshot frame as compact JSON. index is 1-based, and done is true only when index
// equals total.
std::string frame(const std::string &image, int index, int total) {
    Json::Value v;
    v["image"] = image;
    v["user_data"] = "voice_helperjsonstring";
    v["filename"] = "screenshot_" + std::to_string(index) + ".jpg";
    v["index"] = index;
    v["total"] = total;
    v["done"] = index == total;
    v["image_index"] = "1";
    v["trace_id"] = "frame-trace-" + std::to_string(index);
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The knowledge file as the test reads it: a topic's answer by name.
Json::Value knowledge() {
    // Reads the file again on each call, so every caller sees its current contents.
    std::ifstream in(nimbo::sim::default_guide_knowledge_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
}
// Linear search by topic name. A missing name fails the test and yields an empty answer.
std::string topic_answer(const std::string &name) {
    const Json::Value k = knowledge();
    for (const auto &t : k["topics"])
        if (t["topic"].asString() == name) return t["answer"].asString();
    ADD_FAILURE() << "no topic " << name;
    return "";
}

// What the engine's callbacks delivered, in order, with the threads they ran on.
struct deliveries {
    nimbo::Mutex mu;
    std::condition_variable cv;
    std::vector<std::string> llm NIMBO_GUARDED_BY(mu), errors NIMBO_GUARDED_BY(mu), logs NIMBO_GUARDED_BY(mu);
    // Thread ids of LLM and ASR deliveries. Comparing the two sets shows whether both callbacks
    // ran on the same engine thread.
    std::set<std::thread::id> llm_threads NIMBO_GUARDED_BY(mu), asr_threads NIMBO_GUARDED_BY(mu);
    size_t asr NIMBO_GUARDED_BY(mu) = 0;

    static void on_llm(const char *json, void *ctx) {
        auto *self = static_cast<deliveries *>(ctx);
        {
            nimbo::MutexLock lk(self->mu);
            self->llm.push_back(json);
            self->llm_threads.insert(std::this_thread::get_id());
        }
        self->cv.notify_all();
    }
    // Only counts ASR deliveries and records their thread. The text is ignored.
    static void on_asr(const char *, void *ctx) {
        auto *self = static_cast<deliveries *>(ctx);
        {
            nimbo::MutexLock lk(self->mu);
            ++self->asr;
            self->asr_threads.insert(std::this_thread::get_id());
        }
        self->cv.notify_all();
    }
    static void on_error(const char *json, void *ctx) {
        auto *self = static_cast<deliveries *>(ctx);
        {
            nimbo::MutexLock lk(self->mu);
            self->errors.push_back(json);
        }
        self->cv.notify_all();
    }
    static void on_log(int, const char *text, void *ctx) {
        auto *self = static_cast<deliveries *>(ctx);
        {
            nimbo::MutexLock lk(self->mu);
            self->logs.push_back(text);
        }
        self->cv.notify_all();
    }

    bool wait_llm(size_t n, std::chrono::milliseconds limit = 10s) {
        nimbo::UniqueLock lk(mu);
        return cv.wait_for(lk.native(), limit, [&]() NIMBO_REQUIRES(mu) { return llm.size() >= n; });
    }
    // Until a packet of type "report" arrived (the end of a guide answer).
    bool wait_report(size_t reports, std::chrono::milliseconds limit = 10s) {
        nimbo::UniqueLock lk(mu);
        return cv.wait_for(lk.native(), limit, [&]() NIMBO_REQUIRES(mu) {
            size_t n = 0;
            for (const auto &p : llm) n += p.find(R"("type":"report")") != std::string::npos;
            return n >= reports;
        });
    }
    bool wait_errors(size_t n, std::chrono::milliseconds limit = 10s) {
        nimbo::UniqueLock lk(mu);
        return cv.wait_for(lk.native(), limit, [&]() NIMBO_REQUIRES(mu) { return errors.size() >= n; });
    }
    bool wait_asr(size_t n) {
        nimbo::UniqueLock lk(mu);
        return cv.wait_for(lk.native(), 10s, [&]() NIMBO_REQUIRES(mu) { return asr >= n; });
    }
    bool wait_log_containing(const std::string &part) {
        nimbo::UniqueLock lk(mu);
        return cv.wait_for(lk.native(), 10s, [&]() NIMBO_REQUIRES(mu) {
            for (const auto &l : logs)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }
    // Returns a copy, so callers can inspect packets without holding the lock.
    std::vector<std::string> packets() {
        nimbo::MutexLock lk(mu);
        return llm;
    }
    std::vector<std::string> error_texts() {
        nimbo::MutexLock lk(mu);
        return errors;
    }
    // Clears only the LLM packets. Errors, logs, the ASR count and the thread sets stay, which is
    // why the lost-connection test clears errors itself.
    void clear() {
        nimbo::MutexLock lk(mu);
        llm.clear();
    }
};

class ModelChannel : public ::testing::Test {
protected:
    // Order matters. The controller is reset and the create and destroy exports are resolved. A
    // per-process directory gets a fresh certificate, and the backend starts on a port the system
    // picks. The model endpoint then points the engine at that port and certificate. The first
    // test's handshake shows the engine reached port_ even though InitLLM named port 443.
    void SetUp() override {
        ASSERT_TRUE(ctl_.ok()) << kEngine;
        ctl_.reset();
        create_ = reinterpret_cast<CreateVoiceHelperFn>(ctl_.symbol(kCreateVoiceHelperExport));
        destroy_ = reinterpret_cast<DestroyVoiceHelperFn>(ctl_.symbol(kDestroyVoiceHelperExport));
        ASSERT_TRUE(create_ && destroy_);
        // The process id in the name keeps separate test processes out of each other's files.
        dir_ = ::testing::TempDir() + "/model_channel_" + std::to_string(::getpid());
        ASSERT_TRUE(nimbo::sim::make_self_signed_cert(dir_ + "/tls", cert_, key_));
        backend_ = std::make_unique<model_backend>(cert_, key_);
        port_ = backend_->start(0);
        ASSERT_GT(port_, 0) << backend_->error();
        backend_->set_packet_interval(1);
        ASSERT_TRUE(ctl_.set_model_endpoint(static_cast<uint32_t>(port_), cert_));
    }
    // The engine is destroyed first, so its channel closes while the backend still runs. Then the
    // backend stops, the controller is reset and the certificate files are removed.
    void TearDown() override {
        close();
        backend_.reset();
        ctl_.reset();
        std::filesystem::remove_all(dir_);
    }

    // All four callbacks are registered with ev_ as context before any channel opens, so no
    // delivery can be missed.
    IVoiceHelper *open() {
        e_ = create_();
        if (!e_) return nullptr;
        e_->SetLLMCallback(&deliveries::on_llm, &ev_);
        e_->SetASRCallback(&deliveries::on_asr, &ev_);
        e_->SetErrorCallback(&deliveries::on_error, &ev_);
        e_->SetLogCallback(&deliveries::on_log, &ev_);
        return e_;
    }
    // An engine with its model channel open, as the module initialises it (the host with the
    // build's web port, the product's port 443).
    void open_channel() {
        ASSERT_NE(open(), nullptr);
        ASSERT_TRUE(e_->InitLLM("127.0.0.1:21999", 443, nimbo::sim::kModelChannelPath, "tok-1", true));
        ASSERT_TRUE(backend_->wait_for_open_connections(1, 10000));
        ASSERT_EQ(ctl_.model_channels(), 1);
    }
    // Safe to call twice: the engine is destroyed only while e_ is set, and e_ is then nulled.
    void close() {
        if (e_) destroy_(e_);
        e_ = nullptr;
    }
    // Sends a compact JSON text request and returns the exact text, so a test can compare it with
    // what the backend received.
    std::string ask(const std::string &query, const std::string &trace) {
        Json::Value v;
        v["query"] = query;
        v["type"] = "text";
        v["trace_id"] = trace;
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        const std::string text = Json::writeString(b, v);
        EXPECT_TRUE(e_->SendLLMRequest(text.c_str()));
        return text;
    }

    vox_rtc_controller ctl_{kEngine};
    CreateVoiceHelperFn create_ = nullptr;
    DestroyVoiceHelperFn destroy_ = nullptr;
    IVoiceHelper *e_ = nullptr;
    deliveries ev_;
    std::string dir_, cert_, key_;
    std::unique_ptr<model_backend> backend_;
    int port_ = 0;
};

TEST_F(ModelChannel, ScriptedPacketsReachTheLlmCallbackInOrderOnTheEngineThread) {
    open_channel();
    // Each step gives a kind, a text and a delay. ${trace_id} is replaced with the request's trace
    // id, as the expected packets show. The non-JSON packet must still reach the callback
    // unchanged.
    backend_->script_answer({{model_step::send, R"({"content":"one","is_done":false,"raw":{"trace_id":"${trace_id}"}})", 0},
                             {model_step::send, R"({"content":"two"})", 40},
                             {model_step::send, "not json at all", 0},
                             {model_step::send, R"({"content":"","is_done":true,"raw":{"trace_id":"${trace_id}"}})", 5}});
    const std::string sent = ask("hello", "t-1");
    ASSERT_TRUE(ev_.wait_llm(4));
    EXPECT_EQ(ev_.packets(), (std::vector<std::string>{R"({"content":"one","is_done":false,"raw":{"trace_id":"t-1"}})",
                                                        R"({"content":"two"})", "not json at all",
                                                        R"({"content":"","is_done":true,"raw":{"trace_id":"t-1"}})"}));

    // The backend got the request text unchanged, over the handshake the module's address asks for.
    const auto requests = backend_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text, sent);
    const auto hs = backend_->handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].status, 101);
    EXPECT_EQ(hs[0].target, nimbo::sim::kModelChannelPath);
    EXPECT_EQ(hs[0].headers.at("authorization"), "Bearer tok-1");
    EXPECT_EQ(hs[0].headers.at("host"), "127.0.0.1:" + std::to_string(port_)) << "the port part of the host is dropped";

    // Every packet ran on the thread the engine's other callbacks run on, never the caller's.
    ASSERT_EQ(ctl_.emit_asr(R"({"text":"marker"})"), 1);
    ASSERT_TRUE(ev_.wait_asr(1));
    // Holds the lock while reading the thread sets directly. The lock is released when the test
    // ends.
    nimbo::MutexLock lk(ev_.mu);
    ASSERT_EQ(ev_.llm_threads.size(), 1u);
    EXPECT_EQ(ev_.llm_threads, ev_.asr_threads);
    EXPECT_EQ(ev_.llm_threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(ModelChannel, TheGuideAnswersFromItsKnowledgeInStreamedPacketsThenDoneThenAReport) {
    open_channel();
    // Chunk size and fallback text come from the knowledge file, so the test follows whatever the
    // file sets.
    const size_t chunk_chars = knowledge()["chunk_chars"].asUInt();
    const std::string fallback = knowledge()["fallback"].asString();
    struct row {
        std::string question, topic;
    } rows[] = {
        {"How do I beat the BOSS in the cave?", "boss"},
        {"日常任务什么时候刷新", "daily"},
        {"我的装备要不要强化", "gear"},
        {"what is the meaning of life", ""},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.question);
        // Each row starts with no packets and its own trace id, so the counts and trace checks see
        // only this answer.
        ev_.clear();
        const std::string trace = "trace-" + std::to_string(++n);
        ask(r.question, trace);
        ASSERT_TRUE(ev_.wait_report(1));
        const auto packets = ev_.packets();
        // At least two chunks, then the done packet, then the report.
        ASSERT_GE(packets.size(), 4u) << "chunks, done, report";
        std::string text;
        // Every packet except the last two is an answer chunk.
        for (size_t i = 0; i + 2 < packets.size(); ++i) {
            const Json::Value p = parse(packets[i]);
            EXPECT_FALSE(p["is_done"].asBool());
            EXPECT_FALSE(p["content"].asString().empty());
            EXPECT_EQ(p["raw"]["trace_id"].asString(), trace);
            EXPECT_EQ(p["raw"]["content"], p["content"]);
            // At most chunk_chars characters (UTF-8 continuation bytes do not count).
            size_t chars = 0;
            // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), which counts code
            // points. For example "日常" is 6 bytes but 2 characters.
            for (unsigned char c : p["content"].asString()) chars += (c & 0xC0) != 0x80;
            EXPECT_LE(chars, chunk_chars);
            text += p["content"].asString();
        }
        EXPECT_GT(packets.size() - 2, 1u) << "the answer is streamed in more than one chunk";
        // The row with an empty topic matches no topic and must get the fallback text.
        EXPECT_EQ(text, r.topic.empty() ? fallback : topic_answer(r.topic));
        const Json::Value done = parse(packets[packets.size() - 2]);
        EXPECT_TRUE(done["is_done"].asBool());
        EXPECT_EQ(done["content"].asString(), "");
        EXPECT_EQ(done["raw"]["trace_id"].asString(), trace);
        const Json::Value report = parse(packets.back());
        EXPECT_EQ(report["type"].asString(), "report");
        EXPECT_EQ(report["raw"]["trace_id"].asString(), trace);
        EXPECT_EQ(report["raw"]["topic"].asString(), r.topic);
        EXPECT_EQ(report["raw"]["question"].asString(), r.question);
    }
}

TEST_F(ModelChannel, AScreenQuestionAsksForScreenshotsAndIsAnsweredAfterTheLastGoodFrame) {
    open_channel();
    // Sets the interval, duration, width and height the screenshot request carries, as the
    // parameter checks below show.
    backend_->set_screenshot_request(0.5, 1, 64, 48);
    struct row {
        std::string question;
        std::vector<std::string> frames;  // the images sent back, last one "done"
        std::string answer;               // the streamed answer after the last frame
        std::vector<bool> ok;
    } rows[] = {
        {"帮我看看屏幕上这个boss怎么打", {jpeg_data_url(64, 48), jpeg_data_url(64, 48)}, topic_answer("boss"), {true, true}},
        {"what is on my screen?", {jpeg_data_url(64, 48)}, knowledge()["screen_answer"].asString(), {true}},
        {"看看画面", {jpeg_data_url(64, 48), jpeg_data_url(48, 64)}, knowledge()["frame_error"].asString(), {true, false}},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.question);
        ev_.clear();
        backend_->clear_records();
        const std::string trace = "shot-" + std::to_string(++n);
        ask(r.question, trace);
        ASSERT_TRUE(ev_.wait_llm(1));
        const Json::Value first = parse(ev_.packets()[0]);
        EXPECT_EQ(first["raw"]["trace_id"].asString(), trace);
        EXPECT_FALSE(first["is_done"].asBool());
        // The components arrive as a JSON string inside the packet, so they are parsed a second
        // time.
        const Json::Value components = parse(first["multimodal"]["components"].asString());
        ASSERT_TRUE(components.isArray());
        ASSERT_EQ(components.size(), 1u);
        EXPECT_EQ(components[0]["action_type"].asString(), "screenshot");
        const Json::Value &params = components[0]["action_params"];
        EXPECT_DOUBLE_EQ(params["interval"].asDouble(), 0.5);
        EXPECT_DOUBLE_EQ(params["duration"].asDouble(), 1.0);
        EXPECT_EQ(params["resolution_width"].asInt(), 64);
        EXPECT_EQ(params["resolution_height"].asInt(), 48);

        const int total = static_cast<int>(r.frames.size());
        // Frames go out one at a time, and each waits until the backend has it, so the backend
        // sees them in order with 1-based indexes.
        for (int i = 0; i < total; ++i) {
            const std::string f = frame(r.frames[static_cast<size_t>(i)], i + 1, total);
            ASSERT_TRUE(e_->SendLLMRequest(f.c_str()));
            ASSERT_TRUE(backend_->wait_for_frames(static_cast<size_t>(i) + 1, 10000));
        }
        ASSERT_TRUE(ev_.wait_report(1));
        const auto checks = backend_->frames();
        ASSERT_EQ(checks.size(), r.ok.size());
        for (size_t i = 0; i < checks.size(); ++i) {
            EXPECT_EQ(checks[i].ok, r.ok[i]) << "frame " << i + 1 << ": " << checks[i].error;
            EXPECT_EQ(checks[i].index, static_cast<int>(i) + 1);
            // Each check compares against the requested 64x48, even for a frame of another size.
            EXPECT_EQ(checks[i].expected_width, 64);
            EXPECT_EQ(checks[i].expected_height, 48);
        }
        // One answer only, after the last frame, on the question's trace.
        const auto packets = ev_.packets();
        std::string text;
        size_t reports = 0;
        // Skips packet 0, the screenshot request. Missing content fields read as empty, so the
        // done and report packets add nothing to the text.
        for (size_t i = 1; i < packets.size(); ++i) {
            const Json::Value p = parse(packets[i]);
            reports += p["type"].asString() == "report";
            EXPECT_EQ(p["raw"]["trace_id"].asString(), trace);
            text += p["content"].asString();
        }
        EXPECT_EQ(reports, 1u);
        EXPECT_EQ(text, r.answer);
    }
}

TEST_F(ModelChannel, FramesThatAreNotJpegsOfTheAskedSizeFailTheirCheck) {
    open_channel();
    // Asks for 32x24 frames at an interval and duration of 1.
    backend_->set_screenshot_request(1, 1, 32, 24);
    struct row {
        std::string image;
        bool ok;
        int width, height;    // as decoded
        std::string error;    // the start of the reason
    } rows[] = {
        {jpeg_data_url(32, 24), true, 32, 24, ""},
        {jpeg_data_url(33, 24), false, 33, 24, "size 33x24, asked for 32x24"},
        {"data:image/jpeg;base64,aGVsbG8gd29ybGQh", false, 0, 0, "not a JPEG"},
        {"data:image/jpeg;base64,@@@@", false, 0, 0, "not Base64"},
        {"data:image/png;base64,aGVsbG8=", false, 0, 0, "not a JPEG data URL"},
        {jpeg_data_url(32, 24).substr(std::string("data:image/jpeg;base64,").size()), false, 0, 0, "not a JPEG data URL"},
    };
    size_t n = 0;
    for (const auto &r : rows) {
        // Every frame claims to be 1 of 2 and no screen question was asked, so nothing triggers an
        // answer.
        const std::string f = frame(r.image, 1, 2);
        ASSERT_TRUE(e_->SendLLMRequest(f.c_str()));
        // n counts frames sent so far. Waiting for each one keeps back() pointing at the frame
        // just sent.
        ASSERT_TRUE(backend_->wait_for_frames(++n, 10000));
        const auto c = backend_->frames().back();
        SCOPED_TRACE(r.image.substr(0, 40));
        EXPECT_EQ(c.ok, r.ok) << c.error;
        EXPECT_EQ(c.width, r.width);
        EXPECT_EQ(c.height, r.height);
        // rfind with position 0 tests for a prefix. The empty reason of the good row matches any
        // error text.
        EXPECT_EQ(c.error.rfind(r.error, 0), 0u) << c.error;
    }
    EXPECT_TRUE(ev_.packets().empty()) << "frames without a screen question are not answered";
}

TEST_F(ModelChannel, ALostConnectionRefusesRequestsWithTheNotConnectedErrorAndNeverReconnects) {
    struct row {
        std::string how;
        size_t packets_before;  // delivered before the loss
    } rows[] = {{"disconnect after two packets", 2}, {"dropped by the backend", 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.how);
        // Records are cleared and a fresh engine is opened per row, so the handshake and request
        // counts cover one row only.
        backend_->clear_records();
        open_channel();
        if (r.packets_before > 0) {
            // The disconnect step closes the connection after two packets, so the fourth step must
            // never arrive.
            backend_->script_answer({{model_step::send, R"({"content":"a"})", 0},
                                     {model_step::send, R"({"content":"b"})", 0},
                                     {model_step::disconnect, "", 0},
                                     {model_step::send, R"({"content":"never"})", 0}});
            ask("q", "t-lost");
            ASSERT_TRUE(ev_.wait_llm(2));
        } else {
            backend_->disconnect_all();
        }
        ASSERT_TRUE(ctl_.wait_model_channels(0)) << "the engine saw the connection go";
        ASSERT_TRUE(ev_.wait_log_containing("model channel dropped"));
        // A request without a channel fails at once and also reports the not-connected error
        // through the error callback.
        EXPECT_FALSE(e_->SendLLMRequest(R"({"query":"again"})"));
        ASSERT_TRUE(ev_.wait_errors(1));
        EXPECT_EQ(ev_.error_texts(), std::vector<std::string>{kNotConnected});
        EXPECT_EQ(ev_.packets(), (r.packets_before ? std::vector<std::string>{R"({"content":"a"})", R"({"content":"b"})"}
                                                   : std::vector<std::string>{}));
        EXPECT_EQ(backend_->handshakes().size(), 1u) << "no reconnect";
        EXPECT_EQ(backend_->requests().size(), r.packets_before ? 1u : 0u);
        // Cleans up for the next row. ev_.clear keeps errors, so they are cleared under the lock
        // here.
        close();
        ev_.clear();
        nimbo::MutexLock lk(ev_.mu);
        ev_.errors.clear();
    }
}

TEST_F(ModelChannel, StoppingTheBackendEndsAnAnswerStillWaitingItsDelay) {
    open_channel();
    backend_->script_answer({{model_step::send, R"({"content":"first"})", 0},
                             {model_step::send, R"({"content":"an hour later"})", 3600000}});
    ask("q", "t-slow");
    ASSERT_TRUE(ev_.wait_llm(1));
    backend_->stop();  // returns only once its I/O thread ended
    EXPECT_EQ(backend_->open_connections(), 0);
    ASSERT_TRUE(ctl_.wait_model_channels(0)) << "the engine saw the connection go";
    // Only the packet sent before the stop was delivered.
    EXPECT_EQ(ev_.packets(), std::vector<std::string>{R"({"content":"first"})"});
}

TEST_F(ModelChannel, InitLlmFailsWhenTheChannelCannotOpen) {
    std::string other_cert, other_key;
    // A second certificate the engine does not trust.
    ASSERT_TRUE(nimbo::sim::make_self_signed_cert(dir_ + "/other", other_cert, other_key));
    // A port where nothing listens: one the system gave a listener that is gone again.
    int closed_port = 0;
    {
        // The backend is destroyed at the end of this scope, leaving its port with no listener.
        model_backend gone(cert_, key_);
        closed_port = gone.start(0);
        ASSERT_GT(closed_port, 0);
    }
    // refuse is the status the backend answers the handshake with, and 0 accepts normally. A port
    // of 0 and an empty ca mean the fixture's backend port and certificate.
    struct row {
        std::string what;
        int refuse;
        std::string path;
        uint32_t port;
        std::string ca;
        bool tls;
        int handshake_status;  // what the backend recorded; 0: no handshake reached it
    } rows[] = {
        {"handshake refused", 401, nimbo::sim::kModelChannelPath, 0, "", true, 401},
        {"another path", 0, "/api/ws/elsewhere", 0, "", true, 404},
        {"an untrusted certificate", 0, nimbo::sim::kModelChannelPath, 0, other_cert, true, 0},
        {"nothing listening", 0, nimbo::sim::kModelChannelPath, static_cast<uint32_t>(closed_port), "", true, 0},
        {"plain connection asked for", 0, nimbo::sim::kModelChannelPath, 0, "", false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        backend_->clear_records();
        backend_->set_refuse_handshake(r.refuse);
        // Re-points the engine for each row before a fresh engine opens.
        ASSERT_TRUE(ctl_.set_model_endpoint(r.port ? r.port : static_cast<uint32_t>(port_), r.ca.empty() ? cert_ : r.ca));
        ASSERT_NE(open(), nullptr);
        EXPECT_FALSE(e_->InitLLM("127.0.0.1", 443, r.path.c_str(), "tok", r.tls));
        EXPECT_EQ(ctl_.model_channels(), 0);
        const auto hs = backend_->handshakes();
        if (r.handshake_status) {
            ASSERT_EQ(hs.size(), 1u);
            EXPECT_EQ(hs[0].status, r.handshake_status);
        } else {
            EXPECT_TRUE(hs.empty());
        }
        EXPECT_FALSE(e_->SendLLMRequest(R"({"query":"q"})")) << "no channel, no request";
        EXPECT_EQ(backend_->open_connections(), 0);
        close();
    }
    // 70000 is above 65535, the largest TCP port.
    EXPECT_FALSE(ctl_.set_model_endpoint(70000)) << "not a port";
}

// With endpoint port 0 the engine opens no connection: InitLLM and SendLLMRequest succeed even for
// an unresolvable host, and packets come only from emit_llm.
TEST_F(ModelChannel, WithoutAModelPortTheScriptedModelNeedsNoNetwork) {
    ASSERT_TRUE(ctl_.set_model_endpoint(0));
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(e_->InitLLM("llm.invalid", 443, "/p", "t", true));
    EXPECT_TRUE(e_->SendLLMRequest(R"({"query":"q"})"));
    // emit_llm delivers one packet through the LLM callback and returns 1.
    EXPECT_EQ(ctl_.emit_llm(R"({"content":"scripted"})"), 1);
    ASSERT_TRUE(ev_.wait_llm(1));
    EXPECT_EQ(ev_.packets(), std::vector<std::string>{R"({"content":"scripted"})"});
    EXPECT_TRUE(backend_->handshakes().empty());
    EXPECT_TRUE(ev_.error_texts().empty());
}

TEST_F(ModelChannel, DestroyingTheEngineClosesTheChannelAndJoinsItsThread) {
    const size_t threads_before = thread_count();
    open_channel();
    // Opening the channel must start engine threads, or the thread check after close would prove
    // nothing.
    EXPECT_GT(thread_count(), threads_before) << "the engine runs threads of its own";
    close();
    EXPECT_EQ(ctl_.model_channels(), 0);
    EXPECT_TRUE(backend_->wait_for_open_connections(0, 10000)) << "the backend saw the channel close";
    // After destroy, the thread count must fall back to at most the count taken before the engine
    // opened.
    EXPECT_LE(thread_count_after_exits(threads_before), threads_before) << "no thread outlives DestroyVoiceHelper";
}

TEST_F(ModelChannel, DestroyingTheEngineWhileAFrameIsStillGoingOutEndsWithinItsLimit) {
    const size_t threads_before = thread_count();
    open_channel();
    // Far more than the loopback socket takes at once: the write is still in flight (beside the
    // channel's pending read) when the engine goes.
    const std::string big = frame("data:image/jpeg;base64," + std::string(12u << 20, 'A'), 1, 1);
    // The request is accepted while the 12 MiB frame is still being written.
    ASSERT_TRUE(e_->SendLLMRequest(big.c_str()));
    const auto t0 = std::chrono::steady_clock::now();
    close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "the close waits a second at most";
    EXPECT_EQ(ctl_.model_channels(), 0);
    EXPECT_TRUE(backend_->wait_for_open_connections(0, 10000)) << "the backend saw the channel close";
    EXPECT_LE(thread_count_after_exits(threads_before), threads_before);
}

TEST_F(ModelChannel, DestroyEndsAnInitLlmStuckInTheTlsHandshake) {
    // A listener that accepts connections in its backlog and never answers a byte.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ASSERT_TRUE(ctl_.set_model_endpoint(ntohs(addr.sin_port), cert_));

    const size_t threads_before = thread_count();
    ASSERT_NE(open(), nullptr);
    // Stays -1 until InitLLM returns, then becomes 1 for success and 0 for failure.
    std::atomic<int> result{-1};
    // InitLLM runs on its own thread because it blocks in the handshake.
    std::thread caller([&] { result = e_->InitLLM("127.0.0.1", 443, nimbo::sim::kModelChannelPath, "t", true) ? 1 : 0; });
    // The engine has connected: its TLS handshake now waits for an answer that never comes.
    pollfd pfd{fd, POLLIN, 0};
    // The listening socket becomes readable once a connection is pending. The test gives up
    // waiting after 10 s.
    const bool connected = ::poll(&pfd, 1, 10000) == 1;
    // Accepting gives a peer socket that is closed once the engine has given up.
    const int peer = connected ? ::accept(fd, nullptr, nullptr) : -1;
    const auto t0 = std::chrono::steady_clock::now();
    // Destroys the engine from the test thread while InitLLM is still blocked on the other thread.
    close();
    // Joined after close, since InitLLM returns only once the destroy ends the handshake.
    caller.join();
    // Checked after the join, so a failed assertion never leaves a joinable thread behind.
    ASSERT_GE(peer, 0) << "the engine never connected";
    ::close(peer);
    // InitLLM reported failure instead of success.
    EXPECT_EQ(result.load(), 0);
    // Each opening step may take 5 s; the destroy ended this one instead of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    EXPECT_LE(thread_count_after_exits(threads_before), threads_before);
    ::close(fd);
}

}  // namespace
