#include "link/login_session.h"

#include <mutex>

LoginSession &LoginSession::instance() {
    static LoginSession s;
    return s;
}

#define NIMBO_LOGIN_FIELD(Name, member)                \
    std::string LoginSession::Get##Name() const {      \
        std::shared_lock lk(mu_);                      \
        return member;                                 \
    }                                                  \
    void LoginSession::Set##Name(std::string v) {      \
        std::unique_lock lk(mu_);                      \
        member = std::move(v);                         \
    }

NIMBO_LOGIN_FIELD(Ticket, ticket_)
NIMBO_LOGIN_FIELD(GameVersion, game_version_)
NIMBO_LOGIN_FIELD(Zone, zone_)
NIMBO_LOGIN_FIELD(UserId, user_id_)
#undef NIMBO_LOGIN_FIELD

void LoginSession::Clear() {
    std::unique_lock lk(mu_);
    ticket_.clear();
    game_version_.clear();
    zone_.clear();
    user_id_.clear();
}
