// Gives each unit test process its own session tag before anything names a kernel object, so that
// the pipes and shared memory of these tests never collide with another run on the machine.
// Helper stand-ins started from here inherit it.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {
const bool session_tag_set = [] {
    const std::string tag = std::string("unit-") + program_invocation_short_name + "-" + std::to_string(::getpid());
    ::setenv("NIMBO_SESSION_TAG", tag.c_str(), 1);
    return true;
}();
}  // namespace
