// What the page bridge needs to know about the view it serves. Main thread.
#pragma once

#include <cstdint>

#include "nimbo/vtom_host_api.h"

namespace reder::bridge {

struct ViewContext {
    const VTOM_HostApi *host = nullptr;
    uint32_t module_id = 0;
    int32_t view_id = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint64_t ticks = 0;
    bool ready = false;
};

class ViewProvider {
public:
    virtual ~ViewProvider() = default;
    virtual ViewContext GetViewContext() const = 0;
};

}  // namespace reder::bridge
