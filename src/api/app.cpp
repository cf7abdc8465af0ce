#include "api/app.hpp"

#include <memory>

#include "mcp/tool_server.hpp"
#include "mcp/transport.hpp"
#include "api/auth.hpp"
#include "api/routes.hpp"

namespace ekke {

namespace {

http::Response route(const http::Router& api, mcp::McpTransport& mcp, http::Request& request) {
    // Every method goes to the transport, which answers the ones it does not serve with 405.
    if (request.path == "/mcp") return mcp.handle(request);
    if (request.path.starts_with("/api/")) {
        request.path.erase(0, 4);
        return api.dispatch(request);
    }
    return http::Response::empty(404);
}

}  // namespace

http::Handler build_app(const AppState& state) {
    auto api = std::make_shared<http::Router>(routes::routes(state));
    // One transport (and so one session store) for the process; every session gets its
    // own tool server on the shared handles.
    mcp::TransportOptions mcp_options;
    mcp_options.sessions = state.config->limits.mcp_sessions;
    auto mcp = std::make_shared<mcp::McpTransport>(mcp::tool_session_factory(state), std::move(mcp_options));
    return [api, mcp](http::Request& request) -> http::Response {
        try {
            return route(*api, *mcp, request);
        } catch (const LockPoisoned& e) {
            // An earlier request failed while changing this state; say so instead of guessing.
            return http::Response::text(500, e.what());
        }
    };
}

http::HeadCheck build_admission(const AppState& state) {
    auto token = state.pairing_token;
    return [token](const http::Request& head) { return api::admit_request_head(head, *token); };
}

}  // namespace ekke
