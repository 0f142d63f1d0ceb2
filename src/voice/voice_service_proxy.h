// voice_service_proxy — the voice assistant service. Main thread for everything page-visible;
// engine callbacks arrive on library threads and are handed over through the task queue.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/page_bridge.h"
#include "bridge/view_context.h"
#include "nimbo/vtom_host_api.h"
#include "views/ai_helper_voice.h"

class CZEP_Proxy_Wrapper;

class voice_service_proxy : public ai_helper_voice, public std::enable_shared_from_this<voice_service_proxy> {
public:
    // false until the voice engine side exists: the orchestrator then runs without voice.
    bool Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params, reder::bridge::PageBridge *bridge,
              reder::bridge::ViewProvider *provider);
    void SetProxy(CZEP_Proxy_Wrapper *proxy) { proxy_ = proxy; }
    void SetAccountType(int32_t account_type) { account_type_ = account_type; }
    void SetGameId(uint64_t game_id) { game_id_ = game_id; }
    void Tick(uint64_t now_ms);
    void Uninit();

    // What the AI helper view asks. The microphone state and the two page notifications arrive
    // with the voice assistant's page services; until then the service reports no microphone and
    // sends nothing.
    int GetMicrophoneState() override { return -1; }
    void SendHelperSettingEvent(int) override {}
    void ReportInitialHotkeyRegisterResult() override {}
    void SetAiHelperView(std::weak_ptr<ai_helper_view> view) override { ai_helper_view_ = std::move(view); }

private:
    CZEP_Proxy_Wrapper *proxy_ = nullptr;
    int32_t account_type_ = 0;
    uint64_t game_id_ = 0;
    std::weak_ptr<ai_helper_view> ai_helper_view_;
};
