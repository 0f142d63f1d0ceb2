/*
 * Turns the helper's packet protocol into calls. Init starts the PipeClient, and Update polls it
 * on the main thread, so the transport's connected, broken and data events arrive through the
 * three callbacks set in the constructor. Those callbacks request the ticket and login data, check
 * and parse incoming packets, and pass the results to listeners in registration order. Outgoing
 * packets begin with a 4-byte little-endian command id; a model result adds a 4-byte length and
 * the JSON bytes. last_ticket_request_ms_ is reset on each connection, so the 10-minute refresh
 * counts from the last request.
 */
#include "link/czep_proxy_wrapper.h"

#include <cstring>

#include "base/log.h"
#include "link/login_session.h"
#include "link/shared_memory.h"
#include "net/qos_command.h"
#include "platform/clock.h"

namespace {

// Copies four bytes at `offset` into a uint32_t in host byte order; memcpy avoids an unaligned
// read. The caller must first check that offset + 4 fits in `p`.
uint32_t ReadU32(const std::string &p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p.data() + offset, sizeof(v));
    return v;
}

// Writes `v` least significant byte first whatever the host byte order; e.g. 10 becomes 0A 00 00
// 00.
void PutU32(uint8_t *out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// pipe_ gets a copy of `clock` before clock_ takes it by move, which works because pipe_ is
// declared first and so initialized first. The callbacks capture this, which is why copying is
// deleted.
CZEP_Proxy_Wrapper::CZEP_Proxy_Wrapper(std::function<uint32_t()> clock) : pipe_(clock), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return static_cast<uint32_t>(nimbo::platform::tick_count_ms()); };
    pipe_.SetCallbacks([this] { OnPipeConnected(); }, [this](int reason) { OnPipeBroken(reason); },
                       [this](const std::string &data) { OnPipeData(data); });
}

// The pipe is stopped first so the I/O thread ends while the callbacks that capture this are still
// valid.
CZEP_Proxy_Wrapper::~CZEP_Proxy_Wrapper() {
    pipe_.Stop();
    listeners_.clear();
}

void CZEP_Proxy_Wrapper::UnInit() { pipe_.Stop(); }

// The tick is recorded before connecting, so the first refresh in Update is measured from Init.
// `ok` only says whether the I/O thread started, not whether the pipe opened; the opening is
// reported later through OnPipeConnected. A second Init while the thread runs returns -1.
int32_t CZEP_Proxy_Wrapper::Init(const std::u16string &key) {
    if (key.empty()) return -1;
    last_ticket_request_ms_ = clock_();
    const bool ok = pipe_.Connect(key);
    QosReport(6053, 18, {ok ? 0 : -1});
    return ok ? 0 : -1;
}

void CZEP_Proxy_Wrapper::AddListener(IPC_CorvidEvent *listener) { listeners_.push_back(listener); }

// Poll runs the callbacks first, so a connection seen in this tick has already sent its requests
// and reset the timer before the check. The unsigned subtraction survives the 32-bit wrap: last
// 4294967000 and now 599704 give 296 + 599704 = 600000, which triggers a refresh.
void CZEP_Proxy_Wrapper::Update() {
    pipe_.Poll();
    if (!pipe_.IsConnected()) return;
    const uint32_t now = clock_();
    if (now - last_ticket_request_ms_ >= kTicketRefreshMs) {
        last_ticket_request_ms_ = now;
        NotifyReqLoginTicket();
    }
}

// A bare command is exactly the 4-byte id with no length field; PipeClient adds its own frame
// length on the wire.
bool CZEP_Proxy_Wrapper::SendCommand(uint32_t id) {
    uint8_t packet[4];
    PutU32(packet, id);
    return pipe_.Send(packet, sizeof(packet));
}

bool CZEP_Proxy_Wrapper::NotifyReqLoginTicket() {
    const bool r = SendCommand(REQ_LOGIN_TICKET);
    NLOG_TRACE("[CZEP_Proxy_Wrapper] NotifyReqLoginTicket, send Result = {}", r);
    return r;
}

bool CZEP_Proxy_Wrapper::NotifyReqLoginData() {
    const bool r = SendCommand(REQ_LOGIN_DATA);
    NLOG_TRACE("[CZEP_Proxy_Wrapper] NotifyReqLoginData, send Result = {}", r);
    return r;
}

bool CZEP_Proxy_Wrapper::NotifyModelResult(std::string_view json) {
    // Refusing sizes from 0xFFFFFFF8 up keeps 8 + size within 32 bits, so the length cast below is
    // lossless and the sum in the frame check cannot wrap where size_t is 32 bits.
    if (json.size() >= 0xFFFFFFF8u) {
        NLOG_ERROR("[CZEP_Proxy_Wrapper] NotifyModelResult, json too large, size: {}", json.size());
        return false;
    }
    // Above the transport's frame limit the send is refused without building the packet.
    bool r = false;
    if (json.size() + 8 <= PipeClient::kMaxFrame) {
        // Layout: command id at 0, JSON length at 4, JSON from 8; e.g. a 20-byte JSON gives a
        // 28-byte packet.
        std::string packet(8 + json.size(), '\0');
        PutU32(reinterpret_cast<uint8_t *>(packet.data()), NOTIFY_MODEL_RESULT);
        PutU32(reinterpret_cast<uint8_t *>(packet.data()) + 4, static_cast<uint32_t>(json.size()));
        // memcpy is skipped for an empty view, whose data() may be null; an empty JSON still sends
        // an 8-byte packet with length 0.
        if (!json.empty()) std::memcpy(packet.data() + 8, json.data(), json.size());
        r = pipe_.Send(packet.data(), packet.size());
    }
    NLOG_TRACE("[CZEP_Proxy_Wrapper] NotifyModelResult, json_len={}, send Result = {}", json.size(), r);
    return r;
}

// Both requests are queued on every connection, and the timer restarts so the next periodic ticket
// request comes 10 minutes after this one. The report value 1 sets a real connection apart from
// the 0 that Init reports for a started thread.
void CZEP_Proxy_Wrapper::OnPipeConnected() {
    NLOG_TRACE("[CZEP_Proxy_Wrapper]OnPipeConnected");
    NCONSOLE("CZEP_Proxy_Wrapper", "管道连接成功");
    NotifyReqLoginTicket();
    NotifyReqLoginData();
    last_ticket_request_ms_ = clock_();
    QosReport(6053, 18, {1});
}

// The reason (lost or unreachable) is ignored and every break reports -1; listeners are not told,
// and the stored ticket is kept.
void CZEP_Proxy_Wrapper::OnPipeBroken(int) {
    NLOG_TRACE("[CZEP_Proxy_Wrapper]OnPipeBroken");
    QosReport(6053, 18, {-1});
}

// Payloads of 0 to 3 bytes hold no complete command id. Anything above kMaxIncoming (2048) is
// dropped before parsing.
void CZEP_Proxy_Wrapper::OnPipeData(const std::string &payload) {
    if (payload.size() <= 3) {
        NLOG_ERROR("[CZEP_Proxy_Wrapper] OnPipeData, receive data is null");
        return;
    }
    if (payload.size() > kMaxIncoming) {
        NLOG_ERROR("[CZEP_Proxy_Wrapper] OnPipeData, receive data size is too large");
        return;
    }
    const uint32_t id = ReadU32(payload, 0);
    NLOG_TRACE("receive packet, command id: {}", id);
    switch (id) {
        case RES_LOGIN_TICKET: {
            // A size of 1027 or less is shorter than kTicketSize (1028), so the check guarantees
            // the whole 1024-byte field after the id is there before BoundedText reads it.
            if (payload.size() <= kTicketSize - 1) {
                NLOG_ERROR("[CZEP_Proxy_Wrapper] OnPipeData, RES_LOGIN_TICKET truncated, size: {}", payload.size());
                return;
            }
            // The ticket ends at the first NUL or after 1024 bytes, whichever comes first.
            const std::string ticket = nimbo::link::BoundedText(payload.data() + 4, 1024);
            NCONSOLE("CZEP_Proxy_Wrapper", "[管道消息] 收到票据：%s", ticket.c_str());
            // A ticket the store refuses (it could not be sent) is not passed on either.
            if (!LoginSession::instance().SetTicket(ticket)) return;
            for (auto *l : listeners_)
                if (l) l->OnRecvLoginTicket(ticket);
            break;
        }
        case PLUGIN_NOTIFY_SETTING_CHANGED:
            NLOG_INFO("[CZEP_Proxy_Wrapper] OnPipeData, PLUGIN_NOTIFY_SETTING_CHANGED");
            for (auto *l : listeners_)
                if (l) l->OnSettingChanged();
            break;
        case RES_LOGIN_DATA: {
            // Same check for the 136-byte layout: version at 4..67, user id at 68..131, zone as a
            // uint32 at 132..135. Unlike the ticket, this data is not stored in LoginSession here;
            // listeners get it directly.
            if (payload.size() <= kLoginDataSize - 1) {
                NLOG_ERROR("[CZEP_Proxy_Wrapper] OnPipeData, RES_LOGIN_DATA truncated, size: {}", payload.size());
                return;
            }
            const std::string game_version = nimbo::link::BoundedText(payload.data() + 4, 64);
            const std::string user_id = nimbo::link::BoundedText(payload.data() + 68, 64);
            const uint32_t zone = ReadU32(payload, 132);
            NCONSOLE("CZEP_Proxy_Wrapper", "[管道消息] 收到登录信息，游戏版本：%s, 区服：%d, 用户ID：%s",
                     game_version.c_str(), static_cast<int>(zone), user_id.c_str());
            for (auto *l : listeners_)
                if (l) l->OnLoginData(game_version, static_cast<int>(zone), user_id);
            break;
        }
        // Unknown ids, including the request ids this module sends itself, are only logged.
        default:
            NLOG_TRACE("[CZEP_Proxy_Wrapper] OnPipeData, unknown packet, command id: {}", id);
            break;
    }
}
