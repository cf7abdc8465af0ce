/*
 * Builds the whole REST route table by having each area's add_* function register its routes on
 * one router, handing every one of them a copy of the same ApiState.
 */
#include "api/routes.hpp"

namespace ekke::api {

http::Router routes(const ApiState& state) {
    http::Router router;
    add_vectordb_routes(router, state);
    add_service_routes(router, state);
    add_mcp_log_routes(router, state);
    add_project_routes(router, state);
    add_transfer_routes(router, state);
    add_backup_routes(router, state);
    add_shared_routes(router, state);
    add_trash_routes(router, state);
    add_queue_routes(router, state);
    // The version routes are the only ones registered without state.
    add_version_routes(router);
    add_pairing_routes(router, state);
    add_events_routes(router, state);
    add_agent_routes(router, state);
    add_dashboard_routes(router, state);
    add_review_routes(router, state);
    return router;
}

}  // namespace ekke::api
