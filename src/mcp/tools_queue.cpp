#include "mcp/tools_queue.hpp"

#include <optional>

#include "events.hpp"
#include "store/persistence.hpp"

namespace ekke::mcp {

namespace {

// Holds the manifest read lock from the change through the save, so a project switch
// cannot carry the change off to another project's file.
QueueEdit edit(const ToolServer& server) {
    return QueueEdit(*server.manifest, server.queue, server.root());
}

}  // namespace

std::string enqueue(const ToolServer& server, const EnqueueParams& params) {
    uint64_t id;
    {
        QueueEdit scope = edit(server);
        id = TaskQueueStore(server.queue).enqueue(params.topic, params.description);
        scope.save();
    }
    emit_task_added(server.event_tx, id, params.topic);
    return "Task queued (id:" + std::to_string(id) + "): " + params.topic;
}

std::string get_next_task(const ToolServer& server, const GetNextTaskParams&) {
    std::optional<QueueTask> task;
    {
        QueueEdit scope = edit(server);
        task = TaskQueueStore(server.queue).get_next();
        if (!task) return "Queue is empty — no pending tasks.";
        scope.save();
    }
    std::string answer = "[TASK:" + std::to_string(task->id) + "] " + task->topic;
    if (task->description) answer += "\n" + *task->description;
    return answer;
}

std::string complete_task(const ToolServer& server, const CompleteTaskParams& params) {
    std::string id = std::to_string(params.task_id);
    std::optional<QueueTask> task;
    {
        QueueEdit scope = edit(server);
        task = TaskQueueStore(server.queue).complete(params.task_id);
        if (!task) return "Task " + id + " not found.";
        scope.save();
    }
    emit_task_completed(server.event_tx, server.queue, *task);
    uint64_t pending = server.queue.pending_count();
    return "Task " + id + " completed. " + std::to_string(pending) + " pending task" +
           (pending == 1 ? "" : "s") + " remaining.";
}

}  // namespace ekke::mcp
