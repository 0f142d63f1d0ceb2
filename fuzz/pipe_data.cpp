// Any byte string the helper may send, fed to the proxy's packet handler: it must log and drop
// what it cannot use, and never read past the packet.
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/czep_proxy_wrapper.h"
#include "link/login_session.h"

namespace {

struct sink : IPC_CorvidEvent {
    size_t bytes = 0;
    void OnRecvLoginTicket(const std::string &t) override { bytes += t.size(); }
    void OnLoginData(const std::string &v, int zone, const std::string &u) override {
        bytes += v.size() + u.size() + static_cast<size_t>(zone & 1);
    }
    void OnSettingChanged() override { ++bytes; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static CZEP_Proxy_Wrapper proxy;
    static sink listener;
    static const bool registered = (proxy.AddListener(&listener), true);
    (void)registered;
    // The packet is copied into a buffer of exactly its size, as the transport delivers it.
    const std::string packet(reinterpret_cast<const char *>(data), size);
    proxy.OnPipeData(packet);
    const std::string ticket = LoginSession::instance().GetTicket();
    if (ticket.size() > 1024) __builtin_trap();
    return 0;
}
