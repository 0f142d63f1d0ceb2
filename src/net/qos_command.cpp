#include "net/qos_command.h"

qos_command &qos_command::instance() {
    static qos_command q;
    return q;
}

void qos_command::SetReportId(int32_t id) {
    std::lock_guard lk(mu_);
    report_id_ = id;
}

void qos_command::SetModuleVersion(const std::string &) {}
void qos_command::SetDeviceIds(const std::string &, const std::string &) {}
void qos_command::SetAccountId(const std::string &) {}
void qos_command::SetGameInfo(const std::string &, const std::string &) {}

void qos_command::Report(const qos_event &ev) {
    std::lock_guard lk(mu_);
    if (reported_.size() >= 1024) reported_.erase(reported_.begin());
    reported_.push_back(ev);
}

bool qos_command::WaitForStop(uint32_t) { return true; }

std::vector<qos_event> qos_command::ReportsSoFar() const {
    std::lock_guard lk(mu_);
    return reported_;
}

void qos_command::ClearReports() {
    std::lock_guard lk(mu_);
    reported_.clear();
}

void QosReport(int32_t qos_id, int32_t kind, std::vector<int32_t> ints, std::vector<std::string> strs) {
    qos_event ev;
    ev.qos_id = qos_id;
    ev.kind = kind;
    ev.channel = 1;
    ev.ints = std::move(ints);
    ev.strs = std::move(strs);
    qos_command::instance().Report(ev);
}
