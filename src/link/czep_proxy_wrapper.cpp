#include "link/czep_proxy_wrapper.h"

int CZEP_Proxy_Wrapper::Start(const std::u16string &client_key) {
    client_key_ = client_key;
    return 0;
}

void CZEP_Proxy_Wrapper::AddListener(IPC_CorvidEvent *listener) {
    if (listener) listeners_.push_back(listener);
}

void CZEP_Proxy_Wrapper::Dispatch() {}

void CZEP_Proxy_Wrapper::Stop() {}
