/*
 * Serves the project list, the active project, one project's status and the create, switch, rename
 * and delete actions, each by reading state.manifest or calling state.store and turning the result
 * into JSON. Store failures go through failure_response. Successful changes answer with the
 * project's metadata, using 201 when a project is created, and a delete answers 204. The status
 * route pairs each problem it finds with a plain-language step in what_to_do. Creating a shared
 * project needs a local caller, and that check runs only after the body has decoded.
 */
#include "api/requests.hpp"
#include "api/routes.hpp"
#include "http/extract.hpp"
#include "util/json_decode.hpp"
#include "util/json_optional.hpp"

namespace ekke::api {

namespace {

// Sends the metadata as raw JSON text with the given status: 200 unless a create passes 201.
http::Response meta_json(const store::ProjectMeta& meta, unsigned status = 200) {
    return http::Response::json_text(status, meta.to_json().dump());
}

// One project's state beyond its manifest entry, with what a person can do about it.
nlohmann::json status_json(const store::ProjectStatus& status) {
    using nlohmann::json;
    json aside = json::array();
    json todo = json::array();
    // A read-only reason adds one instruction; the reason itself goes out in read_only_reason
    // below.
    if (status.read_only_reason)
        todo.push_back(
            "Writes to this project are refused while its files cannot be read. Make the file "
            "named "
            "in read_only_reason readable (its permissions, the disk, or whatever stands in its "
            "place), then switch to another project and back, or restart EkkE.");
    for (const auto& f : status.set_aside) {
        // Each path is turned into text once, so the record and the instruction name it the same
        // way.
        std::string file = store::path_text(f.file), kept = store::path_text(f.kept_as);
        aside.push_back({{"file", file},
                         {"kept_as", kept},
                         {"at", f.at_ms},
                         {"why", f.why.empty() ? json(nullptr) : json(f.why)}});
        todo.push_back(kept + " holds the earlier content of " + file +
                       ", which could not be decoded; the project went on without it. If it "
                       "matters, switch to "
                       "another project and put a good copy (for example from a backup) at " +
                       file + ", then switch back; otherwise delete " + kept + ".");
    }
    // shared stays null for a project without a database; the boolean "shared" below comes from
    // the same optional.
    json shared = nullptr;
    if (status.database) {
        const auto& db = *status.database;
        // Only the active project's connection state counts: for an inactive project no
        // instruction is added, even when connected is false.
        if (status.active && !db.connected)
            todo.push_back("The shared database " + db.host + "/" + db.database +
                           " cannot be reached" + (db.error ? " (" + *db.error + ")" : "") +
                           ". Searches go on from memory; writes are refused until it is back. "
                           "EkkE reconnects by itself: check that the database server is "
                           "running and reachable from this machine.");
        // Host and database are always shown, but the live fields are null unless the project is
        // active; root is null when the status has none.
        shared = {{"host", db.host},
                  {"database", db.database},
                  {"connected", status.active ? json(db.connected) : json(nullptr)},
                  {"loaded", status.active ? json(db.loaded) : json(nullptr)},
                  {"error", status.active ? or_null(db.error) : json(nullptr)},
                  {"since", status.active ? json(db.since_ms) : json(nullptr)},
                  {"root", status.root ? json(status.root->string()) : json(nullptr)}};
    }
    // read_only and shared are booleans taken from whether the matching optionals hold a value, so
    // a client need not test for null.
    return {{"id", status.id},
            {"active", status.active},
            {"shared", status.database.has_value()},
            {"database", std::move(shared)},
            {"read_only", status.read_only_reason.has_value()},
            {"read_only_reason", or_null(status.read_only_reason)},
            {"set_aside", std::move(aside)},
            {"what_to_do", std::move(todo)}};
}

}  // namespace

void add_project_routes(http::Router& router, ApiState state) {
    router.add("GET", "/projects", [state](http::Request&) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // The guard is named: a temporary in the loop's range would let the lock go before the loop
        // runs.
        auto m = state.manifest->read();
        for (const auto& p : m->projects) list.push_back(p.to_json());
        return http::Response::json_text(200, list.dump());
    });

    router.add("GET", "/projects/active", [state](http::Request&) {
        auto m = state.manifest->read();
        // active_id may be unset, or may name no project in the list; both cases answer with JSON
        // null, not 404.
        const store::ProjectMeta* active = m->active_id ? m->find(*m->active_id) : nullptr;
        return active ? meta_json(*active) : http::Response::json(nullptr);
    });

    router.add("GET", "/projects/{id}/status", [state](http::Request& req) {
        auto status = state.store->status(req.params.at("id"));
        if (!status) return failure_response(status.error());
        return http::Response::json(status_json(*status));
    });

    router.add("POST", "/projects", [state](http::Request& req) {
        auto body = http::decode_body(req, [](const nlohmann::json& j) {
            const auto& obj = jd::object(j, "CreateProjectRequest");
            // name is required; database is optional, and whether it is present decides between a
            // local and a shared project.
            return std::pair{jd::string_field(obj, "name"), jd::opt_string(obj, "database")};
        });
        if (!body) return body.error();
        auto& [name, database] = *body;
        if (database) {
            // A shared project: the connection text may hold a password and makes the service
            // connect where it says.
            if (!req.is_local()) return shared_routes_local_only();
            auto created = state.store->create_shared_project(name, *database);
            if (!created) return failure_response(created.error());
            return meta_json(*created, 201);
        }
        auto created = state.store->create_project(name);
        if (!created) return failure_response(created.error());
        return meta_json(*created, 201);
    });

    router.add("POST", "/projects/{id}/switch", [state](http::Request& req) {
        // On success the answer is the metadata the store returns for the switch.
        auto switched = state.store->switch_to(req.params.at("id"));
        if (!switched) return failure_response(switched.error());
        return meta_json(*switched);
    });

    router.add("POST", "/projects/{id}/rename", [state](http::Request& req) {
        auto name = http::decode_body(req, [](const nlohmann::json& j) {
            // Reuses the name decoder shared with create; the record name only labels type errors.
            return decode_project_name(j, "RenameProjectRequest");
        });
        if (!name) return name.error();
        auto renamed = state.store->rename_project(req.params.at("id"), *name);
        if (!renamed) return failure_response(renamed.error());
        return meta_json(*renamed);
    });

    router.add("DELETE", "/projects/{id}", [state](http::Request& req) {
        auto removed = state.store->delete_project(req.params.at("id"));
        if (!removed) return failure_response(removed.error());
        // A successful delete has no body, so it answers 204.
        return http::Response::empty(204);
    });
}

}  // namespace ekke::api
