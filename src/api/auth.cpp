#include "api/auth.hpp"

#include "store/pairing.hpp"

namespace ekke::http {

namespace {
bool visible_ascii_or_blank(std::string_view value) {
    for (unsigned char c : value)
        if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return false;
    return true;
}
}  // namespace

std::optional<Response> require_pairing_token(const Request& request, std::string_view token) {
    if (request.peer.is_loopback()) return std::nullopt;
    constexpr std::string_view prefix = "Bearer ";
    auto header = request.header("authorization");
    if (header && visible_ascii_or_blank(*header) && header->starts_with(prefix) &&
        constant_time_equals(header->substr(prefix.size()), token))
        return std::nullopt;
    return Response::text(401, "missing or invalid pairing token");
}

}  // namespace ekke::http
