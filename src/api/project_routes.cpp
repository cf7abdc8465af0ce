#include <filesystem>
#include <iostream>

#include "store/persistence.hpp"
#include "http/extract.hpp"
#include "api/requests.hpp"
#include "api/routes.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace ekke::routes {

namespace fs = std::filesystem;

namespace {

http::Response meta_json(const ProjectMeta& meta, unsigned status = 200) {
    http::Response r = http::Response::text(status, meta.to_json().dump());
    r.set_header("Content-Type", "application/json");
    return r;
}

http::Response not_found() { return http::Response::text(404, "Project not found"); }

}  // namespace

void add_project_routes(http::Router& router, AppState state) {
    router.add("GET", "/projects", [state](http::Request&) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& p : state.manifest->read()->projects) list.push_back(p.to_json());
        http::Response r = http::Response::text(200, list.dump());
        r.set_header("Content-Type", "application/json");
        return r;
    });

    router.add("GET", "/projects/active", [state](http::Request&) {
        auto m = state.manifest->read();
        const ProjectMeta* active = m->active_id ? m->find(*m->active_id) : nullptr;
        return active ? meta_json(*active) : http::Response::json(nullptr);
    });

    router.add("POST", "/projects", [state](http::Request& req) {
        auto name = http::decode_body(req, [](const nlohmann::json& j) { return decode_project_name(j, "CreateProjectRequest"); });
        if (!name) return name.error();
        std::string trimmed(utf8::trim(*name));
        if (trimmed.empty()) return http::Response::text(400, "Project name cannot be empty");
        std::string id = generate_id();
        if (auto made = files::create_dirs(project_dir(id, state.config->root)); !made) return http::Response::text(500, made.error());
        ProjectMeta meta{id, trimmed, now_ms()};
        auto m = state.manifest->write();
        m->projects.push_back(meta);
        if (auto saved = m->save(state.config->root); !saved) return http::Response::text(500, saved.error());
        return meta_json(meta, 201);
    });

    router.add("POST", "/projects/{id}/switch", [state](http::Request& req) mutable {
        const std::string& id = req.params.at("id");
        const fs::path& root = state.config->root;
        auto m = state.manifest->write();
        const ProjectMeta* target = is_safe_project_id(id) ? m->find(id) : nullptr;
        if (!target) return not_found();
        ProjectMeta meta = *target;
        // Persist the project being left; its graph and queue must survive the switch.
        if (m->active_id && is_safe_project_id(*m->active_id)) {
            try {
                auto g = state.graph->read();
                (void)g->save_db(ProjectsManifest::db_path(*m->active_id, root));
            } catch (const LockPoisoned&) {
                // A poisoned graph is not worth saving; the switch goes on.
            }
            (void)state.queue.save(ProjectsManifest::queue_path(*m->active_id, root));
        }
        vectordb::Graph loaded = load_graph_or_empty(ProjectsManifest::db_path(id, root), std::cerr);
        *state.graph->write() = std::move(loaded);
        state.queue.replace_inner(TaskQueueStore::load(ProjectsManifest::queue_path(id, root)));
        m->active_id = id;
        if (auto saved = m->save(root); !saved) return http::Response::text(500, saved.error());
        return meta_json(meta);
    });

    router.add("POST", "/projects/{id}/rename", [state](http::Request& req) {
        auto name = http::decode_body(req, [](const nlohmann::json& j) { return decode_project_name(j, "RenameProjectRequest"); });
        if (!name) return name.error();
        std::string trimmed(utf8::trim(*name));
        if (trimmed.empty()) return http::Response::text(400, "Project name cannot be empty");
        auto m = state.manifest->write();
        auto it = std::find_if(m->projects.begin(), m->projects.end(),
                               [&](const ProjectMeta& p) { return p.id == req.params.at("id"); });
        if (it == m->projects.end()) return not_found();
        it->name = trimmed;
        ProjectMeta meta = *it;
        if (auto saved = m->save(state.config->root); !saved) return http::Response::text(500, saved.error());
        return meta_json(meta);
    });

    router.add("DELETE", "/projects/{id}", [state](http::Request& req) {
        const std::string& id = req.params.at("id");
        auto m = state.manifest->write();
        if (!m->find(id)) return not_found();
        if (m->active_id == id)
            return http::Response::text(409, "Cannot delete the active project. Switch to another project first.");
        std::erase_if(m->projects, [&](const ProjectMeta& p) { return p.id == id; });
        if (auto saved = m->save(state.config->root); !saved) return http::Response::text(500, saved.error());
        // A hand-edited manifest may name anything; only a plain directory name is removed.
        if (is_safe_project_id(id)) {
            std::error_code ec;
            fs::remove_all(project_dir(id, state.config->root), ec);
        }
        return http::Response::empty(204);
    });
}

}  // namespace ekke::routes
