// The module's reporter, posting to the collectors of the build configuration. Kept alone in its
// file: unit-test programs link their own definition (tests/support/qos_unit_instance.cpp) so that
// the reports of components under test never reach the collector address of the build, where an
// integration test or the demo may be listening at the same time.
#include "build_config.h"
#include "net/qos_command.h"

qos_command &qos_command::instance() {
    static qos_command q(NIMBO_QOS_OLD_HOST, NIMBO_QOS_HOST);
    return q;
}
