#pragma once
// Library-neutral HTTP records. Route groups, the MCP transport and their tests see
// only these; Beast stays inside the listener.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ekke::http {

class EventStream;
class BodyPipe;

// The connection's remote end as text ("127.0.0.1", "::1", "192.168.1.20").
struct PeerAddress {
    std::string ip;
    uint16_t port = 0;
    // IPv4 127.x.x.x or exactly ::1; IPv4-mapped IPv6 does not count.
    bool is_loopback() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// %XX escapes decoded; in query strings '+' also stands for a space.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Case-insensitive header lookups; the first matching header wins.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
    std::string method;  // upper case: "GET", "POST", ...
    std::string path;    // without the query string, e.g. "/api/projects"
    std::string query;   // raw query string without '?'
    Headers headers;
    PeerAddress peer;
    std::string body;
    // For a route that streams its body: the body as it arrives (`body` stays empty).
    std::shared_ptr<BodyPipe> body_stream;
    std::map<std::string, std::string> params;  // path parameters filled by the router

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // A local caller: a loopback peer that addressed the service by a loopback name. A
    // page on a DNS name rebound to 127.0.0.1 reaches us from loopback but is not local.
    bool is_local() const;
    // Value of a query parameter, percent-decoded; nullopt when absent.
    std::optional<std::string> query_param(std::string_view name) const;
    // Every value of a repeated query parameter, in order.
    std::vector<std::string> query_params(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    Headers headers;  // Content-Type goes here too
    std::string body;
    // When set, the body is this stream of server-sent events instead of `body`.
    std::shared_ptr<EventStream> stream;

    // A body with its Content-Type.
    static Response with_body(unsigned status, std::string content_type, std::string body);
    static Response json(const nlohmann::json& value, unsigned status = 200);
    static Response text(unsigned status, std::string message);
    // Text that already is JSON (encoded elsewhere), sent as application/json.
    static Response json_text(unsigned status, std::string text);
    static Response empty(unsigned status);
    static Response sse(std::shared_ptr<EventStream> stream);

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    void set_header(std::string name, std::string value);
};

}  // namespace ekke::http
