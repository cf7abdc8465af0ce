#include "api/auth.hpp"

#include "api/dashboard_assets.hpp"
#include "http/browser_guard.hpp"
#include "mcp/transport.hpp"
#include "store/pairing.hpp"

namespace ekke::api {

namespace {
bool visible_ascii_or_blank(std::string_view value) {
    for (unsigned char c : value)
        if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return false;
    return true;
}
}  // namespace

bool presents_pairing_token(const http::Request& request, std::string_view token) {
    constexpr std::string_view prefix = "Bearer ";
    auto header = request.header("authorization");
    return header && visible_ascii_or_blank(*header) && header->starts_with(prefix) &&
           store::constant_time_equals(header->substr(prefix.size()), token);
}

std::optional<http::Response> require_pairing_token(const http::Request& request,
                                                    std::string_view token) {
    if (request.is_local() || presents_pairing_token(request, token)) return std::nullopt;
    return http::Response::text(401, "missing or invalid pairing token");
}

std::optional<http::Response> admit_request_head(const http::Request& head,
                                                 std::string_view token) {
    if (auto refused = http::refuse_cross_site(head)) return refused;
    // A loopback peer naming a foreign Host gets the endpoint's own refusal rather than a
    // request for a token it could never present from a browser. The rule is there against
    // DNS-rebinding pages, which cannot hold the token: a caller that sends it is exempt.
    if (head.path == "/mcp" && head.peer.is_loopback() && !presents_pairing_token(head, token))
        if (auto refused = mcp::check_host(head)) return refused;
    // The dashboard's files hold no data: a remote browser loads the page, which then asks
    // for the token and sends it with every request it makes.
    if (is_dashboard_asset_request(head)) return std::nullopt;
    return require_pairing_token(head, token);
}

}  // namespace ekke::api
