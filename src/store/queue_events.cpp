#include "store/queue_events.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace ekke::store {

std::string QueueEvent::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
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

EventBroadcaster::EventBroadcaster() : channel_(std::make_shared<Channel>()) {}

std::shared_ptr<http::EventStream> EventBroadcaster::subscribe() const {
    http::EventStream::Options options;
    options.capacity = kBacklog;
    options.overflow = http::EventStream::Overflow::DropOldest;
    auto stream = std::make_shared<http::EventStream>(std::move(options));
    MutexLock lock(channel_->mutex);
    std::erase_if(channel_->subscribers, [](const auto& weak) { return weak.expired(); });
    channel_->subscribers.push_back(stream);
    return stream;
}

void EventBroadcaster::send(const QueueEvent& event) const {
    std::string frame;
    try {
        frame = http::sse::data_frame(event.to_json());
    } catch (const nlohmann::json::exception&) {
        return;  // not serialisable: nobody gets it
    }
    // Delivery happens under the channel lock so every subscriber sees concurrent
    // sends in the same order. Pushing never blocks: a full queue drops its oldest frame.
    MutexLock lock(channel_->mutex);
    std::erase_if(channel_->subscribers, [&](const auto& weak) {
        auto stream = weak.lock();
        return !stream || !stream->push(frame);
    });
}

size_t EventBroadcaster::subscriber_count() const {
    MutexLock lock(channel_->mutex);
    std::erase_if(channel_->subscribers, [](const auto& weak) {
        auto stream = weak.lock();
        return !stream || stream->client_gone();
    });
    return channel_->subscribers.size();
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
