#include "api/routes.hpp"

namespace ekke::api {

// A project's backups: listed, taken by hand and restored (see store/backups.hpp).
void add_backup_routes(http::Router& router, ApiState state) {
    router.add("GET", "/projects/{id}/backups", [state](http::Request& req) {
        auto listed = state.store->backups(req.params.at("id"));
        if (!listed) return failure_response(listed.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& backup : *listed) out.push_back(backup.to_json());
        return http::Response::json_text(200, out.dump());
    });

    router.add("POST", "/projects/{id}/backups", [state](http::Request& req) {
        auto made = state.store->back_up(req.params.at("id"), "manual");
        if (!made) return failure_response(made.error());
        return http::Response::json_text(201, made->to_json().dump());
    });

    router.add("POST", "/projects/{id}/backups/{name}/restore", [state](http::Request& req) {
        auto restored = state.store->restore_backup(req.params.at("id"), req.params.at("name"));
        if (!restored) return failure_response(restored.error());
        nlohmann::ordered_json out;
        out["restored"] = restored->restored;
        out["backup"] = restored->backup.to_json();
        return http::Response::json_text(200, out.dump());
    });
}

}  // namespace ekke::api
