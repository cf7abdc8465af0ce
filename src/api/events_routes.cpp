#include "api/routes.hpp"

namespace ekke::routes {

void add_events_routes(http::Router& router, AppState state) {
    router.add("GET", "/events", [state](http::Request&) { return http::Response::sse(state.event_tx.subscribe()); });
}

}  // namespace ekke::routes
