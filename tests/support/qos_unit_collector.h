// The collector stand-in of a unit-test program: the module's reporter (qos_command::instance())
// posts there, so a test sees what the components under test reported, as the collector got it.
// Started on first use on a free loopback port; lives until the program exits.
#pragma once

#include "qos_collector.h"

nimbo::sim::qos_collector &unit_qos_collector();
