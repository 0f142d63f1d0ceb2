// LoginSession — the module's login session store: the helper's login ticket and the login data
// (game version, zone as decimal text, user id). One per module; any thread. Getters copy under
// the shared lock, setters replace under the exclusive lock.
#pragma once

#include <string>

#include "platform/mutex.h"

class LoginSession {
public:
    static LoginSession &instance();

    std::string GetTicket() const NIMBO_EXCLUDES(mu_);
    // The ticket becomes a header line of backend requests: one that holds CR, LF or NUL is
    // refused with a warning and the stored ticket stays as it was. false when refused.
    bool SetTicket(std::string ticket) NIMBO_EXCLUDES(mu_);
    std::string GetGameVersion() const NIMBO_EXCLUDES(mu_);
    void SetGameVersion(std::string game_version) NIMBO_EXCLUDES(mu_);
    std::string GetZone() const NIMBO_EXCLUDES(mu_);
    void SetZone(std::string zone) NIMBO_EXCLUDES(mu_);
    std::string GetUserId() const NIMBO_EXCLUDES(mu_);
    void SetUserId(std::string user_id) NIMBO_EXCLUDES(mu_);
    void Clear() NIMBO_EXCLUDES(mu_);

    // The store's reader/writer lock, shared with the module directory.
    nimbo::SharedMutex &lock() const NIMBO_RETURN_CAPABILITY(mu_) { return mu_; }

private:
    LoginSession() = default;
    mutable nimbo::SharedMutex mu_;
    std::string ticket_ NIMBO_GUARDED_BY(mu_);
    std::string game_version_ NIMBO_GUARDED_BY(mu_);
    std::string zone_ NIMBO_GUARDED_BY(mu_);
    std::string user_id_ NIMBO_GUARDED_BY(mu_);
};
