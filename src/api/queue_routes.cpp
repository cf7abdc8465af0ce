#include "events.hpp"
#include "store/persistence.hpp"
#include "http/extract.hpp"
#include "api/requests.hpp"
#include "api/routes.hpp"
#include "util/utf8.hpp"

namespace ekke::routes {

namespace {

http::Response empty_topic() { return http::Response::text(400, "Topic cannot be empty"); }
http::Response task_not_found() { return http::Response::text(404, "Task not found"); }

}  // namespace

void add_queue_routes(http::Router& router, AppState state) {
    auto edit = [state] { return std::make_unique<QueueEdit>(*state.manifest, state.queue, state.config->root); };

    router.add("GET", "/queue", [state](http::Request& req) {
        bool include_done = false;
        if (auto v = req.query_param("include_done")) {
            if (*v == "true") include_done = true;
            else if (*v != "false") return http::query_rejection("include_done: provided string was not `true` or `false`");
        }
        http::Response r = http::Response::text(200, encode_task_list(state.queue.list(include_done)));
        r.set_header("Content-Type", "application/json");
        return r;
    });

    router.add("POST", "/queue", [state, edit](http::Request& req) mutable {
        auto body = http::decode_body(req, [](const nlohmann::json& j) { return decode_task_text(j, "AddTaskRequest"); });
        if (!body) return body.error();
        std::string topic(utf8::trim(body->topic));
        if (topic.empty()) return empty_topic();
        uint64_t id;
        {
            auto scope = edit();
            id = state.queue.enqueue(topic, body->description);
            scope->save();
        }
        emit_task_added(state.event_tx, id, topic);
        return http::Response::json({{"id", id}}, 201);
    });

    router.add("DELETE", "/queue/done", [state, edit](http::Request&) mutable {
        auto scope = edit();
        state.queue.clear_done();
        scope->save();
        return http::Response::empty(204);
    });

    router.add("POST", "/queue/reorder", [state, edit](http::Request& req) mutable {
        auto ids = http::decode_body(req, decode_reorder);
        if (!ids) return ids.error();
        auto scope = edit();
        state.queue.reorder(*ids);
        scope->save();
        return http::Response::empty(204);
    });

    router.add("DELETE", "/queue/{id}", [state, edit](http::Request& req) mutable {
        auto id = http::path_u64(req, "id");
        if (!id) return id.error();
        auto scope = edit();
        if (!state.queue.delete_task(*id)) return task_not_found();
        scope->save();
        return http::Response::empty(204);
    });

    router.add("PATCH", "/queue/{id}", [state, edit](http::Request& req) mutable {
        auto id = http::path_u64(req, "id");
        if (!id) return id.error();
        auto body =
            http::decode_body(req, [](const nlohmann::json& j) { return decode_task_text(j, "UpdateTaskRequest"); });
        if (!body) return body.error();
        std::string topic(utf8::trim(body->topic));
        if (topic.empty()) return empty_topic();
        auto scope = edit();
        if (!state.queue.update(*id, topic, body->description)) return task_not_found();
        scope->save();
        return http::Response::empty(204);
    });

    router.add("POST", "/queue/{id}/complete", [state, edit](http::Request& req) mutable {
        auto id = http::path_u64(req, "id");
        if (!id) return id.error();
        std::optional<QueueTask> task;
        {
            auto scope = edit();
            task = state.queue.complete(*id);
            if (!task) return task_not_found();
            scope->save();
        }
        emit_task_completed(state.event_tx, state.queue, *task);
        return http::Response::empty(204);
    });
}

}  // namespace ekke::routes
