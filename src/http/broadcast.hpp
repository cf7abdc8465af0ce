#pragma once
// One producer side, many server-sent-event streams: every frame sent reaches every live
// subscriber, in one order for all of them. Sending never blocks; a subscriber that
// falls more than `backlog` frames behind silently loses its oldest unread ones.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/event_stream.hpp"
#include "util/mutex.hpp"
#include "util/thread_annotations.hpp"

namespace ekke::http {

class Broadcast {
  public:
    explicit Broadcast(size_t backlog);

    // A new stream that receives every frame sent from now on. The subscription ends
    // when the stream is dropped or its client goes away.
    std::shared_ptr<EventStream> subscribe() const;
    // Numbers this send (1, 2, ... over the channel's life), makes its frame with
    // `frame(number)` and delivers it to every live subscriber. The frame is made under
    // the channel lock, so the numbers reach every subscriber in increasing order.
    void send(const std::function<std::string(uint64_t number)>& frame) const;
    // Live subscribers (prunes departed ones first).
    size_t subscriber_count() const;

  private:
    struct Channel {
        size_t backlog = 0;
        Mutex mutex;
        uint64_t sent GUARDED_BY(mutex) = 0;
        std::vector<std::weak_ptr<EventStream>> subscribers GUARDED_BY(mutex);
    };
    std::shared_ptr<Channel> channel_;
};

}  // namespace ekke::http
