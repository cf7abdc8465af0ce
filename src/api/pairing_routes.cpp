/*
 * Registers one route that gives a local caller what a client needs to pair: this machine's
 * addresses, the API port and the pairing token; any other caller gets 403.
 */
#include "api/routes.hpp"
#include "util/net_interfaces.hpp"

namespace ekke::api {

void add_pairing_routes(http::Router& router, ApiState state) {
    router.add("GET", "/pairing", [state](http::Request& request) {
        if (!request.is_local())
            return http::Response::text(403, "pairing info is only available locally");
        return http::Response::json({{"ips", pairing_ips(list_interface_addresses())},
                                     {"port", state.api_settings->port},
                                     {"token", *state.pairing_token}});
    });
}

}  // namespace ekke::api
