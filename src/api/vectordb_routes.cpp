/*
 * Registers the HTTP routes for the active project's note graph: listing every node, plain and
 * spreading search, adding, editing, refreshing and deleting nodes, the embedding-space report,
 * control of the background re-embedding job, and the chunk settings. Each handler decodes its
 * JSON body with a decode_* function and returns that decoder's error response unchanged. It then
 * calls into knowledge or store, passing write_origin(state, req) for every change. A failed call
 * becomes failure_response, while a change made in memory whose save failed becomes not_saved with
 * the affected ids. Graph reads hold state.graph->read() only inside a block or lambda, so the
 * handle is dropped before the response is built.
 */
#include "api/failures.hpp"
#include "api/requests.hpp"
#include "api/routes.hpp"
#include "api/search_notice.hpp"
#include "http/extract.hpp"
#include "knowledge/search.hpp"
#include "knowledge/spaces.hpp"
#include "knowledge/write.hpp"
#include "util/json_num.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke::api {

namespace {

using nlohmann::json;

// FileRef objects assembled by these handlers list their keys alphabetically.
json file_ref_sorted(const vectordb::FileRef& ref) {
    // Converting to plain nlohmann::json, whose objects are kept in a std::map, gives the keys in
    // sorted order.
    return json(vectordb::file_ref_to_json(ref));
}

std::string join_ids(const std::vector<uint64_t>& ids) {
    std::string text;
    // For example, ids 1, 5 and 9 give "1, 5, 9"; an empty list gives "".
    for (uint64_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

json reembed_json(const knowledge::ReembedStatus& s) {
    // A zero time means the time is not set, so it is shown as null.
    auto time = [](uint64_t ms) { return ms ? json(ms) : json(nullptr); };
    return {{"state", store::reembed_state_name(s.state)},
            {"done", s.done},
            {"total", s.total},
            {"failed", s.failed},
            {"space",
             {{"provider", s.provider},
              {"model", s.model},
              {"dim", s.dim ? json(*s.dim) : json(nullptr)}}},
            {"started_at", time(s.started_ms)},
            {"finished_at", time(s.finished_ms)},
            {"last_error", s.last_error ? json(*s.last_error) : json(nullptr)},
            {"rate", s.rate}};
}

}  // namespace

void add_vectordb_routes(http::Router& router, ApiState state) {
    router.add("GET", "/vector-db/get-nodes", [state](http::Request&) {
        // The array text is built while the read handle is held. The replace handler makes dump
        // substitute U+FFFD for invalid UTF-8 instead of throwing.
        std::string body = "[";
        {
            auto g = state.graph->read();
            bool first = true;
            for (const auto& [id, node] : g->nodes()) {
                // A comma goes before every element except the first.
                if (!first) body += ',';
                first = false;
                body += vectordb::node_to_json(node, g->embedding(id))
                            .dump(-1, ' ', false, json::error_handler_t::replace);
            }
        }
        body += "]";
        return http::Response::json_text(200, std::move(body));
    });

    router.add("POST", "/vector-db/search", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_search);
        if (!body) return body.error();
        auto found = knowledge::search(state, body->query, body->k);
        if (!found) return failure_response(found.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // Each hit is sent as a two-element array: the node and its score.
        for (const auto& hit : found->hits)
            out.push_back(
                nlohmann::ordered_json::array({vectordb::node_to_json(hit.node),
                                               nlohmann::ordered_json(jsonnum::f32(hit.score))}));
        return with_unsearched(http::Response::json_text(
                                   200, out.dump(-1, ' ', false, json::error_handler_t::replace)),
                               found->unsearched);
    });

    router.add("POST", "/vector-db/spread-search", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_spread_search);
        if (!body) return body.error();
        auto found = knowledge::spread_search(state, body->query, body->params);
        if (!found) return failure_response(found.error());
        json out = json::array();
        for (const auto& hit : found->hits) {
            json refs = json::array();
            for (const auto& ref : hit.node.file_refs) refs.push_back(file_ref_sorted(ref));
            // Plain json sorts these keys, so the written order has no effect on the output.
            out.push_back({{"context", hit.node.context},
                           {"file_refs", std::move(refs)},
                           {"id", hit.node.id},
                           {"role", vectordb::role_name(hit.role)},
                           {"score", jsonnum::f32_widened(hit.score)},
                           {"topics", hit.node.topics}});
        }
        return with_unsearched(http::Response::json(out), found->unsearched);
    });

    router.add("POST", "/vector-db/add-node", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_add_node);
        if (!body) return body.error();
        knowledge::NewText input{std::move(body->context),
                                 std::move(body->topics),
                                 std::move(body->files),
                                 {body->chunk_size, body->overlap, body->link_count}};
        auto added = knowledge::add_text(state, write_origin(state, req), std::move(input),
                                         "adding the node");
        if (!added) return failure_response(added.error());
        // The node was added in memory but not saved, and the answer names the ids added.
        if (!added->saved)
            return not_saved("Added node(s) " + join_ids(added->ids), added->saved.error());
        return http::Response::json({{"ids", added->ids}, {"warnings", added->warnings}}, 201);
    });

    router.add("POST", "/vector-db/refresh-source", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_refresh_source);
        if (!body) return body.error();
        auto refreshed = knowledge::refresh_refs(state, write_origin(state, req), body->node_id,
                                                 std::move(body->files));
        if (!refreshed) return failure_response(refreshed.error());
        if (!refreshed->saved)
            return not_saved("Refreshed node " + std::to_string(body->node_id),
                             refreshed->saved.error());
        return http::Response::json(
            {{"refreshed", body->node_id}, {"warnings", refreshed->warnings}});
    });

    // Replaces one node's text and embedding, keeping its id, topics, references and links;
    // its references are hashed again (the edited text is taken as checked against them).
    router.add("POST", "/vector-db/edit-node", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_edit_node);
        if (!body) return body.error();
        auto edited = knowledge::edit_text(state, write_origin(state, req), body->node_id,
                                           std::move(body->text));
        if (!edited) return failure_response(edited.error());
        if (!edited->saved)
            return not_saved("Edited node " + std::to_string(body->node_id), edited->saved.error());
        return http::Response::json({{"edited", body->node_id}});
    });

    router.add("POST", "/vector-db/delete-node", [state](http::Request& req) {
        auto id = http::decode_body(req, decode_delete_node);
        if (!id) return id.error();
        auto removed = knowledge::delete_node(state, write_origin(state, req), *id);
        if (!removed) return failure_response(removed.error());
        // A failed delete is answered by failure_response, while a delete whose save failed is
        // answered by not_saved.
        if (!*removed) return not_saved("Deleted node " + std::to_string(*id), removed->error());
        return http::Response::json({{"deleted", *id}});
    });

    // Many nodes in one change and one save; ids that are not there are listed, not refused.
    router.add("POST", "/vector-db/delete-nodes", [state](http::Request& req) {
        auto ids = http::decode_body(req, decode_delete_nodes);
        if (!ids) return ids.error();
        auto removed = knowledge::delete_nodes(state, write_origin(state, req), *ids);
        if (!removed) return failure_response(removed.error());
        if (!removed->saved)
            return not_saved("Deleted node(s) " + join_ids(removed->deleted),
                             removed->saved.error());
        return http::Response::json({{"deleted", removed->deleted}, {"missing", removed->missing}});
    });

    router.add("POST", "/vector-db/clear-all", [state](http::Request& req) {
        auto cleared = knowledge::clear_all(state, write_origin(state, req));
        if (!cleared) return failure_response(cleared.error());
        if (!*cleared) return not_saved("Cleared the graph", cleared->error());
        return http::Response::json({{"cleared", true}});
    });

    // The active embedder and which models made the project's notes; never calls a model server.
    router.add("GET", "/vector-db/spaces", [state](http::Request&) {
        // The embedder is copied out of its read handle, and the graph handle lives only inside
        // the lambda, so neither is held while the JSON is built.
        services::Embedder active = *state.embedder->read();
        knowledge::SpacesReport report = [&] {
            auto g = state.graph->read();
            return knowledge::spaces_report(*g, active);
        }();
        auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
        json spaces = json::array();
        for (const auto& row : report.spaces)
            spaces.push_back({{"provider", row.space ? json(row.space->provider) : json(nullptr)},
                              {"model", row.space ? json(row.space->model) : json(nullptr)},
                              {"dim", row.dim},
                              {"nodes", row.nodes},
                              {"searched", row.searched}});
        return http::Response::json(
            {{"active",
              {{"provider", report.provider}, {"model", report.model}, {"dim", opt(report.dim)}}},
             {"spaces", std::move(spaces)},
             {"unsearched", opt(report.unsearched)}});
    });

    // The background re-embedding of the active project into the active embedder's space.
    router.add("POST", "/vector-db/reembed", [state](http::Request&) {
        auto started = state.reembed->start(state);
        if (!started) return failure_response(started.error());
        // 202 because the job runs in the background; the body is the job's status at the start.
        return http::Response::json(reembed_json(*started), 202);
    });
    router.add("GET", "/vector-db/reembed", [state](http::Request&) {
        return http::Response::json(reembed_json(state.reembed->status(state)));
    });
    router.add("DELETE", "/vector-db/reembed", [state](http::Request&) {
        // cancel returning false means no job was running, which gives 409.
        if (!state.reembed->cancel())
            return http::Response::text(409, "no re-embedding job is running");
        return http::Response::json(reembed_json(state.reembed->status(state)));
    });

    router.add("GET", "/vector-db/chunk-config", [state](http::Request&) {
        store::ChunkConfig current = *state.chunk_config->read();
        return http::Response::json_text(200, current.to_json().dump());
    });

    router.add("POST", "/vector-db/chunk-config", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_chunk_config);
        if (!body) return body.error();
        // The store's stored configuration is what goes back, not the request's values.
        const auto& [chunk_size, overlap, link_count] = *body;
        auto stored = state.store->set_chunk_config({chunk_size, overlap, link_count});
        if (!stored) return failure_response(stored.error());
        return http::Response::json_text(200, stored->to_json().dump());
    });
}

}  // namespace ekke::api
