// VoiceHelperGuide — the one object behind the exported entry points. It builds every component
// in a fixed order in Init, drives them from Tick, routes host messages, page messages and view
// events, answers the status query and tears everything down in Uninit.
//
// Threads: every member function runs on the main thread (the host's calling thread), except
// the two bootstrap workers (voice engine initialisation, wake-word library loading). Each works on
// a context of its own that the main thread filled before starting it, writes its results there
// and then sets its done flag (an atomic, release); Tick reads the flag (acquire) and joins the
// worker before it looks at the results. The wake-word library's callbacks run on its thread: the
// wake callable only posts the wake to the main thread, the log callback only writes the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/control_base.h"
#include "link/ipc_corvid_event.h"
#include "link/shared_memory.h"
#include "link/vt_battle_state_client.h"
#include "nimbo/vtom_host_api.h"
#include "platform/dynamic_library.h"
#include "views/guide_browser_view.h"
#include "views/web_panel_view.h"
#include "voice/voice_wakeup_api.h"

class CZEP_Proxy_Wrapper;
class ai_helper_view;
class voice_service_proxy;
namespace ulmo_zep::http_util {
struct http_res;
}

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
    bool is_gray() const { return is_gray_; }
    bool gray_done() const { return gray_done_; }
    bool rtc_done() const { return rtc_done_; }
    bool rtc_info_valid() const { return rtc_info_valid_; }
    const std::string &login_token() const { return login_token_; }
    bool wakeup_listening() const { return listening_; }
    bool battle_blocking() const { return battle_blocking_; }
    std::shared_ptr<voice_service_proxy> voice_service() const { return voice_; }

    // Tests: the millisecond clock of the bootstrap (RTC deferral, gray-check timing, battle
    // poll); empty restores the system tick count. Set before Init.
    void SetClockForTests(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

    // The TTS credentials used when the backend gave none, and the synthesis voice.
    static constexpr const char *kFallbackTtsAppId = "5820463317";
    static constexpr const char *kFallbackTtsAppKey = "Qh7rT2mK_Lp9x_bNc4ZsW8yVd3FgJ6aRe";
    static constexpr const char *kTtsVoiceName = "zh_female_vv_uranus_bigtts";
    static constexpr const char *kLlmPath = "/api/ws/vantor.corvid.axis.AxisReder/gameagentws";
    static constexpr const char *kIsGrayPath = "/api/v1/vantor.corvid.axis.AxisReder/IsGray";
    static constexpr const char *kRtcInfoPath = "/api/v1/vantor.corvid.axis.AxisReder/GetRtcInfoByGame";
    // Request bodies (compact JSON, members in ascending key order, no trailing newline).
    static std::string BuildIsGrayBody(uint64_t game_id, int32_t account_type);
    static std::string BuildRtcInfoBody(uint64_t game_id);
    // Header lines of both requests, in order.
    static std::vector<std::string> BuildBackendHeaders(const std::string &token, const std::string &base);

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

    // Bootstrap (account, gray check, voice start), driven from Tick and the HTTP completions.
    void RequestIsGray(const std::string &token);
    void OnIsGrayRes(const ulmo_zep::http_util::http_res &res);
    void TryRequestRtcInfoIfReady(const std::string &token);
    void RequestRtcInfoByGame(const std::string &token);
    void OnRtcInfoRes(const ulmo_zep::http_util::http_res &res);
    void RtcInfoFailed(const char *why);
    void OnGrayCheckComplete();
    void StartVoiceFeature();
    void OnVoiceInitComplete();
    void OnWakeupInitComplete();
    void ApplyWakeupState(bool resync);
    void PollBattleState();
    void JoinBootstrapWorkers();
    void ReleaseWakeupLibrary();
    bool StartBackendRequest(const std::string &path, std::string body,
                             std::function<void(const ulmo_zep::http_util::http_res &)> done, std::string &url_out);
    uint64_t NowMs() const;
    static void WakeupLogCallback(int level, const char *text, void *ctx);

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

    // Bootstrap state (main thread).
    std::function<uint64_t()> clock_;
    uint64_t bootstrap_generation_ = 0;  // results of an earlier module run are ignored
    std::string login_token_;
    bool has_login_ticket_ = false;  // a ticket arrived (its token may be empty: "Cookie:")
    bool gray_requested_ = false;
    uint64_t gray_start_ms_ = 0;
    bool gray_done_ = false;
    bool is_gray_ = false;
    bool gray_complete_handled_ = false;
    bool rtc_done_ = false;
    bool rtc_in_flight_ = false;
    bool rtc_info_valid_ = false;
    int rtc_retry_ = 0;
    bool rtc_deferring_ = false;
    uint64_t rtc_defer_start_ms_ = 0;
    std::string rtc_app_id_, tts_app_id_, tts_app_key_;
    bool voice_started_ = false;
    bool battle_blocking_ = false;
    bool battle_polled_ = false;
    uint64_t last_battle_poll_ms_ = 0;

    // The bootstrap workers. Each result is written by its worker before its done flag (release)
    // and read by the main thread only after the flag (acquire) and the join.
    std::thread voice_init_worker_;
    std::thread wakeup_init_worker_;
    std::atomic<bool> voice_init_done_{false};
    std::atomic<bool> wakeup_init_done_{false};
    bool tts_ok_ = false;     // voice init worker
    bool wakeup_ok_ = false;  // wake-word init worker
    struct wakeup_entries {
        nimbo::platform::library_handle lib = nullptr;
        OpenListenVoiceFn open_listen = nullptr;
        CloseListenVoiceFn close_listen = nullptr;
        UninitVoiceWakeupFn uninit = nullptr;
        RegOnVoiceWakeUpFn reg_on_wake = nullptr;
        SetVoiceWakeupLogCallbackFn set_log_callback = nullptr;
        SetVoiceWakeupLogLevelFn set_log_level = nullptr;
    };
    wakeup_entries wakeup_;  // wake-word init worker, then main thread after the join
    bool voice_init_handled_ = false;
    bool wakeup_init_handled_ = false;

    // Wake-word listening (main thread).
    bool mic_callback_registered_ = false;
    bool mic_on_ = false;
    bool listening_ = false;
    // Cleared by Uninit before the library is released: a wake heard after that is not posted.
    std::shared_ptr<std::atomic<bool>> wake_gate_;
};

// The module-wide instance behind the exports.
VoiceHelperGuide &TheVoiceHelperGuide();
