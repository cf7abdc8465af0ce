#include "api/app.hpp"

#include <memory>

#include "api/auth.hpp"
#include "api/dashboard_assets.hpp"
#include "api/routes.hpp"
#include "mcp/tool_server.hpp"
#include "mcp/transport.hpp"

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

http::Response answer_within_boundary(const std::function<http::Response()>& handle,
                                      const std::string& target, LineWriter& errors) {
    try {
        return handle();
    } catch (const LockPoisoned& e) {
        // An earlier request failed while changing this state; say so instead of guessing.
        return http::Response::text(500, e.what());
    } catch (const std::exception& e) {
        errors.line("Error: " + target + " failed: " + e.what());
        return http::Response::text(
            500, std::string("internal error: ") + e.what() +
                     "; the request may not have been carried out, see the service's log");
    } catch (...) {
        errors.line("Error: " + target + " failed with an unknown exception");
        return http::Response::text(500,
                                    "internal error; the request may not have been carried out, "
                                    "see the service's log");
    }
}

HttpApp build_app(const ApiState& state, std::shared_ptr<LineWriter> errors) {
    auto api = std::make_shared<http::Router>(routes(state));
    // One transport (and so one session store) for the process; every session gets its
    // own tool server on the shared handles.
    mcp::TransportOptions mcp_options;
    mcp_options.sessions = state.api_settings->mcp_sessions;
    mcp_options.host_rule_exempt = [token = state.pairing_token](const http::Request& request) {
        return presents_pairing_token(request, *token);
    };
    auto mcp = std::make_shared<mcp::McpTransport>(mcp::tool_session_factory(state, state.mcp_log),
                                                   std::move(mcp_options));
    auto handle = [api, mcp, errors](http::Request& request) -> http::Response {
        if (!request.path.starts_with("/api/") && request.path != "/mcp")
            if (auto asset = serve_dashboard_asset(request)) return std::move(*asset);
        // Taken first: the API router strips "/api" from the path it is given.
        std::string target = request.method + " " + request.path;
        return answer_within_boundary([&] { return route(*api, *mcp, request); }, target, *errors);
    };
    auto runs_inline = [api](const http::Request& head) {
        if (head.path.starts_with("/api/"))
            return api->runs_inline(head.method, std::string_view(head.path).substr(4));
        return head.path != "/mcp" && is_dashboard_asset_request(head);
    };
    auto streams_body = [api](const http::Request& head) {
        return head.path.starts_with("/api/") &&
               api->streams_body(head.method, std::string_view(head.path).substr(4));
    };
    return {std::move(handle), std::move(runs_inline), std::move(streams_body)};
}

http::HeadCheck build_admission(const ApiState& state) {
    auto token = state.pairing_token;
    return [token](const http::Request& head) { return admit_request_head(head, *token); };
}

}  // namespace ekke::api
