#pragma once
// The chat agent's records: the /agent/run request and the events of its stream.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "services/chat.hpp"

namespace ekke::agent {

using services::HistoryMessage;
// The instruction given to every chat provider.
using services::SYSTEM_PROMPT;

// The body of POST /agent/run. Absent optional fields take their defaults when the
// run starts (provider and model from the chat configuration).
struct AgentRunRequest {
    std::string task;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::vector<HistoryMessage>> history;
    std::optional<std::vector<std::string>> images;
    std::optional<bool> web_search;
    std::optional<uint64_t> k;
    std::optional<float> threshold;
    std::optional<uint64_t> spread_n;

    // Throws jd::DecodeError ("missing field `task`", ...).
    static AgentRunRequest decode(const nlohmann::json& body);
};

// The run's events, written as {"type": <variant name>, <fields in order>}.
struct AssistantMessage {
    std::string content;
};
struct ToolCall {
    std::string name;
    nlohmann::json args;
};
struct ToolResult {
    std::string name;
    std::string result;
};
struct Done {};
struct Error {
    std::string message;
};

using AgentEvent = std::variant<AssistantMessage, ToolCall, ToolResult, Done, Error>;

nlohmann::ordered_json to_json(const AgentEvent& event);

}  // namespace ekke::agent
