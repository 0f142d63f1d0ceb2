// RIRadiz.exe — the desktop helper stand-in. A real peer of the module:
//  - publishes the shared information block "FB{4F7F2D43-...}" (2048 bytes);
//  - serves the helper pipe "\\.\pipe\tarn_base_pipe<key>": answers REQ_LOGIN_TICKET and
//    REQ_LOGIN_DATA, can push PLUGIN_NOTIFY_SETTING_CHANGED, records NOTIFY_MODEL_RESULT;
//  - writes the battle-state block "Local\VTHelper_BattleState_<game id>" under its sequence lock.
// Values come from the command line or a JSON scenario (--scenario FILE); later options win.
// With --control it reads commands from stdin, one per line, and answers each with one line on
// stdout ("ok ..." or "err ..."); it exits when stdin closes. See docs/architecture.md.
// With --voice-runtime DIR it installs the voice runtime first, as the desktop client does:
// every *.dll file of DIR is copied into <vantor path>/apps/voice/, where the module looks for
// vox_rtc.dll and vox_wakeup.dll.
//
// Runs until SIGTERM or SIGINT (or --exit-after MS, or "quit"), removes its objects, exits 0.
// --die-with-parent: also ends when the process that started it ends.
#include <json/json.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/shared_memory.h"
#include "link/vt_battle_state_client.h"
#include "platform/named_pipe.h"
#include "platform/shared_memory.h"
#include "platform/text.h"

namespace platform = nimbo::platform;
using platform::io_event;
using platform::io_status;
using Clock = std::chrono::steady_clock;

namespace {

struct scenario {
    bool publish_shared_info = true;
    uint64_t vantor_id = 10086001;
    uint32_t zone_id = 1;
    std::string account_id = "vt_player_1024";
    int32_t account_type = 1;
    uint64_t game_id = 1001;
    uint32_t game_process_id = 0;
    uint32_t ai_helper_new = 1, beginner_tips_new = 1, pure_mode = 0;
    std::string vantor_path = "/opt/vantor";
    std::string game_name = "Nimbo Arena";

    bool serve_pipe = true;
    std::string key = "B24E07D91C6A4F38A5E2D0C97F1B3E64";
    std::string ticket = "Cookie:vt_ticket=5f1c9a7e2b8d4e03";
    std::string game_version = "1.0.3.125";
    std::string user_id = "vt_user_20261212";
    uint32_t login_zone = 1;
    uint32_t answer_delay_ms = 0;

    // battle turns on both the battle-state block and its writer thread. battle_name_game picks
    // the game id used in the block's name, so the name and the id stored inside can differ.
    bool battle = false;
    uint32_t battle_name_game = 0;  // 0: the block's own game id
    uint32_t battle_game_id = 0;    // 0: game_id
    uint32_t battle_size = 52, battle_version = 2, battle_flags = 1, in_battle = 0;
    uint32_t active_combat = 0, battle_seq = 0, native = 0;
    uint32_t battle_period_ms = 250;
};

// Writes v little-endian into the four bytes at off, whatever the host byte order; for example,
// 0x01020304 becomes 04 03 02 01. s must already hold at least off + 4 bytes.
void PutU32(std::string &s, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}
std::string U32(uint32_t v) {
    std::string s(4, '\0');
    PutU32(s, 0, v);
    return s;
}
// Pipe framing is a 4-byte little-endian length followed by the payload; for example,
// Frame(U32(6)) is the eight bytes 04 00 00 00 06 00 00 00.
std::string Frame(const std::string &payload) { return U32(static_cast<uint32_t>(payload.size())) + payload; }
// Builds a fixed-size text field: up to size bytes of text, then zero padding. Longer text is cut
// at size.
std::string Field(const std::string &text, size_t size) {
    std::string f(size, '\0');
    std::memcpy(f.data(), text.data(), std::min(text.size(), size));  // may fill the field without NUL
    return f;
}
// Turns each pair of hex digits into one byte. An odd length fails, as does any pair strtol cannot
// consume whole, such as "0g". An empty input succeeds with an empty out. On failure, out may hold
// the bytes decoded so far.
bool FromHex(const std::string &hex, std::string &out) {
    if (hex.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        const std::string b = hex.substr(i, 2);
        const long v = std::strtol(b.c_str(), &end, 16);
        // end points past the last character strtol took, so a leftover character means the pair
        // was not pure hex.
        if (!end || *end) return false;
        out += static_cast<char>(v);
    }
    return true;
}

// Owns the published objects and two worker threads: the pipe thread (PipeLoop, then Serve for
// each client) and the battle writer (BattleLoop). The main and control threads call command() and
// stop(), and mu_ orders them against the workers.
class helper {
public:
    explicit helper(scenario sc) : sc_(std::move(sc)) {}

    // Both blocks are mapped and written before any thread starts, so they exist once start
    // returns true. On failure it returns false with no thread running, and main then calls
    // stop().
    bool start() {
        if (sc_.publish_shared_info) {
            if (info_.Open(nimbo::link::kSharedInfoName, false, nimbo::link::kSharedInfoMapSize) != 0) return false;
            info_view_ = static_cast<uint8_t *>(info_.Map(0, nimbo::link::kSharedInfoMapSize));
            if (!info_view_) return false;
            WriteSharedInfo();
        }
        if (sc_.battle && !OpenBattleBlock()) return false;
        if (sc_.serve_pipe) pipe_thread_ = std::thread([this] { PipeLoop(); });
        if (sc_.battle) battle_thread_ = std::thread([this] { BattleLoop(); });
        return true;
    }

    // The flag and the manual-reset stop event are set first, which wakes both threads' waits and
    // pipe I/O. The threads are joined before the objects are closed and removed, so no thread
    // writes into a view that is going away. Joins are skipped for threads never started.
    void stop() {
        stop_.store(true);
        stop_event_.set();
        if (pipe_thread_.joinable()) pipe_thread_.join();
        if (battle_thread_.joinable()) battle_thread_.join();
        if (sc_.publish_shared_info) {
            info_.Close();
            platform::shm_remove(nimbo::link::kSharedInfoName);
        }
        if (battle_view_) {
            battle_.Close();
            platform::shm_remove(battle_name_);
        }
    }

    // One control command; returns the answer line.
    std::string command(const std::string &line) {
        // The first word picks the command, and each branch reads its own arguments from the rest
        // of the stream.
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "ping") return "ok";
        // The counters are read under mu_ because the pipe thread updates them while serving.
        if (cmd == "stats") {
            std::lock_guard lk(mu_);
            std::ostringstream os;
            os << "ok connections=" << connections_ << " req_ticket=" << req_ticket_ << " req_data=" << req_data_
               << " model_results=" << model_results_.size() << " unknown=" << unknown_
               << " connected=" << (connected_ ? 1 : 0);
            return os.str();
        }
        // Answers with the count, then each recorded payload, tab-separated, as raw bytes exactly
        // as received.
        if (cmd == "model-results") {
            std::lock_guard lk(mu_);
            std::string s = "ok " + std::to_string(model_results_.size());
            for (const auto &m : model_results_) s += "\t" + m;
            return s;
        }
        // Builds the bytes here and hands the write to the pipe thread through Act. The answer
        // comes only after the write ran, or "err no client".
        if (cmd == "push") {
            std::string what;
            in >> what;
            std::string bytes;
            if (what == "setting-changed") {
                bytes = Frame(U32(6));
            } else if (what == "ticket") {
                bytes = Frame(TicketPacket());
            } else if (what == "login-data") {
                bytes = Frame(LoginDataPacket());
            } else if (what == "raw") {  // a frame with this payload
                std::string hex, payload;
                in >> hex;
                if (!FromHex(hex, payload) || payload.empty()) return "err bad hex";
                bytes = Frame(payload);
            } else if (what == "header") {  // a length header, then these bytes (lying lengths)
                uint32_t n = 0;
                std::string hex, payload;
                in >> n >> hex;
                if (!hex.empty() && !FromHex(hex, payload)) return "err bad hex";
                // n becomes the header exactly as given, whatever follows. For example, "push
                // header 100 0102" sends a length of 100 and then only two bytes. With no
                // arguments, it sends four zero bytes.
                bytes = U32(n) + payload;
            } else {
                return "err unknown push";
            }
            return Act(action{false, bytes}) ? "ok" : "err no client";
        }
        // Queues a request to drop the current client. It runs after any earlier queued pushes.
        if (cmd == "close") return Act(action{true, {}}) ? "ok" : "err no client";
        // switches, game-id and game-name are published fields, so they fall through to the block
        // rewrite. ticket and delay are read only when answering, so they return at once.
        if (cmd == "set") {
            std::string what;
            in >> what;
            std::lock_guard lk(mu_);
            if (what == "switches") {
                in >> sc_.ai_helper_new >> sc_.beginner_tips_new >> sc_.pure_mode;
            } else if (what == "game-id") {
                in >> sc_.game_id;
            } else if (what == "game-name") {
                // Takes the rest of the line after skipping leading blanks, so a name may contain
                // spaces.
                std::getline(in >> std::ws, sc_.game_name);
            } else if (what == "ticket") {
                std::getline(in >> std::ws, sc_.ticket);
                return "ok";
            } else if (what == "delay") {
                in >> sc_.answer_delay_ms;
                return "ok";
            } else {
                return "err unknown field";
            }
            // Without a published block, the field has already changed, but nothing is rewritten.
            if (!info_view_) return "err no shared info";
            WriteSharedInfo();
            return "ok";
        }
        // Needs the battle block. Field changes are copied into the block only by the next
        // WriteBattle, so they appear within one period in mode normal.
        if (cmd == "battle") {
            std::string what;
            in >> what;
            std::lock_guard lk(mu_);
            if (!battle_view_) return "err no battle block";
            uint32_t v = 0;
            if (what == "mode") {
                std::string m;
                in >> m;
                if (m == "normal") battle_mode_ = 0;
                else if (m == "hold-odd") battle_mode_ = 1;
                else if (m == "stopped") battle_mode_ = 2;
                else return "err unknown mode";
                if (battle_mode_ == 1) {  // a writer stuck in the middle of an update
                    // An even sequence becomes odd, for example 6 becomes 7, so readers see an
                    // update that never finishes. An already odd value is left as it is.
                    const uint32_t seq = Seq().load();
                    if (!(seq & 1u)) Seq().store(seq + 1, std::memory_order_release);
                }
                return "ok";
            }
            in >> v;
            if (what == "in") sc_.in_battle = v;
            else if (what == "flags") sc_.battle_flags = v;
            else if (what == "version") sc_.battle_version = v;
            else if (what == "size") sc_.battle_size = v;
            else if (what == "game") sc_.battle_game_id = v;
            else if (what == "period") sc_.battle_period_ms = v;
            else return "err unknown field";
            return "ok";
        }
        return "err unknown command";
    }

private:
    // One queued request for the pipe thread: write bytes to the client, or close the connection.
    struct action {
        bool close;
        std::string bytes;
    };

    // Builds the whole used part of the record in a local string and copies it into the view with
    // one memcpy. Integers go in host byte order. Each switch is cut to one byte, so 257 becomes
    // 1. Bytes past kSharedInfoUsed are never touched.
    void WriteSharedInfo() {  // mu_ held or single-threaded start
        namespace o = nimbo::link::shared_info_offset;
        std::string rec(nimbo::link::kSharedInfoUsed, '\0');
        std::memcpy(&rec[o::vantor_id], &sc_.vantor_id, 8);
        std::memcpy(&rec[o::zone_id], &sc_.zone_id, 4);
        rec.replace(o::account_id, o::account_id_len, Field(sc_.account_id, o::account_id_len));
        std::memcpy(&rec[o::account_type], &sc_.account_type, 4);
        std::memcpy(&rec[o::game_id], &sc_.game_id, 8);
        uint32_t pid = sc_.game_process_id;
        std::memcpy(&rec[o::game_process_id], &pid, 4);
        rec[o::ai_helper_new] = static_cast<char>(sc_.ai_helper_new);
        rec[o::beginner_tips_new] = static_cast<char>(sc_.beginner_tips_new);
        rec[o::pure_mode] = static_cast<char>(sc_.pure_mode);
        rec.replace(o::vantor_path, o::vantor_path_len, Field(sc_.vantor_path, o::vantor_path_len));
        rec.replace(o::game_name, o::game_name_len, Field(sc_.game_name, o::game_name_len));
        std::memcpy(info_view_, rec.data(), rec.size());
    }

    // Id 5 followed by a 1024-byte ticket field: 1028 bytes of payload, 1032 once framed.
    std::string TicketPacket() {
        return U32(5) + Field(sc_.ticket, 1024);
    }
    // Id 8, two 64-byte text fields and the zone: 4 + 64 + 64 + 4 = 136 bytes.
    std::string LoginDataPacket() {
        std::string p = U32(8) + Field(sc_.game_version, 64) + Field(sc_.user_id, 64) + U32(sc_.login_zone);
        return p;
    }

    // Hands an action to the pipe thread and waits until it ran (false: no client).
    bool Act(action a) {
        // Each action gets the next sequence number. Serve raises actions_done_ once per action it
        // runs, so actions_done_ >= id means this action and every earlier one have run. PipeLoop
        // sets actions_done_ to action_seq_ when a client leaves, which ends every pending wait.
        std::unique_lock lk(mu_);
        if (!connected_) return false;
        const uint64_t id = ++action_seq_;
        actions_.push_back(std::move(a));
        // Wakes the read in Serve so the queue runs without waiting for client data.
        push_event_.set();
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return actions_done_ >= id || !connected_; }) &&
               actions_done_ >= id;
    }

    // Retries listen every 200 ms until it works or stop is requested. After that it serves one
    // client at a time: the next accept happens only after Serve returns.
    void PipeLoop() {
        // The pipe name is the fixed prefix plus the scenario key, converted to UTF-16.
        const std::u16string name = u"\\\\.\\pipe\\tarn_base_pipe" + platform::utf8_to_utf16(sc_.key);
        std::unique_ptr<platform::pipe_server> server;
        while (!stop_.load()) {
            if (platform::pipe_server::listen(name, server) == 0) break;
            if (stop_event_.wait(200)) return;
        }
        while (!stop_.load()) {
            std::unique_ptr<platform::pipe_stream> client;
            // Waits up to 500 ms. stopped means stop_event_ fired. Any other result that is not ok
            // loops back to check stop_ again.
            const io_status s = server->accept(client, stop_event_, 500);
            if (s == io_status::stopped) return;
            if (s != io_status::ok) continue;
            {
                std::lock_guard lk(mu_);
                ++connections_;
                connected_ = true;
            }
            Serve(*client);
            // Once the client has gone, queued actions are dropped but counted as done, and cv_
            // wakes every waiting Act call.
            std::lock_guard lk(mu_);
            connected_ = false;
            actions_.clear();
            actions_done_ = action_seq_;
            cv_.notify_all();
        }
    }

    // Reads framed packets, queues answers for after answer_delay_ms, and runs queued actions
    // through run_actions, which is passed to read_some together with push_event_. It returns on a
    // failed read or write, a stop, a bad length or a close action, and PipeLoop then drops the
    // stream.
    void Serve(platform::pipe_stream &client) {
        std::string buf;
        // Answers are kept in the order their requests arrived, each with the earliest time it may
        // be sent.
        std::deque<std::pair<Clock::time_point, std::string>> due;  // delayed answers
        bool close_now = false;
        // Swaps the whole queue out under mu_, so client writes happen without holding the lock.
        // Every action is counted done, even after a failed write, so no Act call waits out its
        // ten seconds. Returns false after a failed write or a close action.
        auto run_actions = [&]() -> bool {
            std::deque<action> todo;
            {
                std::lock_guard lk(mu_);
                todo.swap(actions_);
            }
            bool ok = true;
            for (auto &a : todo) {
                if (a.close) close_now = true;
                else if (ok && client.write_all(a.bytes.data(), a.bytes.size(), stop_event_) != io_status::ok) ok = false;
                std::lock_guard lk(mu_);
                ++actions_done_;
            }
            cv_.notify_all();
            return ok && !close_now;
        };
        while (!stop_.load()) {
            // Answers whose delay has passed.
            while (!due.empty() && due.front().first <= Clock::now()) {
                if (client.write_all(due.front().second.data(), due.front().second.size(), stop_event_) != io_status::ok)
                    return;
                due.pop_front();
            }
            // With nothing due, the read waits without limit. Otherwise it waits the milliseconds
            // left until the first due answer, never below 0; for example, an answer due in 120 ms
            // gives 120.
            uint32_t timeout = platform::kWaitInfinite;
            if (!due.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due.front().first - Clock::now());
                timeout = static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
            }
            char tmp[65536];
            size_t got = 0;
            const io_status s = client.read_some(tmp, sizeof(tmp), got, stop_event_, &push_event_, run_actions, timeout);
            // A close action ends the connection, whatever the read returned.
            if (close_now) return;
            if (s == io_status::timeout) continue;
            if (s != io_status::ok) return;
            buf.append(tmp, got);
            // Handles every complete frame in buf. A partial frame stays for the next read.
            while (buf.size() >= 4) {
                uint32_t n;
                std::memcpy(&n, buf.data(), 4);
                // 0x20000 is 131072 bytes. A length of 0 or more than that drops the client
                // without an answer.
                if (n == 0 || n > 0x20000) return;  // the module never sends these
                // For example, a header of 10 followed by only 6 bytes keeps all 10 bytes buffered
                // until the rest arrives.
                if (buf.size() < 4 + n) break;
                const std::string packet = buf.substr(4, n);
                buf.erase(0, 4 + n);
                std::string answer;
                uint32_t delay = 0;
                {
                    std::lock_guard lk(mu_);
                    delay = sc_.answer_delay_ms;
                    // The id is the first four payload bytes in host order. A payload shorter than
                    // four bytes keeps id 0 and counts as unknown.
                    uint32_t id = 0;
                    if (packet.size() >= 4) std::memcpy(&id, packet.data(), 4);
                    // Only a payload that is exactly the 4-byte id gets an answer. Id 4 or 7 with
                    // trailing bytes counts as unknown.
                    if (id == 4 && packet.size() == 4) {
                        ++req_ticket_;
                        answer = Frame(TicketPacket());
                    } else if (id == 7 && packet.size() == 4) {
                        ++req_data_;
                        answer = Frame(LoginDataPacket());
                    } else if (id == 10 && packet.size() >= 8) {
                        uint32_t len;
                        std::memcpy(&len, packet.data() + 4, 4);
                        model_results_.push_back(packet.substr(8, std::min<size_t>(len, packet.size() - 8)));
                    } else {
                        ++unknown_;
                    }
                }
                // Even with a delay of 0, the answer is queued and written at the top of the next
                // pass, before the next read.
                if (!answer.empty()) due.emplace_back(Clock::now() + std::chrono::milliseconds(delay), answer);
            }
        }
    }

    // The sequence word sits at offset 8 of the battle view and is used atomically in place. An
    // odd value marks an update in progress.
    std::atomic_ref<uint32_t> Seq() {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(battle_view_ + 8));
    }
    // A release store of one 32-bit field at byte offset off.
    void Put(size_t off, uint32_t v) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(battle_view_ + off)).store(v, std::memory_order_release);
    }

    bool OpenBattleBlock() {
        // A battle_game_id of 0 falls back to game_id cut to 32 bits. The result is stored back,
        // so every later write uses the same id.
        const uint32_t game = sc_.battle_game_id ? sc_.battle_game_id : static_cast<uint32_t>(sc_.game_id);
        sc_.battle_game_id = game;
        battle_name_ = vt_battle_state_client::BlockName(sc_.battle_name_game ? sc_.battle_name_game : game);
        if (battle_.Open(battle_name_, false, vt_battle_state_client::kBlockSize) != 0) return false;
        battle_view_ = static_cast<uint8_t *>(battle_.Map(0, vt_battle_state_client::kBlockSize));
        if (!battle_view_) return false;
        std::lock_guard lk(mu_);
        // The first update is written before any thread starts, so the block never appears empty
        // once start succeeds.
        WriteBattle();
        return true;
    }

    // One sequence-locked update (mu_ held).
    void WriteBattle() {
        // The low bit is cleared, so the update starts from an even value. After hold-odd left 7,
        // the update stores 7 again and ends at 8. From 6, it goes to 7 and then 8.
        const uint32_t seq = Seq().load(std::memory_order_relaxed) & ~1u;
        Seq().store(seq + 1, std::memory_order_relaxed);  // the release stores below keep it first
        Put(0, sc_.battle_size);
        Put(4, sc_.battle_version);
        Put(12, sc_.battle_flags);
        Put(16, sc_.battle_game_id);
        Put(20, sc_.in_battle);
        Put(24, sc_.active_combat);
        // Incremented on every write, including the first one in OpenBattleBlock, so it counts the
        // updates made.
        Put(28, ++sc_.battle_seq);
        Put(32, sc_.native);
        // This release store publishes the fields. A reader that sees the same even value before
        // and after its reads has a whole update.
        Seq().store(seq + 2, std::memory_order_release);
    }

    // In mode 0 it rewrites the block every period. Modes 1 and 2 skip the write but keep looping,
    // so the mode can switch back. The period is read on each pass, and 0 falls back to 250 ms.
    void BattleLoop() {
        for (;;) {
            uint32_t period;
            {
                std::lock_guard lk(mu_);
                if (battle_mode_ == 0) WriteBattle();
                period = sc_.battle_period_ms ? sc_.battle_period_ms : 250;
            }
            // stop_event_ is manual-reset and stays set, so the wait returns at once on any pass
            // after stop.
            if (stop_event_.wait(period) || stop_.load()) return;
        }
    }

    std::mutex mu_;  // guards sc_, the counters, actions_ and the blocks' contents
    std::condition_variable cv_;
    scenario sc_;
    SharedMemory info_;
    uint8_t *info_view_ = nullptr;
    SharedMemory battle_;
    std::u16string battle_name_;
    uint8_t *battle_view_ = nullptr;
    int battle_mode_ = 0;  // 0 updating, 1 held odd, 2 stopped

    // stop_ is checked between waits. stop_event_ wakes waits that are already blocked.
    // push_event_ resets automatically, so each set wakes a single read.
    std::atomic<bool> stop_{false};
    io_event stop_event_{io_event::reset_mode::manual};
    io_event push_event_{io_event::reset_mode::automatic};
    std::thread pipe_thread_, battle_thread_;

    // True only while Serve runs for a client. Act refuses to queue without one.
    bool connected_ = false;
    uint64_t connections_ = 0, req_ticket_ = 0, req_data_ = 0, unknown_ = 0;
    std::vector<std::string> model_results_;
    std::deque<action> actions_;
    // action_seq_ numbers the queued actions, and actions_done_ counts those run or dropped.
    // Neither ever decreases.
    uint64_t action_seq_ = 0, actions_done_ = 0;
};

// Overrides only the keys present with the expected JSON type, so the file layers over the
// defaults and earlier options. Integers are cast to the field's width, so a zone_id of 4294967297
// becomes 1. Returns false for an unreadable file, bad JSON or a non-object.
bool LoadScenario(const std::string &path, scenario &sc) {
    std::ifstream f(path);
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    if (!f || !Json::parseFromStream(b, f, &v, &errs) || !v.isObject()) return false;
    // dst is a generic reference, so one lambda serves both the 64-bit and the 32-bit fields.
    auto u64 = [&](const char *k, auto &dst) {
        if (v.isMember(k) && v[k].isIntegral()) dst = static_cast<std::decay_t<decltype(dst)>>(v[k].asLargestUInt());
    };
    auto str = [&](const char *k, std::string &dst) {
        if (v.isMember(k) && v[k].isString()) dst = v[k].asString();
    };
    auto flag = [&](const char *k, bool &dst) {
        if (v.isMember(k) && v[k].isBool()) dst = v[k].asBool();
    };
    flag("shared_info", sc.publish_shared_info);
    u64("vantor_id", sc.vantor_id);
    u64("zone_id", sc.zone_id);
    str("account_id", sc.account_id);
    // account_type is signed, so it is read with isInt and asInt, which keeps negative values.
    if (v.isMember("account_type") && v["account_type"].isInt()) sc.account_type = v["account_type"].asInt();
    u64("game_id", sc.game_id);
    u64("game_process_id", sc.game_process_id);
    u64("ai_helper_new", sc.ai_helper_new);
    u64("beginner_tips_new", sc.beginner_tips_new);
    u64("pure_mode", sc.pure_mode);
    str("vantor_path", sc.vantor_path);
    str("game_name", sc.game_name);
    flag("pipe", sc.serve_pipe);
    str("key", sc.key);
    str("ticket", sc.ticket);
    str("game_version", sc.game_version);
    str("user_id", sc.user_id);
    u64("login_zone", sc.login_zone);
    u64("answer_delay_ms", sc.answer_delay_ms);
    flag("battle", sc.battle);
    u64("battle_name_game", sc.battle_name_game);
    u64("battle_game_id", sc.battle_game_id);
    u64("battle_size", sc.battle_size);
    u64("battle_version", sc.battle_version);
    u64("battle_flags", sc.battle_flags);
    u64("in_battle", sc.in_battle);
    u64("battle_period_ms", sc.battle_period_ms);
    return true;
}

// Copies every *.dll file of `from` into <vantor_path>/apps/voice/ (created as needed).
bool InstallVoiceRuntime(const std::string &from, const std::string &vantor_path) {
    namespace fs = std::filesystem;
    // The error_code overloads make every filesystem failure return false instead of throwing.
    std::error_code ec;
    const fs::path to = fs::path(vantor_path) / "apps" / "voice";
    fs::create_directories(to, ec);
    if (ec) return false;
    fs::directory_iterator it(from, ec);
    if (ec) return false;
    for (const fs::directory_entry &e : it) {
        // Only regular files whose extension is exactly ".dll" are copied. The comparison is
        // case-sensitive, so "a.DLL" is skipped.
        if (!e.is_regular_file(ec) || e.path().extension() != ".dll") continue;
        // A rerun replaces earlier copies. The first failed copy ends the install, and files
        // already copied stay in place.
        fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    return true;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: RIRadiz.exe [--scenario FILE] [--control] [--die-with-parent] [--exit-after MS] [--no-shared-info] [--no-pipe]\n"
                 "  [--vantor-id N] [--zone-id N] [--account-id S] [--account-type N] [--game-id N] [--game-name S]\n"
                 "  [--game-pid N] [--switches A B C] [--vantor-path S] [--key S] [--ticket S] [--game-version S]\n"
                 "  [--user-id S] [--login-zone N] [--answer-delay-ms N] [--battle] [--battle-name-game N]\n"
                 "  [--battle-game-id N] [--battle-version N] [--battle-size N] [--battle-flags N] [--in-battle N]\n"
                 "  [--battle-period-ms N] [--voice-runtime DIR]\n"
                 "  --voice-runtime DIR: at start, copy every *.dll of DIR into <vantor-path>/apps/voice/\n");
}

}  // namespace

// Options are applied in order. Then signals are blocked, the voice runtime is installed, the
// helper starts, and the optional control thread runs. Main then waits for a signal or the timeout
// and stops the helper.
int main(int argc, char **argv) {
    scenario sc;
    long exit_after_ms = -1;
    bool control = false;
    std::string voice_runtime;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the option's argument. If it is missing, main prints the usage and exits with 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // strtoull with base 0 accepts decimal, 0x hex and leading-zero octal, so "0x10" gives 16
        // and "010" gives 8. Text that is not a number gives 0.
        auto num = [&]() { return std::strtoull(next().c_str(), nullptr, 0); };
        if (a == "--scenario") {
            if (!LoadScenario(next(), sc)) {
                std::fprintf(stderr, "RIRadiz.exe: cannot read the scenario\n");
                return 2;
            }
        } else if (a == "--control") control = true;
        else if (a == "--die-with-parent") ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // started by a test or the demo
        else if (a == "--exit-after") exit_after_ms = static_cast<long>(num());
        else if (a == "--no-shared-info") sc.publish_shared_info = false;
        else if (a == "--no-pipe") sc.serve_pipe = false;
        else if (a == "--vantor-id") sc.vantor_id = num();
        else if (a == "--zone-id") sc.zone_id = static_cast<uint32_t>(num());
        else if (a == "--account-id") sc.account_id = next();
        else if (a == "--account-type") sc.account_type = static_cast<int32_t>(std::strtol(next().c_str(), nullptr, 0));
        else if (a == "--game-id") sc.game_id = num();
        else if (a == "--game-name") sc.game_name = next();
        else if (a == "--game-pid") sc.game_process_id = static_cast<uint32_t>(num());
        else if (a == "--switches") {
            // Takes the next three arguments, in this order.
            sc.ai_helper_new = static_cast<uint32_t>(num());
            sc.beginner_tips_new = static_cast<uint32_t>(num());
            sc.pure_mode = static_cast<uint32_t>(num());
        } else if (a == "--vantor-path") sc.vantor_path = next();
        else if (a == "--key") sc.key = next();
        else if (a == "--ticket") sc.ticket = next();
        else if (a == "--game-version") sc.game_version = next();
        else if (a == "--user-id") sc.user_id = next();
        else if (a == "--login-zone") sc.login_zone = static_cast<uint32_t>(num());
        else if (a == "--answer-delay-ms") sc.answer_delay_ms = static_cast<uint32_t>(num());
        else if (a == "--battle") sc.battle = true;
        else if (a == "--battle-name-game") sc.battle_name_game = static_cast<uint32_t>(num());
        else if (a == "--battle-game-id") sc.battle_game_id = static_cast<uint32_t>(num());
        else if (a == "--battle-version") sc.battle_version = static_cast<uint32_t>(num());
        else if (a == "--battle-size") sc.battle_size = static_cast<uint32_t>(num());
        else if (a == "--battle-flags") sc.battle_flags = static_cast<uint32_t>(num());
        else if (a == "--in-battle") sc.in_battle = static_cast<uint32_t>(num());
        else if (a == "--battle-period-ms") sc.battle_period_ms = static_cast<uint32_t>(num());
        else if (a == "--voice-runtime") voice_runtime = next();
        else {
            Usage();
            return 2;
        }
    }

    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t set;
    // The mask must be in place before any thread exists, so every thread inherits it and these
    // signals stay pending for sigwait. SIGUSR1 is how the control thread ends the wait.
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);

    // The runtime is copied before any object is published. A failure ends the process with 1 and
    // nothing started.
    if (!voice_runtime.empty() && !InstallVoiceRuntime(voice_runtime, sc.vantor_path)) {
        std::fprintf(stderr, "RIRadiz.exe: cannot install the voice runtime from %s\n", voice_runtime.c_str());
        return 1;
    }

    helper h(sc);
    if (!h.start()) {
        std::fprintf(stderr, "RIRadiz.exe: cannot publish its objects\n");
        // Removes whatever start managed to publish before it failed.
        h.stop();
        return 1;
    }
    if (control) {
        // "ok ready" is printed only after start succeeded, so the objects exist when the parent
        // reads it. endl flushes each answer so the parent sees it at once.
        std::thread([&h] {
            std::string line;
            std::cout << "ok ready" << std::endl;
            while (std::getline(std::cin, line)) {
                // "quit" gets no answer line. Both quit and end of stdin raise SIGUSR1 to end the
                // main wait.
                if (line == "quit") break;
                std::cout << h.command(line) << std::endl;
            }
            ::kill(::getpid(), SIGUSR1);  // stdin closed or "quit": leave
        }).detach();
    }
    if (exit_after_ms >= 0) {
        // For example, 2500 ms gives {2, 500000000}. sigtimedwait returns at the first blocked
        // signal or at the timeout, and --exit-after 0 returns at once.
        timespec ts{exit_after_ms / 1000, (exit_after_ms % 1000) * 1000000L};
        sigtimedwait(&set, nullptr, &ts);
    } else {
        int sig = 0;
        sigwait(&set, &sig);
    }
    h.stop();
    std::fflush(stdout);
    // _Exit skips destructors and atexit handlers, which is why stdout is flushed by hand just
    // before.
    std::_Exit(0);  // the control thread may still block on stdin
}
