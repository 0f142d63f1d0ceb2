// VoiceHelperGuide: the voice bootstrap. The login ticket starts the backend's gray check and the
// RTC information request; when both are done a gray user's voice feature starts: the voice init
// worker initialises the engine, the wake-word worker loads the wake-word library, and their
// completions (main thread, in that order) make the voice ready and open listening. Afterwards the
// wake-word listening follows the microphone, the battle state and the assistant switch.
#include <json/json.h>

#include <exception>
#include <utility>

#include "base/log.h"
#include "base/main_thread_queue.h"
#include "base/module_threads.h"
#include "config/config_helper.h"
#include "core/voice_backend_answers.h"
#include "core/voice_helper_guide.h"
#include "net/http_client.h"
#include "net/qos_command.h"
#include "net/web_host.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "views/ai_helper_view.h"
#include "voice/voice_runtime.h"
#include "voice/voice_service_proxy.h"
#include "voice/voice_wakeup_api.h"

namespace platform = nimbo::platform;
using ulmo_zep::http_util::http_client;
using ulmo_zep::http_util::http_res;

namespace {

// A response body in a log line: escaped, and cut after 2 KiB (the client accepts 8 MiB).
std::string LogText(const std::string &text) {
    // A 5000-byte body is logged as its first 2048 bytes escaped, then "...(5000 bytes)".
    constexpr size_t kMax = 2048;
    if (text.size() <= kMax) return nimbo::diag::EscapeLogText(text);
    return nimbo::diag::EscapeLogText(std::string_view(text).substr(0, kMax)) +
           fmt::format("...({} bytes)", text.size());
}

// The web host without its scheme: the model connection's host name.
std::string BareHost(const std::string &origin) {
    // Drops everything up to and including the first "://". A value without a scheme is returned
    // unchanged.
    const size_t at = origin.find("://");
    return at == std::string::npos ? origin : origin.substr(at + 3);
}

}  // namespace

// Every timing in the bootstrap goes through here, so an injected clock_ replaces the platform
// tick count for all of them.
uint64_t VoiceHelperGuide::NowMs() const { return clock_ ? clock_() : platform::tick_count_ms(); }

// ---- requests to the backend ------------------------------------------------------------------------

std::string VoiceHelperGuide::BuildIsGrayBody(uint64_t game_id, int32_t account_type) {
    // "from_src" is written both inside "head" and at the top level.
    Json::Value body(Json::objectValue);
    Json::Value head(Json::objectValue);
    head["from_src"] = "vantor_client";
    body["head"] = head;
    body["from_src"] = "vantor_client";
    body["game_id"] = Json::UInt64(game_id);
    body["account_type"] = voice_service_proxy::AccountTypeText(account_type);
    return config_helper::CompactJson(body);  // std::map order: ascending keys
}

std::string VoiceHelperGuide::BuildRtcInfoBody(uint64_t game_id) {
    Json::Value body(Json::objectValue);
    Json::Value head(Json::objectValue);
    head["from_src"] = "vantor_client";
    body["head"] = head;
    body["game_id"] = Json::UInt64(game_id);
    body["from_src"] = "vantor_client";
    return config_helper::CompactJson(body);
}

// Lines are "Name:value". The Cookie line is omitted for an empty token, and the Referer is always
// the web host followed by "/".
std::vector<std::string> VoiceHelperGuide::BuildBackendHeaders(const std::string &token, const std::string &base) {
    std::vector<std::string> lines{"Content-Type:application/json"};
    if (!token.empty()) lines.push_back("Cookie:" + token);
    lines.push_back("Referer:" + base + "/");
    return lines;
}

// url_out is filled before anything can fail, so callers can log it. false means no operation
// could be made or start_task returned 0.
bool VoiceHelperGuide::StartBackendRequest(const std::string &path, std::string body,
                                           std::function<void(const http_res &)> done, std::string &url_out) {
    const std::string base = nimbo::net::GetWebHost();
    url_out = base + path;
    auto op = ulmo_zep::http_util::make_http_op(url_out);
    if (!op) return false;
    op->set_method(ulmo_zep::http_util::kPost)
        .set_timeout(10)
        .set_read_body()
        .set_body(std::move(body))
        .add_headers(BuildBackendHeaders(login_token_, base))
        .set_callback(std::move(done));
    // Certificate errors are ignored only towards the QA and test backends: these requests carry
    // the user's login cookie.
    if (nimbo::net::BackendMayIgnoreCertErrors()) op->set_ignore_cert_errors();
    return http_client::instance().start_task(std::move(op)) != 0;
}

// ---- gray check -------------------------------------------------------------------------------------

void VoiceHelperGuide::RequestIsGray(const std::string &token) {
    NLOG_KEY("[ingame] RequestIsGray, zep_id: {}, game_id: {}, account_type: {}, token length: {}", shared_.vantor_id,
             shared_.game_id, voice_service_proxy::AccountTypeText(shared_.account_type), token.size());
    const std::string body = BuildIsGrayBody(shared_.game_id, shared_.account_type);
    // Without a running client the user is treated as non-gray at once. The QoS record {2, 0, -1}
    // has the failed-request outcome, no elapsed time and error -1.
    if (!http_client::instance().running()) {
        NLOG_ERROR("[ingame] RequestIsGray, http client/task is null, treat as non-gray");
        QosReport(6053, 56, {2, 0, -1});
        is_gray_ = false;
        gray_done_ = true;
        return;
    }
    gray_start_ms_ = NowMs();
    // The callback runs OnIsGrayRes only while bootstrap_generation_ still matches, so a reply
    // from an earlier bootstrap is dropped.
    const uint64_t gen = bootstrap_generation_;
    std::string url = nimbo::net::GetWebHost() + kIsGrayPath;
    NLOG_KEY("[ingame] RequestIsGray, url: {}, body: {}", url, body);
    if (!StartBackendRequest(kIsGrayPath, body,
                             [this, gen](const http_res &res) {
                                 if (gen == bootstrap_generation_) OnIsGrayRes(res);
                             },
                             url)) {
        NLOG_ERROR("[ingame] RequestIsGray, start http task failed, treat as non-gray");
        QosReport(6053, 56, {2, 0, -1});
        is_gray_ = false;
        gray_done_ = true;
    }
}

// Every outcome marks the check done and sends one QoS record. Failures leave is_gray_ false,
// because a.is_gray is set only for a gray user.
void VoiceHelperGuide::OnIsGrayRes(const http_res &res) {
    using namespace nimbo::bootstrap;
    const gray_answer a = ReadIsGrayAnswer(res.status, res.http_code, res.res);
    switch (a.outcome) {
        case kGrayRequestFailed:
            NLOG_ERROR("[ingame] OnIsGrayRes, request failed, status: {}, http_code: {}, res: {}", res.status,
                       res.http_code, LogText(res.res));
            break;
        case kGrayNotJson:
            NLOG_KEY("[ingame] OnIsGrayRes, rsp: {}", LogText(res.res));
            NLOG_ERROR("[ingame] OnIsGrayRes, parse json failed");
            break;
        case kGrayBusinessError:
            NLOG_KEY("[ingame] OnIsGrayRes, rsp: {}", LogText(res.res));
            NLOG_ERROR("[ingame] OnIsGrayRes, business error, error_code: {}, error_message: {}", a.error,
                       LogText(a.error_message));
            break;
        default: NLOG_KEY("[ingame] OnIsGrayRes, rsp: {}", LogText(res.res)); break;
    }
    // The elapsed time is clamped so that it fits the int32 QoS field.
    const uint64_t elapsed = NowMs() - gray_start_ms_;
    QosReport(6053, 56, {a.outcome, static_cast<int32_t>(std::min<uint64_t>(elapsed, INT32_MAX)), a.error});
    is_gray_ = a.is_gray;
    gray_done_ = true;
    NLOG_KEY("[ingame] OnIsGrayRes, is_gray: {}", a.is_gray);
}

// ---- RTC information --------------------------------------------------------------------------------

void VoiceHelperGuide::TryRequestRtcInfoIfReady(const std::string &token) {
    // Does nothing while a request series is running or after one has finished, successfully or
    // not.
    if (rtc_done_ || rtc_in_flight_) return;
    if (shared_.game_id != 0) {
        rtc_in_flight_ = true;
        // A fresh series starts at retry 0 and ends any deferral.
        rtc_deferring_ = false;
        rtc_retry_ = 0;
        RequestRtcInfoByGame(token);
        return;
    }
    // Only the first deferral stamps rtc_defer_start_ms_, so repeated calls while game_id is 0
    // keep the original time.
    if (!rtc_deferring_) {
        rtc_deferring_ = true;
        rtc_defer_start_ms_ = NowMs();
        NLOG_KEY("[ingame] TryRequestRtcInfoIfReady, game_id not ready yet, defer request");
    }
}

// Ends the series without valid info. StartVoiceFeature then falls back to the built-in TTS ids.
void VoiceHelperGuide::RtcInfoFailed(const char *why) {
    NLOG_ERROR("{}", why);
    rtc_info_valid_ = false;
    rtc_done_ = true;
    rtc_in_flight_ = false;
}

void VoiceHelperGuide::RequestRtcInfoByGame(const std::string &token) {
    NLOG_KEY("[ingame] RequestRtcInfoByGame, game_id: {}, retry: {}, token length: {}", shared_.game_id, rtc_retry_,
             token.size());
    const std::string body = BuildRtcInfoBody(shared_.game_id);
    // A client that is not running ends the series at once, without the retries a failed reply
    // gets.
    if (!http_client::instance().running()) {
        RtcInfoFailed("[ingame] RequestRtcInfoByGame, http client/task is null, fallback to hardcoded");
        return;
    }
    const uint64_t gen = bootstrap_generation_;
    NLOG_KEY("[ingame] RequestRtcInfoByGame, url: {}, body: {}", nimbo::net::GetWebHost() + kRtcInfoPath, body);
    std::string url;
    // The generation check drops replies from an earlier bootstrap, as in RequestIsGray.
    if (!StartBackendRequest(kRtcInfoPath, body,
                             [this, gen](const http_res &res) {
                                 if (gen == bootstrap_generation_) OnRtcInfoRes(res);
                             },
                             url))
        RtcInfoFailed("[ingame] RequestRtcInfoByGame, start http task failed, fallback to hardcoded");
}

void VoiceHelperGuide::OnRtcInfoRes(const http_res &res) {
    using nimbo::bootstrap::rtc_failure;
    const nimbo::bootstrap::rtc_answer a = nimbo::bootstrap::ReadRtcInfoAnswer(res.status, res.http_code, res.res);
    if (a.failure == rtc_failure::request_failed) {
        NLOG_ERROR("[ingame] OnRtcInfoRes, request failed, status: {}, http_code: {}, res: {}", res.status, res.http_code,
                   LogText(res.res));
    } else {
        NLOG_KEY("[ingame] OnRtcInfoRes, rsp: {}", LogText(res.res));
    }
    switch (a.failure) {
        case rtc_failure::request_failed: break;
        case rtc_failure::outer_not_json: NLOG_ERROR("[ingame] OnRtcInfoRes, parse outer json failed"); break;
        case rtc_failure::business_error:
            NLOG_ERROR("[ingame] OnRtcInfoRes, business error, error_code: {}, error_message: {}", a.error_code,
                       LogText(a.error_message));
            break;
        case rtc_failure::info_empty: NLOG_ERROR("[ingame] OnRtcInfoRes, rtc_info field is empty"); break;
        case rtc_failure::inner_not_json:
            NLOG_ERROR("[ingame] OnRtcInfoRes, parse inner rtc_info json failed: {}", LogText(a.inner));
            break;
        case rtc_failure::missing_fields:
            NLOG_ERROR(
                "[ingame] OnRtcInfoRes, missing fields, rtc_app_id_empty={}, tts_app_id_empty={}, tts_app_key_empty={}",
                a.rtc_app_id.empty(), a.tts_app_id.empty(), a.tts_app_key.empty());
            break;
        case rtc_failure::none:
            rtc_app_id_ = a.rtc_app_id;
            tts_app_id_ = a.tts_app_id;
            tts_app_key_ = a.tts_app_key;
            rtc_info_valid_ = true;
            rtc_done_ = true;
            rtc_in_flight_ = false;
            NLOG_KEY("[ingame] OnRtcInfoRes, success, rtc_app_id_len={}, tts_app_id_len={}, tts_app_key_len={}",
                     a.rtc_app_id.size(), a.tts_app_id.size(), a.tts_app_key.size());
            return;
    }
    // The first request runs at retry 0. Each failed reply with rtc_retry_ at 0, 1 or 2 sends one
    // more, so four requests are tried before giving up at 3.
    if (rtc_retry_ > 2) {
        RtcInfoFailed("[ingame] OnRtcInfoRes, all retries failed, fallback to hardcoded config");
        return;
    }
    ++rtc_retry_;
    NLOG_WARN("[ingame] OnRtcInfoRes, retry {}/{}", rtc_retry_, 3);
    // The retry is sent at once, with the current login_token_ rather than the token the series
    // began with.
    RequestRtcInfoByGame(login_token_);
}

// ---- starting the voice feature -----------------------------------------------------------------------

void VoiceHelperGuide::OnGrayCheckComplete() {
    // The feature starts only for a gray user with ai_helper_new non-zero. RTC info failure alone
    // does not stop it.
    NLOG_KEY("[ingame] OnGrayCheckComplete, is_gray: {}, ai_helper_new: {}, rtc_info_valid: {}", is_gray_,
             shared_.ai_helper_new, rtc_info_valid_);
    if (!is_gray_) {
        NLOG_WARN("[ingame] OnGrayCheckComplete, not gray user, voice feature disabled");
    } else if (shared_.ai_helper_new == 0) {
        NLOG_WARN("[ingame] OnGrayCheckComplete, ai_helper_new switch is off, voice feature disabled");
    } else {
        StartVoiceFeature();
    }
}

void VoiceHelperGuide::StartVoiceFeature() {
    // voice_started_ is set only after the proxy check, so a call made without a proxy does not
    // block a later one.
    if (voice_started_) return;
    if (!voice_) {
        NLOG_ERROR("[ingame] StartVoiceFeature, voice_service_proxy_ is null");
        return;
    }
    voice_started_ = true;
    NLOG_KEY("[ingame] StartVoiceFeature, gray user, start voice feature, rtc_info_valid={}", rtc_info_valid_);
    voice_->StartHotkeyHook();
    if (shared_.game_id == 0) NLOG_WARN("[ingame]GetID: shared memory game_id is 0, Helper may not have written it yet");
    battle_state_.Init(shared_.game_id);

    // The TTS id and key come as a pair: both from the backend, or both built in.
    const std::string tts_id = rtc_info_valid_ ? tts_app_id_ : kFallbackTtsAppId;
    const std::string tts_key = rtc_info_valid_ ? tts_app_key_ : kFallbackTtsAppKey;
    // On fallback no RTC app id is set, and the proxy keeps whatever it already had.
    if (rtc_info_valid_ && !rtc_app_id_.empty()) {
        voice_->SetRtcAppId(rtc_app_id_);
        NLOG_KEY("[ingame] StartVoiceFeature, apply backend rtc_app_id");
    } else {
        NLOG_WARN("[ingame] StartVoiceFeature, use fallback rtc_app_id (hardcoded)");
    }

    // The voice init worker works on its own copies: the game id and account type the main thread
    // may rewrite on a settings change are passed in, never read from the orchestrator.
    struct voice_init_context {
        std::shared_ptr<voice_service_proxy> voice;
        std::string token;
        uint64_t zep_id;
        std::string tts_id, tts_key, voice_name;
        uint64_t game_id;
        int32_t account_type;
        uint32_t server_mode;
        std::string llm_host;
    };
    // Aggregate order follows the fields: voice, token, zep_id, tts_id, tts_key, voice_name,
    // game_id, account_type, server_mode, llm_host.
    voice_init_context ctx{voice_,  login_token_,     shared_.vantor_id,   tts_id,
                           tts_key, kTtsVoiceName,    shared_.game_id,     shared_.account_type,
                           nimbo::net::DebugServerMode(), BareHost(nimbo::net::GetWebHost())};
    try {
        // ctx is moved in, and its shared_ptr keeps the proxy alive for the worker. The worker
        // uses this only to write tts_ok_ and voice_init_done_.
        voice_init_worker_ = nimbo::module_threads::start([this, ctx = std::move(ctx)] {
            NLOG_KEY("[ingame] Voice async init thread started");
            bool tts_ok = false;
            // An engine failure skips TTS, RTC and LLM, leaving tts_ok false.
            if (!ctx.voice->InitEngine()) {
                NLOG_ERROR("[ingame] Voice async init, InitEngine failed");
            } else {
                tts_ok = ctx.voice->InitTTS(ctx.tts_id, ctx.tts_key, ctx.voice_name);
                // Without a login token only the TTS is initialised.
                if (ctx.token.empty()) {
                    NLOG_WARN("[ingame] Voice async init, login_token is empty, skip RTC/LLM init");
                } else {
                    // The rtc_inited and llm_inited checks keep an already initialised RTC or LLM
                    // from being set up again.
                    if (!ctx.voice->rtc_inited()) {
                        if (ctx.game_id == 0)
                            NLOG_WARN("[ingame] InitRTC: game_id from shared memory is 0, Helper may not have written it yet");
                        ctx.voice->InitRTC(ctx.zep_id, std::to_string(ctx.game_id), ctx.account_type);
                    }
                    if (!ctx.voice->llm_inited()) {
                        NLOG_KEY("[ingame] InitLLM, server_mode={}, host={}", ctx.server_mode, ctx.llm_host);
                        ctx.voice->InitLLM(ctx.llm_host, 443, kLlmPath, ctx.token, true);
                    }
                }
            }
            // tts_ok_ is written before the release store, so a reader that acquires
            // voice_init_done_ sees it.
            tts_ok_ = tts_ok;
            voice_init_done_.store(true, std::memory_order_release);
            NLOG_KEY("[ingame] Voice async init thread done, tts: {}", tts_ok);
        });
    } catch (const std::exception &e) {
        // When the thread cannot start, the init is still marked done with TTS failed, so the
        // completion path runs. Only std::exception is caught here.
        NLOG_ERROR("[ingame] StartVoiceFeature, voice init thread cannot start: {}", e.what());
        tts_ok_ = false;
        voice_init_done_.store(true, std::memory_order_release);
    }

    // The runtime directory is looked up on this thread, before the worker starts, and passed in
    // by value.
    const std::u16string runtime_dir = nimbo::voice::FindVoiceRuntimeDir();
    try {
        wakeup_init_worker_ = nimbo::module_threads::start([this, runtime_dir] {
            NLOG_KEY("[ingame] Wakeup async init thread started");
            wakeup_entries e;
            // The library search directory is process-wide; the engine loader uses it too.
            if (!runtime_dir.empty()) platform::set_library_search_dir(runtime_dir);
            // The load counts as failed on a non-zero error code or a null handle.
            const uint32_t err = platform::load_library(platform::utf8_to_utf16(kVoiceWakeupLibrary), true, e.lib);
            if (err != 0 || !e.lib) {
                NLOG_ERROR("[ingame] Wakeup async init, Could not load vox_wakeup.dll, error: {}", err);
                wakeup_ok_ = false;
                wakeup_init_done_.store(true, std::memory_order_release);
                return;
            }
            // A symbol that cannot be found leaves its entry null.
            auto resolve = [&e](const char *name, auto &fn) {
                void *sym = nullptr;
                if (platform::find_symbol(e.lib, name, sym) == 0 && sym) fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
            };
            resolve(kOpenListenVoiceExport, e.open_listen);
            resolve(kCloseListenVoiceExport, e.close_listen);
            resolve(kUninitVoiceWakeupExport, e.uninit);
            resolve(kRegOnVoiceWakeUpExport, e.reg_on_wake);
            resolve(kSetVoiceWakeupLogCallbackExport, e.set_log_callback);
            resolve(kSetVoiceWakeupLogLevelExport, e.set_log_level);
            // Only open_listen, close_listen and reg_on_wake are required. uninit and the two log
            // entries may be missing.
            const bool ok = e.open_listen && e.close_listen && e.reg_on_wake;
            // The entries and library handle are stored even when not ok, so ReleaseWakeupLibrary
            // can still release the library.
            wakeup_ = e;
            wakeup_ok_ = ok;
            wakeup_init_done_.store(true, std::memory_order_release);
            NLOG_KEY("[ingame] Wakeup async init thread done, success: {}", ok);
        });
    } catch (const std::exception &e) {
        NLOG_ERROR("[ingame] StartVoiceFeature, wake-word init thread cannot start: {}", e.what());
        wakeup_ok_ = false;
        wakeup_init_done_.store(true, std::memory_order_release);
    }
}

void VoiceHelperGuide::OnVoiceInitComplete() {
    // Joined first, so the worker no longer touches the engine or tts_ok_ when the engine is
    // marked ready.
    if (voice_init_worker_.joinable()) voice_init_worker_.join();
    NLOG_KEY("[ingame] OnVoiceInitComplete, success: {}", tts_ok_);
    // Joined: from now on the main thread may use the engine.
    if (voice_) voice_->MarkEngineReady();
    if (tts_ok_) NLOG_KEY("[ingame] OnVoiceInitComplete, voice ready");
    else NLOG_ERROR("[ingame] OnVoiceInitComplete, voice init failed");
}

void VoiceHelperGuide::WakeupLogCallback(int level, const char *text, void *) {
    if (!text) return;
    const std::string body = nimbo::diag::EscapeLogText(text);
    // Library levels map as 0 to trace, 2 to warn and 3 to error. Level 1 and any unknown level
    // log as key.
    switch (level) {
        case 0: NLOG_TRACE("{}", body); break;
        case 2: NLOG_WARN("{}", body); break;
        case 3: NLOG_ERROR("{}", body); break;
        default: NLOG_KEY("{}", body); break;
    }
}

void VoiceHelperGuide::OnWakeupInitComplete() {
    // Joined before wakeup_ and wakeup_ok_ are read, since the worker wrote them.
    if (wakeup_init_worker_.joinable()) wakeup_init_worker_.join();
    NLOG_KEY("[ingame] OnWakeupInitComplete, success: {}", wakeup_ok_);
    if (wakeup_ok_) {
        if (wakeup_.set_log_callback) {
            wakeup_.set_log_callback(&WakeupLogCallback, nullptr);
            NLOG_KEY("[ingame] OnWakeupInitComplete, Voice wakeup log callback registered");
        }
        if (voice_) {
            voice_->SetWakeWordAllowed(true);
            // Runs on the library's thread: it only hands the wake to the main thread, where the
            // voice service's state lives. After Uninit closed the gate nothing is posted.
            wake_gate_ = std::make_shared<std::atomic<bool>>(true);
            std::weak_ptr<voice_service_proxy> weak = voice_;
            // The callable holds only a weak_ptr, so a posted wake does not keep the proxy alive
            // and is dropped once it is gone.
            const std::function<void()> on_wake = [weak, gate = wake_gate_] {
                if (!gate->load(std::memory_order_acquire)) return;
                nimbo::main_thread::Post([weak] {
                    if (auto voice = weak.lock()) voice->OnWakeupFromVoiceWakeup();
                });
            };
            wakeup_.reg_on_wake(on_wake);
            NLOG_KEY("[ingame] OnWakeupInitComplete, Voice wakeup callback registered");
            // Each resync stores the new microphone state and reapplies it with resync true, which
            // reopens listening that is already on.
            voice_->SetWakeupResyncCallback([this](bool mic_enabled) {
                mic_on_ = mic_enabled;
                ApplyWakeupState(mic_enabled);
            });
            mic_callback_registered_ = true;
            const Json::Value cfg = config_helper::instance().GetLocalConfig();
            // A stored mic_enabled that is not a bool reads as true.
            mic_on_ = cfg.get("mic_enabled", true).isBool() ? cfg["mic_enabled"].asBool() : true;
            // ApplyWakeupState did nothing before mic_callback_registered_ was set, so this call
            // opens listening for the first time.
            ApplyWakeupState(false);
        }
    } else {
        NLOG_ERROR("[ingame] OnWakeupInitComplete, vox_wakeup load failed");
    }
    // NotifyVoiceComponentReady.
    if (shared_.ai_helper_new != 0) {
        NLOG_KEY("[ingame] NotifyVoiceComponentReady, notify panel");
        if (ai_helper_view_) ai_helper_view_->OnVoiceComponentReady();
    } else {
        NLOG_KEY("[ingame] NotifyVoiceComponentReady, skip show, ai_helper_new=0");
    }
}

// Listening follows target = mic on, not in battle, and switch on.
void VoiceHelperGuide::ApplyWakeupState(bool resync) {
    if (!mic_callback_registered_ || !wakeup_.open_listen || !wakeup_.close_listen) return;
    const bool target = mic_on_ && !battle_blocking_ && shared_.ai_helper_new != 0;
    // With target equal to listening_, the call returns unless both are on and resync is set. In
    // that case listening is closed and reopened.
    if (target == listening_ && (!target || !resync)) return;
    if (listening_) {
        wakeup_.close_listen();
        listening_ = false;
    }
    if (target) {
        wakeup_.open_listen();
        listening_ = true;
    }
    // The proxy is told the new target after each change of the listening state, and after each
    // reopen.
    if (voice_) voice_->SetWakeWordAllowed(target);
    NLOG_KEY("[ingame] ApplyWakeupState, listening={} (mic={} battle_blocking={} ai_helper_new={} resync={})", target,
             mic_on_, battle_blocking_, shared_.ai_helper_new, resync);
}

void VoiceHelperGuide::PollBattleState() {
    const uint64_t now = NowMs();
    // Polls at most once per 1000 ms, and the first call always polls. With the last poll at 5000,
    // a call at 5600 is skipped and one at 6000 polls.
    if (battle_polled_ && now - last_battle_poll_ms_ < 1000) return;
    battle_polled_ = true;
    last_battle_poll_ms_ = now;
    const bool blocking = battle_state_.Poll() == vt_battle_state_client::kInBattle;
    if (blocking == battle_blocking_) return;
    battle_blocking_ = blocking;
    NLOG_KEY("[ingame] PollBattleState, battle_blocking -> {}", blocking);
    if (voice_) {
        voice_->SendClientMessage("in_battle", blocking ? 1 : 0);
        voice_->SetBattleBlocking(blocking);
        // Entering a battle closes a voice session that is not idle, with close reason 5.
        if (blocking && !voice_->IsIdle()) {
            voice_->SetCloseReason(5);
            voice_->OnManualClose();
        }
    }
    // Runs after battle_blocking_ is updated, so listening stops when a battle starts and may
    // reopen when it ends.
    ApplyWakeupState(false);
}

void VoiceHelperGuide::JoinBootstrapWorkers() {
    if (voice_init_worker_.joinable()) voice_init_worker_.join();
    if (wakeup_init_worker_.joinable()) wakeup_init_worker_.join();
}

// Uninit step 4. Listening is closed first, so no listening thread runs when the library goes;
// without its uninitialise entry the library may still hold threads, so it stays loaded, with the
// wake callable and the log callback taken back from it.
void VoiceHelperGuide::ReleaseWakeupLibrary() {
    // The gate closes first, so a wake already running on a library thread posts nothing.
    if (wake_gate_) wake_gate_->store(false, std::memory_order_release);
    wake_gate_.reset();
    if (listening_ && wakeup_.close_listen) wakeup_.close_listen();
    listening_ = false;
    const bool can_unload = wakeup_.uninit != nullptr;
    // Clearing the callbacks applies only when the library has no uninitialise entry and both
    // wakeup_init_handled_ and wakeup_ok_ are set.
    if (!can_unload && wakeup_init_handled_ && wakeup_ok_) {
        // Left loaded, it may outlive this module (the host may unload us): it keeps no callable
        // or log callback whose code would go with us.
        if (wakeup_.reg_on_wake) wakeup_.reg_on_wake(VoiceWakeupCallable{});
        if (wakeup_.set_log_callback) wakeup_.set_log_callback(nullptr, nullptr);
    }
    if (wakeup_.uninit) {
        wakeup_.uninit();
        NLOG_KEY("[ingame]Uninit, Voice wakeup uninitialized");
    }
    // The handle is kept before wakeup_ is reset, since the reset clears every entry including
    // lib.
    const platform::library_handle lib = wakeup_.lib;
    wakeup_ = wakeup_entries{};
    if (lib) {
        if (can_unload) {
            platform::free_library(lib);
            NLOG_KEY("[ingame]Uninit, Voice wakeup DLL freed");
        } else {
            NLOG_WARN("[ingame]Uninit, vox_wakeup.dll has no UninitVoiceWakeup, left loaded");
        }
    }
    // Until OnWakeupInitComplete runs again, ApplyWakeupState returns at once.
    mic_callback_registered_ = false;
}
