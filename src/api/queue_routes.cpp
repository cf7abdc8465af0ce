/*
 * Serves the task queue: listing, adding, editing, reordering, deleting and completing tasks, and
 * clearing the done ones. Every write goes through state.store with a write_origin built from the
 * request. answer turns the store's WriteResult into a response, telling apart refusals, missing
 * tasks, changes kept in memory but not saved, and success. Adding and completing also emit queue
 * events to state.event_tx before the response is built, whether or not the save succeeded.
 */
#include "api/requests.hpp"
#include "api/routes.hpp"
#include "http/extract.hpp"
#include "store/queue_events.hpp"
#include "util/utf8.hpp"

namespace ekke::api {

namespace {

http::Response empty_topic() {
    return http::Response::text(400, "Topic cannot be empty");
}
http::Response task_not_found() {
    return http::Response::text(404, "Task not found");
}

// The answer to a queue change: refused, not found (an empty result), not saved (500
// saying `what` was done in memory), or `done`.
template <class T>
http::Response answer(const store::WriteResult<T>& outcome, const std::string& what,
                      const std::function<http::Response()>& done) {
    if (!outcome) return failure_response(outcome.error());
    // For a bool result, false means no task had the id; for an optional result, an empty one
    // does. Any other T skips the not-found check.
    if constexpr (std::is_same_v<T, bool>) {
        if (!outcome->value) return task_not_found();
    } else if constexpr (requires { outcome->value.has_value(); }) {
        if (!outcome->value) return task_not_found();
    }
    // This runs after the not-found check, so a missing task is reported as 404 even if the save
    // also failed.
    if (!outcome->saved) return not_saved(what, outcome->saved.error());
    return done();
}

http::Response no_content() {
    return http::Response::empty(204);
}

}  // namespace

void add_queue_routes(http::Router& router, ApiState state) {
    router.add("GET", "/queue", [state](http::Request& req) {
        bool include_done = false;
        // Only the exact strings true and false are accepted and anything else is refused; an
        // absent parameter leaves done tasks out.
        if (auto v = req.query_param("include_done")) {
            if (*v == "true")
                include_done = true;
            else if (*v != "false")
                return http::query_rejection(
                    "include_done: provided string was not `true` or `false`");
        }
        return http::Response::json_text(200,
                                         store::encode_task_list(state.queue().list(include_done)));
    });

    router.add("POST", "/queue", [state](http::Request& req) mutable {
        auto body = http::decode_body(
            req, [](const nlohmann::json& j) { return decode_task_text(j, "AddTaskRequest"); });
        if (!body) return body.error();
        // The topic is trimmed before the empty check, so a topic of only spaces gets 400 and a
        // stored topic has no surrounding blanks; the description is not trimmed.
        std::string topic(utf8::trim(body->topic));
        if (topic.empty()) return empty_topic();
        auto added = state.store->add_task(write_origin(state, req), topic, body->description);
        // The event tells watchers the queue changed in memory, saved or not.
        if (added) store::emit_task_added(state.event_tx, added->value, topic);
        // The message is built only when added holds a value, because it reads added->value; the
        // done lambda runs only after answer has passed every failure check.
        return answer(added, added ? "Queued task " + std::to_string(added->value) : "",
                      [&] { return http::Response::json({{"id", added->value}}, 201); });
    });

    router.add("DELETE", "/queue/done", [state](http::Request& req) mutable {
        // no_content is the done callback here, so success answers 204.
        return answer(state.store->clear_done_tasks(write_origin(state, req)),
                      "Cleared the done tasks", no_content);
    });

    router.add("POST", "/queue/reorder", [state](http::Request& req) mutable {
        auto ids = http::decode_body(req, decode_reorder);
        if (!ids) return ids.error();
        return answer(state.store->reorder_tasks(write_origin(state, req), *ids),
                      "Reordered the queue", no_content);
    });

    router.add("DELETE", "/queue/{id}", [state](http::Request& req) mutable {
        // A path id that does not parse as u64 is answered with path_u64's error before any body
        // is read.
        auto id = http::path_u64(req, "id");
        if (!id) return id.error();
        return answer(state.store->delete_task(write_origin(state, req), *id),
                      "Deleted task " + std::to_string(*id), no_content);
    });

    router.add("PATCH", "/queue/{id}", [state](http::Request& req) mutable {
        auto id = http::path_u64(req, "id");
        if (!id) return id.error();
        auto body = http::decode_body(
            req, [](const nlohmann::json& j) { return decode_task_text(j, "UpdateTaskRequest"); });
        if (!body) return body.error();
        std::string topic(utf8::trim(body->topic));
        if (topic.empty()) return empty_topic();
        return answer(
            state.store->edit_task(write_origin(state, req), *id, topic, body->description),
            "Updated task " + std::to_string(*id), no_content);
    });

    router.add("POST", "/queue/{id}/complete", [state](http::Request& req) mutable {
        auto id = http::path_u64(req, "id");
        if (!id) return id.error();
        auto completed = state.store->complete_task(write_origin(state, req), *id);
        // The event is sent only when a task was actually completed, using the queue as it stands
        // after the change.
        if (completed && completed->value)
            store::emit_task_completed(state.event_tx, state.queue(), *completed->value);
        return answer(completed, "Completed task " + std::to_string(*id), no_content);
    });
}

}  // namespace ekke::api
