#pragma once
// Dashboard events: what the dashboard's live views hear about (every queue change, the
// graph's counts after a change or a project switch, re-embedding progress), and the
// broadcaster that fans them out to every open /dashboard/events stream. The store sends
// the queue and graph events as it makes each change; the re-embedding job sends its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/broadcast.hpp"
#include "http/event_stream.hpp"
#include "store/task_queue.hpp"

namespace ekke::store {

// How far a re-embedding of the active project has got.
struct ReembedProgress {
    enum class State { Idle, Running, Done, Cancelled, Failed };
    State state = State::Idle;
    uint64_t done = 0;                 // nodes embedded into the space so far
    uint64_t total = 0;                // nodes the job set out to embed
    uint64_t failed = 0;               // nodes given up on
    std::string space;                 // the space embedded into, as shown to people
    double rate = 0;                   // nodes per second
    std::optional<std::string> error;  // the last error, when there is one

    bool operator==(const ReembedProgress&) const = default;
};

// "idle", "running", "done", "cancelled", "failed".
std::string_view reembed_state_name(ReembedProgress::State state);

struct DashboardEvent {
    // One task added, taken by an agent, edited or completed: the task as it is now.
    struct TaskChanged {
        enum class Kind { Added, Started, Edited, Completed };
        Kind kind = Kind::Added;
        std::string project;
        QueueTask task;
        QueueCounts queue;  // after the change
        bool operator==(const TaskChanged&) const = default;
    };
    struct TaskDeleted {
        std::string project;
        uint64_t id = 0;
        QueueCounts queue;
        bool operator==(const TaskDeleted&) const = default;
    };
    // The whole queue's order after a reorder, done tasks included.
    struct QueueReordered {
        std::string project;
        std::vector<uint64_t> ids;
        QueueCounts queue;
        bool operator==(const QueueReordered&) const = default;
    };
    // The active project's counts after a graph change, a switch, or a project created
    // or deleted.
    struct GraphChanged {
        std::optional<std::string> project;  // the active project, if any
        uint64_t projects = 0;               // projects in the list
        uint64_t nodes = 0;
        bool operator==(const GraphChanged&) const = default;
    };

    std::variant<TaskChanged, TaskDeleted, QueueReordered, GraphChanged, ReembedProgress> value;

    bool operator==(const DashboardEvent&) const = default;

    // Compact JSON, "type" first, e.g.
    // {"type":"TaskStarted","project":"p1","id":3,"task":{...},"queue":{"pending":1,...}}.
    // Text that is not valid UTF-8 is replaced, never refused.
    std::string to_json() const;
};

// The sending end of the dashboard-event channel. Copies share one channel; any thread
// may send, and sending never blocks. Each event goes out as an SSE data frame holding
// its JSON with "seq" added last: 1, 2, ... over the channel's life, so a subscriber that
// fell more than kBacklog events behind (and lost the oldest) sees a gap and reloads.
class DashboardBroadcaster {
  public:
    static constexpr size_t kBacklog = 256;

    std::shared_ptr<http::EventStream> subscribe() const { return channel_.subscribe(); }
    void send(const DashboardEvent& event) const;
    size_t subscriber_count() const { return channel_.subscriber_count(); }

  private:
    http::Broadcast channel_{kBacklog};
};

}  // namespace ekke::store
