// The reporter of fuzz programs: reports of the code under test go to a loopback port where
// nothing listens (they fail at once and are dropped), never to the build's collector address.
// Linked ahead of the module library, so the module's own definition is not used.
#include "net/qos_command.h"

qos_command &qos_command::instance() {
    static qos_command q("127.0.0.1:9", "127.0.0.1:9");
    return q;
}
