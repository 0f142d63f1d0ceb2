// voice_service_proxy: the engine library and the engine's three initialisations (voice bootstrap
// worker), the authentication-token cache (any thread) and the identifiers.
#include "voice/voice_service_proxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "config/config_helper.h"
#include "net/qos_command.h"
#include "net/web_host.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "voice/voice_runtime.h"

// Returns true at once once an engine is published; otherwise it finds the runtime directory,
// loads the library and wires the engine. A null module means the load itself failed.
bool voice_service_proxy::InitEngine() {
    // Acquire pairs with the release store under token_mu_, so a thread that sees the engine also
    // sees the callbacks and token set on it.
    if (voice_helper_.load(std::memory_order_acquire)) return true;
    const nimbo::voice::voice_engine_load loaded = nimbo::voice::LoadVoiceEngine(nimbo::voice::FindVoiceRuntimeDir());
    if (!loaded.module) {
        NLOG_ERROR("[voice_service_proxy] InitEngine, Failed to load vox_rtc.dll, error: {}", loaded.error);
        return false;
    }
    if (!loaded.engine || !loaded.destroy) {
        // The loader creates no engine without DestroyVoiceHelper, so the library can be freed.
        NLOG_ERROR("[voice_service_proxy] InitEngine, Failed to get factory functions from vox_rtc.dll");
        nimbo::platform::free_library(loaded.module);
        return false;
    }
    engine_lib_ = loaded.module;
    create_engine_ = loaded.create;
    destroy_engine_ = loaded.destroy;
    IVoiceHelper *engine = loaded.engine;
    // The callbacks first, in this order; the engine calls them on its own threads.
    engine->SetASRCallback(&AsrCallback, this);
    engine->SetLLMCallback(&LlmCallback, this);
    engine->SetStateCallback(&StateCallback, this);
    engine->SetTTSCompleteCallback(&TtsCompleteCallback, this);
    engine->SetErrorCallback(&ErrorCallback, this);
    // The log callback gets no user pointer; every other callback receives this proxy.
    engine->SetLogCallback(&LogCallback, nullptr);
    {
        // Published under the token mutex: a token that UpdateAuthToken cached before is applied
        // here, one that comes after finds the engine. Either way exactly once.
        nimbo::MutexLock lk(token_mu_);
        if (!auth_token_.empty()) {
            engine->SetAuthToken(auth_token_.c_str());
            NLOG_KEY("[voice_service_proxy] InitEngine, apply cached auth token, length={}", auth_token_.size());
        }
        voice_helper_.store(engine, std::memory_order_release);
    }
    NLOG_KEY("[voice_service_proxy] InitEngine success");
    return true;
}

// Needs InitEngine to have published the engine. On success it marks TTS ready and only then
// pushes the current speaker settings to the engine.
bool voice_service_proxy::InitTTS(const std::string &app_id, const std::string &app_key, const std::string &voice_type) {
    IVoiceHelper *engine = voice_helper_.load(std::memory_order_acquire);
    if (!engine) {
        NLOG_ERROR("[voice_service_proxy] InitTTS failed, voice_helper_ is nullptr");
        return false;
    }
    const bool ok = engine->InitTTS(app_id.c_str(), app_key.c_str(), voice_type.c_str());
    if (ok) {
        tts_inited_.store(true, std::memory_order_release);
        NLOG_KEY("[voice_service_proxy] InitTTS success");
        ApplySpeakerSettingsToVoiceHelper();
    } else {
        NLOG_ERROR("[voice_service_proxy] InitTTS failed");
    }
    // All three initialisations report the same event: the first value tells them apart (1 RTC, 2
    // TTS, 3 LLM) and the second is 0 on success or -1 on failure.
    QosReport(6053, 29, {2, ok ? 0 : -1});
    return ok;
}

// Builds the engine's RTC configuration from a fresh user id on every call, the zep id as decimal
// text, the account text and the stop-voice-chat URL.
bool voice_service_proxy::InitRTC(uint64_t zep_id, const std::string &game_id, int32_t account_type) {
    IVoiceHelper *engine = voice_helper_.load(std::memory_order_acquire);
    if (!engine) {
        NLOG_ERROR("[voice_service_proxy] InitRTC failed, voice_helper_ is nullptr");
        return false;
    }
    const std::string user_id = NewIdentifier();
    const std::string zep_text = std::to_string(zep_id);
    const std::string stop_url = StopVoiceChatUrl();
    std::string app_id = rtc_app_id_;
    if (app_id.empty()) {
        NLOG_WARN("[voice_service_proxy] InitRTC, rtc_app_id_ empty, fallback to hardcoded default: {}", kDefaultRtcAppId);
        app_id = kDefaultRtcAppId;
    }
    const char *account = AccountTypeText(account_type);
    // The config holds pointers into the local strings above; they stay alive until InitRTC
    // returns.
    const VoiceRtcConfig config{app_id.c_str(), "", "", user_id.c_str(), "", zep_text.c_str(),
                                game_id.c_str(), account, stop_url.c_str()};
    const bool ok = engine->InitRTC(&config);
    if (ok) {
        // zep_id_ is stored only when the engine accepts the configuration, and before rtc_inited_
        // is set.
        zep_id_.store(zep_id, std::memory_order_release);
        rtc_inited_.store(true, std::memory_order_release);
        NLOG_KEY("[voice_service_proxy] InitRTC success, uid={}, zep_id={}, game_id={}, account_type={}, stop_url={}",
                 user_id, zep_id, game_id, account, stop_url);
        const Json::Value cfg = config_helper::instance().GetLocalConfig();
        // A saved value that is not a boolean counts as enabled; the engine's mute is the inverse
        // of the saved switch.
        const bool mic_enabled = cfg.get("mic_enabled", true).isBool() ? cfg["mic_enabled"].asBool() : true;
        engine->SetMicMuted(!mic_enabled);
        NLOG_KEY("[voice_service_proxy] InitRTC, restore mic_enabled from config: {}", mic_enabled);
        NCONSOLE("voice", "从配置恢复麦克风状态: %s", mic_enabled ? "开启" : "静音");
    } else {
        NLOG_ERROR("[voice_service_proxy] InitRTC failed");
    }
    QosReport(6053, 29, {1, ok ? 0 : -1});
    return ok;
}

// On success a new session id is made for the requests that follow; it is written under
// session_mu_ and before llm_inited_ is set.
bool voice_service_proxy::InitLLM(const std::string &host, unsigned port, const std::string &path,
                                  const std::string &token, bool use_tls) {
    IVoiceHelper *engine = voice_helper_.load(std::memory_order_acquire);
    if (!engine) {
        NLOG_ERROR("[voice_service_proxy] InitLLM failed, voice_helper_ is nullptr");
        return false;
    }
    const bool ok = engine->InitLLM(host.c_str(), port, path.c_str(), token.c_str(), use_tls);
    if (ok) {
        std::string id = NewIdentifier();
        {
            nimbo::MutexLock lk(session_mu_);
            session_id_ = id;
        }
        llm_inited_.store(true, std::memory_order_release);
        NLOG_KEY("[voice_service_proxy] InitLLM success, session_id={}", id);
    } else {
        NLOG_ERROR("[voice_service_proxy] InitLLM failed");
    }
    QosReport(6053, 29, {3, ok ? 0 : -1});
    return ok;
}

// Caches the token for a later InitEngine and applies it at once when the engine exists; a
// repeated call overwrites the cache and sends again.
void voice_service_proxy::UpdateAuthToken(const std::string &token) {
    // Held for the whole call: InitEngine publishes the engine under the same mutex.
    nimbo::MutexLock lk(token_mu_);
    auth_token_ = token;
    if (IVoiceHelper *engine = voice_helper_.load(std::memory_order_acquire)) {
        engine->SetAuthToken(auth_token_.c_str());
        NLOG_KEY("[voice_service_proxy] UpdateAuthToken, token length={}", token.size());
    } else {
        NLOG_WARN("[voice_service_proxy] UpdateAuthToken cached, engine not ready yet, token length={}", token.size());
    }
}

// ---- identifiers ----------------------------------------------------------------------------------

std::string voice_service_proxy::FormatGuid(const uint8_t g[16]) {
    // Data1, Data2 and Data3 are little-endian in memory; Data4 is eight bytes in order.
    const uint32_t d1 = static_cast<uint32_t>(g[0]) | static_cast<uint32_t>(g[1]) << 8 |
                        static_cast<uint32_t>(g[2]) << 16 | static_cast<uint32_t>(g[3]) << 24;
    // Example: bytes 01 02 03 04 at g[0..3] give d1 = 0x04030201, printed "04030201". The result
    // is 32 lowercase hex digits without dashes, and buf holds them plus the terminator.
    const unsigned d2 = static_cast<unsigned>(g[4]) | static_cast<unsigned>(g[5]) << 8;
    const unsigned d3 = static_cast<unsigned>(g[6]) | static_cast<unsigned>(g[7]) << 8;
    char buf[33];
    std::snprintf(buf, sizeof buf, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", d1, d2, d3, g[8], g[9], g[10],
                  g[11], g[12], g[13], g[14], g[15]);
    return buf;
}

std::string voice_service_proxy::FormatFallbackIdentifier(uint64_t steady_count, uint32_t r1, uint32_t r2) {
    char buf[33];
    // 16 + 8 + 8 hex digits, 32 in all: a count of 0x2a with r1 = r2 = 0 gives fourteen zeros,
    // "2a", then sixteen zeros.
    std::snprintf(buf, sizeof buf, "%016llx%08x%08x", static_cast<unsigned long long>(steady_count), r1, r2);
    return buf;
}

std::string voice_service_proxy::NewIdentifier() {
    std::array<uint8_t, 16> g{};
    // A GUID when the platform can make one; otherwise the steady-clock count and two std::rand
    // values, in the same 32-digit shape.
    if (nimbo::platform::new_guid(g)) return FormatGuid(g.data());
    const auto count = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto r1 = static_cast<uint32_t>(std::rand());
    const auto r2 = static_cast<uint32_t>(std::rand());
    return FormatFallbackIdentifier(count, r1, r2);
}

// Account type 1 maps to "chatly"; every other value, including 0 and negatives, maps to "pingo".
const char *voice_service_proxy::AccountTypeText(int32_t account_type) { return account_type == 1 ? "chatly" : "pingo"; }

std::string voice_service_proxy::StopVoiceChatUrl() { return nimbo::net::GetWebHost() + kStopVoiceChatPath; }
