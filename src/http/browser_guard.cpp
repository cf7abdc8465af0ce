#include "http/browser_guard.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "http/header_text.hpp"

namespace ekke::http {

namespace {

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Exactly four decimal parts of 0..255, the first 127.
bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    while (true) {
        size_t dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        unsigned value = 256;
        if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

Response cross_site(std::string_view why) {
    return Response::text(403, "Forbidden: " + std::string(why) + "; only pages served from localhost may call this service");
}

}  // namespace

std::optional<std::string> authority_host(std::string_view value) {
    value = trim_ows(value);
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    if (!value.empty() && value.front() == '[') {
        size_t close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = value.substr(1, close - 1);
        std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            has_port = true;
            port = rest.substr(1);
        }
    } else if (std::count(value.begin(), value.end(), ':') == 1) {
        size_t colon = value.find(':');
        host = value.substr(0, colon);
        has_port = true;
        port = value.substr(colon + 1);
    } else {
        host = value;  // a name, an IPv4 address or a bare IPv6 literal
    }
    if (host.empty() || host.find_first_of(" \t/@?#[]") != std::string_view::npos) return std::nullopt;
    if (has_port && !all_digits(port)) return std::nullopt;
    return ascii_lower(host);
}

bool is_loopback_host(std::string_view host) {
    std::string name = ascii_lower(host);
    if (name == "localhost" || name == "::1") return true;
    constexpr std::string_view suffix = ".localhost";
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    return is_ipv4_loopback(name);
}

bool addressed_to_foreign_host(const Request& request) {
    auto value = request.header("Host");
    if (!value) return false;
    auto host = authority_host(*value);
    return !host || !is_loopback_host(*host);
}

std::optional<Response> refuse_cross_site(const Request& request) {
    auto value = request.header("Origin");
    if (!value) return std::nullopt;
    std::string_view origin = trim_ows(*value);
    if (ascii_lower(origin) == "null") return cross_site("requests from an opaque (null) origin are refused");
    size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return cross_site("the Origin header is not an origin");
    std::string scheme = ascii_lower(origin.substr(0, sep));
    // Desktop apps and extensions use schemes of their own; only web pages are kept out.
    if (scheme != "http" && scheme != "https") return std::nullopt;
    auto host = authority_host(origin.substr(sep + 3));
    if (!host || !is_loopback_host(*host)) return cross_site("cross-site requests are refused");
    return std::nullopt;
}

}  // namespace ekke::http
