#include "mcp/transport.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "http/browser_guard.hpp"
#include "http/event_stream.hpp"
#include "http/extract.hpp"
#include "http/header_text.hpp"
#include "util/decimal.hpp"
#include "util/json_parse.hpp"

namespace ekke::mcp {

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kLastEventHeader = "Last-Event-Id";
constexpr const char* kKeepAliveFrame = ": keep-alive\n\n";

// Header values must be visible ASCII, spaces or tabs to be read as text.
bool readable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7f);
    });
}

// Whether an Accept header admits `wanted` ("type/subtype"), wildcards included;
// an entry with q=0 admits nothing.
bool accepts(std::string_view accept, std::string_view wanted) {
    std::string type = std::string(wanted.substr(0, wanted.find('/'))) + "/*";
    while (!accept.empty()) {
        size_t comma = accept.find(',');
        std::string_view item = accept.substr(0, comma);
        accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);

        size_t semi = item.find(';');
        std::string media = http::ascii_lower(http::trim_ows(item.substr(0, semi)));
        bool refused = false;
        while (semi != std::string_view::npos) {
            item.remove_prefix(semi + 1);
            semi = item.find(';');
            std::string param = http::ascii_lower(http::trim_ows(item.substr(0, semi)));
            if (param.rfind("q=", 0) == 0) {
                std::string_view q = std::string_view(param).substr(2);
                refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        if (refused) continue;
        if (media == wanted || media == "*/*" || media == type) return true;
    }
    return false;
}

http::Response rejection(unsigned status, std::string message) {
    return http::Response::text(status, std::move(message));
}

}  // namespace

std::optional<http::Response> check_host(const http::Request& request) {
    auto value = request.header("Host");
    if (!value) return rejection(400, "Bad Request: missing Host header");
    if (!readable(*value)) return rejection(400, "Bad Request: Invalid Host header");
    auto host = http::authority_host(*value);
    if (!host) return rejection(400, "Bad Request: Invalid Host header");
    if (*host != "localhost" && *host != "127.0.0.1" && *host != "::1")
        return rejection(403, "Forbidden: Host header is not allowed");
    return std::nullopt;
}

namespace {

bool supported_version(std::string_view version) {
    return std::find(std::begin(kSupportedProtocolVersions), std::end(kSupportedProtocolVersions),
                     version) != std::end(kSupportedProtocolVersions);
}

std::optional<http::Response> check_protocol_version(const http::Request& request) {
    auto value = request.header(kVersionHeader);
    if (!value) return std::nullopt;
    if (!readable(*value))
        return rejection(400, "Bad Request: Invalid MCP-Protocol-Version header encoding");
    if (!supported_version(http::trim_ows(*value)))
        return rejection(400,
                         "Bad Request: Unsupported MCP-Protocol-Version: " + std::string(*value));
    return std::nullopt;
}

http::Response rpc_failure(int code, std::string message) {
    return http::Response::json(
        error_response(nullptr, JsonRpcError{code, std::move(message), std::nullopt}), 400);
}

// Every session is busy (requests in flight or an open stream) and the store is full.
http::Response too_many_sessions(const json& id, size_t cap) {
    return http::Response::json(
        error_response(id, JsonRpcError{rpc_code::kServerBusy,
                                        "Server busy: all " + std::to_string(cap) +
                                            " MCP sessions are in use; end an unused session "
                                            "with DELETE or retry later",
                                        std::nullopt}),
        503);
}

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string event_id(uint64_t stream, uint64_t seq) {
    return std::to_string(stream) + "-" + std::to_string(seq);
}

// "<stream>-<seq>" as written by event_id.
std::optional<std::pair<uint64_t, uint64_t>> parse_event_id(std::string_view id) {
    id = http::trim_ows(id);
    size_t dash = id.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto stream = parse_u64(id.substr(0, dash));
    auto seq = parse_u64(id.substr(dash + 1));
    if (!stream || !seq) return std::nullopt;
    return std::pair{*stream, *seq};
}

// Keeps the session's activity stamp and in-flight count right for one request.
class ActivityScope {
  public:
    ActivityScope(SessionEntry& entry, Clock::time_point now,
                  std::function<Clock::time_point()> clock)
        : entry_(entry), clock_(std::move(clock)) {
        MutexLock lock(entry_.mutex);
        entry_.last_activity = now;
        ++entry_.requests_in_flight;
    }
    ~ActivityScope() {
        MutexLock lock(entry_.mutex);
        entry_.last_activity = clock_();
        --entry_.requests_in_flight;
    }
    ActivityScope(const ActivityScope&) = delete;
    ActivityScope& operator=(const ActivityScope&) = delete;

  private:
    SessionEntry& entry_;
    std::function<Clock::time_point()> clock_;
};

}  // namespace

McpTransport::McpTransport(SessionFactory factory, TransportOptions options)
    : factory_(std::move(factory)), options_(std::move(options)), sessions_(options_.sessions) {
    if (!options_.clock) options_.clock = [] { return Clock::now(); };
}

Clock::time_point McpTransport::now() const {
    return options_.clock();
}

http::Response McpTransport::handle(const http::Request& request) {
    try {
        sessions_.sweep_if_due(now());
        if (!options_.host_rule_exempt || !options_.host_rule_exempt(request))
            if (auto refused = check_host(request)) return *refused;
        if (request.method == "POST") return handle_post(request);
        if (request.method == "GET") return handle_get(request);
        if (request.method == "DELETE") return handle_delete(request);
        auto response = rejection(405, "Method Not Allowed");
        response.set_header("Allow", "GET, POST, DELETE");
        return response;
    } catch (const std::exception& e) {
        return rejection(500, std::string("Internal Server Error: ") + e.what());
    }
}

http::Response McpTransport::handle_post(const http::Request& request) {
    std::string_view accept = request.header("Accept").value_or("");
    if (!accepts(accept, "application/json") || !accepts(accept, "text/event-stream"))
        return rejection(
            406, "Not Acceptable: Client must accept both application/json and text/event-stream");
    auto content_type = request.header("Content-Type");
    if (!content_type || !http::is_json_content_type(*content_type, http::JsonMediaTypes::plain))
        return rejection(415, "Unsupported Media Type: Content-Type must be application/json");
    if (auto refused = check_protocol_version(request)) return *refused;

    auto parsed = jd::parse_json(request.body);
    if (!parsed) return rpc_failure(rpc_code::kParseError, "Parse error: " + parsed.error());
    json& body = *parsed;
    // A batch (an array of messages) is read as its messages in order; each message
    // is moved out of the parsed body, never copied.
    bool batch = body.is_array();
    std::vector<Message> messages;
    if (batch && body.empty())
        return rpc_failure(rpc_code::kInvalidRequest, "Invalid Request: empty batch");
    auto take = [&](json&& item) -> std::optional<http::Response> {
        auto msg = parse_message(std::move(item));
        if (!msg) return rpc_failure(rpc_code::kInvalidRequest, "Invalid Request: " + msg.error());
        messages.push_back(std::move(*msg));
        return std::nullopt;
    };
    if (batch) {
        for (json& item : body)
            if (auto refused = take(std::move(item))) return *refused;
    } else if (auto refused = take(std::move(body))) {
        return *refused;
    }

    std::shared_ptr<SessionEntry> entry;
    bool created = false;
    if (auto session_id = request.header(kSessionHeader)) {
        entry = sessions_.find(*session_id, now());
        if (!entry) return rejection(404, "Not Found: Session not found");
    } else {
        if (batch || messages.front().kind != MessageKind::Request ||
            messages.front().method != "initialize")
            return rejection(422, "Unexpected message, expect initialize request");
        entry = sessions_.create(factory_(), now());
        if (!entry) return too_many_sessions(messages.front().id, options_.sessions.max_sessions);
        created = true;
    }
    ActivityScope activity(*entry, now(), options_.clock);

    std::vector<json> responses;
    for (const Message& msg : messages) {
        if (msg.kind == MessageKind::Response) continue;  // the server sends no requests to answer
        if (msg.kind == MessageKind::Notification) {
            try {
                if (entry->session.handle_notification)
                    entry->session.handle_notification(msg.method, msg.params);
            } catch (const std::exception&) {
                // A notification has nobody to report a failure to.
            }
            continue;
        }
        RpcResult result;
        try {
            result = entry->session.handle_request(msg.method, msg.params);
        } catch (const std::exception& e) {
            result = rpc_error(rpc_code::kInternalError, e.what());
        }
        if (msg.method == "initialize") {
            MutexLock lock(entry->mutex);
            if (!entry->client)
                entry->client = client_info_from(msg.params, options_.sessions.client_text_bytes);
            // Answer a client in the version it asked for when this transport speaks it.
            const json* requested = msg.params.is_object() && msg.params.contains("protocolVersion")
                                        ? &msg.params["protocolVersion"]
                                        : nullptr;
            if (result && result->is_object() && result->contains("protocolVersion") && requested &&
                requested->is_string() && supported_version(requested->get<std::string>()))
                (*result)["protocolVersion"] = *requested;
        }
        responses.push_back(result ? result_response(msg.id, std::move(*result))
                                   : error_response(msg.id, result.error()));
    }
    if (responses.empty()) return http::Response::empty(202);

    StoredStream stored;
    {
        MutexLock lock(entry->mutex);
        stored.number = entry->next_stream++;
    }
    for (size_t i = 0; i < responses.size(); ++i)
        stored.frames.push_back(http::sse::frame(dump(responses[i]), event_id(stored.number, i + 1),
                                                 std::nullopt, options_.retry_ms));

    auto stream = std::make_shared<http::EventStream>(
        http::EventStream::Options{stored.frames.size() + 1, http::EventStream::Overflow::Block,
                                   options_.keep_alive, kKeepAliveFrame});
    for (const auto& frame : stored.frames) stream->push(frame);
    stream->finish();
    {
        MutexLock lock(entry->mutex);
        entry->keep_request_stream(std::move(stored), options_.replay_request_streams,
                                   options_.sessions.replay_bytes);
    }

    auto response = http::Response::sse(std::move(stream));
    if (created) response.set_header(std::string(kSessionHeader), entry->id);
    return response;
}

http::Response McpTransport::handle_get(const http::Request& request) {
    std::string_view accept = request.header("Accept").value_or("");
    if (!accepts(accept, "text/event-stream"))
        return rejection(406, "Not Acceptable: Client must accept text/event-stream");
    auto session_id = request.header(kSessionHeader);
    if (!session_id) return rejection(400, "Bad Request: Session ID is required");
    if (auto refused = check_protocol_version(request)) return *refused;
    auto entry = sessions_.find(*session_id, now());
    if (!entry) return rejection(404, "Not Found: Session not found");

    const std::string retry_frame = "retry: " + std::to_string(options_.retry_ms) + "\n\n";
    std::optional<std::pair<uint64_t, uint64_t>> resume;
    if (auto last = request.header(kLastEventHeader)) resume = parse_event_id(*last);

    MutexLock lock(entry->mutex);
    entry->last_activity = now();

    if (resume && resume->first != 0) {
        // Replay of a request stream: what followed the given event, then the end.
        std::vector<std::string> frames;
        for (const auto& stored : entry->request_streams)
            if (stored.number == resume->first)
                for (size_t i = resume->second; i < stored.frames.size(); ++i)
                    frames.push_back(stored.frames[i]);
        auto stream = std::make_shared<http::EventStream>(
            http::EventStream::Options{frames.size() + 1, http::EventStream::Overflow::Block,
                                       options_.keep_alive, kKeepAliveFrame});
        stream->push(retry_frame);
        for (auto& frame : frames) stream->push(std::move(frame));
        stream->finish();
        return http::Response::sse(std::move(stream));
    }

    // A client resuming the stand-alone stream has lost its old connection, so the
    // new one replaces it; otherwise only one stand-alone stream may be open.
    if (!resume && entry->standalone_open())
        return rejection(409, "Conflict: Only one SSE stream is allowed per session");
    if (entry->standalone) entry->standalone->finish();

    auto stream = std::make_shared<http::EventStream>(http::EventStream::Options{
        options_.replay_events + 1, http::EventStream::Overflow::DropOldest, options_.keep_alive,
        kKeepAliveFrame});
    stream->push(retry_frame);
    if (resume)
        for (const auto& [seq, frame] : entry->standalone_log)
            if (seq > resume->second) stream->push(frame);
    entry->standalone = stream;
    return http::Response::sse(std::move(stream));
}

http::Response McpTransport::handle_delete(const http::Request& request) {
    auto session_id = request.header(kSessionHeader);
    if (!session_id) return rejection(400, "Bad Request: Session ID is required");
    if (auto refused = check_protocol_version(request)) return *refused;
    if (!sessions_.remove(*session_id)) return rejection(404, "Not Found: Session not found");
    return http::Response::empty(200);
}

bool McpTransport::send_to_session(std::string_view session_id, const json& message) {
    auto entry = sessions_.find(session_id, now());
    if (!entry) return false;
    MutexLock lock(entry->mutex);
    uint64_t seq = ++entry->standalone_seq;
    std::string frame = http::sse::frame(dump(message), event_id(0, seq));
    if (entry->standalone_open()) entry->standalone->push(frame);
    entry->keep_standalone(seq, std::move(frame), options_.replay_events,
                           options_.sessions.replay_bytes);
    return true;
}

}  // namespace ekke::mcp
