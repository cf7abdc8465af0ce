#pragma once
// The pairing layer: loopback peers pass; every other peer needs
// "Authorization: Bearer <token>".
#include <optional>
#include <string_view>

#include "http/http_types.hpp"

namespace ekke::http {

// nullopt when the request may pass, otherwise the 401 answer.
std::optional<Response> require_pairing_token(const Request& request, std::string_view token);

}  // namespace ekke::http
