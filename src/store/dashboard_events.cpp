/*
 * Serialises dashboard events to compact JSON and fans them out. to_json visits the variant and
 * writes "type" first, then the fields of whichever alternative is held. send takes that text and
 * removes its closing brace. Inside the channel's callback it appends the sequence number the
 * channel supplies as a final "seq" field, then wraps the result in an SSE data frame.
 */
#include "store/dashboard_events.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>

namespace ekke::store {

namespace {

using nlohmann::ordered_json;

std::string_view type_name(DashboardEvent::TaskChanged::Kind kind) {
    using Kind = DashboardEvent::TaskChanged::Kind;
    switch (kind) {
        case Kind::Added:
            return "TaskAdded";
        case Kind::Started:
            return "TaskStarted";
        case Kind::Edited:
            return "TaskEdited";
        case Kind::Completed:
            return "TaskCompleted";
    }
    // This is reached only by a kind outside the enumerators, for example a cast integer, and that
    // falls back to "TaskEdited".
    return "TaskEdited";
}

// The keys always come in the same order: pending, in_progress, done.
ordered_json counts_json(const QueueCounts& counts) {
    return {
        {"pending", counts.pending}, {"in_progress", counts.in_progress}, {"done", counts.done}};
}

}  // namespace

std::string_view reembed_state_name(ReembedProgress::State state) {
    using State = ReembedProgress::State;
    switch (state) {
        case State::Idle:
            return "idle";
        case State::Running:
            return "running";
        case State::Done:
            return "done";
        case State::Cancelled:
            return "cancelled";
        case State::Failed:
            return "failed";
    }
    // An out-of-range state falls back to "idle".
    return "idle";
}

std::string DashboardEvent::to_json() const {
    ordered_json out = ordered_json::object();
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Each branch is chosen at compile time for the alternative held. The final else
            // serves ReembedProgress, the only one of the five not tested by name.
            if constexpr (std::is_same_v<E, TaskChanged>) {
                out["type"] = type_name(e.kind);
                out["project"] = e.project;
                out["id"] = e.task.id;
                out["task"] = task_to_json(e.task);
                out["queue"] = counts_json(e.queue);
            } else if constexpr (std::is_same_v<E, TaskDeleted>) {
                out["type"] = "TaskDeleted";
                out["project"] = e.project;
                out["id"] = e.id;
                out["queue"] = counts_json(e.queue);
            } else if constexpr (std::is_same_v<E, QueueReordered>) {
                out["type"] = "QueueReordered";
                out["project"] = e.project;
                out["ids"] = e.ids;
                out["queue"] = counts_json(e.queue);
            } else if constexpr (std::is_same_v<E, GraphChanged>) {
                out["type"] = "GraphChanged";
                // An absent project is written as null rather than left out, so the key is always
                // present.
                out["project"] = e.project ? ordered_json(*e.project) : ordered_json(nullptr);
                out["projects"] = e.projects;
                out["nodes"] = e.nodes;
            } else {
                out["type"] = "ReembedProgress";
                out["state"] = reembed_state_name(e.state);
                out["done"] = e.done;
                out["total"] = e.total;
                out["failed"] = e.failed;
                out["space"] = e.space;
                out["rate"] = e.rate;
                out["error"] = e.error ? ordered_json(*e.error) : ordered_json(nullptr);
            }
        },
        value);
    // dump(-1) gives the compact form with no spaces or newlines, which the brace trimming in send
    // relies on.
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void DashboardBroadcaster::send(const DashboardEvent& event) const {
    std::string json = event.to_json();
    // to_json always yields an object holding at least "type", so its last character is '}'. For
    // example, {"type":"TaskDeleted",...} becomes {"type":"TaskDeleted",...,"seq":7}.
    json.pop_back();  // the closing brace: "seq" goes last
    channel_.send([&](uint64_t seq) {
        return http::sse::data_frame(json + ",\"seq\":" + std::to_string(seq) + "}");
    });
}

}  // namespace ekke::store
