#include "voice/voice_service_proxy.h"

bool voice_service_proxy::Init(const VTOM_HostApi *, const VTOM_ModuleInitParams *, reder::bridge::PageBridge *,
                               reder::bridge::ViewProvider *) {
    return false;
}

void voice_service_proxy::Tick(uint64_t) {}

void voice_service_proxy::Uninit() { proxy_ = nullptr; }
