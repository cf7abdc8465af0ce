#pragma once
// The REST route table, served under /api.
#include "app_state.hpp"
#include "http/router.hpp"

namespace ekke::routes {

http::Router routes(const AppState& state);

void add_vectordb_routes(http::Router& router, AppState state);
void add_version_routes(http::Router& router);
void add_pairing_routes(http::Router& router, AppState state);
void add_events_routes(http::Router& router, AppState state);
void add_queue_routes(http::Router& router, AppState state);
void add_project_routes(http::Router& router, AppState state);
void add_mcp_log_routes(http::Router& router, AppState state);
void add_service_routes(http::Router& router, AppState state);
void add_agent_routes(http::Router& router, AppState state);
// Read-only views for the dashboard (no embeddings, no whole-graph copies).
void add_dashboard_routes(http::Router& router, AppState state);

// A request that would wait on a model server while the model server already has all
// the calls it may: 503 at once, so the caller can try again shortly.
inline http::Response model_server_busy(const AppState& state) {
    return http::Response::text(503, services::model_server_busy(state.model_calls->limit()));
}

// A write the project store refused, answered with its status and text.
inline http::Response refused(const Refusal& refusal) { return http::Response::text(refusal.status, refusal.text); }

}  // namespace ekke::routes
