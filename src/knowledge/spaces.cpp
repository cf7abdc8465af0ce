/*
 * Relates the graph's embedding spaces to the active embedder. space_made_by names the space a new
 * vector lands in, unsearched counts the notes that a search in one space leaves out, and notice
 * turns that count into a single line of text. recorded_space picks the active model's space
 * holding the most notes, and spaces_report lists every space's count and marks whether the active
 * model's search covers it.
 */
#include "knowledge/spaces.hpp"

namespace ekke::knowledge {

namespace {

// Notices go into one line of text and into a response header: control characters in a
// configured model name become spaces.
std::string one_line(std::string text) {
    // The cast keeps bytes of 0x80 and above, such as UTF-8 sequences, out of the test; only bytes
    // below 0x20 and DEL are replaced.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

std::string notes(size_t n) {
    // For example 1 gives "1 note", while 0 and 2 give "0 notes" and "2 notes".
    return std::to_string(n) + (n == 1 ? " note" : " notes");
}

}  // namespace

vectordb::EmbeddingSpace space_made_by(const services::Embedder& embedder, size_t dim) {
    return {std::string(embedder.provider_name()), embedder.model(), dim};
}

Unsearched unsearched(const vectordb::Graph& graph, const vectordb::EmbeddingSpace& searched) {
    Unsearched out;
    out.searched = searched;
    vectordb::SpaceScope scope = graph.scope_for(searched);
    for (const auto& c : graph.space_counts()) {
        // A count is searched only when its length matches and the scope takes its space; the same
        // model's notes at another length are listed as unsearched.
        if (c.dim == searched.dim && scope.takes(c.space)) continue;
        Unsearched::Group group;
        group.dim = c.dim;
        group.nodes = c.nodes;
        // A space id with no recorded space leaves group.space empty, which notice reports as an
        // unknown model with its float count.
        if (const auto* space = graph.space(c.space)) group.space = *space;
        out.nodes += c.nodes;
        out.groups.push_back(std::move(group));
    }
    return out;
}

std::string Unsearched::notice() const {
    if (empty()) return {};
    std::string text = "Not searched: ";
    bool any_known = false;
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        if (i > 0) text += ", ";
        text += notes(g.nodes);
        if (g.space) {
            any_known = true;
            text += " made by " + g.space->label();
        } else {
            text += " made by an unknown model (" + std::to_string(g.dim) + " floats)";
        }
    }
    text += "; this search used " + searched.label() + ". To include them, re-embed the project " +
            "(POST /api/vector-db/reembed)";
    // The configure-provider hint appears only when at least one group names its model.
    if (any_known)
        text += " or configure the provider that made them (POST /api/service/configure-provider)";
    text += ".";
    return one_line(std::move(text));
}

std::optional<vectordb::EmbeddingSpace> recorded_space(const vectordb::Graph& graph,
                                                       const services::Embedder& active) {
    // A model can have been asked for several lengths; the one with most notes counts.
    std::optional<vectordb::EmbeddingSpace> best;
    size_t best_nodes = 0;
    auto counts = graph.space_counts();
    for (const auto& space : graph.spaces()) {
        if (space.provider != active.provider_name() || space.model != active.model()) continue;
        size_t nodes = 0;
        if (auto id = graph.find_space(space))
            for (const auto& c : counts)
                if (c.space == *id) nodes += c.nodes;
        // Ties keep the first space listed, and the only matching space becomes best even with
        // zero notes.
        if (!best || nodes > best_nodes) {
            best = space;
            best_nodes = nodes;
        }
    }
    return best;
}

SpacesReport spaces_report(const vectordb::Graph& graph, const services::Embedder& active) {
    SpacesReport out;
    out.provider = std::string(active.provider_name());
    out.model = active.model();
    auto space = recorded_space(graph, active);
    std::optional<vectordb::SpaceScope> scope;
    if (space) {
        out.dim = space->dim;
        scope = graph.scope_for(*space);
        out.unsearched = unsearched(graph, *space).nodes;
    } else if (graph.empty()) {
        out.unsearched = 0;
    }
    for (const auto& c : graph.space_counts()) {
        SpacesReport::Row row;
        if (const auto* known = graph.space(c.space)) row.space = *known;
        row.dim = c.dim;
        row.nodes = c.nodes;
        // With no recorded space the scope is empty and every row is unsearched; the `scope &&`
        // check comes first, so `space` is dereferenced only when it is set.
        row.searched = scope && c.dim == space->dim && scope->takes(c.space);
        out.spaces.push_back(std::move(row));
    }
    return out;
}

}  // namespace ekke::knowledge
