#include "link/login_session.h"

LoginSession &LoginSession::instance() {
    static LoginSession s;
    return s;
}

#define NIMBO_LOGIN_FIELD(Name, member)                \
    std::string LoginSession::Get##Name() const {      \
        nimbo::ReaderLock lk(mu_);                     \
        return member;                                 \
    }                                                  \
    void LoginSession::Set##Name(std::string v) {      \
        nimbo::WriterLock lk(mu_);                     \
        member = std::move(v);                         \
    }

NIMBO_LOGIN_FIELD(Ticket, ticket_)
NIMBO_LOGIN_FIELD(GameVersion, game_version_)
NIMBO_LOGIN_FIELD(Zone, zone_)
NIMBO_LOGIN_FIELD(UserId, user_id_)
#undef NIMBO_LOGIN_FIELD

void LoginSession::Clear() {
    nimbo::WriterLock lk(mu_);
    ticket_.clear();
    game_version_.clear();
    zone_.clear();
    user_id_.clear();
}
