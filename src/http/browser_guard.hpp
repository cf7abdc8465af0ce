#pragma once
// Rules that keep web pages out: a browser on this machine may be driven by any site,
// so a request is only as local as the name it was addressed to, and a page from
// another site may not call the service at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.hpp"

namespace ekke::http {

// A `host[:port]` authority (a Host header value) taken apart: the host lower case and
// without the brackets of an IPv6 literal; the port when one is given (an empty port
// counts as none). nullopt when the value is not an authority.
struct Authority {
    std::string host;
    std::optional<uint16_t> port;
};
std::optional<Authority> parse_authority(std::string_view authority);

// Just the host of parse_authority.
std::optional<std::string> authority_host(std::string_view authority);

// localhost, any name under .localhost, an IPv4 address 127.x.x.x, or ::1.
bool is_loopback_host(std::string_view host);

// True when the request carries a Host header that does not name this machine's
// loopback: a page reached through a rebound DNS name. No Host header is not a browser.
bool addressed_to_foreign_host(const Request& request);

// True when the request's Origin is the address the request was sent to: an http or
// https origin whose host and port (the scheme's default when absent) equal those of the
// Host header. A page served by this service, opened from another machine, sends this.
bool is_same_origin(const Request& request);

// The 403 answer for a request made by a web page of another site: an Origin that is
// "null", or an http/https origin that is neither a loopback host nor the request's own
// Host. Requests without Origin and origins of other schemes (a desktop app's own) pass.
// Passing here lifts only this refusal: a page on a rebound DNS name is same-origin too,
// and the pairing layer still asks it for the token.
std::optional<Response> refuse_cross_site(const Request& request);

}  // namespace ekke::http
