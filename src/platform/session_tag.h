// The session tag that namespaces every named kernel object of the module (shared memory blocks,
// pipes) and, on posix, what a process snapshot shows, the way a Windows logon session namespaces
// "Local\" objects. Any thread.
//
// On posix it comes from the environment variable NIMBO_SESSION_TAG (letters, digits, '.', '_'
// and '-'; anything else becomes '_'), read once per process; without it the tag is "u" followed
// by the user id. Tests give each process its own tag so that parallel runs never share objects.
#pragma once
#include <string>

namespace nimbo::platform {

const std::string &session_tag();

// The tag of a process whose NIMBO_SESSION_TAG value is `env_value` (null when unset) and whose
// user id is `uid` — used to keep a posix process snapshot to our own session.
std::string make_session_tag(const char *env_value, unsigned long uid);

}  // namespace nimbo::platform
