/*
 * Turns QoS events into report records and hands them to the uploader. The common texts (device,
 * session, account, version and game) live in one shared, read-only qos_common_texts held by
 * common_. Each setter builds a replacement under mu_, and each Report copies the shared pointer,
 * so records made earlier keep the texts they were made with. The first Report sets the uploader's
 * collector addresses and reads the protocol library version into the device description. Report
 * fills the event's own part before taking the lock and, while holding it, only stamps the
 * version, the time and the common texts.
 */
#include "net/qos_command.h"

#include <fmt/format.h>
#include <algorithm>

#include "base/log.h"
#include "net/qos_common.h"
#include "net/qos_http_handler.h"
#include "platform/clock.h"

namespace {

// Cuts to kMaxTextBytes on a UTF-8 character boundary and copies the result, because CutUtf8
// returns a view into its argument, which may be a temporary.
std::string StoredText(std::string_view text) {
    return std::string(nimbo::qos::CutUtf8(text, qos_task::kMaxTextBytes));
}

// An event text as stored: sanitised, then cut, in one string.
std::string StoredEventText(std::string_view text) {
    std::string out = nimbo::qos::SanitizeQosText(text);
    // CutUtf8 returns a prefix of out, so resizing to its length keeps exactly that prefix without
    // building a second string.
    out.resize(nimbo::qos::CutUtf8(out, qos_task::kMaxTextBytes).size());
    return out;
}

}  // namespace

qos_command::qos_command(std::string old_collector, std::string new_collector)
    : old_collector_(std::move(old_collector)),
      new_collector_(std::move(new_collector)),
      uploader_(std::make_unique<Qos_http_handler>()) {
    reder_log_sink::instance();  // the log outlives the reporter (static destruction order)
    // Both descriptions are built here with empty ids, so common_ holds every slot before the
    // first setter or report runs; later setters rebuild them.
    RebuildDeviceDescLocked();
    RebuildSessionDescLocked();
}

qos_command::~qos_command() = default;

void qos_command::SetCommonTextLocked(size_t slot, std::string text) {
    // The texts are lent to a scratch record so that qos_task::set_str does the replacement.
    // common_ is empty between the two moves, and no other thread can see that because mu_ is
    // held.
    qos_task holder;
    holder.common = std::move(common_);
    holder.set_str(slot, std::move(text));  // a fresh copy: records already made keep theirs
    common_ = std::move(holder.common);
}

void qos_command::RebuildDeviceDescLocked() {
    SetCommonTextLocked(0, StoredText(fmt::format("{}#{}#{}#{}#{}#{}#{}#{}", device_id_, 0, 0, proto_version_, 0, "", "", 0)));
}

void qos_command::RebuildSessionDescLocked() {
    // Seven fields with only the session id filled: session "s1" gives "s1##0##0#0#0".
    SetCommonTextLocked(1, StoredText(fmt::format("{}#{}#{}#{}#{}#{}#{}", session_id_, "", 0, "", 0, 0, 0)));
}

void qos_command::SetReportId(int32_t id) {
    nimbo::MutexLock lk(mu_);
    report_id_ = id;  // every report carries its event's id; kept for callers that set one
}

void qos_command::SetVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) {
    nimbo::MutexLock lk(mu_);
    // Two 16-bit parts go into each integer: version 2.3 gives (2<<16)|3 = 131075. A major of
    // 32768 or more makes the int32 negative.
    version_ints_[0] = static_cast<int32_t>((uint32_t{major} << 16) | minor);
    version_ints_[1] = static_cast<int32_t>((uint32_t{build} << 16) | revision);
    SetCommonTextLocked(3, fmt::format("{}.{}.{}.{}", major, minor, build, revision));
}

void qos_command::SetDeviceId(const std::string &device_id) {
    nimbo::MutexLock lk(mu_);
    device_id_ = device_id;
    RebuildDeviceDescLocked();
}

void qos_command::SetSessionId(const std::string &session_id) {
    nimbo::MutexLock lk(mu_);
    session_id_ = session_id;
    RebuildSessionDescLocked();
}

void qos_command::SetAccountText(const std::string &text) {
    // Cut before taking the lock so that mu_ is held only for the swap. The account text is not
    // passed through SanitizeQosText.
    std::string stored = StoredText(text);
    nimbo::MutexLock lk(mu_);
    SetCommonTextLocked(2, std::move(stored));
}

void qos_command::SetGameInfo(const std::string &game_id_text, const std::string &game_name) {
    std::string id = StoredText(game_id_text);
    // Only the game name is sanitised; the id text is only cut.
    std::string name = StoredText(nimbo::qos::SanitizeQosText(game_name));
    nimbo::MutexLock lk(mu_);
    SetCommonTextLocked(6, std::move(id));
    SetCommonTextLocked(7, std::move(name));
}

void qos_command::InitQosLocked() {
    uploader_->SetServerDomain(old_collector_, new_collector_);
    // Read under mu_ on the first report, then folded into the device description so that every
    // record from then on carries it.
    proto_version_ = nimbo::qos::ReadProtocolLibraryVersion();
    RebuildDeviceDescLocked();
    // Set whatever SetServerDomain returned, so initialisation runs once per reporter.
    inited_ = true;
    Qos_http_handler::target where;
    // ParseServer serves only the log line here; the uploader parses the address again for each
    // send.
    if (Qos_http_handler::ParseServer(new_collector_, true, where))
        NLOG_KEY("[qos] InitQos success, server={} port={}", where.host, where.port);
    else
        NLOG_KEY("[qos] InitQos success, server={} port={}", new_collector_, 80);
}

bool qos_command::Report(const qos_event &ev) {
    // The record is built outside the lock from the event alone; under the lock it only takes the
    // version integers, the time and a reference to the common texts.
    qos_task rec;
    const size_t nstr = std::min(ev.strs.size(), qos_task::kMaxEventStrs);
    // Event strings beyond kMaxEventStrs are ignored; each kept one is sanitised, then cut.
    for (size_t i = 0; i < nstr; ++i) rec.event_strs[i] = StoredEventText(ev.strs[i]);
    const size_t nint = std::min(ev.ints.size(), qos_task::kMaxEventInts);
    // Event integers start at IntList 6, after the six header values; integers beyond
    // kMaxEventInts are ignored.
    std::copy_n(ev.ints.begin(), nint, rec.IntList.begin() + 6);
    rec.IntNum = static_cast<int32_t>(6 + nint);
    // Slots 6 and 7 (game id and name) always count, so 0 to 2 event strings give 8. A 3rd or 4th
    // string reaches slots 8 and 9; for example, 3 strings give 6 + 3 = 9.
    rec.StrNum = nstr <= 2 ? 8 : static_cast<int32_t>(6 + nstr);
    rec.QosID = ev.qos_id;
    rec.IntList[4] = ev.kind;
    rec.IntList[5] = -1;
    {
        nimbo::MutexLock lk(mu_);
        // Lazy initialisation keeps the constructor free of file reads and lets the setters run
        // before the first report.
        if (!inited_) InitQosLocked();
        const uint64_t ns = nimbo::platform::steady_ns();
        rec.IntList[0] = version_ints_[0];
        rec.IntList[1] = version_ints_[1];
        // The steady clock value is split into two 32-bit words: 0x100000005 ns gives IntList 2 =
        // 5 and IntList 3 = 1.
        rec.IntList[2] = static_cast<int32_t>(static_cast<uint32_t>(ns & 0xffffffffu));
        rec.IntList[3] = static_cast<int32_t>(static_cast<uint32_t>(ns >> 32));
        // Copies the shared pointer, not the texts; a setter that runs later replaces common_ and
        // leaves this record's texts as they are.
        rec.common = common_;
    }
    NLOG_INFO("[qos] report qos_id={} kind={} ints={} strs={} via=http", rec.QosID, ev.kind, rec.IntNum, rec.StrNum);
    // Enqueue only queues the record; the network send happens on the uploader's worker, so false
    // here means the uploader refused the record or could not start its worker.
    return uploader_->Enqueue(std::move(rec), true);
}

bool qos_command::WaitForStop(uint32_t timeout_ms) { return uploader_->WaitForStop(timeout_ms); }

void qos_command::Resume() { uploader_->Resume(); }

bool qos_command::WaitIdle(uint32_t timeout_ms) { return uploader_->WaitIdle(timeout_ms); }

bool QosReport(int32_t qos_id, int32_t kind, std::vector<int32_t> ints, std::vector<std::string> strs) {
    qos_event ev;
    ev.qos_id = qos_id;
    ev.kind = kind;
    ev.channel = 1;
    ev.ints = std::move(ints);
    ev.strs = std::move(strs);
    // Builds the event in place and reports it through the module's reporter.
    return qos_command::instance().Report(ev);
}
