#include "api/routes.hpp"

namespace ekke::api {

void add_trash_routes(http::Router& router, ApiState state) {
    // A literal segment beats a parameter, so these are never taken for a project id.
    router.add("GET", "/projects/trash", [state](http::Request&) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& entry : state.store->trash()) list.push_back(entry.to_json());
        return http::Response::json_text(200, list.dump());
    });

    router.add("POST", "/projects/trash/{name}/restore", [state](http::Request& req) {
        auto restored = state.store->restore_from_trash(req.params.at("name"));
        if (!restored) return failure_response(restored.error());
        return http::Response::json_text(201, restored->to_json().dump());
    });
}

}  // namespace ekke::api
