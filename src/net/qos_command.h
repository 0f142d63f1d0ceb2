// qos_command — the QoS reporter. Every subsystem reports the outcome of its important steps as
// events; each event becomes one fixed report record (qos_task) that starts with the device,
// session, version and game information common to all reports, followed by the event's values.
// The common part (texts and version) changes only when a setter runs; each record shares it, so a
// report costs what its event holds, not a copy of every device and session text. The record is
// handed to the uploader (Qos_http_handler), which posts it on its own thread: Report never waits
// for the network.
//
// Threads: every member function may be called from any thread (main thread, workers, library
// callbacks); all of them lock mu_. WaitForStop blocks until the uploader's worker has ended and
// must not be called from that worker (it never is: only the orchestrator calls it, at shutdown);
// WaitIdle blocks until the uploader has handled what it was given, never on that worker either.
//
// Record layout (what the collector receives):
//   IntList  0 version major<<16|minor   1 build<<16|revision   2,3 steady ns low/high word
//            4 kind   5 -1   6.. the event's integers (at most 24)      IntNum = 6 + stored
//   StrList  0 device description   1 session description   2 account text   3 version text
//            4,5 the event's 1st and 2nd strings   6 game id   7 game name
//            8,9 the event's 3rd and 4th strings         StrNum = 8, 9 or 10
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/qos_record.h"
#include "platform/mutex.h"

class Qos_http_handler;

class qos_command {
public:
    // The module's reporter, posting to the collectors of the build configuration.
    static qos_command &instance();

    // A reporter of its own posting to the given collectors ("host" or "host:port"; the new one is
    // used). The module uses instance(); tests and tools make their own.
    qos_command(std::string old_collector, std::string new_collector);
    ~qos_command();
    qos_command(const qos_command &) = delete;
    qos_command &operator=(const qos_command &) = delete;

    void SetReportId(int32_t id) NIMBO_EXCLUDES(mu_);
    void SetVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) NIMBO_EXCLUDES(mu_);
    void SetDeviceId(const std::string &device_id) NIMBO_EXCLUDES(mu_);
    void SetSessionId(const std::string &session_id) NIMBO_EXCLUDES(mu_);
    void SetAccountText(const std::string &text) NIMBO_EXCLUDES(mu_);
    void SetGameInfo(const std::string &game_id_text, const std::string &game_name) NIMBO_EXCLUDES(mu_);

    // Submits one event. true when the record was queued for the uploader.
    bool Report(const qos_event &ev) NIMBO_EXCLUDES(mu_);

    // Lets the uploader send what is queued, for at least 2000 ms (max(timeout_ms, 2000)) counted
    // from this call; what is left then is dropped and the report in flight is cancelled, so the
    // call returns within that limit plus about 50 ms whatever the collector does. true unless
    // that limit was reached. Afterwards the uploader stays stopped: later reports are dropped
    // (one warning each) until Resume.
    bool WaitForStop(uint32_t timeout_ms);
    // Accepts reports again after WaitForStop (the orchestrator calls it when it initialises).
    void Resume();
    // Blocks until every report made so far has been delivered or dropped by the uploader (none
    // waits and none is being sent); false when `timeout_ms` passed first. Stops nothing.
    bool WaitIdle(uint32_t timeout_ms);

private:
    void InitQosLocked() NIMBO_REQUIRES(mu_);
    void RebuildDeviceDescLocked() NIMBO_REQUIRES(mu_);
    void RebuildSessionDescLocked() NIMBO_REQUIRES(mu_);
    // Replaces one common text (StrList slot) with a fresh shared copy.
    void SetCommonTextLocked(size_t slot, std::string text) NIMBO_REQUIRES(mu_);

    const std::string old_collector_;
    const std::string new_collector_;
    std::unique_ptr<Qos_http_handler> uploader_;  // set once in the constructor; has its own lock

    nimbo::Mutex mu_;
    bool inited_ NIMBO_GUARDED_BY(mu_) = false;
    int32_t report_id_ NIMBO_GUARDED_BY(mu_) = 0;
    std::array<int32_t, 2> version_ints_ NIMBO_GUARDED_BY(mu_){};           // IntList 0 and 1
    std::shared_ptr<const qos_common_texts> common_ NIMBO_GUARDED_BY(mu_);  // replaced, never changed, once shared
    std::string device_id_ NIMBO_GUARDED_BY(mu_);
    std::string session_id_ NIMBO_GUARDED_BY(mu_);
    std::string proto_version_ NIMBO_GUARDED_BY(mu_);
};

// Shorthand used across the module: (id, kind, channel 1) with integers and strings.
bool QosReport(int32_t qos_id, int32_t kind, std::vector<int32_t> ints, std::vector<std::string> strs = {});
