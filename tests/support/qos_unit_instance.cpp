// The reporter of unit-test programs. The components under test report through
// qos_command::instance(); in a unit-test program that reporter posts to a loopback port where
// nothing listens (the reports fail at once and are dropped), never to the build's collector
// address, which the integration tests and the demo own. Linked into every unit-test program ahead
// of the module library, so the module's own definition (src/net/qos_instance.cpp) is not used.
#include "net/qos_command.h"

qos_command &qos_command::instance() {
    static qos_command q("127.0.0.1:9", "127.0.0.1:9");
    return q;
}
