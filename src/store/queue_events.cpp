/*
 * Turns queue events into compact JSON and pushes them as SSE data frames through one shared
 * Broadcast channel. send serialises an event once and offers the same frame to every subscriber;
 * emit_task_added and emit_task_completed build the events, the latter reading the queue's counts
 * at the moment of sending.
 */
#include "store/queue_events.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace ekke::store {

std::string QueueEvent::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // std::visit picks the branch by the held alternative; any type other than the first two is
    // written as QueueDrained with only its type key.
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, TaskAdded>) {
                out["type"] = "TaskAdded";
                out["id"] = e.id;
                out["topic"] = e.topic;
            } else if constexpr (std::is_same_v<E, TaskCompleted>) {
                out["type"] = "TaskCompleted";
                out["id"] = e.id;
                out["topic"] = e.topic;
                out["pending_remaining"] = e.pending_remaining;
            } else {
                out["type"] = "QueueDrained";
            }
        },
        value);
    return out.dump();
}

EventBroadcaster::EventBroadcaster() = default;

std::shared_ptr<http::EventStream> EventBroadcaster::subscribe() const {
    return channel_.subscribe();
}

void EventBroadcaster::send(const QueueEvent& event) const {
    std::string frame;
    try {
        // Serialising before any delivery means a failure reaches no subscriber, rather than
        // leaving some with the event and some without.
        frame = http::sse::data_frame(event.to_json());
    } catch (const nlohmann::json::exception&) {
        return;  // not serialisable: nobody gets it
    }
    // The frame is built once and the lambda ignores its argument, so every subscriber receives
    // the same bytes.
    channel_.send([&](uint64_t) { return frame; });
}

size_t EventBroadcaster::subscriber_count() const {
    return channel_.subscriber_count();
}

void emit_task_added(const EventBroadcaster& tx, uint64_t id, std::string_view topic) {
    tx.send(QueueEvent{QueueEvent::TaskAdded{id, std::string(topic)}});
}

void emit_task_completed(const EventBroadcaster& tx, const TaskQueueStore& queue,
                         const QueueTask& task) {
    uint64_t pending = queue.pending_count();
    tx.send(QueueEvent{QueueEvent::TaskCompleted{task.id, task.topic, pending}});
    // A second, separate count: a task added in between is seen only here.
    if (queue.active_count() == 0) tx.send(QueueEvent{QueueEvent::QueueDrained{}});
}

}  // namespace ekke::store
