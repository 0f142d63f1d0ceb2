// The catalogue of page messages. Srv_InGame_ classes are services the page calls with
// "nimbo-service" (cmd = the class name; the same instance carries the request and the reply);
// Msg_InGame_ classes are notifications the module broadcasts (cmd = the class name).
// Fields are bound in the order listed; see msg_base.h for the reading rules.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/msg_base.h"

// clang-format off
// page -> module service; guide browser view
class Srv_InGame_GetLoginTicket final : public msg_base {
public:
    Srv_InGame_GetLoginTicket() : msg_base("Srv_InGame_GetLoginTicket") {}
    ~Srv_InGame_GetLoginTicket() override;
    std::string ticket = field("ticket", &ticket);
};

// page -> module service; guide browser view
class Srv_InGame_WebLog final : public msg_base {
public:
    Srv_InGame_WebLog() : msg_base("Srv_InGame_WebLog") {}
    ~Srv_InGame_WebLog() override;
    std::string log = field("log", &log);
};

// page -> module service; guide browser view
class Srv_InGame_GetZoneVersion final : public msg_base {
public:
    Srv_InGame_GetZoneVersion() : msg_base("Srv_InGame_GetZoneVersion") {}
    ~Srv_InGame_GetZoneVersion() override;
    std::string zone = field("zone", &zone);
    std::string version = field("version", &version);
    std::string account_id = field("account_id", &account_id);
};

// page -> module service; AI helper view
class Srv_InGame_WebInit final : public msg_base {
public:
    Srv_InGame_WebInit() : msg_base("Srv_InGame_WebInit") {}
    ~Srv_InGame_WebInit() override;
};

// page -> module service; AI helper view
class Srv_InGame_ReqAllowUseHelper final : public msg_base {
public:
    Srv_InGame_ReqAllowUseHelper() : msg_base("Srv_InGame_ReqAllowUseHelper") {}
    ~Srv_InGame_ReqAllowUseHelper() override;
    int32_t is_allow = field("is_allow", &is_allow);
};

// page -> module service; AI helper view
class Srv_InGame_ReqAllowVoiceWakeup final : public msg_base {
public:
    Srv_InGame_ReqAllowVoiceWakeup() : msg_base("Srv_InGame_ReqAllowVoiceWakeup") {}
    ~Srv_InGame_ReqAllowVoiceWakeup() override;
    int32_t is_allow = field("is_allow", &is_allow);
};

// page -> module service; AI helper view
class Srv_InGame_CloseVoiceHelper final : public msg_base {
public:
    Srv_InGame_CloseVoiceHelper() : msg_base("Srv_InGame_CloseVoiceHelper") {}
    ~Srv_InGame_CloseVoiceHelper() override;
};

// page -> module service; web panel view
class Srv_InGame_OpenWebPanel final : public msg_base {
public:
    Srv_InGame_OpenWebPanel() : msg_base("Srv_InGame_OpenWebPanel") {}
    ~Srv_InGame_OpenWebPanel() override;
    std::string url = field("url", &url);
    std::string title = field("title", &title);
    int32_t x = field("x", &x);
    int32_t y = field("y", &y);
    int32_t width = field("width", &width);
    int32_t height = field("height", &height);
    int32_t ok = field("ok", &ok);
};

// page -> module service; web panel view
class Srv_InGame_ClosePanel final : public msg_base {
public:
    Srv_InGame_ClosePanel() : msg_base("Srv_InGame_ClosePanel") {}
    ~Srv_InGame_ClosePanel() override;
    int32_t ok = field("ok", &ok);
};

// page -> module service; voice service
class Srv_InGame_OpenVoiceListen final : public msg_base {
public:
    Srv_InGame_OpenVoiceListen() : msg_base("Srv_InGame_OpenVoiceListen") {}
    ~Srv_InGame_OpenVoiceListen() override;
};

// page -> module service; voice service
class Srv_InGame_CloseVoiceListen final : public msg_base {
public:
    Srv_InGame_CloseVoiceListen() : msg_base("Srv_InGame_CloseVoiceListen") {}
    ~Srv_InGame_CloseVoiceListen() override;
};

// page -> module service; voice service
class Srv_InGame_SendQuery final : public msg_base {
public:
    Srv_InGame_SendQuery() : msg_base("Srv_InGame_SendQuery") {}
    ~Srv_InGame_SendQuery() override;
    std::string query = field("query", &query);
    std::string type = field("type", &type);
    jsonb::string_list images = field("images", &images);
};

// page -> module service; voice service
class Srv_InGame_SetMicMuted final : public msg_base {
public:
    Srv_InGame_SetMicMuted() : msg_base("Srv_InGame_SetMicMuted") {}
    ~Srv_InGame_SetMicMuted() override;
    bool muted = field("muted", &muted);
};

// page -> module service; voice service
class Srv_InGame_SetSpeakerVolume final : public msg_base {
public:
    Srv_InGame_SetSpeakerVolume() : msg_base("Srv_InGame_SetSpeakerVolume") {}
    ~Srv_InGame_SetSpeakerVolume() override;
    int32_t value = field("value", &value);
};

// page -> module service; voice service
class Srv_InGame_SetSpeakerMuted final : public msg_base {
public:
    Srv_InGame_SetSpeakerMuted() : msg_base("Srv_InGame_SetSpeakerMuted") {}
    ~Srv_InGame_SetSpeakerMuted() override;
    bool muted = field("muted", &muted);
};

// page -> module service; voice service
class Srv_InGame_PlayTTS final : public msg_base {
public:
    Srv_InGame_PlayTTS() : msg_base("Srv_InGame_PlayTTS") {}
    ~Srv_InGame_PlayTTS() override;
    std::string query = field("query", &query);
};

// page -> module service; voice service
class Srv_InGame_CoordinateChange final : public msg_base {
public:
    Srv_InGame_CoordinateChange() : msg_base("Srv_InGame_CoordinateChange") {}
    ~Srv_InGame_CoordinateChange() override;
    int32_t x = field("x", &x);
    int32_t y = field("y", &y);
};

// page -> module service; voice service
class Srv_InGame_ButtonClick final : public msg_base {
public:
    Srv_InGame_ButtonClick() : msg_base("Srv_InGame_ButtonClick") {}
    ~Srv_InGame_ButtonClick() override;
    std::string action = field("action", &action);
    std::string params = field("params", &params);
};

// page -> module service; voice service
class Srv_InGame_SettingChanged final : public msg_base {
public:
    Srv_InGame_SettingChanged() : msg_base("Srv_InGame_SettingChanged") {}
    ~Srv_InGame_SettingChanged() override;
    std::string params = field("params", &params);
};

// module -> page; guide browser view, AI helper view
class Msg_InGame_NoticeLoginTicket final : public msg_base {
public:
    Msg_InGame_NoticeLoginTicket() : msg_base("Msg_InGame_NoticeLoginTicket") {}
    ~Msg_InGame_NoticeLoginTicket() override;
    std::string ticket = field("ticket", &ticket);
};

// module -> page; AI helper view
class Msg_InGame_NoticeUserContext final : public msg_base {
public:
    Msg_InGame_NoticeUserContext() : msg_base("Msg_InGame_NoticeUserContext") {}
    ~Msg_InGame_NoticeUserContext() override;
    uint64_t game_id = field("game_id", &game_id);
    std::string account_type = field("account_type", &account_type);
};

// module -> page; AI helper view
class Msg_InGame_ResolutionChange final : public msg_base {
public:
    Msg_InGame_ResolutionChange() : msg_base("Msg_InGame_ResolutionChange") {}
    ~Msg_InGame_ResolutionChange() override;
    int32_t width = field("width", &width);
    int32_t height = field("height", &height);
    int32_t window_mode = field("window_mode", &window_mode);
};

// page -> module broadcast (AI helper view listens) and module -> page (orchestrator)
class Msg_InGame_SettingChanged final : public msg_base {
public:
    Msg_InGame_SettingChanged() : msg_base("Msg_InGame_SettingChanged") {}
    ~Msg_InGame_SettingChanged() override;
};

// module -> page; voice service
class Msg_InGame_NoticeHelperSetting final : public msg_base {
public:
    Msg_InGame_NoticeHelperSetting() : msg_base("Msg_InGame_NoticeHelperSetting") {}
    ~Msg_InGame_NoticeHelperSetting() override;
    int32_t mic_enabled = field("mic_enabled", &mic_enabled);
    int32_t ai_helper_new = field("ai_helper_new", &ai_helper_new);
    int32_t beginner_tips_new = field("beginner_tips_new", &beginner_tips_new);
    int32_t vol = field("vol", &vol);
    int32_t vol_enabled = field("vol_enabled", &vol_enabled);
    std::string hotkey = field("hotkey", &hotkey);
};

// module -> page; voice service
class Msg_InGame_AIModelResponse final : public msg_base {
public:
    Msg_InGame_AIModelResponse() : msg_base("Msg_InGame_AIModelResponse") {}
    ~Msg_InGame_AIModelResponse() override;
    std::string raw = field("raw", &raw);
    std::string type = field("type", &type);
    bool is_done = field("is_done", &is_done);
};

// module -> page; voice service
class Msg_InGame_AIStructuredResponse final : public msg_base {
public:
    Msg_InGame_AIStructuredResponse() : msg_base("Msg_InGame_AIStructuredResponse") {}
    ~Msg_InGame_AIStructuredResponse() override;
    std::string type = field("type", &type);
    std::string raw = field("raw", &raw);
};

// module -> page; voice service
class Msg_InGame_AIReport final : public msg_base {
public:
    Msg_InGame_AIReport() : msg_base("Msg_InGame_AIReport") {}
    ~Msg_InGame_AIReport() override;
    std::string raw = field("raw", &raw);
};

// module -> page; voice service
class Msg_InGame_AIVoiceContent final : public msg_base {
public:
    Msg_InGame_AIVoiceContent() : msg_base("Msg_InGame_AIVoiceContent") {}
    ~Msg_InGame_AIVoiceContent() override;
    std::string content = field("content", &content);
    bool definite = field("definite", &definite);
    std::string trace_id = field("trace_id", &trace_id);
    std::string session_id = field("session_id", &session_id);
};

// module -> page; voice service
class Msg_InGame_AIVoiceInputting final : public msg_base {
public:
    Msg_InGame_AIVoiceInputting() : msg_base("Msg_InGame_AIVoiceInputting") {}
    ~Msg_InGame_AIVoiceInputting() override;
};

// module -> page; voice service
class Msg_InGame_AIVoiceStopInputting final : public msg_base {
public:
    Msg_InGame_AIVoiceStopInputting() : msg_base("Msg_InGame_AIVoiceStopInputting") {}
    ~Msg_InGame_AIVoiceStopInputting() override;
};

// module -> page; voice service
class Msg_InGame_AIVoiceWaiting final : public msg_base {
public:
    Msg_InGame_AIVoiceWaiting() : msg_base("Msg_InGame_AIVoiceWaiting") {}
    ~Msg_InGame_AIVoiceWaiting() override;
};

// module -> page; voice service
class Msg_InGame_AIVoiceClosed final : public msg_base {
public:
    Msg_InGame_AIVoiceClosed() : msg_base("Msg_InGame_AIVoiceClosed") {}
    ~Msg_InGame_AIVoiceClosed() override;
};

// module -> page; voice service
class Msg_InGame_ClientMessage final : public msg_base {
public:
    Msg_InGame_ClientMessage() : msg_base("Msg_InGame_ClientMessage") {}
    ~Msg_InGame_ClientMessage() override;
    std::string type = field("type", &type);
    int32_t code = field("code", &code);
};
// clang-format on
