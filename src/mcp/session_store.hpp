#pragma once
// In-memory MCP sessions: the per-session handler made by the session factory,
// the stand-alone event stream with its replay buffer, the events of recent
// request streams, and the bookkeeping that keeps all of it bounded: a cap on
// live sessions, replay buffers bounded in bytes, and expiry of idle sessions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "mcp/session_limits.hpp"
#include "util/mutex.hpp"
#include "util/thread_annotations.hpp"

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

// The client as it introduced itself; nothing else of its `initialize` is kept.
struct ClientInfo {
    std::string name;
    std::string version;
    std::string protocol_version;

    size_t bytes() const { return name.size() + version.size() + protocol_version.size(); }
};

// Reads the client's name, version and protocol version from `initialize` params,
// each cut to `max_bytes`; fields of the wrong type are left empty.
ClientInfo client_info_from(const json& params, size_t max_bytes);

// One finished request stream, kept so that a client that lost the connection
// can fetch the answer again with Last-Event-Id.
struct StoredStream {
    uint64_t number = 0;
    std::vector<std::string> frames;  // frame i carries event id "<number>-<i + 1>"

    size_t bytes() const;
};

struct SessionEntry {
    SessionEntry(std::string session_id, McpSession handler, Clock::time_point now)
        : id(std::move(session_id)), session(std::move(handler)), last_activity(now) {}

    const std::string id;
    const McpSession session;

    Mutex mutex;  // guards everything below
    Clock::time_point last_activity GUARDED_BY(mutex);
    unsigned requests_in_flight GUARDED_BY(mutex) = 0;
    std::optional<ClientInfo> client GUARDED_BY(mutex);  // from the first initialize
    std::shared_ptr<http::EventStream> standalone GUARDED_BY(mutex);
    uint64_t standalone_seq GUARDED_BY(mutex) = 0;  // last event number used on stream 0
    std::deque<std::pair<uint64_t, std::string>> standalone_log
        GUARDED_BY(mutex);                       // (event number, frame)
    uint64_t next_stream GUARDED_BY(mutex) = 1;  // request streams are numbered from 1
    std::deque<StoredStream> request_streams GUARDED_BY(mutex);

    // True while a client holds the stand-alone stream.
    bool standalone_open() const REQUIRES(mutex);
    // No request in flight, no open stream and quiet for `idle`.
    bool expired(Clock::time_point now, Clock::duration idle) const REQUIRES(mutex);
    // Keep a finished request stream / a stand-alone frame for replay, dropping the
    // oldest kept frames so that at most `budget` bytes (and `max_streams` request
    // streams, `max_events` stand-alone frames) remain.
    void keep_request_stream(StoredStream stream, size_t max_streams, size_t budget)
        REQUIRES(mutex);
    void keep_standalone(uint64_t seq, std::string frame, size_t max_events, size_t budget)
        REQUIRES(mutex);
    // Bytes held for replay and client information.
    size_t bytes() const REQUIRES(mutex) { return replay_bytes_ + (client ? client->bytes() : 0); }

  private:
    void trim_replay(size_t budget) REQUIRES(mutex);
    size_t replay_bytes_ GUARDED_BY(mutex) = 0;
};

// 32 lower-case hexadecimal digits from the system's cryptographically secure source.
std::string new_session_id();

class SessionStore {
  public:
    explicit SessionStore(SessionLimits limits = {}) : limits_(limits) {}

    // A new session. At the cap, idle-expired sessions go first, then the one idle
    // longest that has nothing in flight and no open stream; when every session is
    // busy, nullptr (the caller refuses the client).
    std::shared_ptr<SessionEntry> create(McpSession session, Clock::time_point now);
    // The live session, or nullptr; a session found expired is dropped here.
    std::shared_ptr<SessionEntry> find(std::string_view id, Clock::time_point now);
    // Removes the session and ends its stand-alone stream; false if it did not exist.
    bool remove(std::string_view id);
    // Drops every expired session, but at most once per sweep interval; returns at
    // once otherwise, so calling it on every request costs nothing.
    void sweep_if_due(Clock::time_point now);
    size_t size() const;
    // Bytes held by all sessions for replay and client information.
    size_t bytes() const;
    const SessionLimits& limits() const { return limits_; }

  private:
    // Move the dropped entries to `out`.
    void drop_expired(Clock::time_point now, std::vector<std::shared_ptr<SessionEntry>>& out)
        REQUIRES(mutex_);
    bool evict_longest_idle(std::vector<std::shared_ptr<SessionEntry>>& out) REQUIRES(mutex_);

    SessionLimits limits_;
    mutable Mutex mutex_;
    std::map<std::string, std::shared_ptr<SessionEntry>, std::less<>> sessions_ GUARDED_BY(mutex_);
    std::optional<Clock::time_point> next_sweep_ GUARDED_BY(mutex_);
};

}  // namespace ekke::mcp
