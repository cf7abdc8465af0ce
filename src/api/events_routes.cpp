#include "api/routes.hpp"

namespace ekke::api {

void add_events_routes(http::Router& router, ApiState state) {
    router.add("GET", "/events",
               [state](http::Request&) { return http::Response::sse(state.event_tx.subscribe()); });
    // The dashboard's own stream: every queue and graph change, re-embedding progress.
    router.add("GET", "/dashboard/events", [state](http::Request&) {
        return http::Response::sse(state.dashboard_tx().subscribe());
    });
}

}  // namespace ekke::api
