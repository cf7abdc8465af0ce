#include <system_error>

#include "agent/run.hpp"
#include "http/extract.hpp"
#include "api/routes.hpp"

namespace ekke::routes {

void add_agent_routes(http::Router& router, AppState state) {
    router.add("POST", "/agent/run", [state](http::Request& req) {
        auto request = http::decode_body(req, agent::AgentRunRequest::decode);
        if (!request) return request.error();
        auto channel = agent::make_agent_channel();
        try {
            agent::spawn_agent_run(state, std::move(*request), channel);
        } catch (const std::system_error& e) {
            return http::Response::text(500,
                                        std::string("could not start the agent run: ") + e.what());
        }
        return http::Response::sse(channel);
    });
}

}  // namespace ekke::routes
