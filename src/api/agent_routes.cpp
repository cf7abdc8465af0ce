#include <memory>
#include <system_error>
#include <utility>

#include "agent/run.hpp"
#include "api/routes.hpp"
#include "http/extract.hpp"

namespace ekke::api {

void add_agent_routes(http::Router& router, ApiState state) {
    auto slots = agent::RunSlots::create(state.api_settings->max_agent_runs);
    router.add("POST", "/agent/run", [state, slots](http::Request& req) {
        auto request = http::decode_body(req, agent::AgentRunRequest::decode);
        if (!request) return request.error();
        auto slot = slots->try_acquire();
        if (!slot)
            return http::Response::text(503, "too many agent runs in progress (limit " +
                                                 std::to_string(slots->limit()) +
                                                 "); try again when one has finished");
        // The run waits on model servers (the embedding, then the chat) for its whole life.
        auto model_call = state.model_calls->try_acquire();
        if (!model_call) return model_server_busy(state);
        auto held = std::make_shared<std::pair<agent::RunSlots::Slot, Slots::Slot>>(
            std::move(slot), std::move(model_call));
        auto channel = agent::make_agent_channel();
        try {
            agent::spawn_agent_run(state, std::move(*request), channel, std::move(held));
        } catch (const std::system_error& e) {
            return http::Response::text(500,
                                        std::string("could not start the agent run: ") + e.what());
        }
        return http::Response::sse(channel);
    });
}

}  // namespace ekke::api
