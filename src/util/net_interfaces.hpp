#pragma once
// The host's interface addresses, as shown to local callers for pairing.
#include <string>
#include <vector>

namespace ekke {

struct InterfaceAddress {
    std::string name;
    std::string ip;  // textual form
    bool is_ipv4 = false;
};

// All interface addresses in the system's order; empty when listing fails.
std::vector<InterfaceAddress> list_interface_addresses();

// IPv4 addresses that are neither loopback (127/8) nor link-local (169.254/16),
// in the given order, duplicates kept.
std::vector<std::string> pairing_ips(const std::vector<InterfaceAddress>& addresses);

}  // namespace ekke
