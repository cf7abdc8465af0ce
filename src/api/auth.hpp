#pragma once
// The pairing layer: local callers pass; every other caller needs
// "Authorization: Bearer <token>". Admission applies it, with the browser guard, to a
// request's head before its body is read.
#include <optional>
#include <string_view>

#include "http/http_types.hpp"

namespace ekke::api {

// True when the first Authorization header is exactly "Bearer " and the token.
bool presents_pairing_token(const http::Request& request, std::string_view token);

// nullopt when the request may pass, otherwise the 401 answer. A loopback peer that
// addressed the service by a foreign name (DNS rebinding) counts as remote.
std::optional<http::Response> require_pairing_token(const http::Request& request,
                                                    std::string_view token);

// Everything decided from the head alone, in order: pages of other sites are refused
// (403), the MCP endpoint's Host rule for loopback peers without the token (400/403),
// then the pairing token (401). nullopt lets the request have its body read and its route run.
std::optional<http::Response> admit_request_head(const http::Request& head, std::string_view token);

}  // namespace ekke::api
