// Shared projects: attaching this machine to one, sharing a local project, this machine's
// checkout of one, and removing one's data for everyone. Local callers only: a connection text
// can hold a password and makes the service connect where it says.
#include "api/requests.hpp"
#include "api/routes.hpp"
#include "http/extract.hpp"
#include "util/json_decode.hpp"

namespace ekke::api {

http::Response shared_routes_local_only() {
    return http::Response::text(403, "shared projects can only be set up locally");
}

namespace {

http::Response meta_json(const store::ProjectMeta& meta, unsigned status) {
    return http::Response::json_text(status, meta.to_json().dump());
}

}  // namespace

void add_shared_routes(http::Router& router, ApiState state) {
    router.add("POST", "/projects/attach", [state](http::Request& req) {
        auto body = http::decode_body(req, [](const nlohmann::json& j) {
            const auto& obj = jd::object(j, "AttachProjectRequest");
            return std::pair{jd::string_field(obj, "database"), jd::string_field(obj, "project")};
        });
        if (!body) return body.error();
        if (!req.is_local()) return shared_routes_local_only();
        auto attached = state.store->attach_shared_project(body->first, body->second);
        if (!attached) return failure_response(attached.error());
        return meta_json(*attached, 201);
    });

    router.add("POST", "/projects/{id}/share", [state](http::Request& req) {
        auto database = http::decode_body(req, [](const nlohmann::json& j) {
            return jd::string_field(jd::object(j, "ShareProjectRequest"), "database");
        });
        if (!database) return database.error();
        if (!req.is_local()) return shared_routes_local_only();
        auto shared = state.store->share_project(req.params.at("id"), *database);
        if (!shared) return failure_response(shared.error());
        return meta_json(*shared, 200);
    });

    router.add("POST", "/projects/{id}/root", [state](http::Request& req) {
        auto path = http::decode_body(req, [](const nlohmann::json& j) {
            return jd::string_field(jd::object(j, "ProjectRootRequest"), "path");
        });
        if (!path) return path.error();
        if (!req.is_local()) return shared_routes_local_only();
        auto set = state.store->set_project_root(req.params.at("id"), *path);
        if (!set) return failure_response(set.error());
        return http::Response::json({{"root", *path}});
    });

    // Removes the project's data from the shared database for every machine; the body names
    // the project, so a slip of an id cannot do it.
    router.add("POST", "/projects/{id}/drop-shared", [state](http::Request& req) {
        auto name = http::decode_body(req, [](const nlohmann::json& j) {
            return jd::string_field(jd::object(j, "DropSharedRequest"), "name");
        });
        if (!name) return name.error();
        if (!req.is_local()) return shared_routes_local_only();
        auto dropped = state.store->drop_shared_project(req.params.at("id"), *name);
        if (!dropped) return failure_response(dropped.error());
        return http::Response::empty(204);
    });
}

}  // namespace ekke::api
