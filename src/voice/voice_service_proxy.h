// voice_service_proxy — the voice assistant service. Main thread for everything page-visible;
// engine callbacks arrive on library threads and are handed over through the task queue.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/page_bridge.h"
#include "bridge/view_context.h"
#include "nimbo/vtom_host_api.h"

class CZEP_Proxy_Wrapper;

class voice_service_proxy : public std::enable_shared_from_this<voice_service_proxy> {
public:
    // false until the voice engine side exists: the orchestrator then runs without voice.
    bool Init(const VTOM_HostApi *host, const VTOM_ModuleInitParams *params, reder::bridge::PageBridge *bridge,
              reder::bridge::ViewProvider *provider);
    void SetProxy(CZEP_Proxy_Wrapper *proxy) { proxy_ = proxy; }
    void SetAccountType(int32_t account_type) { account_type_ = account_type; }
    void SetGameId(uint64_t game_id) { game_id_ = game_id; }
    void Tick(uint64_t now_ms);
    void Uninit();

private:
    CZEP_Proxy_Wrapper *proxy_ = nullptr;
    int32_t account_type_ = 0;
    uint64_t game_id_ = 0;
};
