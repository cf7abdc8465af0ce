#include "api/routes.hpp"

namespace ekke::routes {

void add_version_routes(http::Router& router) {
    router.add(
        "GET", "/version", [](http::Request&) { return http::Response::json({{"version", kVersion}}); },
        http::Dispatch::Inline);
}

}  // namespace ekke::routes
