#pragma once
// In-memory MCP sessions: the per-session handler made by the session factory,
// the stand-alone event stream with its replay buffer, the events of recent
// request streams, and the idle bookkeeping that lets forgotten sessions expire.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"

namespace ekke::http {
class EventStream;
}

namespace ekke::mcp {

// The handler of one session. Both functions may be called from several worker
// threads at once (a client may have several requests in flight).
struct McpSession {
    std::function<RpcResult(const std::string& method, const json& params)> handle_request;
    std::function<void(const std::string& method, const json& params)> handle_notification;
};

// Called once for every new session.
using SessionFactory = std::function<McpSession()>;

using Clock = std::chrono::steady_clock;

// One finished request stream, kept so that a client that lost the connection
// can fetch the answer again with Last-Event-Id.
struct StoredStream {
    uint64_t number = 0;
    std::vector<std::string> frames;  // frame i carries event id "<number>-<i + 1>"
};

struct SessionEntry {
    SessionEntry(std::string session_id, McpSession handler, Clock::time_point now)
        : id(std::move(session_id)), session(std::move(handler)), last_activity(now) {}

    const std::string id;
    const McpSession session;

    std::mutex mutex;  // guards everything below
    Clock::time_point last_activity;
    unsigned requests_in_flight = 0;
    std::optional<json> client_params;  // parameters of the first initialize
    std::shared_ptr<http::EventStream> standalone;
    uint64_t standalone_seq = 0;  // last event number used on stream 0
    std::deque<std::pair<uint64_t, std::string>> standalone_log;  // (event number, frame)
    uint64_t next_stream = 1;  // request streams are numbered from 1
    std::deque<StoredStream> request_streams;

    // True while a client holds the stand-alone stream. Needs `mutex`.
    bool standalone_open() const;
};

// 32 lower-case hexadecimal digits from the system's cryptographically secure source.
std::string new_session_id();

class SessionStore {
  public:
    std::shared_ptr<SessionEntry> create(McpSession session, Clock::time_point now);
    std::shared_ptr<SessionEntry> find(std::string_view id) const;
    // Removes the session and ends its stand-alone stream; false if it did not exist.
    bool remove(std::string_view id);
    // Drops sessions with no request for `idle`, no request in flight and no open
    // stand-alone stream.
    void expire_idle(Clock::time_point now, Clock::duration idle);
    size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SessionEntry>, std::less<>> sessions_;
};

}  // namespace ekke::mcp
