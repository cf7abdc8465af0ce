/*
 * Registers GET /version, which answers the JSON object {"version": kVersion} and is added with
 * inline dispatch.
 */
#include "api/routes.hpp"
#include "util/version.hpp"

namespace ekke::api {

void add_version_routes(http::Router& router) {
    router.add(
        "GET", "/version",
        [](http::Request&) { return http::Response::json({{"version", kVersion}}); },
        http::Dispatch::Inline);
}

}  // namespace ekke::api
