#pragma once
// Internal to the frame (only src/http includes it): Beast's request head as the
// library-neutral record.
#include <boost/beast/http/message.hpp>

#include "http/http_types.hpp"

namespace ekke::http {

// Method, path, query, headers and peer; the body is left empty.
Request head_of(const boost::beast::http::request_header<>& head, const PeerAddress& peer);

}  // namespace ekke::http
