#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/event_stream.hpp"
#include "mcp/transport.hpp"

using namespace ekke;
using namespace ekke::mcp;
using nlohmann::json;

namespace {

// A session that echoes what it is asked and remembers the notifications it saw.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> notifications;
    std::atomic<int> sessions_made{0};
};

SessionFactory recording_factory(std::shared_ptr<Recorder> rec) {
    return [rec] {
        rec->sessions_made++;
        McpSession s;
        s.handle_request = [](const std::string& method, const json& params) -> RpcResult {
            if (method == "initialize")
                return json{{"protocolVersion", "2025-11-25"}, {"serverInfo", {{"name", "Test"}}}};
            if (method == "echo") return json{{"params", params}};
            if (method == "boom") throw std::runtime_error("graph lock poisoned");
            return rpc_error(rpc_code::kMethodNotFound, method);
        };
        s.handle_notification = [rec](const std::string& method, const json&) {
            std::lock_guard lock(rec->mutex);
            rec->notifications.push_back(method);
        };
        return s;
    };
}

http::Request make(std::string method, std::string body = "", http::Headers extra = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = "/mcp";
    r.peer = {"127.0.0.1", 50000};
    r.body = std::move(body);
    r.headers = {{"Host", "localhost:47821"}};
    if (r.method == "POST") {
        r.headers.emplace_back("Accept", "application/json, text/event-stream");
        r.headers.emplace_back("Content-Type", "application/json");
    } else if (r.method == "GET") {
        r.headers.emplace_back("Accept", "text/event-stream");
    }
    for (auto& [k, v] : extra) {
        bool replaced = false;
        for (auto& [hk, hv] : r.headers)
            if (hk == k) hv = v, replaced = true;
        if (!replaced) r.headers.emplace_back(k, v);
    }
    return r;
}

std::string request_body(int id, const std::string& method, json params = json::object()) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

std::string initialize_body(const std::string& version = "2025-11-25") {
    return request_body(1, "initialize",
                        {{"protocolVersion", version},
                         {"capabilities", json::object()},
                         {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
}

struct Event {
    std::string id;
    std::string retry;
    std::string data;
};

// Splits the frames queued on a stream into events; comment and retry-only frames
// come back with empty data.
std::vector<Event> events(const std::shared_ptr<http::EventStream>& stream,
                          bool* finished = nullptr) {
    auto batch = stream->take();
    if (finished) *finished = batch.finished;
    std::vector<Event> out;
    for (const auto& frame : batch.frames) {
        Event e;
        size_t pos = 0;
        while (pos < frame.size()) {
            size_t nl = frame.find('\n', pos);
            std::string line = frame.substr(pos, nl - pos);
            pos = nl + 1;
            if (line.rfind("id: ", 0) == 0) e.id = line.substr(4);
            if (line.rfind("retry: ", 0) == 0) e.retry = line.substr(7);
            if (line.rfind("data: ", 0) == 0) e.data += line.substr(6);
        }
        out.push_back(e);
    }
    return out;
}

class TransportTest : public ::testing::Test {
  protected:
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    Clock::time_point fake_now = Clock::time_point{} + std::chrono::hours(100);
    McpTransport transport{recording_factory(rec), [this] {
                               TransportOptions o;
                               o.clock = [this] { return fake_now; };
                               return o;
                           }()};

    std::string open_session(const std::string& version = "2025-11-25") {
        auto r = transport.handle(make("POST", initialize_body(version)));
        EXPECT_EQ(r.status, 200u);
        return std::string(r.header("Mcp-Session-Id").value_or(""));
    }

    // The single JSON-RPC answer carried by a POST's event stream.
    json answer(const http::Response& r) {
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("Content-Type").value_or(""), "text/event-stream");
        if (!r.stream) return nullptr;
        bool finished = false;
        auto evs = events(r.stream, &finished);
        EXPECT_TRUE(finished);
        EXPECT_EQ(evs.size(), 1u);
        return evs.empty() ? json() : json::parse(evs[0].data);
    }
};

TEST_F(TransportTest, LifeCycleFromInitializeToDelete) {
    auto init = transport.handle(make("POST", initialize_body()));
    ASSERT_EQ(init.status, 200u);
    std::string sid(init.header("Mcp-Session-Id").value_or(""));
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(init.stream);
    bool finished = false;
    auto evs = events(init.stream, &finished);
    EXPECT_TRUE(finished);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].id, "1-1");
    EXPECT_EQ(evs[0].retry, "3000");
    json init_answer = json::parse(evs[0].data);
    EXPECT_EQ(init_answer["jsonrpc"], "2.0");
    EXPECT_EQ(init_answer["id"], 1);
    EXPECT_EQ(init_answer["result"]["serverInfo"]["name"], "Test");

    auto note =
        transport.handle(make("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                              {{"Mcp-Session-Id", sid}}));
    EXPECT_EQ(note.status, 202u);
    EXPECT_TRUE(note.body.empty());
    EXPECT_FALSE(note.stream);
    {
        std::lock_guard lock(rec->mutex);
        EXPECT_EQ(rec->notifications, std::vector<std::string>{"notifications/initialized"});
    }

    auto call =
        transport.handle(make("POST", request_body(7, "echo", {{"x", 1}}),
                              {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-11-25"}}));
    EXPECT_FALSE(call.header("Mcp-Session-Id"));
    ASSERT_TRUE(call.stream);
    auto call_events = events(call.stream);
    ASSERT_EQ(call_events.size(), 1u);
    EXPECT_EQ(call_events[0].id, "2-1");
    EXPECT_EQ(json::parse(call_events[0].data),
              json::parse(R"({"jsonrpc":"2.0","id":7,"result":{"params":{"x":1}}})"));

    auto unknown = answer(
        transport.handle(make("POST", request_body(8, "prompts/get"), {{"Mcp-Session-Id", sid}})));
    EXPECT_EQ(unknown["error"], json::parse(R"({"code":-32601,"message":"prompts/get"})"));

    EXPECT_EQ(transport.session_count(), 1u);
    auto del = transport.handle(make("DELETE", "", {{"Mcp-Session-Id", sid}}));
    EXPECT_EQ(del.status, 200u);
    EXPECT_EQ(transport.session_count(), 0u);
    for (const char* method : {"POST", "GET", "DELETE"}) {
        auto after =
            transport.handle(make(method, request_body(9, "echo"), {{"Mcp-Session-Id", sid}}));
        EXPECT_EQ(after.status, 404u) << method;
        EXPECT_EQ(after.body, "Not Found: Session not found") << method;
    }
}

TEST_F(TransportTest, RejectionsCarryTheirStatusAndText) {
    std::string sid = open_session();
    struct Case {
        const char* name;
        http::Request request;
        unsigned status;
        std::string body;
    };
    auto without = [](http::Request r, const std::string& header) {
        std::erase_if(r.headers, [&](const auto& h) { return h.first == header; });
        return r;
    };
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    std::vector<Case> cases = {
        {"post accepts json only",
         make("POST", initialize_body(), {{"Accept", "application/json"}}), 406,
         "Not Acceptable: Client must accept both application/json and text/event-stream"},
        {"post accepts sse only",
         make("POST", initialize_body(), {{"Accept", "text/event-stream"}}), 406,
         "Not Acceptable: Client must accept both application/json and text/event-stream"},
        {"post refuses json with q=0",
         make("POST", initialize_body(), {{"Accept", "application/json;q=0, text/event-stream"}}),
         406, "Not Acceptable: Client must accept both application/json and text/event-stream"},
        {"post without accept", without(make("POST", initialize_body()), "Accept"), 406,
         "Not Acceptable: Client must accept both application/json and text/event-stream"},
        {"get accepts json only",
         make("GET", "", {{"Accept", "application/json"}, {"Mcp-Session-Id", sid}}), 406,
         "Not Acceptable: Client must accept text/event-stream"},
        {"post without content type", without(make("POST", initialize_body()), "Content-Type"), 415,
         "Unsupported Media Type: Content-Type must be application/json"},
        {"post as text", make("POST", initialize_body(), {{"Content-Type", "text/plain"}}), 415,
         "Unsupported Media Type: Content-Type must be application/json"},
        {"request before initialize", make("POST", request_body(2, "tools/list")), 422,
         "Unexpected message, expect initialize request"},
        {"notification before initialize", make("POST", note), 422,
         "Unexpected message, expect initialize request"},
        {"initialize inside a batch", make("POST", "[" + initialize_body() + "]"), 422,
         "Unexpected message, expect initialize request"},
        {"get without session", make("GET"), 400, "Bad Request: Session ID is required"},
        {"delete without session", make("DELETE"), 400, "Bad Request: Session ID is required"},
        {"post to unknown session",
         make("POST", request_body(2, "echo"), {{"Mcp-Session-Id", "abc"}}), 404,
         "Not Found: Session not found"},
        {"get of unknown session", make("GET", "", {{"Mcp-Session-Id", "abc"}}), 404,
         "Not Found: Session not found"},
        {"delete of unknown session", make("DELETE", "", {{"Mcp-Session-Id", "abc"}}), 404,
         "Not Found: Session not found"},
        {"put", make("PUT", "", {{"Mcp-Session-Id", sid}}), 405, "Method Not Allowed"},
        {"no host", without(make("POST", initialize_body()), "Host"), 400,
         "Bad Request: missing Host header"},
        {"lan host", make("POST", initialize_body(), {{"Host", "192.168.1.20:47821"}}), 403,
         "Forbidden: Host header is not allowed"},
        {"other name", make("POST", initialize_body(), {{"Host", "localhost.example.com"}}), 403,
         "Forbidden: Host header is not allowed"},
        {"other loopback address", make("POST", initialize_body(), {{"Host", "127.0.0.2"}}), 403,
         "Forbidden: Host header is not allowed"},
        {"host with bytes beyond ascii",
         make("POST", initialize_body(),
              {{"Host",
                "l\xc3\xb6"
                "calhost"}}),
         400, "Bad Request: Invalid Host header"},
        {"host with bad port", make("POST", initialize_body(), {{"Host", "localhost:80x"}}), 400,
         "Bad Request: Invalid Host header"},
        {"empty host", make("POST", initialize_body(), {{"Host", ""}}), 400,
         "Bad Request: Invalid Host header"},
        {"unsupported version",
         make("POST", request_body(2, "echo"),
              {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2099-01-01"}}),
         400, "Bad Request: Unsupported MCP-Protocol-Version: 2099-01-01"},
        {"unsupported version on get",
         make("GET", "", {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "1.0"}}), 400,
         "Bad Request: Unsupported MCP-Protocol-Version: 1.0"},
        {"version not text",
         make("POST", request_body(2, "echo"),
              {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025\xff"}}),
         400, "Bad Request: Invalid MCP-Protocol-Version header encoding"},
    };
    for (const auto& c : cases) {
        auto r = transport.handle(c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_FALSE(r.stream) << c.name;
        if (c.status == 405) {
            EXPECT_EQ(r.header("Allow").value_or(""), "GET, POST, DELETE");
        }
    }
    // None of the refused initialize requests made a session.
    EXPECT_EQ(transport.session_count(), 1u);
    EXPECT_EQ(rec->sessions_made.load(), 1);
}

TEST_F(TransportTest, LoopbackHostsAreAccepted) {
    for (const char* host :
         {"localhost", "LOCALHOST:47821", "127.0.0.1:47821", "[::1]:47821", "[::1]", "::1"}) {
        auto r = transport.handle(make("POST", initialize_body(), {{"Host", host}}));
        EXPECT_EQ(r.status, 200u) << host;
        EXPECT_EQ(r.body, "") << host;
    }
}

TEST_F(TransportTest, BodiesThatAreNotJsonRpcGetJsonRpcErrors) {
    std::string sid = open_session();
    struct Case {
        std::string body;
        int code;
    };
    for (const auto& c :
         std::vector<Case>{{"{not json", -32700},
                           {"", -32700},
                           {R"({"id":1,"method":"ping"})", -32600},
                           {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600},
                           {R"({"jsonrpc":"2.0","id":1})", -32600},
                           {"[]", -32600},
                           {"42", -32600}}) {
        auto r = transport.handle(make("POST", c.body, {{"Mcp-Session-Id", sid}}));
        EXPECT_EQ(r.status, 400u) << c.body;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json") << c.body;
        json err = json::parse(r.body);
        EXPECT_EQ(err["id"], nullptr) << c.body;
        EXPECT_EQ(err["error"]["code"], c.code) << c.body;
    }
}

TEST_F(TransportTest, ProtocolVersionsAndNegotiation) {
    std::string sid = open_session();
    for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
        auto r = transport.handle(make("POST", request_body(3, "echo"),
                                       {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", v}}));
        EXPECT_EQ(answer(r)["id"], 3) << v;
    }
    // A client asking for a version this transport speaks gets that version back;
    // any other request gets the session's own answer.
    for (const char* v : {"2025-03-26", "2024-11-05"}) {
        auto r = transport.handle(make("POST", initialize_body(v)));
        EXPECT_EQ(answer(r)["result"]["protocolVersion"], v);
    }
    auto r = transport.handle(make("POST", initialize_body("1999-01-01")));
    EXPECT_EQ(answer(r)["result"]["protocolVersion"], "2025-11-25");
}

TEST_F(TransportTest, BatchesAnswerEveryRequestInOrder) {
    std::string sid = open_session();
    std::string body = "[" + std::string(R"({"jsonrpc":"2.0","method":"notifications/progress"})") +
                       "," + request_body(10, "echo", {{"n", 1}}) + "," + request_body(11, "nope") +
                       "," + R"({"jsonrpc":"2.0","id":99,"result":{}})" + "]";
    auto r = transport.handle(make("POST", body, {{"Mcp-Session-Id", sid}}));
    ASSERT_TRUE(r.stream);
    auto evs = events(r.stream);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].id, "2-1");
    EXPECT_EQ(evs[1].id, "2-2");
    EXPECT_EQ(json::parse(evs[0].data)["id"], 10);
    EXPECT_EQ(json::parse(evs[1].data)["error"]["message"], "nope");

    std::string quiet = std::string("[") +
                        R"({"jsonrpc":"2.0","method":"notifications/cancelled"},)" +
                        R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}}])";
    auto q = transport.handle(make("POST", quiet, {{"Mcp-Session-Id", sid}}));
    EXPECT_EQ(q.status, 202u);
    std::lock_guard lock(rec->mutex);
    EXPECT_EQ(rec->notifications,
              (std::vector<std::string>{"notifications/progress", "notifications/cancelled"}));
}

TEST_F(TransportTest, HandlerFailureBecomesInternalError) {
    std::string sid = open_session();
    auto r =
        answer(transport.handle(make("POST", request_body(4, "boom"), {{"Mcp-Session-Id", sid}})));
    EXPECT_EQ(r["error"], json::parse(R"({"code":-32603,"message":"graph lock poisoned"})"));
    EXPECT_EQ(r["id"], 4);
}

TEST_F(TransportTest, StandaloneStreamIsSingleAndEndsWithTheSession) {
    std::string sid = open_session();
    auto get = transport.handle(make("GET", "", {{"Mcp-Session-Id", sid}}));
    ASSERT_EQ(get.status, 200u);
    EXPECT_EQ(get.header("Content-Type").value_or(""), "text/event-stream");
    ASSERT_TRUE(get.stream);
    EXPECT_EQ(get.stream->options().keep_alive, std::chrono::milliseconds(15000));
    EXPECT_EQ(get.stream->options().keep_alive_frame.front(), ':');
    auto first = events(get.stream);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].retry, "3000");
    EXPECT_EQ(first[0].data, "");

    auto second = transport.handle(make("GET", "", {{"Mcp-Session-Id", sid}}));
    EXPECT_EQ(second.status, 409u);

    ASSERT_TRUE(transport.send_to_session(
        sid, json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}}));
    auto pushed = events(get.stream);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].id, "0-1");
    EXPECT_EQ(json::parse(pushed[0].data)["method"], "notifications/message");

    // Once the client has gone, a new stand-alone stream may be opened.
    get.stream->mark_client_gone();
    auto third = transport.handle(make("GET", "", {{"Mcp-Session-Id", sid}}));
    ASSERT_EQ(third.status, 200u);

    EXPECT_EQ(transport.handle(make("DELETE", "", {{"Mcp-Session-Id", sid}})).status, 200u);
    bool finished = false;
    events(third.stream, &finished);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(transport.send_to_session(sid, json::object()));
}

TEST_F(TransportTest, StreamsResumeFromLastEventId) {
    std::string sid = open_session();  // its answer is event 1-1
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(transport.send_to_session(sid, json{{"n", i}}));

    auto resumed =
        transport.handle(make("GET", "", {{"Mcp-Session-Id", sid}, {"Last-Event-Id", "0-1"}}));
    ASSERT_EQ(resumed.status, 200u);
    auto evs = events(resumed.stream);
    ASSERT_EQ(evs.size(), 3u);  // retry advice, then events 2 and 3
    EXPECT_EQ(evs[1].id, "0-2");
    EXPECT_EQ(evs[2].id, "0-3");
    EXPECT_EQ(json::parse(evs[2].data)["n"], 3);

    // Resuming the stand-alone stream again replaces the open one instead of a conflict.
    auto again =
        transport.handle(make("GET", "", {{"Mcp-Session-Id", sid}, {"Last-Event-Id", "0-3"}}));
    ASSERT_EQ(again.status, 200u);
    bool old_finished = false;
    events(resumed.stream, &old_finished);
    EXPECT_TRUE(old_finished);

    // A request stream replays its answer and ends.
    bool finished = false;
    auto replay =
        transport.handle(make("GET", "", {{"Mcp-Session-Id", sid}, {"Last-Event-Id", "1-0"}}));
    auto replayed = events(replay.stream, &finished);
    EXPECT_TRUE(finished);
    ASSERT_EQ(replayed.size(), 2u);
    EXPECT_EQ(replayed[1].id, "1-1");
    EXPECT_EQ(json::parse(replayed[1].data)["result"]["serverInfo"]["name"], "Test");

    auto nothing_left =
        transport.handle(make("GET", "", {{"Mcp-Session-Id", sid}, {"Last-Event-Id", "1-1"}}));
    EXPECT_EQ(events(nothing_left.stream).size(), 1u);  // only the retry advice
}

TEST_F(TransportTest, IdleSessionsExpireUnlessAStreamIsOpen) {
    std::string idle = open_session();
    std::string watched = open_session();
    auto get = transport.handle(make("GET", "", {{"Mcp-Session-Id", watched}}));
    ASSERT_EQ(get.status, 200u);

    fake_now += std::chrono::minutes(59);
    EXPECT_EQ(answer(transport.handle(
                  make("POST", request_body(5, "echo"), {{"Mcp-Session-Id", idle}})))["id"],
              5);
    fake_now += std::chrono::minutes(59);  // the request above restarted the idle time
    EXPECT_EQ(
        transport.handle(make("POST", request_body(6, "echo"), {{"Mcp-Session-Id", idle}})).status,
        200u);

    fake_now += std::chrono::minutes(61);
    EXPECT_EQ(
        transport.handle(make("POST", request_body(7, "echo"), {{"Mcp-Session-Id", idle}})).status,
        404u);
    EXPECT_EQ(transport.handle(make("POST", request_body(7, "echo"), {{"Mcp-Session-Id", watched}}))
                  .status,
              200u);

    get.stream->mark_client_gone();
    fake_now += std::chrono::minutes(61);
    EXPECT_EQ(transport.handle(make("POST", request_body(8, "echo"), {{"Mcp-Session-Id", watched}}))
                  .status,
              404u);
}

}  // namespace

namespace {

// A transport with small bounds, so that clients can reach them.
class BoundedTransportTest : public ::testing::Test {
  protected:
    static constexpr size_t kCap = 4;
    static constexpr size_t kReplayBudget = 64 * 1024;
    static constexpr size_t kClientText = 16;

    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    Clock::time_point fake_now = Clock::time_point{} + std::chrono::hours(100);
    McpTransport transport{recording_factory(rec), [this] {
                               TransportOptions o;
                               o.clock = [this] { return fake_now; };
                               o.sessions.max_sessions = kCap;
                               o.sessions.replay_bytes = kReplayBudget;
                               o.sessions.client_text_bytes = kClientText;
                               return o;
                           }()};

    // An initialize whose params carry `padding` bytes the server has no use for.
    http::Response initialize(size_t padding) {
        json params = {{"protocolVersion", "2025-11-25"},
                       {"capabilities", {{"experimental", {{"blob", std::string(padding, 'c')}}}}},
                       {"clientInfo", {{"name", std::string(padding, 'n')}, {"version", "1"}}}};
        return transport.handle(make("POST", request_body(1, "initialize", params)));
    }
    std::string session_of(const http::Response& r) {
        EXPECT_EQ(r.status, 200u);
        return std::string(r.header("Mcp-Session-Id").value_or(""));
    }
    unsigned echo_status(const std::string& sid) {
        return transport.handle(make("POST", request_body(2, "echo"), {{"Mcp-Session-Id", sid}}))
            .status;
    }
};

TEST_F(BoundedTransportTest, ManyLargeInitializesKeepTheStoreBounded) {
    std::vector<std::string> sids;
    for (int i = 0; i < 40; ++i) {
        fake_now += std::chrono::seconds(1);
        sids.push_back(session_of(initialize(256 * 1024)));
    }
    EXPECT_EQ(transport.session_count(), kCap);
    // Only name, version and protocol version are kept, each cut short, plus replay frames.
    EXPECT_LE(transport.session_bytes(), kCap * (kReplayBudget + 3 * kClientText));
    EXPECT_LT(transport.session_bytes(), 64u * 1024) << "the large params are not kept";
    // The newest sessions live on; the ones idle longest made room.
    for (size_t i = sids.size() - kCap; i < sids.size(); ++i) EXPECT_EQ(echo_status(sids[i]), 200u);
    EXPECT_EQ(echo_status(sids.front()), 404u);
}

TEST_F(BoundedTransportTest, AtTheCapBusySessionsAreKeptAndTheNewcomerIsRefused) {
    std::vector<std::shared_ptr<http::EventStream>> streams;
    std::vector<std::string> sids;
    for (size_t i = 0; i < kCap; ++i) {
        sids.push_back(session_of(initialize(10)));
        auto get = transport.handle(make("GET", "", {{"Mcp-Session-Id", sids.back()}}));
        ASSERT_EQ(get.status, 200u);
        streams.push_back(get.stream);
    }
    auto refused = transport.handle(make("POST", initialize_body()));
    EXPECT_EQ(refused.status, 503u);
    EXPECT_FALSE(refused.header("Mcp-Session-Id"));
    auto err = json::parse(refused.body);
    EXPECT_EQ(err["id"], 1);
    EXPECT_EQ(err["error"]["code"], -32000);
    EXPECT_EQ(err["error"]["message"],
              "Server busy: all 4 MCP sessions are in use; end an unused session with DELETE or "
              "retry later");
    EXPECT_EQ(transport.session_count(), kCap);

    // Once a client has left its stream, its session is the one that makes room.
    streams[2]->mark_client_gone();
    std::string newcomer = session_of(transport.handle(make("POST", initialize_body())));
    EXPECT_EQ(echo_status(newcomer), 200u);
    EXPECT_EQ(echo_status(sids[2]), 404u);
    for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(echo_status(sids[i]), 200u);
}

TEST_F(BoundedTransportTest, ReplayIsBoundedInBytesAndKeepsTheNewestEvents) {
    std::string sid = session_of(initialize(10));
    const std::string big(10 * 1024, 'x');
    for (int i = 1; i <= 100; ++i)
        ASSERT_TRUE(transport.send_to_session(sid, json{{"n", i}, {"pad", big}}));
    EXPECT_LE(transport.session_bytes(), kReplayBudget + 3 * kClientText);

    auto resumed =
        transport.handle(make("GET", "", {{"Mcp-Session-Id", sid}, {"Last-Event-Id", "0-0"}}));
    ASSERT_EQ(resumed.status, 200u);
    auto evs = events(resumed.stream);
    ASSERT_GE(evs.size(), 2u);  // retry advice, then what is still kept
    EXPECT_EQ(evs.back().id, "0-100");
    EXPECT_EQ(json::parse(evs.back().data)["n"], 100);
    EXPECT_LT(evs.size(), 10u);
}

TEST_F(BoundedTransportTest, ForgottenSessionsAreSweptWithoutBeingTouched) {
    for (int i = 0; i < 3; ++i) session_of(initialize(10));
    EXPECT_EQ(transport.session_count(), 3u);
    fake_now += std::chrono::minutes(61);
    std::string fresh = session_of(initialize(10));
    EXPECT_EQ(transport.session_count(), 1u);
    EXPECT_EQ(echo_status(fresh), 200u);
}

}  // namespace
