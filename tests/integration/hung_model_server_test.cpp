// A model server that accepts calls and never answers: the calls end after the stall
// timeout or when the client leaves, and the cap on agent runs holds meanwhile.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/run.hpp"
#include "fake_http_server.hpp"
#include "http_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads each request and then holds it until the test ends (or two minutes pass).
class HungServer {
  public:
    HungServer()
        : server_(
              [this](const fake::Request&) {
                  std::unique_lock lock(m_);
                  cv_.wait_for(lock, 120s, [this] { return released_; });
                  return fake::Reply::drop();
              },
              16) {}
    ~HungServer() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::string base_url() const { return server_.base_url(); }
    size_t calls_to(std::string_view path) const { return server_.requests_to(path).size(); }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    fake::HttpServer server_;  // last: joined before the state above goes
};

template <class F>
bool eventually(F&& condition, std::chrono::seconds bound = 60s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

const test::HeaderList kJson = {{"Content-Type", "application/json"}};
const std::string kRun = json({{"task", "t"}, {"model", "m"}}).dump();

TEST(HungModelServer, CallsEndAfterTheStallTimeoutAndWorkersComeBack) {
    HungServer hung;
    test::TestService svc({}, [&](ServiceConfig& c) {
        c.endpoints = {hung.base_url(), hung.base_url(), hung.base_url()};
        c.limits.outbound.stall = 1s;
    });
    ASSERT_TRUE(eventually([] { return agent::agent_runs_in_progress() == 0; }));

    // REST searches wait on the embedding in a handler worker: each one comes back.
    for (int i = 0; i < 3; ++i) {
        auto res = test::http_json(svc.port(), "POST", "/api/vector-db/search", {{"query", "q"}, {"k", 1}});
        EXPECT_EQ(res.status, 502u);
        EXPECT_NE(res.body.find("too slow"), std::string::npos) << res.body;
    }

    // An agent run reports both stalled calls and ends its stream.
    test::HttpConnection conn(svc.port());
    conn.send("POST", "/api/agent/run", kRun, kJson);
    ASSERT_EQ(conn.receive_head().status, 200u);
    std::vector<json> events;
    while (auto ev = conn.next_event(60s)) events.push_back(json::parse(ev->substr(ev->find('{'))));
    ASSERT_TRUE(conn.stream_ended());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["type"], "ToolResult");
    EXPECT_TRUE(events[1]["result"].get<std::string>().starts_with("(context unavailable: ")) << events[1];
    EXPECT_EQ(events[2]["type"], "Error");
    EXPECT_NE(events[2]["message"].get<std::string>().find("too slow"), std::string::npos) << events[2];
    EXPECT_TRUE(eventually([] { return agent::agent_runs_in_progress() == 0; }));

    EXPECT_EQ(test::http_request(svc.port(), "GET", "/api/version").status, 200u);
}

TEST(HungModelServer, RunsBeyondTheCapAreRefusedAndALeavingClientFreesItsSlot) {
    HungServer hung;
    test::TestService svc({}, [&](ServiceConfig& c) {
        c.endpoints = {hung.base_url(), hung.base_url(), hung.base_url()};
        c.limits.max_agent_runs = 1;  // the stall timeout stays long: only leaving ends the call
    });
    ASSERT_TRUE(eventually([] { return agent::agent_runs_in_progress() == 0; }));

    auto first = std::make_unique<test::HttpConnection>(svc.port());
    first->send("POST", "/api/agent/run", kRun, kJson);
    ASSERT_EQ(first->receive_head().status, 200u);
    ASSERT_TRUE(eventually([&] { return hung.calls_to("/api/embeddings") == 1; }));

    auto refused = test::http_request(svc.port(), "POST", "/api/agent/run", kRun, kJson);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "too many agent runs in progress (limit 1); try again when one has finished");

    // The client leaves while the embedding hangs: the call is abandoned and the slot freed.
    first.reset();
    ASSERT_TRUE(eventually([] { return agent::agent_runs_in_progress() == 0; }))
        << "the run still waits for the embedding";

    test::HttpConnection again(svc.port());
    again.send("POST", "/api/agent/run", kRun, kJson);
    EXPECT_EQ(again.receive_head().status, 200u);
}

}  // namespace
}  // namespace ekke
