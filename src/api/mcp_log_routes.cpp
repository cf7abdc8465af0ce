/*
 * Serves the MCP call log in two ways. `/mcp-logs` answers every entry after an optional
 * `since_id`, encoded as a whole. `/dashboard/activity` answers one newest-first page, filtered by
 * tool, client, text and failure, with the matching count and the cursor for the next page. Its
 * JSON keys keep their insertion order.
 */
#include "api/routes.hpp"
#include "http/extract.hpp"
#include "util/decimal.hpp"

namespace ekke::api {

namespace {

constexpr size_t kDefaultActivityPage = 50;
constexpr size_t kMaxActivityPage = 200;

// An empty query parameter counts as absent, so `?tool=` does not filter by an empty tool name.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) text.reset();
    return text;
}

}  // namespace

void add_mcp_log_routes(http::Router& router, ApiState state) {
    router.add("GET", "/mcp-logs", [state](http::Request& req) {
        std::optional<uint64_t> since;
        // Without `since_id`, since receives no id. With one that fails to parse, the route
        // answers 400.
        if (auto text = req.query_param("since_id")) {
            since = parse_u64(*text);
            if (!since) return http::query_rejection("since_id: invalid digit found in string");
        }
        return http::Response::json_text(200, encode_mcp_log(state.mcp_log.since(since)));
    });

    // One page of the call log for the dashboard, newest first, filtered; never the whole log.
    router.add("GET", "/dashboard/activity", [state](http::Request& req) {
        mcp::McpLogQuery query;
        query.limit = kDefaultActivityPage;
        // Both numeric parameters are parsed the same way, and either one failing answers 400.
        // `limit` is clamped to 1..200, so `limit=0` gives 1 and `limit=1000` gives 200, while
        // `before_id` is used as given.
        for (const char* name : {"before_id", "limit"}) {
            auto text = req.query_param(name);
            if (!text) continue;
            auto value = parse_u64(*text);
            if (!value)
                return http::query_rejection(std::string(name) + ": invalid digit found in string");
            if (std::string_view(name) == "limit")
                query.limit = std::clamp<uint64_t>(*value, 1, kMaxActivityPage);
            else
                query.before_id = *value;
        }
        query.tool = non_empty(req.query_param("tool"));
        query.client = non_empty(req.query_param("client"));
        query.text = non_empty(req.query_param("q"));
        auto errors = req.query_param("errors");
        // Only "1" or "true" turn the filter on. Any other value, such as "yes", lists every call.
        query.failed_only = errors && (*errors == "1" || *errors == "true");
        mcp::McpLogPage page = state.mcp_log.page(query);
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (const auto& e : page.items) {
            auto item = e.to_json();
            item["client"] = e.client;
            item["failed"] = e.failed;
            items.push_back(std::move(item));
        }
        auto opt = [](const std::optional<uint64_t>& v) {
            return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
        };
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["items"] = std::move(items);
        out["matching"] = page.matching;
        out["newest_id"] = opt(page.newest_id);
        out["next_before"] = opt(page.next_before);
        out["tools"] = page.tools;
        out["clients"] = page.clients;
        // Text that is not valid UTF-8 is replaced during the dump instead of making it throw.
        return http::Response::json_text(
            200, out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    });
}

}  // namespace ekke::api
