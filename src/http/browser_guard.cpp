/*
 * Parses Host and Origin header values and decides whether a request came from a web page that
 * must be refused. parse_authority splits a value into host and optional port, is_loopback_host
 * classifies the host, and addressed_to_foreign_host, is_same_origin and refuse_cross_site apply
 * these checks to a Request. Hosts are compared in lower case, and a value that does not parse
 * counts as not an authority.
 */
#include "http/browser_guard.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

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
        // Starts out of range, so a parse that leaves it untouched is rejected by the check below.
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
    return Response::text(
        403, "Forbidden: " + std::string(why) +
                 "; only pages served from localhost or by this service itself may call it");
}

}  // namespace

std::optional<Authority> parse_authority(std::string_view value) {
    value = trim_ows(value);
    std::string_view host;
    std::string_view port;
    // A bracketed IPv6 literal: "[::1]:8080" gives host "::1" and port "8080", while anything
    // after the bracket other than ":port" makes the value invalid.
    if (!value.empty() && value.front() == '[') {
        size_t close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = value.substr(1, close - 1);
        std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (std::count(value.begin(), value.end(), ':') == 1) {
        size_t colon = value.find(':');
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    } else {
        host = value;  // a name, an IPv4 address or a bare IPv6 literal
    }
    // Characters of paths, user info, queries and fragments mean the value is more than a bare
    // authority.
    if (host.empty() || host.find_first_of(" \t/@?#[]") != std::string_view::npos)
        return std::nullopt;
    // An empty port passes this check and counts as no port, so "host:" yields a port of nullopt.
    if (!all_digits(port)) return std::nullopt;
    Authority out{ascii_lower(host), std::nullopt};
    if (!port.empty()) {
        unsigned number = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        // Values above 65535, such as 70000, and digit strings too long for unsigned are both
        // rejected.
        if (ec != std::errc() || number > 65535) return std::nullopt;
        out.port = static_cast<uint16_t>(number);
    }
    return out;
}

std::optional<std::string> authority_host(std::string_view value) {
    auto parsed = parse_authority(value);
    if (!parsed) return std::nullopt;
    return std::move(parsed->host);
}

bool is_loopback_host(std::string_view host) {
    std::string name = ascii_lower(host);
    if (name == "localhost" || name == "::1") return true;
    constexpr std::string_view suffix = ".localhost";
    // The size check keeps ".localhost" on its own from counting, while "app.localhost" counts.
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    return is_ipv4_loopback(name);
}

bool addressed_to_foreign_host(const Request& request) {
    auto value = request.header("Host");
    if (!value) return false;
    auto host = authority_host(*value);
    // A Host that does not parse counts as foreign, just like one that names another host.
    return !host || !is_loopback_host(*host);
}

namespace {

struct Origin {
    std::string scheme;  // lower case
    std::string_view authority;
};

// "null" and values without "://" are not origins.
std::optional<Origin> split_origin(std::string_view origin) {
    size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    return Origin{ascii_lower(origin.substr(0, sep)), origin.substr(sep + 3)};
}

}  // namespace

bool is_same_origin(const Request& request) {
    auto origin_value = request.header("Origin");
    auto host_value = request.header("Host");
    if (!origin_value || !host_value) return false;
    auto origin = split_origin(trim_ows(*origin_value));
    if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return false;
    auto from = parse_authority(origin->authority);
    auto to = parse_authority(*host_value);
    if (!from || !to || from->host != to->host) return false;
    // Both sides leave out the port of the scheme the page was loaded with.
    uint16_t default_port = origin->scheme == "https" ? 443 : 80;
    return from->port.value_or(default_port) == to->port.value_or(default_port);
}

std::optional<Response> refuse_cross_site(const Request& request) {
    auto value = request.header("Origin");
    if (!value) return std::nullopt;
    std::string_view text = trim_ows(*value);
    // Checked before splitting, because "null" has no "://" and would otherwise be reported as a
    // malformed origin.
    if (ascii_lower(text) == "null")
        return cross_site("requests from an opaque (null) origin are refused");
    auto origin = split_origin(text);
    if (!origin) return cross_site("the Origin header is not an origin");
    // Desktop apps and extensions use schemes of their own; only web pages are kept out.
    if (origin->scheme != "http" && origin->scheme != "https") return std::nullopt;
    auto host = authority_host(origin->authority);
    if (!host) return cross_site("the Origin header is not an origin");
    // Loopback pages pass; a page on any other host passes only when its origin is the Host the
    // request was sent to.
    if (is_loopback_host(*host) || is_same_origin(request)) return std::nullopt;
    return cross_site("cross-site requests are refused");
}

}  // namespace ekke::http
