#include "store/knowledge_write.hpp"
#include "http/extract.hpp"
#include "api/requests.hpp"
#include "api/routes.hpp"
#include "util/json_num.hpp"
#include "vectordb/chunk.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke::routes {

namespace {

using nlohmann::json;
using vectordb::FileRefInputs;

http::Response json_text(unsigned status, const std::string& text) {
    http::Response r = http::Response::text(status, text);
    r.set_header("Content-Type", "application/json");
    return r;
}

// FileRef objects assembled by these handlers list their keys alphabetically.
json file_ref_sorted(const vectordb::FileRef& ref) {
    return json(vectordb::file_ref_to_json(ref));
}

http::Response bad_gateway(const std::string& error) { return http::Response::text(502, error); }

std::string join_ids(const std::vector<uint64_t>& ids) {
    std::string text;
    for (uint64_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

}  // namespace

void add_vectordb_routes(http::Router& router, AppState state) {
    router.add("GET", "/vector-db/get-nodes", [state](http::Request&) {
        std::string body = "[";
        {
            auto g = state.graph->read();
            bool first = true;
            for (const auto& [id, node] : g->nodes()) {
                if (!first) body += ',';
                first = false;
                body += vectordb::node_to_json(node, g->embedding(id)).dump(-1, ' ', false, json::error_handler_t::replace);
            }
        }
        body += "]";
        return json_text(200, body);
    });

    router.add("POST", "/vector-db/search", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_search);
        if (!body) return body.error();
        auto slot = state.model_calls->try_acquire();
        if (!slot) return model_server_busy(state);
        auto query = embed_one(*state.embedder, body->query);
        slot.reset();
        if (!query) return bad_gateway(query.error());
        auto hits = state.graph->read()->graph_search_node(*query, body->k);
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& hit : hits)
            out.push_back(nlohmann::ordered_json::array({vectordb::node_to_json(hit.node), nlohmann::ordered_json(jsonnum::f32(hit.score))}));
        return json_text(200, out.dump(-1, ' ', false, json::error_handler_t::replace));
    });

    router.add("POST", "/vector-db/spread-search", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_spread_search);
        if (!body) return body.error();
        auto slot = state.model_calls->try_acquire();
        if (!slot) return model_server_busy(state);
        auto query = embed_one(*state.embedder, body->query);
        slot.reset();
        if (!query) return bad_gateway(query.error());
        auto hits = state.graph->read()->spread_search_node(*query, body->k, body->threshold, body->spread_n);
        json out = json::array();
        for (const auto& hit : hits) {
            json refs = json::array();
            for (const auto& ref : hit.node.file_refs) refs.push_back(file_ref_sorted(ref));
            out.push_back({{"context", hit.node.context},
                           {"file_refs", std::move(refs)},
                           {"id", hit.node.id},
                           {"role", vectordb::role_name(hit.role)},
                           {"score", jsonnum::f32_widened(hit.score)},
                           {"topics", hit.node.topics}});
        }
        return http::Response::json(out);
    });

    router.add("POST", "/vector-db/add-node", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_add_node);
        if (!body) return body.error();
        WriteOrigin origin = write_origin(state, req);
        if (auto refusal = state.store->check(origin)) return refused(*refusal);
        auto built = vectordb::build_refs(body->files.value_or(FileRefInputs{}));
        if (!built) return http::Response::text(400, built.error());

        ChunkConfig settings = *state.chunk_config->read();
        settings.chunk_size = body->chunk_size.value_or(settings.chunk_size);
        settings.overlap = body->overlap.value_or(settings.overlap);
        settings.link_count = body->link_count.value_or(settings.link_count);
        settings = settings.normalised();

        auto chunks = vectordb::chunk_text(body->context, settings.chunk_size, settings.overlap);
        auto slot = state.model_calls->try_acquire();
        if (!slot) return model_server_busy(state);
        auto vectors = embed_all(*state.embedder, chunks);
        slot.reset();
        if (!vectors) return bad_gateway(vectors.error());
        std::vector<vectordb::EmbeddedChunk> embedded;
        for (size_t i = 0; i < chunks.size(); ++i) embedded.push_back({std::move(chunks[i]), std::move((*vectors)[i])});
        auto topics = vectordb::build_topics("knowledge", body->topics);

        auto links = plan_chain_links(*state.graph, embedded, settings.link_count);
        auto added = state.store->change_graph(origin, "adding the node", [&](vectordb::Graph& g) {
            return vectordb::insert_chunk_chain(g, std::move(embedded), topics, built->refs, settings.link_count, &links);
        });
        if (!added) return refused(added.error());
        if (!added->saved) return not_saved("Added node(s) " + join_ids(added->value), added->saved.error());
        return http::Response::json({{"ids", added->value}, {"warnings", built->warnings}}, 201);
    });

    router.add("POST", "/vector-db/refresh-source", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_refresh_source);
        if (!body) return body.error();
        WriteOrigin origin = write_origin(state, req);
        if (auto refusal = state.store->check(origin)) return refused(*refusal);
        // The node's references as they are: a file unreadable now keeps its stored hash.
        std::vector<vectordb::FileRef> stored;
        {
            auto g = state.graph->read();
            const auto* node = g->find(body->node_id);
            if (!node && !body->files) return http::Response::text(404, "node not found");
            if (node) stored = node->file_refs;
        }
        FileRefInputs inputs;
        if (body->files) {
            inputs = std::move(*body->files);
        } else {
            for (const auto& ref : stored) inputs.push_back(vectordb::file_ref_to_input(ref));
        }
        auto built = vectordb::build_refs(inputs, stored);
        if (!built) return http::Response::text(400, built.error());
        auto refreshed = state.store->change_graph(origin, "refreshing the source", [&](vectordb::Graph& g) {
            return g.set_file_refs(body->node_id, built->refs);
        });
        if (!refreshed) return refused(refreshed.error());
        if (!refreshed->value) return http::Response::text(404, "node not found");
        if (!refreshed->saved)
            return not_saved("Refreshed node " + std::to_string(body->node_id), refreshed->saved.error());
        return http::Response::json({{"refreshed", body->node_id}, {"warnings", built->warnings}});
    });

    router.add("POST", "/vector-db/delete-node", [state](http::Request& req) {
        auto id = http::decode_body(req, decode_delete_node);
        if (!id) return id.error();
        auto removed = state.store->change_graph(write_origin(state, req), "deleting the node",
                                                 [&](vectordb::Graph& g) { return g.delete_node(*id).has_value(); });
        if (!removed) return refused(removed.error());
        if (!removed->value) return http::Response::text(404, "node not found");
        if (!removed->saved) return not_saved("Deleted node " + std::to_string(*id), removed->saved.error());
        return http::Response::json({{"deleted", *id}});
    });

    router.add("POST", "/vector-db/clear-all", [state](http::Request& req) {
        auto cleared = state.store->change_graph(write_origin(state, req), "clearing the graph", [](vectordb::Graph& g) {
            g.clear();
            return true;
        });
        if (!cleared) return refused(cleared.error());
        if (!cleared->saved) return not_saved("Cleared the graph", cleared->saved.error());
        return http::Response::json({{"cleared", cleared->value}});
    });

    router.add("GET", "/vector-db/chunk-config", [state](http::Request&) {
        ChunkConfig current = *state.chunk_config->read();
        return json_text(200, current.to_json().dump());
    });

    router.add("POST", "/vector-db/chunk-config", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_chunk_config);
        if (!body) return body.error();
        auto stored = state.store->change_settings<ChunkConfig>(
            *state.chunk_config, ChunkConfig::file_path(state.config->root),
            [&](ChunkConfig& live) {
                live.chunk_size = (*body)[0].value_or(live.chunk_size);
                live.overlap = (*body)[1].value_or(live.overlap);
                live.link_count = (*body)[2].value_or(live.link_count);
                live = live.normalised();
            },
            [&](const ChunkConfig& c) { return c.save(state.config->root); });
        if (!stored) return http::Response::text(500, stored.error());
        return json_text(200, stored->to_json().dump());
    });
}

}  // namespace ekke::routes
