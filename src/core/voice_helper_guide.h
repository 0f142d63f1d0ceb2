// VoiceHelperGuide — the one object behind the exported entry points. It builds every component
// in a fixed order in Init, drives them from Tick, routes host messages, page messages and view
// events, answers the status query and tears everything down in Uninit.
//
// Threads: every member function runs on the main thread (the host's calling thread), except
// that the two bootstrap workers set their done flags (atomics below) from their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/control_base.h"
#include "link/ipc_corvid_event.h"
#include "link/shared_memory.h"
#include "link/vt_battle_state_client.h"
#include "nimbo/vtom_host_api.h"
#include "views/guide_browser_view.h"
#include "views/web_panel_view.h"

class CZEP_Proxy_Wrapper;
class ai_helper_view;
class voice_service_proxy;

class VoiceHelperGuide : public reder::compat::control_base, public IPC_CorvidEvent {
public:
    VoiceHelperGuide() = default;
    ~VoiceHelperGuide() override;
    VoiceHelperGuide(const VoiceHelperGuide &) = delete;
    VoiceHelperGuide &operator=(const VoiceHelperGuide &) = delete;

    bool Init(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params);
    void Uninit();
    void Tick(uint64_t now);
    void OnHostMessage(std::string_view text);
    void OnPageMessage(int32_t view_id, std::string_view text);
    void OnViewEvent(int32_t view_id, int32_t event, int32_t detail);

    // IPC_CorvidEvent (the helper proxy calls these on the main thread).
    void OnRecvLoginTicket(const std::string &ticket) override;
    void OnSettingChanged() override;

    // The status reply sent for the "status" host message.
    std::string BuildStatusMessage();

    // Read-only views for diagnostics and tests.
    const VTOM_HostApi *host() const { return api_; }
    guide_browser_view &browser_view() { return browser_view_; }
    const nimbo::link::shared_info &shared_info_copy() const { return shared_; }
    bool voice_started() const { return voice_started_; }

private:
    // Init pieces.
    bool HelperProcessRunning();
    void InitSharedInfo();
    void InitQos();
    void ReportSystemInfo();
    bool InitSteps(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params);
    bool FailInitEarly();
    bool FailInit();
    void StopTelemetryAndLog();
    void QueryLoginInfo(std::string_view reason);
    void SyncQosGameInfo();
    void ResetState();
    void PostHostMessage(const std::string &json);
    bool ExitOverlay();

    // Bootstrap frame (account, gray check, voice start), driven from Tick.
    void TryRequestRtcInfoIfReady(const std::string &token);
    void OnGrayCheckComplete();
    void OnVoiceInitComplete();
    void OnWakeupInitComplete();
    void PollBattleState();
    void JoinBootstrapWorkers();

    // Host link.
    const VTOM_HostApi *api_ = nullptr;
    uint32_t module_id_ = 0;
    uint32_t parent_pid_ = 0;

    // Components.
    guide_browser_view browser_view_;
    web_panel_view panel_;
    std::shared_ptr<ai_helper_view> ai_helper_view_;
    CZEP_Proxy_Wrapper *proxy_ = nullptr;  // owned
    // The proxy's Update (and so a helper event's handler) is on the stack this many times; an
    // Uninit run from inside it (the host shut us down from a slot) leaves the deletion to Tick.
    int proxy_dispatch_depth_ = 0;
    std::unique_ptr<CZEP_Proxy_Wrapper> retired_proxy_;
    SharedMemory shared_mem_;
    const uint8_t *shared_view_ = nullptr;  // live view of the shared information block
    std::shared_ptr<voice_service_proxy> voice_;
    vt_battle_state_client battle_state_;

    // Shared information copied at Init (and on settings changes).
    nimbo::link::shared_info shared_;

    // Game information sync for telemetry (system tick count, ms).
    bool qos_wait_game_info_ = true;
    uint64_t qos_last_game_id_ = 0;
    uint64_t qos_first_sync_ms_ = 0;
    uint64_t qos_last_sync_ms_ = 0;

    // Bootstrap state.
    std::string login_token_;
    bool gray_done_ = false;
    bool is_gray_ = false;
    bool gray_complete_handled_ = false;
    bool rtc_done_ = false;
    bool rtc_in_flight_ = false;
    bool rtc_info_valid_ = false;
    int rtc_retry_ = 0;
    bool rtc_deferring_ = false;
    uint64_t rtc_defer_start_ms_ = 0;
    bool voice_started_ = false;
    bool battle_blocking_ = false;
    uint64_t last_battle_poll_ms_ = 0;
    std::thread voice_init_worker_;
    std::thread wakeup_init_worker_;
    std::atomic<bool> voice_init_done_{false};    // set by the voice init worker
    std::atomic<bool> wakeup_init_done_{false};   // set by the wake-word init worker
    bool voice_init_handled_ = false;
    bool wakeup_init_handled_ = false;
};

// The module-wide instance behind the exports.
VoiceHelperGuide &TheVoiceHelperGuide();
