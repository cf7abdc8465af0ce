/*
 * Carries out every change to a project's knowledge graph in one pattern: an early refusal check
 * with the store, file references hashed, text chunked and embedded where the change needs it,
 * then the change applied inside one `change_graph` call and, on success, copies of the referenced
 * files kept. The slow steps run before `change_graph`, so a failed embedding or a rejected
 * reference leaves the graph as it was. Edits and refreshes read the node once beforehand and look
 * it up again inside the change, since another write may have removed or changed it in between.
 * `change_graph` yields both the lambda's value and `saved`, the save status, which is passed back
 * unchanged rather than turned into a failure.
 */
#include "knowledge/write.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "knowledge/embedding.hpp"
#include "knowledge/review.hpp"
#include "vectordb/chain_links.hpp"
#include "vectordb/chunk.hpp"

namespace ekke::knowledge {

namespace {

using vectordb::FileRefInputs;

// The caller's write is refused before any slow work when it would be refused anyway.
std::optional<Failure> refused_now(const Context& context, const store::WriteOrigin& origin) {
    // A present Failure is returned unchanged by add_text, save_titled, refresh_refs and edit_text
    // before they hash or embed anything; the delete and clear paths do not call it.
    return context.store->check(origin);
}

// Absent inputs are built as an empty list. `stored` is handed to build_refs so that a file
// unreadable now can keep its stored hash, as refresh_refs and edit_text rely on; callers adding
// new notes pass none.
Outcome<vectordb::BuiltRefs> hashed_refs(const std::optional<FileRefInputs>& files,
                                         std::span<const vectordb::FileRef> stored = {}) {
    auto built = vectordb::build_refs(files.value_or(FileRefInputs{}), stored);
    // Any error text from build_refs is kept as the message of a bad_input failure.
    if (!built) return failure(FailureKind::bad_input, built.error());
    return std::move(*built);
}

// Starts from the settings file's current values and replaces only the fields the caller gave:
// stored chunk_size 800 and overlap 100 with an override of chunk_size 400 gives 400 and 100
// before normalised() runs, so the caller's values go through the same normalisation as the
// file's.
store::ChunkConfig chunk_settings(const Context& context, const ChunkOverrides& overrides) {
    store::ChunkConfig settings = *context.chunk_config->read();
    settings.chunk_size = overrides.chunk_size.value_or(settings.chunk_size);
    settings.overlap = overrides.overlap.value_or(settings.overlap);
    settings.link_count = overrides.link_count.value_or(settings.link_count);
    return settings.normalised();
}

// These three helpers treat every kind other than inference as a plan.
const char* marker_of(TitledKind kind) {
    return kind == TitledKind::inference ? "INFERENCE" : "PLAN";
}
const char* topic_of(TitledKind kind) {
    return kind == TitledKind::inference ? "inference" : "plan";
}
// The phrase completes "the active project changed while ..." when the store reports a refusal.
const char* doing_of(TitledKind kind) {
    return kind == TitledKind::inference ? "saving the inference" : "saving the plan";
}

// The single not_found failure every method here returns for a missing node.
Failure node_not_found() {
    return Failure{FailureKind::not_found, "node not found"};
}

}  // namespace

Outcome<Written> add_text(const Context& context, const store::WriteOrigin& origin, NewText input,
                          std::string_view doing) {
    if (auto refused = refused_now(context, origin)) return std::unexpected(std::move(*refused));
    auto built = hashed_refs(input.files);
    if (!built) return std::unexpected(std::move(built.error()));
    // Read once, so the chunking below and the links planned and inserted later use the same
    // settings.
    store::ChunkConfig settings = chunk_settings(context, input.chunking);
    auto chunks = vectordb::chunk_text(input.text, settings.chunk_size, settings.overlap);
    // Every chunk is embedded before the graph is touched: one failure stores nothing.
    auto vectors = embed_texts(context, chunks);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    // Pairs chunk i with vector i, which takes embed_texts to return one vector per chunk, in
    // chunk order.
    std::vector<vectordb::EmbeddedChunk> embedded;
    embedded.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
        embedded.push_back({std::move(chunks[i]), std::move(vectors->vectors[i])});
    // Tags the chunks with "knowledge" as the base topic alongside the caller's topics.
    auto topics = vectordb::build_topics("knowledge", input.topics);

    // The links are scored against the graph as read now, outside the change, and within the
    // embedding's space; insert_chunk_chain receives them by pointer.
    auto links = plan_chain_links(*context.graph, embedded, settings.link_count, vectors->space);
    auto added = context.store->change_graph(origin, doing, [&](vectordb::Graph& g) {
        // The space id comes from the graph being changed, inside the change, so it is valid for
        // the graph the chunks go into.
        vectordb::SpaceId space = g.add_space(vectors->space);
        return vectordb::insert_chunk_chain(g, std::move(embedded), topics, built->refs,
                                            settings.link_count, space, &links);
    });
    if (!added) return std::unexpected(std::move(added.error()));
    // Runs only after the change succeeded; a refused or failed change keeps no copies.
    keep_ref_copies(context, built->refs);
    return Written{std::move(added->value), std::move(built->refs), std::move(built->warnings),
                   std::move(added->saved)};
}

Outcome<Written> save_titled(const Context& context, const store::WriteOrigin& origin,
                             Titled input) {
    if (auto refused = refused_now(context, origin)) return std::unexpected(std::move(*refused));
    auto built = hashed_refs(input.files);
    if (!built) return std::unexpected(std::move(built.error()));
    // Only the heading is embedded; the content is stored but does not shape the vector.
    auto vector = embed_query(context, input.heading);
    if (!vector) return std::unexpected(std::move(vector.error()));
    // For a plan headed "Refactor auth" with content "Steps" this gives "[PLAN: Refactor
    // auth]\nSteps".
    std::string text =
        std::string("[") + marker_of(input.kind) + ": " + input.heading + "]\n" + input.content;
    auto topics = vectordb::build_topics(topic_of(input.kind), input.topics);
    // Titled notes take no chunk overrides: the link count comes straight from the settings file.
    uint64_t link_count = context.chunk_config->read()->link_count;

    auto added = context.store->change_graph(origin, doing_of(input.kind), [&](vectordb::Graph& g) {
        vectordb::SpaceId space = g.add_space(vector->space);
        return g.add_node(std::move(vector->vector), std::move(text), std::move(topics),
                          built->refs, link_count, space);
    });
    if (!added) return std::unexpected(std::move(added.error()));
    keep_ref_copies(context, built->refs);
    // One node, so one id.
    return Written{{added->value},
                   std::move(built->refs),
                   std::move(built->warnings),
                   std::move(added->saved)};
}

Outcome<Written> refresh_refs(const Context& context, const store::WriteOrigin& origin,
                              uint64_t node_id, std::optional<FileRefInputs> files) {
    if (auto refused = refused_now(context, origin)) return std::unexpected(std::move(*refused));
    // The node's references as they are: a file unreadable now keeps its stored hash.
    std::vector<vectordb::FileRef> stored;
    {
        // The read view ends with the block, before hashing and the change.
        auto g = context.graph->read();
        const auto* node = g->find(node_id);
        // A missing node with files given goes on; set_file_refs then returns false inside the
        // change and the call ends as not_found, after the hashing.
        if (!node && !files) return std::unexpected(node_not_found());
        if (node) stored = node->file_refs;
    }
    // Without files, each stored reference becomes an input again, so the same paths and ranges
    // are hashed anew.
    if (!files) {
        files.emplace();
        for (const auto& ref : stored) files->push_back(vectordb::file_ref_to_input(ref));
    }
    auto built = hashed_refs(files, stored);
    if (!built) return std::unexpected(std::move(built.error()));
    auto refreshed = context.store->change_graph(
        origin, "refreshing the source",
        [&](vectordb::Graph& g) { return g.set_file_refs(node_id, built->refs); });
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    // The node was removed between the read above and the change.
    if (!refreshed->value) return std::unexpected(node_not_found());
    keep_ref_copies(context, built->refs);
    return Written{
        {node_id}, std::move(built->refs), std::move(built->warnings), std::move(refreshed->saved)};
}

Outcome<Written> edit_text(const Context& context, const store::WriteOrigin& origin,
                           uint64_t node_id, std::string text) {
    if (auto refused = refused_now(context, origin)) return std::unexpected(std::move(*refused));
    std::vector<vectordb::FileRef> stored;
    {
        auto g = context.graph->read();
        const auto* node = g->find(node_id);
        if (!node) return std::unexpected(node_not_found());
        // Kept to hash the same references and, inside the change, to notice whether another write
        // replaced them.
        stored = node->file_refs;
    }
    // Embedded before the change; a failure here leaves the node untouched.
    auto vector = embed_query(context, text);
    if (!vector) return std::unexpected(std::move(vector.error()));
    // The text was checked against its files: its references are hashed again (a file
    // unreadable now keeps its stored hash).
    FileRefInputs inputs;
    for (const auto& ref : stored) inputs.push_back(vectordb::file_ref_to_input(ref));
    auto built = hashed_refs(inputs, stored);
    if (!built) return std::unexpected(std::move(built.error()));
    auto edited = context.store->change_graph(origin, "editing the node", [&](vectordb::Graph& g) {
        // The node may have been deleted after the read above; false becomes not_found below.
        if (!g.contains(node_id)) return false;
        vectordb::Node node = g.node(node_id);
        node.context = std::move(text);
        node.embed = std::move(vector->vector);
        // References changed by another write meanwhile are kept as they are now.
        if (node.file_refs.size() == stored.size() &&
            std::ranges::equal(node.file_refs, stored, [](const auto& a, const auto& b) {
                // Only path and line range are compared, not hashes. When they differ, the node's
                // current refs stay and are also copied into built->refs, so the returned Written
                // and keep_ref_copies report what the node now holds.
                return a.path == b.path && a.line_start == b.line_start && a.line_end == b.line_end;
            }))
            node.file_refs = built->refs;
        else
            built->refs = node.file_refs;
        // The space is added for the new vector, since the new embedding may come from another
        // model than the node's old one.
        g.put(node_id, std::move(node), g.add_space(vector->space));
        return true;
    });
    if (!edited) return std::unexpected(std::move(edited.error()));
    if (!edited->value) return std::unexpected(node_not_found());
    keep_ref_copies(context, built->refs);
    return Written{
        {node_id}, std::move(built->refs), std::move(built->warnings), std::move(edited->saved)};
}

// No early refusal and no backup: change_graph alone can refuse, and an id it cannot delete
// becomes not_found.
Outcome<Status> delete_node(const Context& context, const store::WriteOrigin& origin,
                            uint64_t node_id) {
    auto removed = context.store->change_graph(
        origin, "deleting the node",
        [&](vectordb::Graph& g) { return g.delete_node(node_id).has_value(); });
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (!removed->value) return std::unexpected(node_not_found());
    return std::move(removed->saved);
}

Outcome<Deleted> delete_nodes(const Context& context, const store::WriteOrigin& origin,
                              const std::vector<uint64_t>& ids) {
    Deleted result;
    // Deleting several nodes at once is not undone by hand: a backup is taken first.
    if (std::unordered_set<uint64_t>(ids.begin(), ids.end()).size() > 1) {
        if (auto refused =
                context.store->back_up_before(origin, "delete-nodes", "deleting the nodes"))
            return std::unexpected(std::move(*refused));
    }
    auto removed =
        context.store->change_graph(origin, "deleting the nodes", [&](vectordb::Graph& g) {
            // Each id is handled at its first appearance, so deleted and missing keep the given
            // order without duplicates.
            std::unordered_set<uint64_t> seen;
            for (uint64_t id : ids)
                if (seen.insert(id).second)
                    (g.delete_node(id) ? result.deleted : result.missing).push_back(id);
            // The lambda reports whether anything was deleted; result itself is filled through the
            // capture.
            return !result.deleted.empty();
        });
    if (!removed) return std::unexpected(std::move(removed.error()));
    // Ids that were all missing still make a success, with an empty deleted list.
    result.saved = std::move(removed->saved);
    return result;
}

Outcome<Status> clear_all(const Context& context, const store::WriteOrigin& origin) {
    // A failed backup refuses the clear before the graph is touched.
    if (auto refused = context.store->back_up_before(origin, "clear-all", "clearing the graph"))
        return std::unexpected(std::move(*refused));
    auto cleared =
        context.store->change_graph(origin, "clearing the graph", [](vectordb::Graph& g) {
            g.clear();
            return true;
        });
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    return std::move(cleared->saved);
}

}  // namespace ekke::knowledge
