#pragma once
// The MCP streamable-HTTP transport in stateful mode, behind one endpoint:
//   POST   client messages; requests are answered on a short event stream that
//          carries the JSON-RPC responses and then ends; notifications and
//          responses alone get 202 with no body;
//   GET    the session's stand-alone event stream (one at a time), or the replay
//          of a stream named by Last-Event-Id;
//   DELETE ends the session.
// It knows nothing about tools: every session's messages go to the McpSession
// that the factory made when the session was initialised.
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/http_types.hpp"
#include "mcp/session_store.hpp"

namespace ekke::mcp {

struct TransportOptions {
    SessionLimits sessions;  // cap, idle expiry and replay byte budget
    std::chrono::milliseconds keep_alive{15000};
    unsigned retry_ms = 3000;                  // reconnection advice sent on every stream
    size_t replay_events = 64;                 // stand-alone stream events kept for resumption
    size_t replay_request_streams = 16;        // finished request streams kept per session
    std::function<Clock::time_point()> clock;  // steady clock unless set
    // Callers the Host rule does not apply to (the rule keeps out DNS-rebinding pages;
    // the service exempts callers that present the pairing token). None unless set.
    std::function<bool(const http::Request&)> host_rule_exempt;
};

// Protocol versions this transport speaks, oldest first.
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2024-11-05", "2025-03-26",
                                                                  "2025-06-18", "2025-11-25"};

// The endpoint's Host rule: 400 for a missing or unreadable Host, 403 unless it names
// localhost, 127.0.0.1 or ::1 (any port). Needs only the request head.
std::optional<http::Response> check_host(const http::Request& request);

class McpTransport {
  public:
    explicit McpTransport(SessionFactory factory, TransportOptions options = {});

    // Answers one HTTP request to the MCP endpoint. Thread-safe.
    http::Response handle(const http::Request& request);

    // Sends a server message on the session's stand-alone stream (kept for replay
    // even when no stream is open). False when the session does not exist.
    bool send_to_session(std::string_view session_id, const json& message);

    size_t session_count() const { return sessions_.size(); }
    // Bytes the live sessions hold for replay and client information.
    size_t session_bytes() const { return sessions_.bytes(); }

  private:
    http::Response handle_post(const http::Request& request);
    http::Response handle_get(const http::Request& request);
    http::Response handle_delete(const http::Request& request);
    Clock::time_point now() const;

    SessionFactory factory_;
    TransportOptions options_;
    SessionStore sessions_;
};

}  // namespace ekke::mcp
