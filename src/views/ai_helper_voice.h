// ai_helper_voice — what the AI helper view asks of the voice service: the page's helper
// settings, the initial hotkey registration result, and the back reference through which the voice
// service asks the view for its first show. The voice service implements it; the view holds it by
// shared reference and never assumes it is there.
//
// Threads: main thread only, like the view.
#pragma once

#include <memory>

class ai_helper_view;

class ai_helper_voice {
public:
    virtual ~ai_helper_voice() = default;
    // The microphone state the page shows: 1 on, 0 muted, -1 no usable microphone.
    virtual int GetMicrophoneState() = 0;
    // Sends Msg_InGame_NoticeHelperSetting with this microphone state.
    virtual void SendHelperSettingEvent(int mic_state) = 0;
    // Sends the page the result of the hotkey registration made at start (first call only).
    virtual void ReportInitialHotkeyRegisterResult() = 0;
    // The view that this voice service asks for the first show; empty to forget it.
    virtual void SetAiHelperView(std::weak_ptr<ai_helper_view> view) = 0;
};
