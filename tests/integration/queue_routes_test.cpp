/*
 * Drives the queue routes and the event stream against a service whose manifest names one active
 * project, so each queue change is also saved to that project's `queue.json`. The tests check
 * reply bodies and status codes, trimming, validation order, what reaches the file, and the order
 * of server-sent events seen by two subscribers.
 */
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "route_cases.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;
using test::TestService;

// A service whose manifest names one active project, so queue saves reach disk.
std::function<void(const fs::path&)> with_active_project(const std::string& id) {
    // The lambda copies `id`, which is pasted into the manifest JSON without escaping. Only the
    // manifest is written; the project folder and its `queue.json` are expected to appear through
    // the service's saves.
    return [id](const fs::path& root) {
        test::write_text(root / "projects/manifest.json",
                         R"({"projects":[{"id":")" + id +
                             R"(","name":"P","created_at":1}],"active_id":")" + id + "\"}");
    };
}

// Without `include_done`, the list holds pending tasks only: after one completion it shrinks from
// 2 to 1.
json queue(uint16_t port, bool include_done = false) {
    return http_request(port, "GET", include_done ? "/api/queue?include_done=true" : "/api/queue")
        .json();
}

TEST(QueueRoutes, AddListCompleteAndPersist) {
    TestService svc(with_active_project("p1"));
    uint16_t port = svc.port();
    auto added = http_json(port, "POST", "/api/queue",
                           {{"topic", "  Read the parser  "}, {"description", ""}});
    EXPECT_EQ(added.status, 201u);
    EXPECT_EQ(added.body, R"({"id":1})");
    // A topic of only whitespace is rejected with a plain-text body.
    EXPECT_EQ(http_json(port, "POST", "/api/queue", {{"topic", " \t "}}).body,
              "Topic cannot be empty");
    EXPECT_EQ(http_json(port, "POST", "/api/queue", {{"topic", "Second"}}).body, R"({"id":2})")
        << "no id consumed";

    auto listed = http_request(port, "GET", "/api/queue");
    EXPECT_EQ(listed.header("content-type"), "application/json");
    json tasks = listed.json();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["topic"], "Read the parser");
    EXPECT_EQ(tasks[0]["description"], "");
    // Position 1, because the body opens with `[`, so `id` is the first key of the first task.
    EXPECT_EQ(listed.body.find(R"({"id":1,"topic":)"), 1u) << "field order kept";

    EXPECT_EQ(http_request(port, "POST", "/api/queue/1/complete").status, 204u);
    EXPECT_EQ(queue(port).size(), 1u);
    json all = queue(port, true);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["status"], "done");
    EXPECT_TRUE(all[0]["completed_at"].is_number());

    // The file keeps the done task first, in the same order as the list.
    json on_disk = json::parse(test::read_text(svc.root() / "projects/p1/queue.json"));
    EXPECT_EQ(on_disk["tasks"].size(), 2u);
    EXPECT_EQ(on_disk["tasks"][0]["status"], "done");
}

TEST(QueueRoutes, ChangesAndTheirFailures) {
    TestService svc(with_active_project("p1"));
    uint16_t port = svc.port();
    // The three tasks get ids 1, 2 and 3.
    for (const char* topic : {"a", "b", "c"})
        http_json(port, "POST", "/api/queue", {{"topic", topic}});
    // Gives task 2 a description, so the later update without one can show that it is cleared.
    http_json(port, "PATCH", "/api/queue/2", {{"topic", "b"}, {"description", "keep"}});
    // The order matters: `PATCH` on task 5 with an empty topic gets 400 before the missing task is
    // found, so the topic is checked first. A `reorder` naming an unknown id and a repeated id
    // still succeeds. Task 1 is completed and then cleared as done, which leaves only task 2.
    test::expect_route_cases(
        port, {
                  {"PATCH", "/api/queue/5", {{"topic", ""}}, 400, "Topic cannot be empty"},
                  {"PATCH", "/api/queue/5", {{"topic", "x"}}, 404, "Task not found"},
                  {"PATCH", "/api/queue/2", {{"topic", " B "}}, 204, ""},
                  {"PATCH",
                   "/api/queue/x",
                   {{"topic", "B"}},
                   400,
                   "Invalid URL: Cannot parse `x` to a `u64`"},
                  {"DELETE", "/api/queue/3", nullptr, 204, ""},
                  {"DELETE", "/api/queue/3", nullptr, 404, "Task not found"},
                  {"POST", "/api/queue/9/complete", nullptr, 404, "Task not found"},
                  {"POST", "/api/queue/reorder", {{"ids", {2, 99, 2}}}, 204, ""},
                  {"POST",
                   "/api/queue/reorder",
                   {{"ids", "2"}},
                   422,
                   "Failed to deserialize the JSON body into the target type: invalid type: string "
                   "\"2\", expected a sequence"},
                  {"POST", "/api/queue/1/complete", nullptr, 204, ""},
                  {"DELETE", "/api/queue/done", nullptr, 204, ""},
                  {"GET", "/api/queue?include_done=maybe", nullptr, 400,
                   "Failed to deserialize query string"},
              });
    json left = queue(port, true);
    // Tasks 1 and 3 are gone, so task 2 alone remains.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], 2);
    EXPECT_EQ(left[0]["topic"], "B");
    EXPECT_TRUE(left[0]["description"].is_null()) << "update without description clears it";
    json on_disk = json::parse(test::read_text(svc.root() / "projects/p1/queue.json"));
    // The saved file agrees with memory after all the changes.
    ASSERT_EQ(on_disk["tasks"].size(), 1u) << "the file holds what memory holds";
    EXPECT_EQ(on_disk["tasks"][0]["topic"], "B");
}

// The task added before anyone subscribes must not reach either stream.
TEST(EventsRoute, SubscribersSeeLaterEventsInOrder) {
    TestService svc(with_active_project("p1"));
    uint16_t port = svc.port();
    http_json(port, "POST", "/api/queue", {{"topic", "before anyone listens"}});

    test::HttpConnection first(port), second(port);
    for (auto* c : {&first, &second}) {
        c->send("GET", "/api/events");
        auto head = c->receive_head();
        EXPECT_EQ(head.status, 200u);
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
        EXPECT_EQ(head.header("cache-control"), "no-cache");
    }
    // Polls for up to 100 rounds of 10 ms until both streams are subscribed, so the events below
    // are not published before anyone listens.
    for (int i = 0; i < 100 && svc.state().event_tx.subscriber_count() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The event carries the trimmed topic "Two".
    http_json(port, "POST", "/api/queue", {{"topic", " Two "}});
    // Task 2 is completed twice; both calls send the same event with `pending_remaining` 1, for
    // task 1, so a repeated completion is not refused.
    http_request(port, "POST", "/api/queue/2/complete");
    http_request(port, "POST", "/api/queue/2/complete");
    for (auto* c : {&first, &second}) {
        EXPECT_EQ(c->next_event(), R"(data: {"type":"TaskAdded","id":2,"topic":"Two"})");
        EXPECT_EQ(c->next_event(),
                  R"(data: {"type":"TaskCompleted","id":2,"topic":"Two","pending_remaining":1})");
        EXPECT_EQ(c->next_event(),
                  R"(data: {"type":"TaskCompleted","id":2,"topic":"Two","pending_remaining":1})");
    }
    // Completing the last pending task gives `pending_remaining` 0, followed by a `QueueDrained`
    // event; only the first stream is read here.
    http_request(port, "POST", "/api/queue/1/complete");
    EXPECT_EQ(
        first.next_event(),
        R"(data: {"type":"TaskCompleted","id":1,"topic":"before anyone listens","pending_remaining":0})");
    EXPECT_EQ(first.next_event(), R"(data: {"type":"QueueDrained"})");
}

}  // namespace
}  // namespace ekke
