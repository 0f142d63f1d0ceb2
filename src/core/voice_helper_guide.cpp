// VoiceHelperGuide: Init, Tick, message routing, status and Uninit.
#include "core/voice_helper_guide.h"

#include <cstring>

#include "bridge/json_scan.h"
#include "config/config_helper.h"
#include "build_config.h"
#include "base/host_slots.h"
#include "base/log.h"
#include "base/main_thread_queue.h"
#include "base/module_paths.h"
#include "base/tick_timer.h"
#include "config/config_helper.h"
#include "link/czep_proxy_wrapper.h"
#include "net/http_client.h"
#include "net/qos_command.h"
#include "net/web_host.h"
#include "net/qos_common.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/text.h"
#include "views/ai_helper_view.h"
#include "voice/snapshot_mgr.h"
#include "voice/voice_service_proxy.h"

using nimbo::host::host_table_valid;
namespace platform = nimbo::platform;

namespace {

constexpr const char16_t *kHelperClientKey = u"B24E07D91C6A4F38A5E2D0C97F1B3E64";
constexpr std::string_view kHelperProcessName = "RIRadiz.exe";

// Host log forwarder, called on the log sink's writer side with the host table as context.
void ForwardLogToHost(void *ctx, uint32_t host_level, const char *body) {
    const auto *api = static_cast<const VTOM_HostApi *>(ctx);
    auto fn = NIMBO_HOST_SLOT(api, write_log);
    if (!fn || !body) return;
    std::string line = "nimbo ";
    line += body;
    fn(api->context, host_level, line.c_str());
}

}  // namespace

VoiceHelperGuide &TheVoiceHelperGuide() {
    static VoiceHelperGuide guide;
    return guide;
}

VoiceHelperGuide::~VoiceHelperGuide() {
    // The library is being unloaded. Threads must never outlive the object.
    JoinBootstrapWorkers();
    delete proxy_;
    proxy_ = nullptr;
}

void VoiceHelperGuide::ResetState() {
    shared_ = nimbo::link::shared_info{};
    shared_view_ = nullptr;
    qos_wait_game_info_ = true;
    qos_last_game_id_ = 0;
    qos_first_sync_ms_ = 0;
    qos_last_sync_ms_ = 0;
    ++bootstrap_generation_;
    login_token_.clear();
    has_login_ticket_ = false;
    gray_requested_ = false;
    gray_start_ms_ = 0;
    gray_done_ = is_gray_ = gray_complete_handled_ = false;
    rtc_app_id_.clear();
    tts_app_id_.clear();
    tts_app_key_.clear();
    rtc_done_ = rtc_in_flight_ = rtc_info_valid_ = false;
    rtc_retry_ = 0;
    rtc_deferring_ = false;
    rtc_defer_start_ms_ = 0;
    voice_started_ = false;
    battle_blocking_ = false;
    battle_polled_ = false;
    last_battle_poll_ms_ = 0;
    voice_init_done_ = false;
    wakeup_init_done_ = false;
    tts_ok_ = wakeup_ok_ = false;
    wakeup_ = wakeup_entries{};
    voice_init_handled_ = wakeup_init_handled_ = false;
    mic_callback_registered_ = mic_on_ = listening_ = false;
    wake_gate_.reset();
}

bool VoiceHelperGuide::Init(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params) {
    // 1. The host table and parameters.
    if (!host_table_valid(api, params)) return false;
    // Any failure part-way (a thread that cannot be created, a configuration that cannot be read)
    // unwinds exactly what was started, in Uninit's order: after false no thread of ours runs and
    // the table is no longer used, so the host may unload the library.
    std::string failure;
    try {
        return InitSteps(api, params);
    } catch (const std::exception &e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    try {
        NLOG_ERROR("[ingame]Init failed: {}; undoing what was started", failure);
    } catch (...) {
    }
    return FailInit();
}

// Steps 1 (after the table check) to 18.
bool VoiceHelperGuide::InitSteps(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params) {
    ResetState();
    qos_command::instance().Resume();  // telemetry stopped by an earlier shutdown reports again

    // 2. Host link; log lines reach the host until the module's own file is open.
    api_ = api;
    module_id_ = params->module_id;
    parent_pid_ = params->parent_pid;
    auto &log = reder_log_sink::instance();
    log.set_host_sink(&ForwardLogToHost, const_cast<VTOM_HostApi *>(api));
    log.set_forward_to_host(true);

    // 3. Module directory.
    const std::u16string module_dir =
        params->module_dir ? std::u16string(params->module_dir, platform::u16_length(params->module_dir)) : u"";
    if (!module_dir.empty()) nimbo::paths::SetModuleDir(module_dir);

    // 4. The module's own log file in "<parent of module dir>/Log".
    const std::u16string stored_dir = nimbo::paths::GetModuleDir();
    if (!stored_dir.empty()) {
        const std::string log_dir =
            platform::utf16_to_utf8(nimbo::paths::JoinPath(nimbo::paths::ParentPath(stored_dir), u"Log"));
        if (log.open(log_dir, "nimbo")) {
            NLOG_KEY("[ingame]Init, module log goes to {}", log_dir);
            log.set_forward_to_host(false);
        } else {
            NLOG_WARN("[ingame]Init, cannot open log file under {}, keep logging to host", log_dir);
        }
    }

    // 5.
    NLOG_KEY("[ingame]Init begin");
    // The debug settings are read once per start, here, not by every request.
    nimbo::net::LoadDebugSettings();

    // 6. The desktop helper process must run.
    if (!HelperProcessRunning()) {
        NLOG_ERROR("[ingame]Init, RIRadiz.exe is not exist.");
        QosReport(6050, 3, {-1});
        return FailInitEarly();
    }

    // 7. Local cache directory beside the module directory, exactly as the host passed it.
    if (!module_dir.empty()) {
        const std::u16string cache = nimbo::paths::JoinPath(nimbo::paths::ParentPath(module_dir), u"CacheData");
        nimbo::paths::SetCacheDir(cache);
        NLOG_KEY("[ingame]Init, cache dir: {}", platform::utf16_to_utf8(cache));
    } else {
        NLOG_WARN("[ingame]Init, module_dir is empty, local cache dir not set");
    }

    // 8. Shared information from the helper; the assistant may be switched off for this game.
    InitSharedInfo();
    if (shared_view_ && shared_.ai_helper_new == 0 && shared_.game_id != 0) {
        NLOG_KEY("[ingame]Init, ai_helper_new=0 game_id={}, exit overlay", shared_.game_id);
        QosReport(6050, 3, {-2});
        if (!ExitOverlay()) NLOG_WARN("[ingame]Init, exit_overlay unavailable (old host)");
        shared_mem_.Close();
        shared_view_ = nullptr;
        return FailInitEarly();
    }

    // 9. HTTP client; the configuration fetches what an earlier session left unanswered.
    if (!ulmo_zep::http_util::http_client::instance().start()) {
        NLOG_ERROR("[ingame]Init, HTTP client cannot start");
        return FailInit();
    }
    config_helper::instance().StartSession();

    // 10. Helper proxy.
    if (!proxy_) proxy_ = new CZEP_Proxy_Wrapper();
    proxy_->Init(kHelperClientKey);
    proxy_->AddListener(this);

    // 11. The browser view: the one failure after which everything is torn down again.
    if (!browser_view_.init(api, params, proxy_)) {
        NLOG_ERROR("[ingame]Init, browser view init failed");
        return FailInit();
    }

    // 12. Popup panel.
    if (!panel_.Init(api, params, &browser_view_.bridge()))
        NLOG_ERROR("[ingame]Init, web panel init failed; secondary popups are disabled");

    // 13. This thread is the main thread from now on.
    nimbo::main_thread::SetMainThread();

    // 14. AI helper view.
    ai_helper_view_ = std::make_shared<ai_helper_view>();
    ai_helper_view_->Init(api, params, &browser_view_.bridge(), &browser_view_);
    ai_helper_view_->SetGameId(shared_.game_id);
    ai_helper_view_->SetAccountType(shared_.account_type);
    ai_helper_view_->InitBrowserView(&browser_view_);
    ai_helper_view_->InitZEPIPC(proxy_);
    {
        std::weak_ptr<ai_helper_view> weak = ai_helper_view_;
        browser_view_.set_resize_listener([weak](int32_t w, int32_t h, int32_t mode) {
            if (auto view = weak.lock()) view->OnGameResolutionChange(w, h, mode);
        });
    }

    // 15. Game window discovery.
    NLOG_KEY("[ingame]Init, game_id from shared mem: {}, game_process_id: {}, host parent_pid: {}", shared_.game_id,
             shared_.game_process_id, parent_pid_);
    snapshot_mgr::instance().init(parent_pid_ != 0 ? parent_pid_ : shared_.game_process_id);

    // 16. Voice service.
    voice_ = std::make_shared<voice_service_proxy>();
    if (voice_->Init(api, params, &browser_view_.bridge(), &browser_view_)) {
        voice_->SetProxy(proxy_);
        ai_helper_view_->InitVoiceServiceProxy(voice_);
    } else {
        NLOG_ERROR("[ingame]Init, voice_service_proxy init failed, voice features disabled");
    }
    voice_->SetAccountType(shared_.account_type);
    voice_->SetGameId(shared_.game_id);
    voice_->SetSwitches(shared_.ai_helper_new, shared_.beginner_tips_new);
    if (shared_.game_id == 0)
        NLOG_WARN("[ingame] voice_service_proxy: game_id from shared memory is 0, Helper may not have written it yet");
    NLOG_KEY("[ingame] voice_service_proxy created, sync account_type={}, game_id={}", shared_.account_type,
             shared_.game_id);

    // 17. Services registered twice.
    for (const auto &name : browser_view_.bridge().ReplacedServices())
        NLOG_ERROR("[ingame]Init, service registered twice, later one wins: {} (fix the ownership, do not rely on init order)",
                   name);

    // 18.
    QosReport(6050, 3, {0});
    NLOG_KEY("[ingame]Init done, view_id={}, module_id={}", browser_view_.view_id(), module_id_);
    QueryLoginInfo("init");
    return true;
}

bool VoiceHelperGuide::HelperProcessRunning() {
    uint32_t err = 0;
    const bool running = platform::process_running(kHelperProcessName, err);
    if (!running && err != 0) NLOG_ERROR("[ingame]IsProcessExist, CreateToolhelp32Snapshot failed, err={}", err);
    return running;
}

// The two early returns (helper absent, assistant switched off). Telemetry and the log are
// flushed; the log is then closed and the host forwarder removed, so that no thread of ours
// runs and nothing keeps the host table after Init returned false: the host may unload us.
bool VoiceHelperGuide::FailInitEarly() {
    StopTelemetryAndLog();
    return false;
}

// A failure after the helper check: everything started so far is torn down by Uninit (each of its
// steps undoes only what was started and goes on when one throws).
bool VoiceHelperGuide::FailInit() {
    Uninit();
    return false;
}

// The tail of every way out (Uninit and the early Init failures): telemetry is flushed within its
// limit, the log flushed and closed, the host forwarder removed and the host table forgotten.
void VoiceHelperGuide::StopTelemetryAndLog() {
    try {
        qos_command::instance().WaitForStop(1000);
    } catch (...) {
        // The log below is closed all the same.
    }
    auto &log = reder_log_sink::instance();
    log.flush();
    log.clear_host_sink();
    log.close();
    api_ = nullptr;
}

void VoiceHelperGuide::InitSharedInfo() {
    const uint32_t err = shared_mem_.Open(nimbo::link::kSharedInfoName, true, nimbo::link::kSharedInfoMapSize);
    if (err != 0) {
        NLOG_ERROR("[ingame]Init, shared memory init failed");
        QosReport(6053, 20, {-2});
        return;
    }
    void *view = shared_mem_.Map(0, nimbo::link::kSharedInfoMapSize);
    if (!view) {
        NLOG_ERROR("[ingame]Init, shared memory createview failed");
        QosReport(6053, 20, {-1});
        return;
    }
    shared_view_ = static_cast<const uint8_t *>(view);
    shared_ = nimbo::link::CopySharedInfo(shared_view_);
    NLOG_KEY(
        "[ingame]Init, shared_info vantor_id: {}, zone_id: {}, account_type: {}, account_id: {}, vantor_path: {}, "
        "game_id: {}, game_name: {}",
        shared_.vantor_id, shared_.zone_id, shared_.account_type, shared_.account_id, shared_.vantor_path,
        shared_.game_id, shared_.game_name);
    NLOG_WARN(
        "[ingame]Init, helper account check skipped: host api has no account info (multi-instance Vantor may bind "
        "the wrong helper), helper vantor_id: {}",
        shared_.vantor_id);
    NLOG_KEY("[ingame]Init, ai_helper_new: {}, beginner_tips_new: {}, pure_mode: {}", shared_.ai_helper_new,
             shared_.beginner_tips_new, shared_.pure_mode);
    InitQos();
    QosReport(6050, 4, {shared_.ai_helper_new, shared_.beginner_tips_new, shared_.pure_mode});
    ReportSystemInfo();
    QosReport(6053, 20, {0});
}

void VoiceHelperGuide::InitQos() {
    auto &qos = qos_command::instance();
    qos.SetReportId(6050);
    const platform::file_version v = nimbo::qos::GetModuleVersion();
    qos.SetVersion(v.major, v.minor, v.build, v.revision);
    NLOG_KEY("[ingame]InitQos, ver:{}", nimbo::qos::VersionText(v));
    qos.SetDeviceId(nimbo::qos::MakeDeviceId());
    qos.SetSessionId(nimbo::qos::MakeSessionId());
    qos.SetAccountText(shared_.account_id);
    SyncQosGameInfo();
}

void VoiceHelperGuide::ReportSystemInfo() {
    qos_command::instance().Report(nimbo::qos::MakeSystemInfoEvent(nimbo::qos::CollectSystemFacts()));
}

void VoiceHelperGuide::SyncQosGameInfo() {
    const uint64_t now = platform::tick_count_ms();
    if (qos_first_sync_ms_ == 0) qos_first_sync_ms_ = now;
    qos_last_sync_ms_ = now;
    if (!qos_wait_game_info_ || !shared_view_) return;
    const uint64_t game_id = nimbo::link::ReadLiveGameId(shared_view_);
    const std::string game_name = nimbo::link::ReadLiveGameName(shared_view_);
    if ((game_id != 0 && game_id != qos_last_game_id_) || !game_name.empty()) {
        qos_command::instance().SetGameInfo(std::to_string(game_id), game_name);
        qos_last_game_id_ = game_id;
        // The bootstrap learns a game id the helper wrote after Init here (the RTC request waits
        // for it).
        if (shared_.game_id == 0 && game_id != 0) {
            shared_.game_id = game_id;
            if (voice_) voice_->SetGameId(game_id);
        }
        if (!game_name.empty()) qos_wait_game_info_ = false;
        NLOG_KEY("[ingame]SyncQosGameInfo, game_id: {}, game_name: {}", game_id, game_name);
    }
}

void VoiceHelperGuide::Tick(uint64_t now) {
    // A host may shut the module down from inside a slot called by any step below (exit_overlay
    // when the helper switches the assistant off): the steps after it do not run.
    const uint64_t session = nimbo::host::shutdown_count();
    auto shut_down = [session] { return nimbo::host::shutdown_count() != session; };

    // 1. Work handed over by other threads.
    nimbo::main_thread::Drain();
    if (shut_down()) return;

    // 2. Game information for telemetry, once a second for at most 15 s.
    if (qos_wait_game_info_) {
        const uint64_t t = platform::tick_count_ms();
        if (t - qos_last_sync_ms_ >= 1000) SyncQosGameInfo();
        if (qos_wait_game_info_ && t - qos_first_sync_ms_ > 14999) {
            qos_wait_game_info_ = false;
            NLOG_ERROR("[ingame]Process, wait game info for qos timeout, game_id: {}, game_name empty",
                       qos_last_game_id_);
        }
    }

    // 3. Pending RTC-info request: sent once the game id is known, given up after 15 s. A ticket
    // whose token is empty ("Cookie:") counts as held: the wait still ends.
    if (has_login_ticket_ && !rtc_done_ && !rtc_in_flight_) {
        if (shared_.game_id != 0) {
            TryRequestRtcInfoIfReady(login_token_);
        } else if (rtc_deferring_ && NowMs() - rtc_defer_start_ms_ > 14999) {
            NLOG_ERROR("[ingame] Process, wait game_id for RtcInfo timeout ({}ms), fallback to hardcoded",
                       NowMs() - rtc_defer_start_ms_);
            rtc_deferring_ = false;
            rtc_info_valid_ = false;
            rtc_done_ = true;
        } else {
            TryRequestRtcInfoIfReady(login_token_);
        }
    }

    // 4. Gray check complete.
    if (gray_done_ && rtc_done_ && !gray_complete_handled_) {
        gray_complete_handled_ = true;
        OnGrayCheckComplete();
    }

    // 5. Bootstrap workers finished.
    if (!voice_init_handled_ && voice_init_done_.load(std::memory_order_acquire)) {
        voice_init_handled_ = true;
        OnVoiceInitComplete();
    }
    if (voice_init_handled_ && !wakeup_init_handled_ && wakeup_init_done_.load(std::memory_order_acquire)) {
        wakeup_init_handled_ = true;
        OnWakeupInitComplete();
    }

    // 6. What the helper pipe received.
    if (proxy_) {
        ++proxy_dispatch_depth_;
        try {
            proxy_->Update();
        } catch (...) {
            --proxy_dispatch_depth_;
            throw;
        }
        --proxy_dispatch_depth_;
        if (proxy_dispatch_depth_ == 0) retired_proxy_.reset();
    }
    if (shut_down()) return;

    // 7. Page heartbeat.
    browser_view_.bridge().Tick(browser_view_.GetViewContext(), now);
    if (shut_down()) return;

    // 8. Tick timers.
    nimbo::timers::AdvanceTimers(now);
    if (shut_down()) return;

    // 9. AI helper view and voice service.
    if (ai_helper_view_) ai_helper_view_->Update();
    if (shut_down()) return;
    if (voice_) voice_->update();
    if (shut_down()) return;

    // 10. Battle state.
    if (voice_started_) PollBattleState();
    if (shut_down()) return;

    // 11. Game window discovery.
    snapshot_mgr::instance().update();
    if (shut_down()) return;

    // 12. Navigation retry and view rectangle.
    browser_view_.Update(now);
}

void VoiceHelperGuide::OnHostMessage(std::string_view text) {
    if (text.empty() || !api_) return;
    NLOG_TRACE("[ingame]OnHostMessage {}", text);
    auto type_pos = reder::bridge::FindJsonValue(text, "type");
    std::string type;
    if (!type_pos || !reder::bridge::DecodeJsonString(text, *type_pos, type)) return;

    if (type == "reload") {
        browser_view_.Reload();
    } else if (type == "navigate") {
        auto url_pos = reder::bridge::FindJsonValue(text, "url");
        std::string url;
        if (url_pos && reder::bridge::DecodeJsonString(text, *url_pos, url) && !url.empty())
            browser_view_.SetUrl(platform::utf8_to_utf16(url));
    } else if (type == "show") {
        browser_view_.Show(reder::bridge::ReadLooseBool(text, reder::bridge::FindJsonValue(text, "visible")));
    } else if (type == "set_input") {
        browser_view_.SetInputEnabled(reder::bridge::ReadLooseBool(text, reder::bridge::FindJsonValue(text, "enabled")));
    } else if (type == "status") {
        PostHostMessage(BuildStatusMessage());
    } else if (type == "login_info") {
        QueryLoginInfo("host_message");
    } else {
        browser_view_.PostRawToPage(std::string(text));
    }
}

std::string VoiceHelperGuide::BuildStatusMessage() {
    bool has_login = false;
    uint64_t zep_id = 0;
    if (auto fn = NIMBO_HOST_SLOT(api_, get_login_info)) {
        VTOM_LoginInfo info{};
        info.size = sizeof(VTOM_LoginInfo);
        if (fn(api_->context, &info) != 0) {
            has_login = true;
            zep_id = info.zep_id;
        }
    }
    std::string s = "{\"type\":\"nimbo-status\",";
    s += browser_view_.StatusFields();
    s += ',';
    s += panel_.StatusFields();
    s += fmt::format(",\"voice_started\":{},\"is_gray\":{},\"has_login\":{},\"zep_id\":{}}}", voice_started_ ? 1 : 0,
                     is_gray_ ? 1 : 0, has_login ? 1 : 0, zep_id);
    return s;
}

void VoiceHelperGuide::QueryLoginInfo(std::string_view reason) {
    const std::string_view why = reason.empty() ? std::string_view("query") : reason;
    if (auto fn = NIMBO_HOST_SLOT(api_, get_login_info)) {
        VTOM_LoginInfo info{};
        info.size = sizeof(VTOM_LoginInfo);
        if (fn(api_->context, &info) != 0) {
            NLOG_KEY("[ingame]login_info {}, zep_id={}", why, info.zep_id);
            return;
        }
    }
    NLOG_KEY("[ingame]login_info {}, not available", why);
}

void VoiceHelperGuide::OnPageMessage(int32_t view_id, std::string_view text) {
    if (text.empty() || !api_) return;
    const uint64_t session = nimbo::host::shutdown_count();
    if (browser_view_.OnPageMessage(view_id, text)) return;
    if (nimbo::host::shutdown_count() != session) return;
    // A JSON text goes as it is; any other text as a JSON string, so the message stays JSON.
    std::string msg = fmt::format("{{\"type\":\"nimbo-page-message\",\"view_id\":{},\"payload\":", view_id);
    if (reder::bridge::IsJsonText(text)) {
        msg += text;
    } else {
        msg += '"';
        reder::bridge::AppendEscapedJsonString(msg, text);
        msg += '"';
    }
    msg += '}';
    PostHostMessage(msg);
}

void VoiceHelperGuide::OnViewEvent(int32_t view_id, int32_t event, int32_t detail) {
    if (!api_) return;
    const uint64_t session = nimbo::host::shutdown_count();
    panel_.OnViewEvent(view_id, event, detail);
    if (nimbo::host::shutdown_count() != session) return;
    browser_view_.OnViewEvent(view_id, event, detail);
    if (nimbo::host::shutdown_count() != session) return;
    PostHostMessage(fmt::format("{{\"type\":\"nimbo-view-event\",\"view_id\":{},\"event\":{},\"detail\":{}}}", view_id,
                                event, detail));
}

void VoiceHelperGuide::PostHostMessage(const std::string &json) {
    if (auto fn = NIMBO_HOST_SLOT(api_, post_host_message)) fn(api_->context, json.c_str());
}

bool VoiceHelperGuide::ExitOverlay() {
    if (auto fn = NIMBO_HOST_SLOT(api_, exit_overlay)) {
        fn(api_->context);
        return true;
    }
    return false;
}

void VoiceHelperGuide::Uninit() {
    // A host that shut us down from inside a slot finds, once the slot returns, that the code
    // after it touches nothing more (nimbo::host::shutdown_count).
    nimbo::host::count_shutdown();
    // Each step runs even when an earlier one threw: a step left out would leave a thread running
    // or the host table in use.
    auto step = [](const char *name, auto &&fn) {
        try {
            fn();
        } catch (const std::exception &e) {
            try {
                NLOG_ERROR("[ingame]Uninit, {} failed: {}", name, e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                NLOG_ERROR("[ingame]Uninit, {} failed", name);
            } catch (...) {
            }
        }
    };
    // 1.
    step("log", [] { NLOG_KEY("[ingame]Uninit"); });
    // 2. Bootstrap workers.
    step("bootstrap workers", [this] { JoinBootstrapWorkers(); });
    // 3. Battle state client.
    step("battle state", [this] { battle_state_.Detach(); });
    // 4. The wake-word library: listening closed, uninitialised, unloaded.
    step("wake-word library", [this] { ReleaseWakeupLibrary(); });
    // 5. Voice service.
    step("voice service", [this] {
        if (voice_) voice_->UnInit();
    });
    voice_.reset();
    // 6. Game window discovery.
    step("game window discovery", [] { snapshot_mgr::instance().shutdown(); });
    // 7. AI helper view.
    step("AI helper view", [this] {
        if (ai_helper_view_) ai_helper_view_->UnInit();
    });
    ai_helper_view_.reset();
    // 8. Helper proxy. Deleted later when Uninit runs inside the proxy's own dispatch (a host
    // that shuts us down from a slot called on a helper event): the dispatch is still on the stack.
    step("helper proxy", [this] {
        if (proxy_) proxy_->UnInit();
    });
    if (proxy_) {
        if (proxy_dispatch_depth_ > 0) {
            retired_proxy_.reset(proxy_);
        } else {
            delete proxy_;
        }
        proxy_ = nullptr;
    }
    // 9. HTTP client; then the settings saves still waiting reach the disk.
    step("HTTP client", [] { ulmo_zep::http_util::http_client::instance().stop(); });
    step("settings saves", [] {
        if (config_helper::Exists()) config_helper::instance().FlushLocalSaves();
    });
    // 10. Popup panel, then the browser view.
    step("popup panel", [this] { panel_.Uninit(); });
    step("browser view", [this] { browser_view_.uninit(); });
    step("shared memory", [this] { shared_mem_.Close(); });
    shared_view_ = nullptr;
    // 11. Queued main-thread tasks are discarded unrun; with them the completions of the
    // configuration's unanswered requests, which the configuration forgets.
    step("main-thread queue", [] { nimbo::main_thread::Shutdown(); });
    step("configuration session", [] {
        if (config_helper::Exists()) config_helper::instance().EndSession();
    });
    // 12. Telemetry, the log and the host table.
    step("telemetry and log", [this] { StopTelemetryAndLog(); });
    api_ = nullptr;
}
