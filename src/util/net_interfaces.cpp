#include "util/net_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace ekke {

std::vector<InterfaceAddress> list_interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (it->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
            ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
            out.push_back({it->ifa_name ? it->ifa_name : "", text, true});
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
            ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
            out.push_back({it->ifa_name ? it->ifa_name : "", text, false});
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<std::string> pairing_ips(const std::vector<InterfaceAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        if (!a.is_ipv4) continue;
        in_addr addr{};
        if (::inet_pton(AF_INET, a.ip.c_str(), &addr) != 1) continue;
        uint32_t host = ntohl(addr.s_addr);
        bool loopback = (host >> 24) == 127;
        bool link_local = (host >> 16) == ((169u << 8) | 254u);
        if (!loopback && !link_local) out.push_back(a.ip);
    }
    return out;
}

}  // namespace ekke
