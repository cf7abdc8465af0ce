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

    bool operator==(const McpLogEntry&) const = default;

    // {"id":..,"timestamp_ms":..,"tool_name":..,"args":..,"result":..} in that order.
    nlohmann::ordered_json to_json() const;
};

// Compact JSON array of entries (the /mcp-logs answer body). Invalid UTF-8 in a
// text is replaced rather than failing the whole answer.
std::string encode_mcp_log(const std::vector<McpLogEntry>& entries);

// Cheap-to-copy handle; copies share one log. Safe to use from any thread.
class McpLogStore {
  public:
    McpLogStore();

    // Appends one entry. The id is drawn before the list lock is taken, so concurrent
    // records may append out of id order. A poisoned list lock throws LockPoisoned.
    void record(std::string tool_name, nlohmann::json args, std::string result) const;
    // Copies of the entries with id > since_id (all when absent), in append order.
    std::vector<McpLogEntry> since(std::optional<uint64_t> since_id) const;

  private:
    struct Inner {
        std::atomic<uint64_t> next_id{0};
        Locked<std::vector<McpLogEntry>> entries{"mcp log"};
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace ekke::mcp
