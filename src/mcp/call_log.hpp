#pragma once
// In-memory record of every MCP tool call that reached a tool body: name, arguments
// and full answer. Shared by all sessions, polled by the desktop app by id.
#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/locked.hpp"

namespace ekke::mcp {

struct McpLogEntry {
    uint64_t id = 0;  // unique within one run, from an atomic counter starting at 0
    uint64_t timestamp_ms = 0;
    std::string tool_name;
    nlohmann::json args;  // keys sorted
    std::string result;   // the whole answer text
    std::string client;   // the name the calling MCP client gave in its initialize ("" unknown)
    bool failed = false;  // the answer reports a failure

    bool operator==(const McpLogEntry&) const = default;

    // {"id":..,"timestamp_ms":..,"tool_name":..,"args":..,"result":..} in that order (the
    // /mcp-logs form: neither the client nor the failure mark).
    nlohmann::ordered_json to_json() const;
};

// Compact JSON array of entries (the /mcp-logs answer body). Invalid UTF-8 in a
// text is replaced rather than failing the whole answer.
std::string encode_mcp_log(const std::vector<McpLogEntry>& entries);

// A filtered, paged read of the log, newest (highest id) first.
struct McpLogQuery {
    std::optional<uint64_t> before_id;  // only entries with a lower id
    size_t limit = 50;
    std::optional<std::string> tool;    // exact tool name
    std::optional<std::string> client;  // exact client name
    std::optional<std::string> text;    // in the tool name, arguments or answer, any letter case
    bool failed_only = false;
};

struct McpLogPage {
    std::vector<McpLogEntry> items;           // newest first
    size_t matching = 0;                      // entries matching the filters, on every page
    std::optional<uint64_t> newest_id;        // of the whole log; lower than before means a restart
    std::optional<uint64_t> next_before;      // before_id of the next page; none on the last
    std::vector<std::string> tools, clients;  // every name in the log, sorted
};

// Cheap-to-copy handle; copies share one log. Safe to use from any thread.
class McpLogStore {
  public:
    McpLogStore();

    // Appends one entry. The id is drawn before the list lock is taken, so concurrent
    // records may append out of id order. A poisoned list lock throws LockPoisoned.
    void record(std::string tool_name, nlohmann::json args, std::string result,
                std::string client = {}, bool failed = false) const;
    // Copies of the entries with id > since_id (all when absent), in append order.
    std::vector<McpLogEntry> since(std::optional<uint64_t> since_id) const;
    // One page of the entries matching `query`; copies only that page.
    McpLogPage page(const McpLogQuery& query) const;

  private:
    struct Inner {
        std::atomic<uint64_t> next_id{0};
        Locked<std::vector<McpLogEntry>> entries{"mcp log"};
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace ekke::mcp
