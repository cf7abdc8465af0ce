/*
 * Edits stored file references in bulk and keeps copies of the lines they point at. edit_refs
 * checks that the store accepts the write, copies the targeted nodes' references under a read
 * lock, and builds every new reference outside any lock, since building reads files. It then
 * applies all edits in one change_graph call, finding each reference again because the node may
 * have changed since the read. Finally it rates each stored reference and passes the re-hashed and
 * repointed ones to keep_ref_copies.
 */
#include "knowledge/review.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "store/ref_copies.hpp"

namespace ekke::knowledge {

namespace {

// A target matches a reference only when the path and both optional line bounds are equal, so a
// target with no lines matches only a reference with no lines.
bool names(const RefTarget& t, const vectordb::FileRef& ref) {
    return ref.path == t.path && ref.line_start == t.line_start && ref.line_end == t.line_end;
}

}  // namespace

void keep_ref_copies(const Context& context, std::span<const vectordb::FileRef> refs) {
    // Without a single hashed reference there is nothing to copy, and the manifest is not read.
    if (std::ranges::none_of(refs, [](const auto& r) { return r.hash.has_value(); })) return;
    std::optional<std::string> active = context.manifest->read()->active_id;
    // With no active project, or an id that fails the safety check, there is no directory to write
    // into and the call does nothing.
    if (!active || !store::is_safe_project_id(*active)) return;
    // The graph read lock is taken inside this callable, not here; it collects every hash still
    // held by any node's references.
    auto live = [&context] {
        std::unordered_set<std::string> hashes;
        auto g = context.graph->read();
        for (const auto& [id, node] : g->nodes())
            for (const auto& ref : node.file_refs)
                if (ref.hash) hashes.insert(*ref.hash);
        return hashes;
    };
    auto dir = store::ProjectsManifest::db_path(*active, context.settings->root).parent_path();
    (void)store::remember_ref_lines(dir, refs, live, store::now_ms());
}

Outcome<RefEdits> edit_refs(const Context& context, const store::WriteOrigin& origin,
                            std::vector<RefEdit> edits) {
    if (auto refused = context.store->check(origin)) return std::unexpected(std::move(*refused));
    // The references as stored, to hash the new ones before the change (file reads stay
    // outside the graph lock).
    std::map<uint64_t, std::vector<vectordb::FileRef>> stored;
    {
        // Only the node's reference list is copied, so the lock is held briefly; try_emplace keeps
        // the first copy when several edits name one node.
        auto g = context.graph->read();
        for (const auto& e : edits)
            if (const auto* node = g->find(e.target.node_id))
                stored.try_emplace(e.target.node_id, node->file_refs);
    }
    RefEdits out;
    std::vector<std::optional<vectordb::FileRef>> built(edits.size());
    for (size_t i = 0; i < edits.size(); ++i) {
        const RefEdit& e = edits[i];
        // Each edit gets its result slot at once, "not found" until the change finds its
        // reference, so results stay in the order of the edits.
        out.results.push_back({e.target, "not found", std::nullopt, {}});
        // A removal needs nothing built; it is decided inside the change.
        if (e.action == RefAction::remove) continue;
        auto it = stored.find(e.target.node_id);
        if (it == stored.end()) continue;
        auto old =
            std::ranges::find_if(it->second, [&](const auto& r) { return names(e.target, r); });
        if (old == it->second.end()) continue;
        // A repoint with `to` builds from the new input; a rehash, or a repoint without `to`,
        // rebuilds from the stored reference's own path and lines.
        vectordb::FileRefInput input =
            e.action == RefAction::repoint && e.to ? *e.to : vectordb::file_ref_to_input(*old);
        // Re-hashing keeps the stored hash of a file that cannot be read now.
        auto made = vectordb::build_refs({input}, e.action == RefAction::rehash
                                                      ? std::span<const vectordb::FileRef>(&*old, 1)
                                                      : std::span<const vectordb::FileRef>{});
        // One build failure refuses the whole call before the graph is touched, so no edit is
        // saved.
        if (!made) return std::unexpected(Failure{FailureKind::bad_input, made.error()});
        built[i] = made->refs.front();
        out.results[i].warnings = std::move(made->warnings);
    }

    std::vector<vectordb::FileRef> now_stored;
    auto changed =
        context.store->change_graph(origin, "reviewing references", [&](vectordb::Graph& g) {
            bool any = false;
            std::map<uint64_t, std::vector<vectordb::FileRef>> refs;
            for (size_t i = 0; i < edits.size(); ++i) {
                const RefEdit& e = edits[i];
                const auto* node = g.find(e.target.node_id);
                if (!node) continue;
                // One working copy per node, so several edits on one node apply in order to the
                // same list, which is written back once per node afterwards.
                auto [it, added] = refs.try_emplace(e.target.node_id, node->file_refs);
                auto& list = it->second;
                auto found =
                    std::ranges::find_if(list, [&](const auto& r) { return names(e.target, r); });
                if (found == list.end()) continue;
                if (e.action == RefAction::remove) {
                    list.erase(found);
                    out.results[i].state = "removed";
                } else {
                    if (!built[i]) continue;  // the node changed between the read and now
                    *found = *built[i];
                    out.results[i].ref = *built[i];
                    // Only re-hashed and repointed references are collected; removals are neither
                    // checked nor copied.
                    now_stored.push_back(*built[i]);
                }
                any = true;
            }
            for (auto& [id, list] : refs) g.set_file_refs(id, std::move(list));
            // Stays false when no edit matched a reference in the graph as it is now.
            return any;
        });
    if (!changed) return std::unexpected(std::move(changed.error()));
    out.saved = std::move(changed->saved);
    // What each re-hashed reference is now: fresh, or MISSING when its file cannot be read.
    vectordb::StalenessChecker checker;
    // The checker is told beforehand which references to expect; a reference with no hash is rated
    // MISSING without a check.
    checker.expect(now_stored);
    for (auto& r : out.results) {
        if (!r.ref) continue;
        auto status = r.ref->hash ? checker.check(*r.ref) : vectordb::RefStatus::Missing;
        r.state = status == vectordb::RefStatus::Fresh   ? "fresh"
                  : status == vectordb::RefStatus::Stale ? "STALE"
                                                         : "MISSING";
    }
    // Copies are kept only after the change has succeeded.
    keep_ref_copies(context, now_stored);
    return out;
}

}  // namespace ekke::knowledge
