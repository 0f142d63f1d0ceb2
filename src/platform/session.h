// The session tag that namespaces every named kernel object (shared memory, pipes) and, on
// posix, what a process snapshot shows — the way Windows sessions separate logons. Taken once
// from the environment variable NIMBO_SESSION; empty (the default session) when unset. Tests
// give each run its own tag so that parallel runs never see each other's objects or helpers.
#pragma once

#include <string>

namespace nimbo::platform {

const std::string &session_tag();

}  // namespace nimbo::platform
