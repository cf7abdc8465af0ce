#include "mcp_client.hpp"

#include <sstream>
#include <stdexcept>

namespace ekke::test {

using nlohmann::json;

std::vector<json> sse_messages(const std::string& body) {
    std::vector<json> out;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.starts_with("data:")) continue;
        std::string data = line.substr(5);
        if (!data.empty() && data.front() == ' ') data.erase(0, 1);
        if (data.empty()) continue;  // the priming event carries no message
        out.push_back(json::parse(data));
    }
    return out;
}

HttpResult McpClient::post(const json& body) {
    HeaderList headers{{"Accept", "application/json, text/event-stream"},
                       {"Content-Type", "application/json"}};
    if (!session_.empty()) headers.emplace_back("Mcp-Session-Id", session_);
    return http_request(port_, "POST", "/mcp", body.dump(), headers);
}

json McpClient::request(const std::string& method, const json& params) {
    int id = next_id_++;
    HttpResult r = post({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    if (r.status != 200)
        throw std::runtime_error("MCP " + method + ": HTTP " + std::to_string(r.status) + " " +
                                 r.body);
    if (session_.empty()) session_ = r.header("mcp-session-id").value_or("");
    for (json& msg : sse_messages(r.body))
        if (msg.contains("id") && msg["id"] == id) return msg;
    throw std::runtime_error("MCP " + method + ": no response in " + r.body);
}

json McpClient::initialize() {
    json answer =
        request("initialize", {{"protocolVersion", "2025-11-25"},
                               {"capabilities", json::object()},
                               {"clientInfo", {{"name", "ekke-tests"}, {"version", "1"}}}});
    HttpResult r = post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    if (r.status != 202)
        throw std::runtime_error("initialized notification: HTTP " + std::to_string(r.status));
    return answer.at("result");
}

std::string McpClient::call_text(const std::string& tool, const json& arguments) {
    json answer = request("tools/call", {{"name", tool}, {"arguments", arguments}});
    if (!answer.contains("result")) throw std::runtime_error(tool + " failed: " + answer.dump());
    const json& result = answer["result"];
    if (result.at("isError") != false || result.at("content").size() != 1 ||
        result["content"][0].at("type") != "text")
        throw std::runtime_error(tool + " gave an unexpected result: " + result.dump());
    return result["content"][0]["text"].get<std::string>();
}

json McpClient::call_error(const std::string& tool, const json& arguments) {
    json answer = request("tools/call", {{"name", tool}, {"arguments", arguments}});
    if (!answer.contains("error"))
        throw std::runtime_error(tool + " did not fail: " + answer.dump());
    return answer["error"];
}

}  // namespace ekke::test
