#pragma once
// Queue events: what the desktop app hears when tasks are added or completed, and
// the in-process broadcaster that fans them out to every open /events stream.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/broadcast.hpp"
#include "http/event_stream.hpp"
#include "store/task_queue.hpp"

namespace ekke::store {

struct QueueEvent {
    struct TaskAdded {
        uint64_t id = 0;
        std::string topic;
        bool operator==(const TaskAdded&) const = default;
    };
    struct TaskCompleted {
        uint64_t id = 0;
        std::string topic;
        uint64_t pending_remaining = 0;  // tasks still pending after the completion
        bool operator==(const TaskCompleted&) const = default;
    };
    // After a completion nothing is pending or in progress any more.
    struct QueueDrained {
        bool operator==(const QueueDrained&) const = default;
    };

    std::variant<TaskAdded, TaskCompleted, QueueDrained> value;

    bool operator==(const QueueEvent&) const = default;

    // Compact JSON, "type" first: {"type":"TaskAdded","id":7,"topic":"..."}.
    // Throws nlohmann::json::exception if a text is not valid UTF-8.
    std::string to_json() const;
};

// The sending end of the queue-event channel. Copies share one channel; any thread
// may send. Each subscriber gets its own frame queue holding at most 64 events: a
// subscriber that falls further behind silently loses its oldest unread events.
class EventBroadcaster {
  public:
    static constexpr size_t kBacklog = 64;

    EventBroadcaster();

    // A new stream that receives every event sent from now on as an SSE data frame.
    // The subscription ends when the stream is dropped or its client goes away.
    std::shared_ptr<http::EventStream> subscribe() const;
    // Delivers to every live subscriber in one order; no subscribers is fine.
    // An event that cannot be serialised is skipped.
    void send(const QueueEvent& event) const;
    // Live subscribers (prunes departed ones first).
    size_t subscriber_count() const;

  private:
    http::Broadcast channel_{kBacklog};
};

// Publishes TaskAdded with the id and topic.
void emit_task_added(const EventBroadcaster& tx, uint64_t id, std::string_view topic);
// Publishes TaskCompleted with the current pending count, then QueueDrained if no task
// is pending or in progress. Each count takes its own queue read lock, so the caller
// must not hold the queue lock. A poisoned queue lock throws LockPoisoned.
void emit_task_completed(const EventBroadcaster& tx, const TaskQueueStore& queue,
                         const QueueTask& task);

}  // namespace ekke::store
