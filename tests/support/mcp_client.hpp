#pragma once
// A minimal MCP client over real HTTP for integration tests: initialize, then
// requests on the session, each answered on a short event stream.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "http_client.hpp"

namespace ekke::test {

class McpClient {
  public:
    explicit McpClient(uint16_t port) : port_(port) {}

    // Sends initialize and notifications/initialized; returns the initialize result.
    nlohmann::json initialize();
    const std::string& session_id() const { return session_; }

    // The whole JSON-RPC response object ({"result": ...} or {"error": ...}).
    nlohmann::json request(const std::string& method,
                           const nlohmann::json& params = nlohmann::json::object());
    // A tools/call whose answer must be a normal tool result: its single text.
    std::string call_text(const std::string& tool,
                          const nlohmann::json& arguments = nlohmann::json::object());
    // A tools/call expected to fail: the JSON-RPC error object.
    nlohmann::json call_error(const std::string& tool, const nlohmann::json& arguments);

    // Raw POST of a JSON-RPC body with the session and the standard headers.
    HttpResult post(const nlohmann::json& body);

  private:
    uint16_t port_;
    std::string session_;
    int next_id_ = 1;
};

// The JSON-RPC message of every "data:" line of an event-stream body, in order.
std::vector<nlohmann::json> sse_messages(const std::string& body);

}  // namespace ekke::test
