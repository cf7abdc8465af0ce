#include "api/auth.hpp"

#include <gtest/gtest.h>

#include "http/browser_guard.hpp"
#include "http/request_head.hpp"
#include "store/pairing.hpp"
#include "util/net_interfaces.hpp"

namespace ekke {
using api::require_pairing_token;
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

TEST(Admission, BrowserGuardAndPairingDecideFromTheHead) {
    struct Case {
        std::string peer, path;
        std::optional<std::string> origin, host;
        bool with_token;
        unsigned refused;  // 0 = admitted
    } cases[] = {
        // Pages served from this machine, apps and non-browser callers.
        {"127.0.0.1", "/api/queue", std::nullopt, "127.0.0.1:47821", false, 0},
        {"127.0.0.1", "/api/queue", std::nullopt, std::nullopt, false, 0},
        {"127.0.0.1", "/api/queue", "http://localhost:5173", "localhost:47821", false, 0},
        {"127.0.0.1", "/api/queue", "http://127.0.0.1:47821", "127.0.0.1:47821", false, 0},
        {"::1", "/api/queue", "http://[::1]:8080", "[::1]:47821", false, 0},
        {"127.0.0.1", "/", "https://dash.localhost", "dash.localhost:47821", false, 0},
        {"127.0.0.1", "/mcp", "app://localhost", "localhost:47821", false, 0},
        {"127.0.0.1", "/api/queue", "vscode-webview://abc123", "127.0.0.2", false, 0},
        // Pages of other sites, whoever sends them.
        {"127.0.0.1", "/api/queue", "null", "localhost:47821", false, 403},
        {"127.0.0.1", "/api/vector-db/clear-all", "https://evil.example", "localhost:47821", false,
         403},
        {"127.0.0.1", "/mcp", "https://evil.example", "localhost:47821", false, 403},
        {"127.0.0.1", "/api/queue", "http://localhost.evil.example", "localhost", false, 403},
        {"127.0.0.1", "/api/queue", "http://127.0.0.1.evil.example", "localhost", false, 403},
        {"127.0.0.1", "/api/queue", "HTTPS://EVIL.EXAMPLE", "localhost", false, 403},
        {"127.0.0.1", "/api/queue", "evil.example", "localhost", false, 403},
        {"192.168.1.20", "/api/queue", "https://evil.example", "192.168.1.5:47821", true, 403},
        // A rebound name reaches us from loopback but is remote.
        {"127.0.0.1", "/api/pairing", std::nullopt, "evil.example:47821", false, 401},
        {"127.0.0.1", "/api/pairing", std::nullopt, "127.0.0.1.nip.io", false, 401},
        {"127.0.0.1", "/api/pairing", std::nullopt, "127.0.0.999", false, 401},
        {"127.0.0.1", "/api/pairing", std::nullopt, "localhost.", false, 401},
        {"127.0.0.1", "/", std::nullopt, "evil.example", false, 401},
        {"127.0.0.1", "/api/queue", std::nullopt, "evil.example:47821", true, 0},
        {"127.0.0.1", "/mcp", std::nullopt, "evil.example:47821", false, 403},
        {"127.0.0.1", "/mcp", std::nullopt, std::nullopt, false, 400},
        {"192.168.1.20", "/mcp", std::nullopt, "localhost:47821", false, 401},
        {"192.168.1.20", "/api/queue", std::nullopt, "192.168.1.5:47821", true, 0},
    };
    for (const auto& c : cases) {
        // Through the same head parser the listener uses, from raw bytes.
        std::string raw = "POST " + c.path + "?x=1 HTTP/1.1\r\n";
        if (c.origin) raw += "Origin: " + *c.origin + "\r\n";
        if (c.host) raw += "Host: " + *c.host + "\r\n";
        if (c.with_token) raw += "Authorization: Bearer " + kToken + "\r\n";
        raw += "Content-Length: 99999999\r\n\r\n{";
        auto r = http::parse_request_head(raw, {c.peer, 40000});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->path, c.path);
        auto refused = api::admit_request_head(*r, kToken);
        std::string label = c.peer + " " + c.path + " origin=" + c.origin.value_or("-") +
                            " host=" + c.host.value_or("-");
        EXPECT_EQ(refused ? refused->status : 0u, c.refused) << label;
        if (refused) {
            EXPECT_EQ(refused->header("content-type"), "text/plain; charset=utf-8") << label;
        }
    }
}

TEST(BrowserGuard, SameOriginMeansTheOriginNamesTheHostTheRequestWasSentTo) {
    struct Case {
        std::optional<std::string> origin, host;
        bool same;
    } cases[] = {
        {"http://10.200.1.1:47821", "10.200.1.1:47821", true},
        {"http://EKKE.lan:47821", "ekke.lan:47821", true},
        {"http://10.200.1.1", "10.200.1.1", true},
        {"http://10.200.1.1:80", "10.200.1.1", true},
        {"https://ekke.lan", "ekke.lan:443", true},
        {"http://[fd00::1]:47821", "[FD00::1]:47821", true},
        {" http://10.200.1.1:47821 ", "10.200.1.1:47821", true},
        {"http://10.200.1.1", "10.200.1.1:47821", false},
        {"http://10.200.1.1:47821", "10.200.1.1", false},
        {"http://10.200.1.1:8080", "10.200.1.1:47821", false},
        {"http://10.200.1.9:47821", "10.200.1.1:47821", false},
        {"https://ekke.lan", "ekke.lan", true},
        {"https://ekke.lan", "ekke.lan:80", false},
        {"http://ekke.lan.evil.example:47821", "ekke.lan:47821", false},
        {"http://ekke.lan:47821/", "ekke.lan:47821", false},
        {"http://user@ekke.lan:47821", "ekke.lan:47821", false},
        {"app://ekke.lan:47821", "ekke.lan:47821", false},
        {"null", "null", false},
        {"http://ekke.lan:47821", std::nullopt, false},
        {std::nullopt, "ekke.lan:47821", false},
    };
    for (const auto& c : cases) {
        http::Request r;
        if (c.origin) r.headers.emplace_back("Origin", *c.origin);
        if (c.host) r.headers.emplace_back("Host", *c.host);
        EXPECT_EQ(http::is_same_origin(r), c.same)
            << c.origin.value_or("-") << " -> " << c.host.value_or("-");
    }
}

// A browser on another machine opens the dashboard at the service's own address, and an
// agent there calls /mcp by that address: the cases that once failed, and the cases that
// must go on failing.
TEST(Admission, RemotePagesAndAgentsWithTheTokenPassAndNobodyElse) {
    const std::string self = "10.200.1.1:47821", page = "http://10.200.1.1:47821";
    const std::string rebound = "evil.example:47821", rebound_page = "http://evil.example:47821";
    struct Case {
        std::string peer, method, path;
        std::optional<std::string> origin, host;
        bool with_token;
        unsigned refused;  // 0 = admitted
        std::string body;  // what a refusal says
    } cases[] = {
        // The page files load without the token, as they do without an Origin.
        {"10.200.1.2", "GET", "/", page, self, false, 0, ""},
        {"10.200.1.2", "GET", "/js/main.js", page, self, false, 0, ""},
        {"10.200.1.2", "GET", "/js/main.js", std::nullopt, self, false, 0, ""},
        // Same origin lifts only the cross-site refusal: data still needs the token.
        {"10.200.1.2", "GET", "/api/queue", page, self, false, 401,
         "missing or invalid pairing token"},
        {"10.200.1.2", "POST", "/api/vector-db/clear-all", page, self, false, 401,
         "missing or invalid pairing token"},
        {"10.200.1.2", "GET", "/api/queue", page, self, true, 0, ""},
        {"10.200.1.2", "POST", "/api/vector-db/clear-all", page, self, true, 0, ""},
        // A page of another origin is refused whatever it holds.
        {"10.200.1.2", "POST", "/api/queue", "http://10.200.1.1:8080", self, true, 403,
         "Forbidden: cross-site"},
        {"10.200.1.2", "POST", "/api/queue", "http://10.200.1.9:47821", self, true, 403,
         "Forbidden: cross-site"},
        {"10.200.1.2", "GET", "/", "https://evil.example", self, false, 403,
         "Forbidden: cross-site"},
        // DNS rebinding: the page's Origin equals its Host, a name that is not loopback.
        {"127.0.0.1", "GET", "/api/queue", rebound_page, rebound, false, 401,
         "missing or invalid pairing token"},
        {"127.0.0.1", "POST", "/api/vector-db/clear-all", rebound_page, rebound, false, 401,
         "missing or invalid pairing token"},
        {"127.0.0.1", "GET", "/api/pairing", rebound_page, rebound, false, 401,
         "missing or invalid pairing token"},
        {"127.0.0.1", "POST", "/mcp", rebound_page, rebound, false, 403,
         "Forbidden: Host header is not allowed"},
        {"127.0.0.1", "POST", "/mcp", std::nullopt, rebound, false, 403,
         "Forbidden: Host header is not allowed"},
        {"127.0.0.1", "POST", "/mcp", std::nullopt, "10.200.1.1:47821", false, 403,
         "Forbidden: Host header is not allowed"},
        // MCP from another machine, addressed by this machine's address, with the token.
        {"10.200.1.2", "POST", "/mcp", std::nullopt, self, true, 0, ""},
        {"10.200.1.2", "POST", "/mcp", std::nullopt, self, false, 401,
         "missing or invalid pairing token"},
        {"127.0.0.1", "POST", "/mcp", std::nullopt, self, true, 0, ""},
        {"127.0.0.1", "POST", "/mcp", std::nullopt, std::nullopt, true, 0, ""},
    };
    for (const auto& c : cases) {
        std::string raw = c.method + " " + c.path + " HTTP/1.1\r\n";
        if (c.origin) raw += "Origin: " + *c.origin + "\r\n";
        if (c.host) raw += "Host: " + *c.host + "\r\n";
        if (c.with_token) raw += "Authorization: Bearer " + kToken + "\r\n";
        raw += "\r\n";
        auto r = http::parse_request_head(raw, {c.peer, 40000});
        ASSERT_TRUE(r) << r.error();
        auto refused = api::admit_request_head(*r, kToken);
        std::string label = c.peer + " " + c.method + " " + c.path +
                            " origin=" + c.origin.value_or("-") + " host=" + c.host.value_or("-") +
                            (c.with_token ? " token" : "");
        EXPECT_EQ(refused ? refused->status : 0u, c.refused) << label;
        if (refused) {
            EXPECT_TRUE(refused->body.starts_with(c.body)) << label << ": " << refused->body;
        }
    }
}

TEST(Admission, HeadsThatAreNotHeadsFailWithTheReason) {
    for (std::string raw : {"", "GET / HTTP/1.1\r\nHost: localhost\r\n", "GET / HTTP/9\r\n\r\n",
                            "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
        auto r = http::parse_request_head(raw, {"127.0.0.1", 1});
        ASSERT_FALSE(r) << raw;
        EXPECT_TRUE(r.error().starts_with("unreadable request head") ||
                    r.error().starts_with("incomplete request head"))
            << r.error();
    }
}

TEST(PairingToken, GeneratedTokensAreDistinct64HexDigits) {
    std::string a = store::generate_token(), b = store::generate_token();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(PairingIps, KeepsRoutableIpv4InSystemOrder) {
    std::vector<InterfaceAddress> addrs = {
        {"lo", "127.0.0.1", true},       {"eth0", "192.168.1.5", true},
        {"eth0", "fe80::1", false},      {"eth1", "169.254.3.4", true},
        {"eth2", "10.1.2.3", true},      {"eth3", "192.168.1.5", true},
        {"eth4", "169.253.255.1", true},
    };
    EXPECT_EQ(pairing_ips(addrs), (std::vector<std::string>{"192.168.1.5", "10.1.2.3",
                                                            "192.168.1.5", "169.253.255.1"}));
    EXPECT_TRUE(pairing_ips({{"lo", "127.0.0.1", true}, {"eth0", "169.254.3.4", true}}).empty());
}

}  // namespace
}  // namespace ekke
