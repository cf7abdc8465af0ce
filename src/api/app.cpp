#include "api/app.hpp"

#include <memory>

#include "mcp/tool_server.hpp"
#include "mcp/transport.hpp"
#include "api/auth.hpp"
#include "api/dashboard_assets.hpp"
#include "api/routes.hpp"

namespace ekke::api {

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

HttpApp build_app(const ApiState& state) {
    auto api = std::make_shared<http::Router>(routes(state));
    // One transport (and so one session store) for the process; every session gets its
    // own tool server on the shared handles.
    mcp::TransportOptions mcp_options;
    mcp_options.sessions = state.api_settings->mcp_sessions;
    mcp_options.host_rule_exempt = [token = state.pairing_token](const http::Request& request) {
        return presents_pairing_token(request, *token);
    };
    auto mcp = std::make_shared<mcp::McpTransport>(mcp::tool_session_factory(state, state.mcp_log), std::move(mcp_options));
    auto handle = [api, mcp](http::Request& request) -> http::Response {
        if (!request.path.starts_with("/api/") && request.path != "/mcp")
            if (auto asset = serve_dashboard_asset(request)) return std::move(*asset);
        try {
            return route(*api, *mcp, request);
        } catch (const LockPoisoned& e) {
            // An earlier request failed while changing this state; say so instead of guessing.
            return http::Response::text(500, e.what());
        }
    };
    auto runs_inline = [api](const http::Request& head) {
        if (head.path.starts_with("/api/")) return api->runs_inline(head.method, std::string_view(head.path).substr(4));
        return head.path != "/mcp" && is_dashboard_asset_request(head);
    };
    return {std::move(handle), std::move(runs_inline)};
}

http::HeadCheck build_admission(const ApiState& state) {
    auto token = state.pairing_token;
    return [token](const http::Request& head) { return admit_request_head(head, *token); };
}

}  // namespace ekke::api
