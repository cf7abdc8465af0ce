#pragma once
// A request head read from bytes the way the listener reads it from a socket, for
// callers that have no socket (fuzzing the head through admission, tools).
#include <string_view>

#include "http/http_types.hpp"
#include "util/result.hpp"

namespace ekke::http {

// Parses the request line and headers up to the blank line; anything after it is left
// alone and the body stays empty. Fails, naming the parser's reason, when the bytes are
// not a complete, well-formed head.
Result<Request> parse_request_head(std::string_view bytes, const PeerAddress& peer);

}  // namespace ekke::http
