#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store/dashboard_events.hpp"
#include "store/queue_events.hpp"

namespace ekke {
namespace {

std::vector<std::string> drain(http::EventStream& stream) {
    auto batch = stream.take();
    return {batch.frames.begin(), batch.frames.end()};
}

std::string added_frame(uint64_t id, const std::string& topic) {
    return "data: " + store::QueueEvent{store::QueueEvent::TaskAdded{id, topic}}.to_json() + "\n\n";
}

TEST(QueueEvent, CompactJsonWithTypeFirst) {
    struct Case {
        store::QueueEvent event;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{store::QueueEvent::TaskAdded{7, "Refactor auth middleware"}},
         R"({"type":"TaskAdded","id":7,"topic":"Refactor auth middleware"})"},
        {{store::QueueEvent::TaskCompleted{7, "Refactor auth middleware", 2}},
         R"({"type":"TaskCompleted","id":7,"topic":"Refactor auth middleware","pending_remaining":2})"},
        {{store::QueueEvent::QueueDrained{}}, R"({"type":"QueueDrained"})"},
        {{store::QueueEvent::TaskAdded{18446744073709551615u, "say \"hi\"\nünï"}},
         "{\"type\":\"TaskAdded\",\"id\":18446744073709551615,\"topic\":\"say \\\"hi\\\"\\nünï\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.event.to_json(), c.json);
}

TEST(EventBroadcaster, EverySubscriberGetsEveryEventInOrder) {
    store::EventBroadcaster tx;
    store::EventBroadcaster copy = tx;  // copies share the channel
    auto first = tx.subscribe();
    auto second = copy.subscribe();
    store::emit_task_added(copy, 1, "one");
    store::emit_task_added(tx, 2, "two");
    store::emit_task_added(tx, 3, "three");
    const std::vector<std::string> expected = {added_frame(1, "one"), added_frame(2, "two"),
                                               added_frame(3, "three")};
    EXPECT_EQ(drain(*first), expected);
    EXPECT_EQ(drain(*second), expected);
    EXPECT_EQ(expected[0], "data: {\"type\":\"TaskAdded\",\"id\":1,\"topic\":\"one\"}\n\n");
}

TEST(EventBroadcaster, LateSubscriberSeesOnlyLaterEvents) {
    store::EventBroadcaster tx;
    store::emit_task_added(tx, 1, "before anyone listened");  // no subscribers: dropped quietly
    auto early = tx.subscribe();
    store::emit_task_added(tx, 2, "before late");
    auto late = tx.subscribe();
    EXPECT_TRUE(drain(*late).empty());
    store::emit_task_added(tx, 3, "after late");
    EXPECT_EQ(drain(*late), std::vector<std::string>{added_frame(3, "after late")});
    EXPECT_EQ(drain(*early), (std::vector<std::string>{added_frame(2, "before late"),
                                                       added_frame(3, "after late")}));
}

TEST(EventBroadcaster, LaggingSubscriberLosesOnlyItsOldestEvents) {
    store::EventBroadcaster tx;
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    const uint64_t total = store::EventBroadcaster::kBacklog + 6;
    std::vector<std::string> fast_frames;
    for (uint64_t id = 1; id <= total; ++id) {
        store::emit_task_added(tx, id, "t");
        for (auto& f : drain(*fast)) fast_frames.push_back(std::move(f));
    }
    EXPECT_EQ(fast_frames.size(), total);

    auto slow_frames = drain(*slow);
    ASSERT_EQ(slow_frames.size(), store::EventBroadcaster::kBacklog);
    EXPECT_EQ(slow_frames.front(), added_frame(7, "t"));
    EXPECT_EQ(slow_frames.back(), added_frame(total, "t"));
    // It keeps streaming afterwards.
    store::emit_task_added(tx, total + 1, "later");
    EXPECT_EQ(drain(*slow), std::vector<std::string>{added_frame(total + 1, "later")});
}

TEST(EventBroadcaster, DepartedSubscribersArePruned) {
    store::EventBroadcaster tx;
    auto kept = tx.subscribe();
    auto gone = tx.subscribe();
    {
        auto dropped = tx.subscribe();
        EXPECT_EQ(tx.subscriber_count(), 3u);
    }
    EXPECT_EQ(tx.subscriber_count(), 2u);
    gone->mark_client_gone();
    store::emit_task_added(tx, 1, "x");
    EXPECT_EQ(tx.subscriber_count(), 1u);
    EXPECT_EQ(drain(*kept), std::vector<std::string>{added_frame(1, "x")});
    EXPECT_TRUE(drain(*gone).empty());
}

TEST(EventBroadcaster, UnserialisableEventIsSkipped) {
    store::EventBroadcaster tx;
    auto stream = tx.subscribe();
    store::emit_task_added(tx, 1, std::string("bad \xff byte"));
    store::emit_task_added(tx, 2, "fine");
    EXPECT_EQ(drain(*stream), std::vector<std::string>{added_frame(2, "fine")});
}

TEST(EventBroadcaster, ConcurrentSendersReachAllSubscribersInOneOrder) {
    store::EventBroadcaster tx;
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    constexpr uint64_t kPerThread = 30;  // 2 x 30 stays within the backlog
    std::vector<std::thread> senders;
    for (uint64_t base : {1000u, 2000u}) {
        senders.emplace_back([&tx, base] {
            for (uint64_t i = 0; i < kPerThread; ++i) store::emit_task_added(tx, base + i, "c");
        });
    }
    for (auto& t : senders) t.join();
    auto from_a = drain(*a);
    ASSERT_EQ(from_a.size(), 2 * kPerThread);
    EXPECT_EQ(drain(*b), from_a);
    // Each sender's own events stay in its order.
    for (uint64_t base : {1000u, 2000u}) {
        uint64_t next = base;
        for (const auto& f : from_a) {
            if (f == added_frame(next, "c")) ++next;
        }
        EXPECT_EQ(next, base + kPerThread);
    }
}

TEST(EmitTaskCompleted, PublishesCompletionAndDrainedWhenNothingIsLeft) {
    auto task = [](uint64_t id, store::TaskStatus status) {
        store::QueueTask t;
        t.id = id;
        t.topic = "topic " + std::to_string(id);
        t.status = status;
        return t;
    };
    struct Case {
        const char* name;
        std::vector<store::QueueTask> others;
        uint64_t pending_remaining;
        bool drained;
    };
    const std::vector<Case> cases = {
        {"last task", {}, 0, true},
        {"only done left", {task(2, store::TaskStatus::Done)}, 0, true},
        {"one in progress", {task(2, store::TaskStatus::InProgress)}, 0, false},
        {"two pending",
         {task(2, store::TaskStatus::Pending), task(3, store::TaskStatus::Pending)},
         2,
         false},
        {"pending and in progress",
         {task(2, store::TaskStatus::InProgress), task(3, store::TaskStatus::Pending)},
         1,
         false},
    };
    for (const auto& c : cases) {
        store::TaskQueueInner inner;
        inner.tasks.push_back(task(1, store::TaskStatus::InProgress));
        for (const auto& t : c.others) inner.tasks.push_back(t);
        inner.next_id = 10;
        store::TaskQueueStore queue(inner);
        auto completed = queue.complete(1);
        ASSERT_TRUE(completed.has_value());

        store::EventBroadcaster tx;
        auto stream = tx.subscribe();
        store::emit_task_completed(tx, queue, *completed);

        std::vector<std::string> expected = {
            "data: " +
            store::QueueEvent{store::QueueEvent::TaskCompleted{1, "topic 1", c.pending_remaining}}
                .to_json() +
            "\n\n"};
        if (c.drained) expected.push_back("data: {\"type\":\"QueueDrained\"}\n\n");
        EXPECT_EQ(drain(*stream), expected) << c.name;
    }
}

TEST(DashboardEvent, CompactJsonWithTypeFirst) {
    using E = store::DashboardEvent;
    using Kind = E::TaskChanged::Kind;
    store::QueueTask task;
    task.id = 3;
    task.topic = "Read the parser";
    task.created_at = 5;
    store::QueueTask started = task;
    started.status = store::TaskStatus::InProgress;
    store::QueueTask edited = task;
    edited.topic = "Read the lexer";
    edited.description = "first";
    store::QueueTask done = task;
    done.status = store::TaskStatus::Done;
    done.completed_at = 9;
    store::QueueTask bad = task;
    bad.topic = "bad \xff byte";
    const store::QueueCounts counts{1, 2, 3};
    const std::string queue = R"("queue":{"pending":1,"in_progress":2,"done":3})";
    const std::string task_json =
        R"({"id":3,"topic":"Read the parser","description":null,"status":"pending","created_at":5,"completed_at":null})";
    store::ReembedProgress failed{store::ReembedProgress::State::Failed, 7, 10, 3, "s", 0, "down"};

    struct Case {
        E event;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{E::TaskChanged{Kind::Added, "p1", task, counts}},
         R"({"type":"TaskAdded","project":"p1","id":3,"task":)" + task_json + "," + queue + "}"},
        {{E::TaskChanged{Kind::Started, "p1", started, counts}},
         R"({"type":"TaskStarted","project":"p1","id":3,"task":{"id":3,"topic":"Read the parser","description":null,"status":"in_progress","created_at":5,"completed_at":null},)" +
             queue + "}"},
        {{E::TaskChanged{Kind::Edited, "p1", edited, counts}},
         R"({"type":"TaskEdited","project":"p1","id":3,"task":{"id":3,"topic":"Read the lexer","description":"first","status":"pending","created_at":5,"completed_at":null},)" +
             queue + "}"},
        {{E::TaskChanged{Kind::Completed, "p1", done, counts}},
         R"({"type":"TaskCompleted","project":"p1","id":3,"task":{"id":3,"topic":"Read the parser","description":null,"status":"done","created_at":5,"completed_at":9},)" +
             queue + "}"},
        {{E::TaskChanged{Kind::Added, "p1", bad, counts}},
         "{\"type\":\"TaskAdded\",\"project\":\"p1\",\"id\":3,\"task\":{\"id\":3,"
         "\"topic\":\"bad \xef\xbf\xbd byte\",\"description\":null,\"status\":\"pending\","
         "\"created_at\":5,\"completed_at\":null}," +
             queue + "}"},
        {{E::TaskDeleted{"p1", 3, counts}},
         R"({"type":"TaskDeleted","project":"p1","id":3,)" + queue + "}"},
        {{E::QueueReordered{"p1", {3, 1, 2}, counts}},
         R"({"type":"QueueReordered","project":"p1","ids":[3,1,2],)" + queue + "}"},
        {{E::GraphChanged{"p1", 2, 10}},
         R"({"type":"GraphChanged","project":"p1","projects":2,"nodes":10})"},
        {{E::GraphChanged{std::nullopt, 0, 0}},
         R"({"type":"GraphChanged","project":null,"projects":0,"nodes":0})"},
        {{store::ReembedProgress{store::ReembedProgress::State::Running, 5, 10, 0,
                                 "ollama mxbai-embed-large 1024", 2.5, std::nullopt}},
         R"({"type":"ReembedProgress","state":"running","done":5,"total":10,"failed":0,"space":"ollama mxbai-embed-large 1024","rate":2.5,"error":null})"},
        {{failed},
         R"({"type":"ReembedProgress","state":"failed","done":7,"total":10,"failed":3,"space":"s","rate":0.0,"error":"down"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.event.to_json(), c.json);

    const std::pair<store::ReembedProgress::State, const char*> states[] = {
        {store::ReembedProgress::State::Idle, "idle"},
        {store::ReembedProgress::State::Running, "running"},
        {store::ReembedProgress::State::Done, "done"},
        {store::ReembedProgress::State::Cancelled, "cancelled"},
        {store::ReembedProgress::State::Failed, "failed"},
    };
    for (const auto& [state, name] : states) EXPECT_EQ(store::reembed_state_name(state), name);
}

TEST(DashboardBroadcaster, NumbersEveryEventSoALaggingSubscriberSeesTheGap) {
    store::DashboardBroadcaster tx;
    auto graph = [](uint64_t nodes) {
        return store::DashboardEvent{store::DashboardEvent::GraphChanged{"p1", 1, nodes}};
    };
    auto frame = [](uint64_t nodes, uint64_t seq) {
        return "data: {\"type\":\"GraphChanged\",\"project\":\"p1\",\"projects\":1,\"nodes\":" +
               std::to_string(nodes) + ",\"seq\":" + std::to_string(seq) + "}\n\n";
    };
    tx.send(graph(0));  // nobody listens: still numbered
    auto fast = tx.subscribe();
    store::DashboardBroadcaster copy = tx;  // copies share the channel and its numbering
    copy.send(graph(1));
    tx.send(graph(2));
    EXPECT_EQ(drain(*fast), (std::vector<std::string>{frame(1, 2), frame(2, 3)}));

    auto slow = tx.subscribe();
    const uint64_t total = store::DashboardBroadcaster::kBacklog + 2;
    for (uint64_t n = 1; n <= total; ++n) {
        tx.send(graph(100 + n));
        drain(*fast);
    }
    auto kept = drain(*slow);
    ASSERT_EQ(kept.size(), store::DashboardBroadcaster::kBacklog);
    // Its two oldest were dropped: the first it gets is numbered 6, not the 4 it expects.
    EXPECT_EQ(kept.front(), frame(103, 6));
    EXPECT_EQ(kept.back(), frame(100 + total, 3 + total));
}

}  // namespace
}  // namespace ekke
