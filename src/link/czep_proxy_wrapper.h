// CZEP_Proxy_Wrapper — the helper-process protocol over the helper pipe.
// Main thread: Start, AddListener, Dispatch, Stop. The pipe has its own I/O thread.
//
// This is the frame the orchestrator drives; the pipe transport and the packets fill it in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/ipc_corvid_event.h"

class CZEP_Proxy_Wrapper {
public:
    // Connects to the helper pipe named after the client key. Returns 0 on success.
    int Start(const std::u16string &client_key);
    void AddListener(IPC_CorvidEvent *listener);
    // Hands what the pipe thread received to the listeners (called every tick).
    void Dispatch();
    void Stop();

private:
    std::u16string client_key_;
    std::vector<IPC_CorvidEvent *> listeners_;  // non-owning, registration order
};
