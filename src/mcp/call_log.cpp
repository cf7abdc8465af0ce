#include "mcp/call_log.hpp"

#include <utility>

#include "store/projects.hpp"

namespace ekke::mcp {

nlohmann::ordered_json McpLogEntry::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["timestamp_ms"] = timestamp_ms;
    out["tool_name"] = tool_name;
    out["args"] = nlohmann::ordered_json(args);  // keeps the sorted key order of `args`
    out["result"] = result;
    return out;
}

std::string encode_mcp_log(const std::vector<McpLogEntry>& entries) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) arr.push_back(e.to_json());
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

McpLogStore::McpLogStore() : inner_(std::make_shared<Inner>()) {}

void McpLogStore::record(std::string tool_name, nlohmann::json args, std::string result) const {
    McpLogEntry entry;
    entry.id = inner_->next_id.fetch_add(1);
    entry.timestamp_ms = store::now_ms();
    entry.tool_name = std::move(tool_name);
    entry.args = std::move(args);
    entry.result = std::move(result);
    auto entries = inner_->entries.write();
    entries->push_back(std::move(entry));
}

std::vector<McpLogEntry> McpLogStore::since(std::optional<uint64_t> since_id) const {
    auto entries = inner_->entries.read();
    std::vector<McpLogEntry> out;
    for (const auto& e : *entries) {
        if (!since_id || e.id > *since_id) out.push_back(e);
    }
    return out;
}

}  // namespace ekke::mcp
