#include "mcp/jsonrpc.hpp"

namespace ekke::mcp {

namespace {
// MCP request ids are strings or integers; null and fractions are not ids.
bool valid_id(const json& id) {
    return id.is_string() || id.is_number_integer();
}
}  // namespace

Result<Message> parse_message(json&& value) {
    if (!value.is_object()) return fail("a JSON-RPC message must be an object");
    auto version = value.find("jsonrpc");
    if (version == value.end() || *version != "2.0") return fail("jsonrpc must be \"2.0\"");

    Message msg;
    auto id = value.find("id");
    auto method = value.find("method");
    if (method != value.end()) {
        if (!method->is_string()) return fail("method must be a string");
        msg.method = method->get<std::string>();
        if (auto params = value.find("params"); params != value.end()) {
            if (!params->is_object() && !params->is_array() && !params->is_null())
                return fail("params must be an object or an array");
            msg.params = std::move(*params);
        }
        if (id == value.end()) {
            msg.kind = MessageKind::Notification;
            return msg;
        }
        if (!valid_id(*id)) return fail("id must be a string or an integer");
        msg.kind = MessageKind::Request;
        msg.id = std::move(*id);
        return msg;
    }
    bool has_result = value.contains("result");
    bool has_error = value.contains("error");
    if (has_result == has_error) return fail("a message needs a method, a result or an error");
    if (id == value.end()) return fail("a response needs an id");
    msg.kind = MessageKind::Response;
    msg.id = std::move(*id);
    return msg;
}

json result_response(const json& id, json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_response(const json& id, const JsonRpcError& error) {
    json err{{"code", error.code}, {"message", error.message}};
    if (error.data) err["data"] = *error.data;
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}};
}

}  // namespace ekke::mcp
