#include "api/routes.hpp"
#include "http/extract.hpp"
#include "util/decimal.hpp"

namespace ekke::api {

void add_mcp_log_routes(http::Router& router, ApiState state) {
    router.add("GET", "/mcp-logs", [state](http::Request& req) {
        std::optional<uint64_t> since;
        if (auto text = req.query_param("since_id")) {
            since = parse_u64(*text);
            if (!since) return http::query_rejection("since_id: invalid digit found in string");
        }
        return http::Response::json_text(200, encode_mcp_log(state.mcp_log.since(since)));
    });
}

}  // namespace ekke::api
