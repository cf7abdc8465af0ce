#pragma once
// JSON-RPC 2.0 message shapes as the MCP endpoint sees them: classifying what a
// client sent, and building the answers the server sends back.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace ekke::mcp {

using nlohmann::json;

namespace rpc_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerBusy = -32000;  // implementation-defined server error range
}  // namespace rpc_code

struct JsonRpcError {
    int code = rpc_code::kInternalError;
    std::string message;
    std::optional<json> data;
};

// What a request handler answers: a result value or a JSON-RPC error.
using RpcResult = std::expected<json, JsonRpcError>;

inline std::unexpected<JsonRpcError> rpc_error(int code, std::string message) {
    return std::unexpected<JsonRpcError>(JsonRpcError{code, std::move(message), std::nullopt});
}

enum class MessageKind { Request, Notification, Response };

struct Message {
    MessageKind kind = MessageKind::Request;
    json id;             // requests and responses; null for notifications
    std::string method;  // requests and notifications
    json params;         // null when the message carries none
};

// Reads one JSON-RPC message object, taking its id and params over without a
// copy; the error text says what is wrong with it.
Result<Message> parse_message(json&& value);

json result_response(const json& id, json result);
json error_response(const json& id, const JsonRpcError& error);

}  // namespace ekke::mcp
