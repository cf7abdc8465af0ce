/*
 * Turns a ServiceConfig into a running service in three layers. build_state opens the project
 * store and derives every shared handle of AppState from it and from the config; start_service
 * wraps that state in the application and binds the HTTP server; run_service binds on all
 * interfaces, prints the ready lines and blocks while serving. Each layer passes a failure up as a
 * Result error, and only run_service turns it into an error line and exit code 1.
 */
#include "app/startup.hpp"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "api/app.hpp"
#include "store/pairing.hpp"
#include "store/project_store.hpp"
#include "util/files.hpp"

namespace ekke::app {
namespace fs = std::filesystem;

Result<AppState> build_state(const ServiceConfig& config, std::ostream& err) {
    // Opening the store is the only step whose failure ends build_state; graph, manifest, event
    // queue, embedder and the chunk and chat configuration are all taken from the opened store
    // afterwards.
    auto store = store::ProjectStore::open(
        config.root, services::Embedder::ollama_default(config.endpoints, config.limits.outbound),
        err, config.trash_keep_ms);
    if (!store) return fail(store.error());
    (*store)->set_backup_policy(config.backups);
    AppState state;
    state.store = *store;
    state.graph = state.store->graph();
    state.manifest = state.store->manifest();
    state.event_tx = state.store->queue_events();
    // The config is copied once into a shared const object, so every copy of AppState points at
    // the same unchangeable settings.
    state.config = std::make_shared<const ServiceConfig>(config);
    state.settings = std::make_shared<const knowledge::Settings>(
        knowledge::Settings{config.root, config.endpoints, config.limits.outbound});
    state.api_settings = std::make_shared<const api::ApiSettings>(
        api::ApiSettings{config.port, config.limits.max_agent_runs, config.limits.mcp_sessions});
    state.embedder = state.store->embedder();
    state.chunk_config = state.store->chunk_config();
    state.chat_config = state.store->chat_config();
    // load_or_create returns a plain string, so the pairing token gives build_state no failure
    // path.
    state.pairing_token =
        std::make_shared<const std::string>(store::PairingConfig::load_or_create(config.root, err));
    state.model_calls = services::ModelCallSlots::create(config.limits.max_model_calls);
    state.reembed = std::make_shared<knowledge::Reembedder>(config.reembed);
    return state;
}

Result<RunningService> start_service(const ServiceConfig& config, http::ServerOptions listen,
                                     std::ostream& err) {
    auto state = build_state(config, err);
    if (!state) return fail(state.error());
    // The HTTP limits always come from the config, replacing whatever the caller set; address and
    // port stay the caller's. For the pool below, a caller value of 4 with the default
    // max_model_calls of 16 gives 20 threads, and 0 means the default pool size plus 16.
    listen.limits = config.http_limits;
    // Threads added for the requests that wait on a model server (at most
    // max_model_calls at once), so they never take the ones every other request needs.
    listen.worker_threads =
        (listen.worker_threads ? listen.worker_threads : http::default_worker_threads()) +
        static_cast<unsigned>(config.limits.max_model_calls);
    // The handler and the per-route inline and body-streaming choices all come from build_app and
    // move into the server, together with an admission check built from the same state.
    auto app = api::build_app(*state, std::make_shared<LineWriter>(err));
    auto server =
        http::HttpServer::bind(listen, std::move(app.handle), api::build_admission(*state),
                               std::move(app.runs_inline), std::move(app.streams_body));
    if (!server) return fail(server.error());
    // Set only after binding, because with port 0 the real port is known only from the bound
    // server.
    state->store->set_dashboard_url("http://localhost:" + std::to_string((*server)->port()) + "/");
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
    // Read back from the server rather than taken from the config, so the printed lines show the
    // port actually bound.
    uint16_t port = service->server->port();
    // Flushed at once: a supervisor reading a pipe must see these lines immediately.
    out << "MCP server ready at http://localhost:" << port << "/mcp" << std::endl;
    out << "API server ready at http://localhost:" << port << "/api" << std::endl;
    // run blocks until the server stops; 0 is returned only after that.
    service->server->run();
    return 0;
}

}  // namespace ekke::app
