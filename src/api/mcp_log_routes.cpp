#include <charconv>

#include "http/extract.hpp"
#include "api/routes.hpp"

namespace ekke::api {

void add_mcp_log_routes(http::Router& router, ApiState state) {
    router.add("GET", "/mcp-logs", [state](http::Request& req) {
        std::optional<uint64_t> since;
        if (auto text = req.query_param("since_id")) {
            uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
            if (text->empty() || ec != std::errc() || ptr != text->data() + text->size())
                return http::query_rejection("since_id: invalid digit found in string");
            since = value;
        }
        return http::Response::json_text(200, encode_mcp_log(state.mcp_log.since(since)));
    });
}

}  // namespace ekke::api
