#include "http/broadcast.hpp"

#include <algorithm>
#include <utility>

namespace ekke::http {

Broadcast::Broadcast(size_t backlog) : channel_(std::make_shared<Channel>()) {
    channel_->backlog = backlog;
}

std::shared_ptr<EventStream> Broadcast::subscribe() const {
    EventStream::Options options;
    options.capacity = channel_->backlog;
    options.overflow = EventStream::Overflow::DropOldest;
    auto stream = std::make_shared<EventStream>(std::move(options));
    MutexLock lock(channel_->mutex);
    std::erase_if(channel_->subscribers, [](const auto& weak) { return weak.expired(); });
    channel_->subscribers.push_back(stream);
    return stream;
}

void Broadcast::send(const std::function<std::string(uint64_t)>& frame) const {
    // Delivery happens under the channel lock so every subscriber sees concurrent sends
    // in the same order. Pushing never blocks: a full queue drops its oldest frame.
    MutexLock lock(channel_->mutex);
    std::string text = frame(++channel_->sent);
    std::erase_if(channel_->subscribers, [&](const auto& weak) {
        auto stream = weak.lock();
        return !stream || !stream->push(text);
    });
}

size_t Broadcast::subscriber_count() const {
    MutexLock lock(channel_->mutex);
    std::erase_if(channel_->subscribers, [](const auto& weak) {
        auto stream = weak.lock();
        return !stream || stream->client_gone();
    });
    return channel_->subscribers.size();
}

}  // namespace ekke::http
