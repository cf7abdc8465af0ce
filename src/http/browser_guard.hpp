#pragma once
// Rules that keep web pages out: a browser on this machine may be driven by any site,
// so a request is only as local as the name it was addressed to, and a page from
// another site may not call the service at all.
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.hpp"

namespace ekke::http {

// The host of a `host[:port]` authority (a Host header value), lower case, without the
// port and without the brackets of an IPv6 literal; nullopt when the value is not one.
std::optional<std::string> authority_host(std::string_view authority);

// localhost, any name under .localhost, an IPv4 address 127.x.x.x, or ::1.
bool is_loopback_host(std::string_view host);

// True when the request carries a Host header that does not name this machine's
// loopback: a page reached through a rebound DNS name. No Host header is not a browser.
bool addressed_to_foreign_host(const Request& request);

// The 403 answer for a request made by a web page of another site: an Origin that is
// "null" or an http/https origin whose host is not a loopback host. Requests without
// Origin and origins of other schemes (a desktop app's own) pass.
std::optional<Response> refuse_cross_site(const Request& request);

}  // namespace ekke::http
