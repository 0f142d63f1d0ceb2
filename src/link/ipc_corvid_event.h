// Listener interface of the helper proxy. Callbacks run on the main thread (the proxy
// dispatches what the pipe thread received during the orchestrator's tick).
#pragma once

#include <string>

class IPC_CorvidEvent {
public:
    virtual ~IPC_CorvidEvent() = default;
    virtual void OnRecvLoginTicket(const std::string & /*ticket*/) {}
    virtual void OnLoginData(const std::string & /*game_version*/, int /*zone*/, const std::string & /*user_id*/) {}
    virtual void OnSettingChanged() {}
};
