// CZEP_Proxy_Wrapper — the module's binary protocol with the desktop helper over PipeClient.
// It asks for the login ticket and the login data on every connection and the ticket again
// every 10 minutes, keeps the ticket in LoginSession, fans events out to IPC_CorvidEvent
// listeners and forwards the voice assistant's model results to the helper.
//
// Threads: Init, UnInit, AddListener, Update (and so every callback and listener call) run on
// the main thread. NotifyModelResult / NotifyReqLoginTicket / NotifyReqLoginData may run on any
// thread: they only queue bytes in the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "link/ipc_corvid_event.h"
#include "link/pipe_client.h"

class CZEP_Proxy_Wrapper {
public:
    // Packet command ids (the first four bytes of every packet, little-endian).
    enum command : uint32_t {
        REQ_LOGIN_TICKET = 4,
        RES_LOGIN_TICKET = 5,
        PLUGIN_NOTIFY_SETTING_CHANGED = 6,
        REQ_LOGIN_DATA = 7,
        RES_LOGIN_DATA = 8,
        NOTIFY_MODEL_RESULT = 10,
    };
    static constexpr size_t kMaxIncoming = 2048;
    static constexpr size_t kTicketSize = 1028;     // id + char[1024]
    static constexpr size_t kLoginDataSize = 136;   // id + char[64] + char[64] + uint32
    static constexpr uint32_t kTicketRefreshMs = 600000;

    // `clock`: the 32-bit system tick count in ms (tests pass their own); the transport measures
    // its wait between openings on it too.
    explicit CZEP_Proxy_Wrapper(std::function<uint32_t()> clock = {});
    virtual ~CZEP_Proxy_Wrapper();
    CZEP_Proxy_Wrapper(const CZEP_Proxy_Wrapper &) = delete;
    CZEP_Proxy_Wrapper &operator=(const CZEP_Proxy_Wrapper &) = delete;

    virtual void UnInit();
    // -1 for an empty key (nothing else happens); otherwise starts the pipe, reports
    // (6053, 18) with the connect result and returns 0 when the I/O thread started.
    virtual int32_t Init(const std::u16string &key);

    void AddListener(IPC_CorvidEvent *listener);
    // Every tick: dispatch what the pipe received, refresh the ticket every 10 minutes.
    void Update();

    bool NotifyReqLoginTicket();
    bool NotifyReqLoginData();
    bool NotifyModelResult(std::string_view json);

    // Transport callbacks (main thread, from Update). Public so that tests and the fuzz
    // target can feed packets directly.
    void OnPipeConnected();
    void OnPipeBroken(int reason);
    void OnPipeData(const std::string &payload);

    bool IsConnected() const { return pipe_.IsConnected(); }

private:
    bool SendCommand(uint32_t id);

    PipeClient pipe_;
    std::vector<IPC_CorvidEvent *> listeners_;  // main thread; non-owning, registration order
    std::function<uint32_t()> clock_;
    uint32_t last_ticket_request_ms_ = 0;  // main thread
};
