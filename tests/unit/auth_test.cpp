#include <gtest/gtest.h>

#include "store/pairing.hpp"
#include "api/auth.hpp"
#include "net_interfaces.hpp"

namespace ekke {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

http::Request from(std::string ip, std::optional<std::string> authorization) {
    http::Request r;
    r.method = "GET";
    r.path = "/api/version";
    r.peer.ip = std::move(ip);
    if (authorization) r.headers.emplace_back("Authorization", *authorization);
    return r;
}

TEST(PairingLayer, LoopbackPeersPassWhateverTheyCarry) {
    for (std::string ip : {"127.0.0.1", "127.8.9.10", "::1"}) {
        EXPECT_FALSE(require_pairing_token(from(ip, std::nullopt), kToken)) << ip;
        EXPECT_FALSE(require_pairing_token(from(ip, "Bearer wrong"), kToken)) << ip;
    }
}

TEST(PairingLayer, RemotePeersNeedTheExactBearerToken) {
    struct Case {
        std::optional<std::string> header;
        bool passes;
    } cases[] = {
        {"Bearer " + kToken, true},
        {std::nullopt, false},
        {"bearer " + kToken, false},
        {"Bearer  " + kToken, false},
        {"Bearer " + kToken + " ", false},
        {"Basic " + kToken, false},
        {"Bearer " + kToken.substr(1), false},
        {"Bearer " + kToken.substr(0, 63) + "0", false},
        {"Bearer " + kToken + "\xc3\xa9", false},
        {"", false},
    };
    for (const auto& c : cases) {
        for (std::string ip : {"192.168.1.20", "::ffff:127.0.0.1", "10.0.0.1", "fe80::1"}) {
            auto denied = require_pairing_token(from(ip, c.header), kToken);
            EXPECT_EQ(!denied, c.passes) << ip << " " << c.header.value_or("<none>");
            if (denied) {
                EXPECT_EQ(denied->status, 401u);
                EXPECT_EQ(denied->body, "missing or invalid pairing token");
            }
        }
    }
}

TEST(PairingLayer, OnlyTheFirstAuthorizationHeaderCounts) {
    auto r = from("192.168.1.20", "Bearer nope");
    r.headers.emplace_back("Authorization", "Bearer " + kToken);
    EXPECT_TRUE(require_pairing_token(r, kToken));
}

TEST(PairingToken, GeneratedTokensAreDistinct64HexDigits) {
    std::string a = generate_token(), b = generate_token();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(PairingIps, KeepsRoutableIpv4InSystemOrder) {
    std::vector<InterfaceAddress> addrs = {
        {"lo", "127.0.0.1", true},       {"eth0", "192.168.1.5", true}, {"eth0", "fe80::1", false},
        {"eth1", "169.254.3.4", true},   {"eth2", "10.1.2.3", true},    {"eth3", "192.168.1.5", true},
        {"eth4", "169.253.255.1", true},
    };
    EXPECT_EQ(pairing_ips(addrs), (std::vector<std::string>{"192.168.1.5", "10.1.2.3", "192.168.1.5", "169.253.255.1"}));
    EXPECT_TRUE(pairing_ips({{"lo", "127.0.0.1", true}, {"eth0", "169.254.3.4", true}}).empty());
}

}  // namespace
}  // namespace ekke
