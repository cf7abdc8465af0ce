#include "agent/agent.hpp"

#include "util/json_decode.hpp"

namespace ekke::agent {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

HistoryMessage decode_history_message(const json& v) {
    const json& obj = jd::object(v, "HistoryMessage");
    return {jd::string_field(obj, "role"), jd::string_field(obj, "content")};
}

std::optional<std::vector<HistoryMessage>> opt_history(const json& obj) {
    auto it = obj.find("history");
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) jd::invalid_type(*it, "a sequence");
    std::vector<HistoryMessage> out;
    out.reserve(it->size());
    for (const auto& item : *it) out.push_back(decode_history_message(item));
    return out;
}

}  // namespace

AgentRunRequest AgentRunRequest::decode(const json& body) {
    const json& obj = jd::object(body, "AgentRunRequest");
    AgentRunRequest r;
    r.task = jd::string_field(obj, "task");
    r.provider = jd::opt_string(obj, "provider");
    r.model = jd::opt_string(obj, "model");
    r.history = opt_history(obj);
    r.images = jd::opt_string_list(obj, "images");
    r.web_search = jd::opt_bool(obj, "web_search");
    r.k = jd::opt_u64(obj, "k");
    r.threshold = jd::opt_f32(obj, "threshold");
    r.spread_n = jd::opt_u64(obj, "spread_n");
    return r;
}

ordered_json to_json(const AgentEvent& event) {
    struct Visitor {
        ordered_json operator()(const AssistantMessage& e) const {
            return {{"type", "AssistantMessage"}, {"content", e.content}};
        }
        ordered_json operator()(const ToolCall& e) const {
            return {{"type", "ToolCall"}, {"name", e.name}, {"args", e.args}};
        }
        ordered_json operator()(const ToolResult& e) const {
            return {{"type", "ToolResult"}, {"name", e.name}, {"result", e.result}};
        }
        ordered_json operator()(const Done&) const { return {{"type", "Done"}}; }
        ordered_json operator()(const Error& e) const {
            return {{"type", "Error"}, {"message", e.message}};
        }
    };
    return std::visit(Visitor{}, event);
}

}  // namespace ekke::agent
