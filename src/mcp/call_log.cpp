/*
 * Keeps the MCP tool-call log in memory behind one shared Inner: record appends entries with ids
 * from an atomic counter, since copies the entries newer than an id for polling, and page filters,
 * counts and pages them newest first. Copies of McpLogStore share the same Inner, so every session
 * writes to one list under its lock. to_json and encode_mcp_log give the /mcp-logs form, which
 * leaves out the client and the failure mark.
 */
#include "mcp/call_log.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "store/projects.hpp"
#include "util/utf8.hpp"

namespace ekke::mcp {

nlohmann::ordered_json McpLogEntry::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["timestamp_ms"] = timestamp_ms;
    out["tool_name"] = tool_name;
    // `args` is an nlohmann::json object, whose keys are held sorted; converting it keeps that
    // order in the output.
    out["args"] = nlohmann::ordered_json(args);  // keeps the sorted key order of `args`
    out["result"] = result;
    return out;
}

std::string encode_mcp_log(const std::vector<McpLogEntry>& entries) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) arr.push_back(e.to_json());
    // Compact output (indent -1); invalid UTF-8 is replaced with U+FFFD instead of throwing.
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

McpLogStore::McpLogStore() : inner_(std::make_shared<Inner>()) {}

void McpLogStore::record(std::string tool_name, nlohmann::json args, std::string result,
                         std::string client, bool failed) const {
    McpLogEntry entry;
    // Ids come from the shared counter, starting at 0, so they are unique across every copy of the
    // store.
    entry.id = inner_->next_id.fetch_add(1);
    entry.timestamp_ms = store::now_ms();
    entry.tool_name = std::move(tool_name);
    entry.args = std::move(args);
    entry.result = std::move(result);
    entry.client = std::move(client);
    entry.failed = failed;
    // The write lock is held only for the append, after the entry is built.
    auto entries = inner_->entries.write();
    entries->push_back(std::move(entry));
}

std::vector<McpLogEntry> McpLogStore::since(std::optional<uint64_t> since_id) const {
    auto entries = inner_->entries.read();
    std::vector<McpLogEntry> out;
    for (const auto& e : *entries) {
        // For since_id 5 this copies ids 6, 7 and later; an absent since_id copies all.
        if (!since_id || e.id > *since_id) out.push_back(e);
    }
    return out;
}

namespace {

// Lowercases only ASCII letters of the haystack; the needle is lowered once per query by page.
bool holds(std::string_view haystack, std::string_view lowered_needle) {
    return utf8::lower_ascii(haystack).find(lowered_needle) != std::string::npos;
}

}  // namespace

McpLogPage McpLogStore::page(const McpLogQuery& query) const {
    McpLogPage out;
    std::optional<std::string> text;
    if (query.text) text = utf8::lower_ascii(*query.text);
    auto matches = [&](const McpLogEntry& e) {
        // before_id is exclusive: an entry with exactly that id is left out.
        if (query.before_id && e.id >= *query.before_id) return false;
        if (query.failed_only && !e.failed) return false;
        if (query.tool && e.tool_name != *query.tool) return false;
        if (query.client && e.client != *query.client) return false;
        if (!text) return true;
        return holds(e.tool_name, *text) || holds(e.result, *text) ||
               holds(e.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), *text);
    };
    std::set<std::string> tools, clients;
    std::vector<const McpLogEntry*> picked;
    auto entries = inner_->entries.read();
    // Appends come in id order but for concurrent records; walking back from the end meets
    // the newest first.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
        const McpLogEntry& e = *it;
        // newest_id, tools and clients cover the whole log, before any filter.
        if (!out.newest_id || e.id > *out.newest_id) out.newest_id = e.id;
        tools.insert(e.tool_name);
        if (!e.client.empty()) clients.insert(e.client);
        if (!matches(e)) continue;
        ++out.matching;
        // Keeps up to limit + 1 matches; the extra one only signals a further page. Limit 2 with 5
        // matches keeps 3, and after sorting the page is the top 2, with next_before the second
        // one's id.
        if (picked.size() <= query.limit) picked.push_back(&e);
    }
    // Sorted by id because the walk from the end can meet entries out of id order.
    std::ranges::sort(picked, [](const auto* a, const auto* b) { return a->id > b->id; });
    if (picked.size() > query.limit) {
        picked.resize(query.limit);
        // With limit 0 the list empties and no next_before is set.
        if (!picked.empty()) out.next_before = picked.back()->id;
    }
    for (const auto* e : picked) out.items.push_back(*e);
    out.tools.assign(tools.begin(), tools.end());
    out.clients.assign(clients.begin(), clients.end());
    return out;
}

}  // namespace ekke::mcp
