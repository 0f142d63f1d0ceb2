/*
 * Keeps one process-wide set of login strings behind a shared mutex: getters take the reader lock
 * and return copies, setters and Clear take the writer lock, and only SetTicket checks its input.
 */
#include "link/login_session.h"

#include <string_view>

#include "base/log.h"

// A function-local static is constructed once, thread-safely, on first use.
LoginSession &LoginSession::instance() {
    static LoginSession s;
    return s;
}

std::string LoginSession::GetTicket() const {
    nimbo::ReaderLock lk(mu_);
    return ticket_;
}

bool LoginSession::SetTicket(std::string ticket) {
    // The explicit length 3 keeps the NUL in the set, which a plain literal would end at. The
    // check runs before the lock is taken.
    if (ticket.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        NLOG_WARN("[LoginSession] SetTicket, ticket refused: it holds CR, LF or NUL (length {})", ticket.size());
        return false;
    }
    nimbo::WriterLock lk(mu_);
    ticket_ = std::move(ticket);
    return true;
}

// Each expansion defines a getter and setter for one field, with the ticket's locking but no
// content check.
#define NIMBO_LOGIN_FIELD(Name, member)                \
    std::string LoginSession::Get##Name() const {      \
        nimbo::ReaderLock lk(mu_);                     \
        return member;                                 \
    }                                                  \
    void LoginSession::Set##Name(std::string v) {      \
        nimbo::WriterLock lk(mu_);                     \
        member = std::move(v);                         \
    }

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
