#include "net/http_client.h"

namespace ulmo_zep::http_util {

http_client &http_client::instance() {
    static http_client c;
    return c;
}

bool http_client::start() {
    running_ = true;
    return true;
}

void http_client::stop() { running_ = false; }

}  // namespace ulmo_zep::http_util
