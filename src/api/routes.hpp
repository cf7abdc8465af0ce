#pragma once
// The REST route table, served under /api.
#include "api/api_state.hpp"
#include "api/failures.hpp"
#include "http/router.hpp"
#include "knowledge/embedding.hpp"

namespace ekke::api {

http::Router routes(const ApiState& state);

void add_vectordb_routes(http::Router& router, ApiState state);
void add_version_routes(http::Router& router);
void add_pairing_routes(http::Router& router, ApiState state);
void add_events_routes(http::Router& router, ApiState state);
void add_queue_routes(http::Router& router, ApiState state);
void add_project_routes(http::Router& router, ApiState state);
// Export and import of a project.
void add_transfer_routes(http::Router& router, ApiState state);
void add_backup_routes(http::Router& router, ApiState state);
// Shared projects: attach, share, this machine's root, removing one for everyone.
void add_shared_routes(http::Router& router, ApiState state);
// The refusal of a shared-project route to a caller that is not local.
http::Response shared_routes_local_only();
// Deleted projects: the list and restoring one.
void add_trash_routes(http::Router& router, ApiState state);
void add_mcp_log_routes(http::Router& router, ApiState state);
void add_service_routes(http::Router& router, ApiState state);
void add_agent_routes(http::Router& router, ApiState state);
// Read-only views for the dashboard (no embeddings, no whole-graph copies).
void add_dashboard_routes(http::Router& router, ApiState state);
// The stale review: references that need a look, and the actions on them.
void add_review_routes(http::Router& router, ApiState state);

// A request that would wait on a model server while the model server already has all
// the calls it may: 503 at once, so the caller can try again shortly.
inline http::Response model_server_busy(const ApiState& state) {
    return failure_response(knowledge::provider_busy(state));
}

// The header a client showing one project sends with its writes, naming that project,
// so that a write from a stale view never lands in another project.
inline constexpr const char* kProjectHeader = "X-Ekke-Project";

// Where a project write starts: now, in the project the client names (if it does).
inline store::WriteOrigin write_origin(const ApiState& state, const http::Request& req) {
    std::optional<std::string> expected;
    if (auto named = req.header(kProjectHeader); named && !named->empty())
        expected = std::string(*named);
    return state.store->origin(std::move(expected));
}

// A change kept in memory whose save failed: 500, saying what was done and that it must
// not be repeated (a retry would add it twice).
inline http::Response not_saved(const std::string& done, const std::string& error) {
    return http::Response::text(500, done + " in memory but not saved: " + error +
                                         ". It is kept and written by the next save that succeeds; "
                                         "do not repeat the request.");
}

}  // namespace ekke::api
