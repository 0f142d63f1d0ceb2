// qos_command — the QoS reporter singleton. Report may be called from any thread; it copies the
// record under the mutex and hands the copy to the uploader, never blocking on the network.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct qos_event {
    std::vector<int32_t> ints;
    std::vector<std::string> strs;
    int32_t qos_id = 6050;
    int32_t kind = 0;
    int32_t channel = 1;
};

class qos_command {
public:
    static qos_command &instance();

    void SetReportId(int32_t id);
    void SetModuleVersion(const std::string &version);
    void SetDeviceIds(const std::string &device_id, const std::string &session_id);
    void SetAccountId(const std::string &account_id);
    void SetGameInfo(const std::string &game_id, const std::string &game_name);

    void Report(const qos_event &ev);
    // Lets the uploader finish (at least 2000 ms). true when everything was sent in time.
    bool WaitForStop(uint32_t timeout_ms);

    // Reports made so far in this process (the uploader consumes them once it exists).
    std::vector<qos_event> ReportsSoFar() const;
    void ClearReports();

private:
    qos_command() = default;
    mutable std::mutex mu_;
    int32_t report_id_ = 0;
    std::vector<qos_event> reported_;  // guarded by mu_, bounded
};

// Shorthand used across the module: (id, kind, channel 1) with integers.
void QosReport(int32_t qos_id, int32_t kind, std::vector<int32_t> ints, std::vector<std::string> strs = {});
