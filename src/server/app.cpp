#include "server/app.hpp"

#include <memory>

#include "server/auth.hpp"
#include "server/routes/routes.hpp"

namespace ekke {

namespace {

http::Response route(const http::Router& api, http::Request& request) {
    if (request.path == "/mcp") return http::Response::empty(404);
    if (request.path.starts_with("/api/")) {
        request.path.erase(0, 4);
        return api.dispatch(request);
    }
    return http::Response::empty(404);
}

}  // namespace

http::Handler build_app(const AppState& state) {
    auto api = std::make_shared<http::Router>(routes::routes(state));
    auto token = state.pairing_token;
    return [api, token](http::Request& request) -> http::Response {
        if (auto denied = http::require_pairing_token(request, *token)) return std::move(*denied);
        try {
            return route(*api, request);
        } catch (const LockPoisoned& e) {
            // An earlier request failed while changing this state; say so instead of guessing.
            return http::Response::text(500, e.what());
        }
    };
}

}  // namespace ekke
