#include <filesystem>

#include "http/extract.hpp"
#include "api/requests.hpp"
#include "api/routes.hpp"
#include "util/files.hpp"
#include "util/json_optional.hpp"
#include "util/utf8.hpp"

namespace ekke::api {

namespace fs = std::filesystem;

namespace {

http::Response meta_json(const ProjectMeta& meta, unsigned status = 200) {
    return http::Response::json_text(status, meta.to_json().dump());
}

http::Response not_found() { return http::Response::text(404, "Project not found"); }

http::Response answer(const Outcome<http::Response>& outcome) {
    return outcome ? *outcome : failure_response(outcome.error());
}

// One project's state beyond its manifest entry, with what a person can do about it.
nlohmann::json status_json(const ProjectStatus& status) {
    using nlohmann::json;
    json aside = json::array();
    json todo = json::array();
    if (status.read_only_reason)
        todo.push_back("Writes to this project are refused while its files cannot be read. Make the file named "
                       "in read_only_reason readable (its permissions, the disk, or whatever stands in its "
                       "place), then switch to another project and back, or restart EkkE.");
    for (const auto& f : status.set_aside) {
        std::string file = path_text(f.file), kept = path_text(f.kept_as);
        aside.push_back({{"file", file},
                         {"kept_as", kept},
                         {"at", f.at_ms},
                         {"why", f.why.empty() ? json(nullptr) : json(f.why)}});
        todo.push_back(kept + " holds the earlier content of " + file +
                       ", which could not be decoded; the project went on without it. If it matters, switch to "
                       "another project and put a good copy (for example from a backup) at " + file +
                       ", then switch back; otherwise delete " + kept + ".");
    }
    return {{"id", status.id},
            {"active", status.active},
            {"read_only", status.read_only_reason.has_value()},
            {"read_only_reason", or_null(status.read_only_reason)},
            {"set_aside", std::move(aside)},
            {"what_to_do", std::move(todo)}};
}

}  // namespace

void add_project_routes(http::Router& router, ApiState state) {
    router.add("GET", "/projects", [state](http::Request&) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& p : state.manifest->read()->projects) list.push_back(p.to_json());
        return http::Response::json_text(200, list.dump());
    });

    router.add("GET", "/projects/active", [state](http::Request&) {
        auto m = state.manifest->read();
        const ProjectMeta* active = m->active_id ? m->find(*m->active_id) : nullptr;
        return active ? meta_json(*active) : http::Response::json(nullptr);
    });

    router.add("GET", "/projects/{id}/status", [state](http::Request& req) {
        auto status = state.store->status(req.params.at("id"));
        if (!status) return failure_response(status.error());
        return http::Response::json(status_json(*status));
    });

    router.add("POST", "/projects", [state](http::Request& req) {
        auto name = http::decode_body(req, [](const nlohmann::json& j) { return decode_project_name(j, "CreateProjectRequest"); });
        if (!name) return name.error();
        std::string trimmed(utf8::trim(*name));
        if (trimmed.empty()) return http::Response::text(400, "Project name cannot be empty");
        return answer(state.store->edit_manifest([&](ProjectsManifest& m) {
                std::string id = generate_id();
                if (auto made = files::create_dirs(project_dir(id, state.settings->root)); !made)
                    return http::Response::text(500, made.error());
                ProjectMeta meta{id, trimmed, now_ms()};
                m.projects.push_back(meta);
                if (auto saved = state.store->save_manifest(m); !saved) return http::Response::text(500, saved.error());
                return meta_json(meta, 201);
            }));
    });

    router.add("POST", "/projects/{id}/switch", [state](http::Request& req) {
        auto switched = state.store->switch_to(req.params.at("id"));
        if (!switched) return failure_response(switched.error());
        return meta_json(*switched);
    });

    router.add("POST", "/projects/{id}/rename", [state](http::Request& req) {
        auto name = http::decode_body(req, [](const nlohmann::json& j) { return decode_project_name(j, "RenameProjectRequest"); });
        if (!name) return name.error();
        std::string trimmed(utf8::trim(*name));
        if (trimmed.empty()) return http::Response::text(400, "Project name cannot be empty");
        return answer(state.store->edit_manifest([&](ProjectsManifest& m) {
            auto it = std::find_if(m.projects.begin(), m.projects.end(),
                                   [&](const ProjectMeta& p) { return p.id == req.params.at("id"); });
            if (it == m.projects.end()) return not_found();
            it->name = trimmed;
            ProjectMeta meta = *it;
            if (auto saved = state.store->save_manifest(m); !saved) return http::Response::text(500, saved.error());
            return meta_json(meta);
        }));
    });

    router.add("DELETE", "/projects/{id}", [state](http::Request& req) {
        const std::string& id = req.params.at("id");
        return answer(state.store->edit_manifest([&](ProjectsManifest& m) {
            if (!m.find(id)) return not_found();
            if (m.active_id == id)
                return http::Response::text(409, "Cannot delete the active project. Switch to another project first.");
            std::erase_if(m.projects, [&](const ProjectMeta& p) { return p.id == id; });
            if (auto saved = state.store->save_manifest(m); !saved) return http::Response::text(500, saved.error());
            // Ids were checked when the manifest loaded; only a plain directory name is removed.
            if (is_safe_project_id(id)) {
                std::error_code ec;
                fs::remove_all(project_dir(id, state.settings->root), ec);
            }
            return http::Response::empty(204);
        }));
    });
}

}  // namespace ekke::api
