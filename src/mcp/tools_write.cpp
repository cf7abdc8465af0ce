#include "mcp/tools_write.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "mcp/format.hpp"
#include "vectordb/chunk.hpp"

namespace ekke::mcp {

namespace {

bool any_line_start(const std::vector<vectordb::FileRef>& refs) {
    return std::any_of(refs.begin(), refs.end(),
                       [](const vectordb::FileRef& r) { return r.line_start.has_value(); });
}

void append_summary(std::string& text, const vectordb::BuiltRefs& built, bool hints) {
    append_ref_summary(text, built.refs.size(), any_line_start(built.refs), built.warnings, hints);
}

std::string join_ids(const std::vector<uint64_t>& ids) {
    std::string text;
    for (uint64_t id : ids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(id);
    }
    return text;
}

// One node under a heading: "[INFERENCE: topic]\ncontent" or "[PLAN: title]\ncontent",
// embedded from the heading alone.
std::string save_titled(const ToolServer& server, const char* marker, const char* kind,
                        const char* saved_label, const char* doing, const std::string& heading,
                        const std::string& content, const std::optional<Topics>& topics,
                        const std::optional<FileRefInputs>& files) {
    WriteOrigin origin = server.store->origin();
    if (auto refusal = server.store->check(origin)) return refusal->text;
    auto built = vectordb::build_refs(files.value_or(FileRefInputs{}));
    if (!built) return "Error: " + built.error();
    auto slot = server.model_call();
    if (!slot) return server.busy_text();
    auto vector = embed_one(*server.embedder, heading);
    slot.reset();
    if (!vector) return "Error generating embedding: " + vector.error();
    std::string context = std::string("[") + marker + ": " + heading + "]\n" + content;
    auto node_topics = vectordb::build_topics(kind, topics);
    uint64_t link_count = server.chunk_config->read()->link_count;

    auto added = server.store->change_graph(origin, doing, [&](vectordb::Graph& g) {
        return g.add_node(std::move(*vector), std::move(context), std::move(node_topics),
                          built->refs, link_count);
    });
    if (!added) return added.error().text;
    uint64_t id = added->value;
    const Status& saved = added->saved;
    if (!saved)
        return "Saved (id:" + std::to_string(id) + ") but failed to persist: " + saved.error();
    std::string text = std::string(saved_label) + " saved (id:" + std::to_string(id) + ")";
    append_summary(text, *built, true);
    return text;
}

}  // namespace

std::string add_knowledge(const ToolServer& server, const AddKnowledgeParams& p) {
    WriteOrigin origin = server.store->origin();
    if (auto refusal = server.store->check(origin)) return refusal->text;
    auto built = vectordb::build_refs(p.files.value_or(FileRefInputs{}));
    if (!built) return "Error: " + built.error();
    ChunkConfig settings = server.chunk_config->read()->normalised();
    auto chunks = vectordb::chunk_text(p.text, settings.chunk_size, settings.overlap);
    // Every chunk is embedded before the graph is touched: one failure stores nothing.
    auto slot = server.model_call();
    if (!slot) return server.busy_text();
    auto vectors = embed_all(*server.embedder, chunks);
    slot.reset();
    if (!vectors) return "Error embedding chunk: " + vectors.error();
    std::vector<vectordb::EmbeddedChunk> embedded;
    embedded.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
        embedded.push_back({std::move(chunks[i]), std::move((*vectors)[i])});
    auto topics = vectordb::build_topics("knowledge", p.topics);

    auto links = plan_chain_links(*server.graph, embedded, settings.link_count);
    auto added = server.store->change_graph(origin, "adding the knowledge", [&](vectordb::Graph& g) {
        return vectordb::insert_chunk_chain(g, std::move(embedded), topics, built->refs,
                                            settings.link_count, &links);
    });
    if (!added) return added.error().text;
    const auto& ids = added->value;
    if (!added->saved) return "Added but failed to persist: " + added->saved.error();
    std::string text = "Added " + std::to_string(ids.size()) + " chunk(s). IDs: " + join_ids(ids);
    append_summary(text, *built, true);
    return text;
}

std::string save_inference(const ToolServer& server, const SaveInferenceParams& p) {
    return save_titled(server, "INFERENCE", "inference", "Inference", "saving the inference", p.topic, p.content, p.topics,
                       p.files);
}

std::string save_plan(const ToolServer& server, const SavePlanParams& p) {
    return save_titled(server, "PLAN", "plan", "Plan", "saving the plan", p.title, p.content, p.topics, p.files);
}

std::string refresh_source(const ToolServer& server, const RefreshSourceParams& p) {
    const std::string id = std::to_string(p.node_id);
    WriteOrigin origin = server.store->origin();
    if (auto refusal = server.store->check(origin)) return refusal->text;
    // The node's references as they are: a file unreadable now keeps its stored hash.
    std::vector<vectordb::FileRef> stored;
    bool found = false;
    {
        auto graph = server.graph->read();
        if (const auto* node = graph->find(p.node_id)) {
            found = true;
            stored = node->file_refs;
        }
    }
    FileRefInputs inputs;
    if (p.files) {
        inputs = *p.files;
    } else {
        // Re-hash the ranges the node already references.
        if (!found) return "Node " + id + " not found";
        if (stored.empty()) return "Node " + id + " has no source refs to refresh";
        for (const auto& ref : stored) inputs.push_back(vectordb::file_ref_to_input(ref));
    }
    auto built = vectordb::build_refs(inputs, stored);
    if (!built) return "Error: " + built.error();

    auto refreshed = server.store->change_graph(origin, "refreshing the source", [&](vectordb::Graph& g) {
        return g.set_file_refs(p.node_id, built->refs);
    });
    if (!refreshed) return refreshed.error().text;
    if (!refreshed->value) return "Node " + id + " not found";
    if (!refreshed->saved) return "Refreshed node " + id + " but failed to persist: " + refreshed->saved.error();
    std::string text = "Node " + id + " refreshed";
    append_ref_summary(text, built->refs.size(), true, built->warnings, false);
    return text;
}

}  // namespace ekke::mcp
