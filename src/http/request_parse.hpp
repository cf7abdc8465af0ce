#pragma once
// One HTTP/1.1 request read from bytes the way a connection reads it (head, then the
// body up to kBodyLimit), without a socket. The listener and the fuzz target share it.
#include <expected>
#include <string_view>

#include "http/http_types.hpp"

namespace ekke::http {

struct ParsedRequest {
    Request request;
    bool keep_alive = false;
    unsigned version = 11;  // 10 or 11
};

enum class ParseFailure {
    Incomplete,    // the bytes end before the request does
    BodyTooLarge,  // answered with 413
    Malformed,     // answered with 400
};

std::expected<ParsedRequest, ParseFailure> parse_request(std::string_view bytes, const PeerAddress& peer);

}  // namespace ekke::http
