#include "mcp/tools_queue.hpp"

#include <optional>

#include "mcp/failure_text.hpp"
#include "store/queue_events.hpp"

namespace ekke::mcp {

std::string enqueue(const ToolServer& server, const EnqueueParams& params) {
    auto added = server.store->add_task(server.store->origin(), params.topic, params.description);
    if (!added) return failed_text(added.error().text);
    uint64_t id = added->value;
    store::emit_task_added(server.event_tx, id, params.topic);
    std::string answer = "Task queued (id:" + std::to_string(id) + "): " + params.topic;
    if (!added->saved)
        answer +=
            failed_text("\nThe task is queued but failed to persist: " + added->saved.error());
    return answer;
}

std::string get_next_task(const ToolServer& server, const GetNextTaskParams&) {
    auto taken = server.store->start_next_task(server.store->origin());
    if (!taken) return failed_text(taken.error().text);
    if (!taken->value) return "Queue is empty — no pending tasks.";
    const store::QueueTask& task = *taken->value;
    std::string answer = "[TASK:" + std::to_string(task.id) + "] " + task.topic;
    if (task.description) answer += "\n" + *task.description;
    if (!taken->saved)
        answer += failed_text("\nThe task is marked in progress but failed to persist: " +
                              taken->saved.error());
    return answer;
}

std::string complete_task(const ToolServer& server, const CompleteTaskParams& params) {
    std::string id = std::to_string(params.task_id);
    auto completed = server.store->complete_task(server.store->origin(), params.task_id);
    if (!completed) return failed_text(completed.error().text);
    if (!completed->value) return failed_text("Task " + id + " not found.");
    store::emit_task_completed(server.event_tx, server.queue(), *completed->value);
    uint64_t pending = server.queue().pending_count();
    std::string answer = "Task " + id + " completed. " + std::to_string(pending) + " pending task" +
                         (pending == 1 ? "" : "s") + " remaining.";
    if (!completed->saved)
        answer +=
            failed_text("\nThe change was made but failed to persist: " + completed->saved.error());
    return answer;
}

}  // namespace ekke::mcp
