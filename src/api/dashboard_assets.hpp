#pragma once
// Serves the dashboard's compiled-in files at "/" and their own paths.
#include <optional>

#include "http/http_types.hpp"

namespace ekke::api {

// The asset the GET request names ("/" is the page itself) with its content type, a
// strict Content-Security-Policy and an ETag of its content (304 when the browser's copy
// is current); nullopt for any other request.
std::optional<http::Response> serve_dashboard_asset(const http::Request& request);

// True for a GET of "/" or of one of the dashboard's own files: these hold no data, so a
// remote browser may load the page that then asks for the pairing token.
bool is_dashboard_asset_request(const http::Request& request);

}  // namespace ekke::api
