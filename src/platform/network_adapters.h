// Network adapters of the machine (GetAdaptersAddresses on Windows, getifaddrs on posix).
// Any thread; each call takes a fresh listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbo::platform {

// Interface types with their IANA ifType numbers, as Windows reports them.
constexpr uint32_t kIfTypeOther = 1;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypeSoftwareLoopback = 24;
constexpr uint32_t kIfTypeIeee80211 = 71;
constexpr uint32_t kIfTypeTunnel = 131;

struct network_adapter {
    std::string name;              // interface name ("eth0")
    uint32_t if_type = kIfTypeOther;
    std::vector<uint8_t> physical_address;  // as long as the link layer has it (6 for Ethernet)
};

// Every adapter in the system's order. false when the listing cannot be taken.
bool list_network_adapters(std::vector<network_adapter> &out);

}  // namespace nimbo::platform
