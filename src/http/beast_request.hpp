#pragma once
// Conversion of a parsed Beast request into the library-neutral record. Included only
// by the files of this folder that already speak Beast.
#include <boost/beast/http.hpp>

#include "http/http_types.hpp"

namespace ekke::http {

// Moves the body out of `req`.
Request to_request(boost::beast::http::request<boost::beast::http::string_body>& req, const PeerAddress& peer);

}  // namespace ekke::http
