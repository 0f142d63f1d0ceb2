// Adapters from getifaddrs' link-layer (AF_PACKET) entries: one per interface, with its hardware
// type, which is mapped onto the Windows interface type.
#include "platform/network_adapters.h"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

namespace nimbo::platform {
namespace {

// Maps a link-layer hardware type to an interface type constant. The tunnel-like types,
// ARPHRD_NONE among them, become the tunnel type, and any type not listed falls back to "other".
uint32_t if_type_of(unsigned short hatype) {
    switch (hatype) {
        case ARPHRD_ETHER: return kIfTypeEthernet;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP: return kIfTypeIeee80211;
        case ARPHRD_LOOPBACK: return kIfTypeSoftwareLoopback;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
        case ARPHRD_NONE:  // tun devices, WireGuard
            return kIfTypeTunnel;
        default: return kIfTypeOther;
    }
}

}  // namespace

// Clears `out` first, so a getifaddrs failure returns false with an empty list. getifaddrs yields
// one entry per address, and keeping only the AF_PACKET entries gives one adapter per interface.
bool list_network_adapters(std::vector<network_adapter> &out) {
    out.clear();
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0) return false;
    for (ifaddrs *a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
        network_adapter ad;
        ad.name = a->ifa_name ? a->ifa_name : "";
        ad.if_type = if_type_of(ll->sll_hatype);
        // Clamps the reported hardware address length to the size of the sll_addr array, so a
        // larger sll_halen copies only what the array holds.
        const size_t len = ll->sll_halen <= sizeof(ll->sll_addr) ? ll->sll_halen : sizeof(ll->sll_addr);
        ad.physical_address.assign(ll->sll_addr, ll->sll_addr + len);
        out.push_back(std::move(ad));
    }
    ::freeifaddrs(all);
    return true;
}

}  // namespace nimbo::platform
