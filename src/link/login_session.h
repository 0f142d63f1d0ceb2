// LoginSession — the module's login session store: the helper's login ticket and the login data
// (game version, zone as decimal text, user id). One per module; any thread. Getters copy under
// the shared lock, setters replace under the exclusive lock.
#pragma once

#include <shared_mutex>
#include <string>

class LoginSession {
public:
    static LoginSession &instance();

    std::string GetTicket() const;
    // The ticket becomes a header line of backend requests: one that holds CR, LF or NUL is
    // refused with a warning and the stored ticket stays as it was. false when refused.
    bool SetTicket(std::string ticket);
    std::string GetGameVersion() const;
    void SetGameVersion(std::string game_version);
    std::string GetZone() const;
    void SetZone(std::string zone);
    std::string GetUserId() const;
    void SetUserId(std::string user_id);
    void Clear();

    // The store's reader/writer lock, shared with the module directory.
    std::shared_mutex &lock() const { return mu_; }

private:
    LoginSession() = default;
    mutable std::shared_mutex mu_;  // guards every field below
    std::string ticket_;
    std::string game_version_;
    std::string zone_;
    std::string user_id_;
};
