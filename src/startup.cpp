#include "startup.hpp"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "store/pairing.hpp"
#include "store/persistence.hpp"
#include "store/projects.hpp"
#include "store/task_queue.hpp"
#include "api/app.hpp"
#include "util/files.hpp"

namespace ekke {
namespace fs = std::filesystem;

namespace {

// Moves a legacy graph file from the data root into a new "Default" project.
Status migrate_legacy_db(const ServiceConfig& config, ProjectsManifest& manifest) {
    fs::path legacy = config.root / "vectordb.bin";
    std::error_code ec;
    bool exists = fs::symlink_status(legacy, ec).type() != fs::file_type::not_found && !ec;
    if (!exists || !manifest.projects.empty()) return {};
    std::string id = generate_id();
    fs::path dir = project_dir(id, config.root);
    if (auto made = files::create_dirs(dir); !made) return made;
    fs::rename(legacy, ProjectsManifest::db_path(id, config.root), ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    manifest.projects.push_back({id, "Default", now_ms()});
    manifest.active_id = id;
    (void)manifest.save(config.root);  // a failed save still leaves the project active for this run
    return {};
}

}  // namespace

Result<AppState> build_state(const ServiceConfig& config, std::ostream& err) {
    if (auto made = files::create_dirs(projects_dir(config.root)); !made) return fail(made.error());

    ProjectsManifest manifest = ProjectsManifest::load(config.root).value_or(ProjectsManifest{});
    if (auto migrated = migrate_legacy_db(config, manifest); !migrated) return fail(migrated.error());

    AppState state;
    vectordb::Graph graph;
    // A hand-edited manifest may name any text as the active id; only plain names become paths.
    bool active_usable = manifest.active_id && is_safe_project_id(*manifest.active_id);
    if (active_usable) graph = load_graph_or_empty(ProjectsManifest::db_path(*manifest.active_id, config.root), err);
    state.graph = std::make_shared<Locked<vectordb::Graph>>("graph", std::move(graph));
    state.config = std::make_shared<const ServiceConfig>(config);
    state.manifest = std::make_shared<Locked<ProjectsManifest>>("manifest", std::move(manifest));
    state.embedder = std::make_shared<Locked<services::Embedder>>(
        "embedder", services::Embedder::ollama_default(config.endpoints, config.limits.outbound));
    state.chunk_config = std::make_shared<Locked<ChunkConfig>>("chunk config", ChunkConfig::load(config.root));
    {
        auto m = state.manifest->read();
        if (active_usable) state.queue = TaskQueueStore::load(ProjectsManifest::queue_path(*m->active_id, config.root));
    }
    state.pairing_token = std::make_shared<const std::string>(PairingConfig::load_or_create(config.root, err));
    state.chat_config = std::make_shared<Locked<ChatConfig>>("chat config", ChatConfig::load(config.root));
    return state;
}

Result<RunningService> start_service(const ServiceConfig& config, http::ServerOptions listen, std::ostream& err) {
    auto state = build_state(config, err);
    if (!state) return fail(state.error());
    listen.limits = config.http_limits;
    auto server = http::HttpServer::bind(listen, build_app(*state), build_admission(*state));
    if (!server) return fail(server.error());
    return RunningService{std::move(*state), std::move(*server)};
}

int run_service(const ServiceConfig& config, std::ostream& out, std::ostream& err) {
    http::ServerOptions listen;
    listen.address = "0.0.0.0";
    listen.port = config.port;
    auto service = start_service(config, listen, err);
    if (!service) {
        err << "Error: " << service.error() << std::endl;
        return 1;
    }
    uint16_t port = service->server->port();
    // Flushed at once: a supervisor reading a pipe must see these lines immediately.
    out << "MCP server ready at http://localhost:" << port << "/mcp" << std::endl;
    out << "API server ready at http://localhost:" << port << "/api" << std::endl;
    service->server->run();
    return 0;
}

}  // namespace ekke
