// The reporter of unit-test programs. The components under test report through
// qos_command::instance(); in a unit-test program that reporter posts to the program's own
// collector stand-in (unit_qos_collector), never to the build's collector address, which the
// integration tests and the demo own. Linked into every unit-test program ahead of the module
// library, so the module's own definition (src/net/qos_instance.cpp) is not used.
#include <gtest/gtest.h>

#include <atomic>

#include "net/qos_command.h"
#include "qos_unit_collector.h"

namespace {

std::atomic<nimbo::sim::qos_collector *> g_collector{nullptr};

// The collector's server stops when the tests are done, before the process exits: a report still
// in flight at exit would otherwise be parsed by a server thread while the HTTP library's own
// statics are being destroyed.
class collector_environment : public ::testing::Environment {
public:
    void TearDown() override {
        if (nimbo::sim::qos_collector *c = g_collector.load()) c->stop();
    }
};
const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new collector_environment);

}  // namespace

nimbo::sim::qos_collector &unit_qos_collector() {
    static nimbo::sim::qos_collector collector;
    static const bool listening = collector.start();
    (void)listening;  // when it cannot listen, reports fail and are dropped
    g_collector.store(&collector);
    return collector;
}

qos_command &qos_command::instance() {
    // The collector is made first, so it outlives the reporter at exit.
    static qos_command q("127.0.0.1:9", unit_qos_collector().address());
    return q;
}
