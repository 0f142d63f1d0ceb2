#include "net/qos_command.h"

#include <fmt/format.h>
#include <algorithm>

#include "base/log.h"
#include "net/qos_common.h"
#include "net/qos_http_handler.h"
#include "platform/clock.h"

namespace {

std::string StoredText(std::string_view text) {
    return std::string(nimbo::qos::CutUtf8(text, qos_task::kMaxTextBytes));
}

}  // namespace

qos_command::qos_command(std::string old_collector, std::string new_collector)
    : old_collector_(std::move(old_collector)),
      new_collector_(std::move(new_collector)),
      uploader_(std::make_unique<Qos_http_handler>()) {
    reder_log_sink::instance();  // the log outlives the reporter (static destruction order)
    record_.IntList[5] = -1;
    RebuildDeviceDescLocked();
    RebuildSessionDescLocked();
}

qos_command::~qos_command() = default;

void qos_command::RebuildDeviceDescLocked() {
    record_.StrList[0] = StoredText(fmt::format("{}#{}#{}#{}#{}#{}#{}#{}", device_id_, 0, 0, proto_version_, 0, "", "", 0));
}

void qos_command::RebuildSessionDescLocked() {
    record_.StrList[1] = StoredText(fmt::format("{}#{}#{}#{}#{}#{}#{}", session_id_, "", 0, "", 0, 0, 0));
}

void qos_command::SetReportId(int32_t id) {
    nimbo::MutexLock lk(mu_);
    record_.QosID = id;
}

void qos_command::SetVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) {
    nimbo::MutexLock lk(mu_);
    record_.IntList[0] = static_cast<int32_t>((uint32_t{major} << 16) | minor);
    record_.IntList[1] = static_cast<int32_t>((uint32_t{build} << 16) | revision);
    record_.StrList[3] = fmt::format("{}.{}.{}.{}", major, minor, build, revision);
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
    std::string stored = StoredText(text);
    nimbo::MutexLock lk(mu_);
    record_.StrList[2] = std::move(stored);
}

void qos_command::SetGameInfo(const std::string &game_id_text, const std::string &game_name) {
    std::string id = StoredText(game_id_text);
    std::string name = StoredText(nimbo::qos::SanitizeQosText(game_name));
    nimbo::MutexLock lk(mu_);
    record_.StrList[6] = std::move(id);
    record_.StrList[7] = std::move(name);
}

void qos_command::InitQosLocked() {
    uploader_->SetServerDomain(old_collector_, new_collector_);
    proto_version_ = nimbo::qos::ReadProtocolLibraryVersion();
    RebuildDeviceDescLocked();
    inited_ = true;
    Qos_http_handler::target where;
    if (Qos_http_handler::ParseServer(new_collector_, true, where))
        NLOG_KEY("[qos] InitQos success, server={} port={}", where.host, where.port);
    else
        NLOG_KEY("[qos] InitQos success, server={} port={}", new_collector_, 80);
}

bool qos_command::Report(const qos_event &ev) {
    // Text work happens before the lock; under it only the record is filled and copied.
    const size_t nstr = std::min(ev.strs.size(), qos_task::kMaxEventStrs);
    std::array<std::string, qos_task::kMaxEventStrs> texts;
    for (size_t i = 0; i < nstr; ++i) texts[i] = StoredText(nimbo::qos::SanitizeQosText(ev.strs[i]));
    const size_t nint = std::min(ev.ints.size(), qos_task::kMaxEventInts);

    qos_task copy;
    {
        nimbo::MutexLock lk(mu_);
        if (!inited_) InitQosLocked();
        const uint64_t ns = nimbo::platform::steady_ns();
        record_.IntList[2] = static_cast<int32_t>(static_cast<uint32_t>(ns & 0xffffffffu));
        record_.IntList[3] = static_cast<int32_t>(static_cast<uint32_t>(ns >> 32));
        for (size_t i = 0; i < qos_task::kMaxEventInts; ++i) record_.IntList[6 + i] = i < nint ? ev.ints[i] : 0;
        record_.IntNum = static_cast<int32_t>(6 + nint);
        static constexpr size_t kSlots[qos_task::kMaxEventStrs] = {4, 5, 8, 9};
        for (size_t i = 0; i < qos_task::kMaxEventStrs; ++i) record_.StrList[kSlots[i]] = std::move(texts[i]);
        record_.StrNum = nstr <= 2 ? 8 : static_cast<int32_t>(6 + nstr);
        record_.QosID = ev.qos_id;
        record_.IntList[4] = ev.kind;
        copy = record_;
    }
    NLOG_INFO("[qos] report qos_id={} kind={} ints={} strs={} via=http", copy.QosID, ev.kind, copy.IntNum, copy.StrNum);
    return uploader_->Enqueue(std::move(copy), true);
}

bool qos_command::WaitForStop(uint32_t timeout_ms) { return uploader_->WaitForStop(timeout_ms); }

void qos_command::Resume() { uploader_->Resume(); }

bool QosReport(int32_t qos_id, int32_t kind, std::vector<int32_t> ints, std::vector<std::string> strs) {
    qos_event ev;
    ev.qos_id = qos_id;
    ev.kind = kind;
    ev.channel = 1;
    ev.ints = std::move(ints);
    ev.strs = std::move(strs);
    return qos_command::instance().Report(ev);
}
