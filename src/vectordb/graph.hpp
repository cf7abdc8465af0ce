#pragma once
// The knowledge graph of one project: node metadata by id, embeddings in contiguous stores
// grouped by embedding space and length, the table of the project's embedding spaces, the
// operations that change them and the similarity searches.
// Graph has no lock of its own; callers hold the shared graph lock around every call.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"
#include "vectordb/keyword_index.hpp"
#include "vectordb/node.hpp"
#include "vectordb/row_block.hpp"
#include "vectordb/space.hpp"

namespace ekke::vectordb {

// Why a node is in a spread-search result.
enum class NodeRole { Seed, Prev, Next, Linked };

// "seed", "prev", "next", "linked".
std::string_view role_name(NodeRole role);

// A search result: a copy of the node and its cosine similarity to the query.
struct ScoredNode {
    Node node;
    float score;
};

struct SpreadHit {
    Node node;
    NodeRole role;
    float score;
};

// Topic "inference" or a context starting with "[INFERENCE:" (both case-sensitive).
bool is_inference_node(const NodeInfo& node);
bool is_inference_node(const Node& node);
// Topic "plan" or a context starting with "[PLAN:".
bool is_plan_node(const NodeInfo& node);
bool is_plan_node(const Node& node);

// One chunk of a text with its embedding, ready to insert.
struct EmbeddedChunk {
    std::string text;
    std::vector<float> embed;
};

class ChainLinks;
class Graph;

// What a change did to a graph, kept while it runs, for a backend that stores nodes as rows:
// each node's image from before it was first touched (none: it did not exist), and the whole
// graph when the change replaced everything (clear, forget_spaces). undo() puts it all back.
struct ChangeJournal {
    struct Before {
        std::optional<Node> node;
        SpaceId space = kUnknownSpace;
    };
    std::unordered_map<uint64_t, Before> touched;
    std::optional<std::vector<EmbeddingSpace>> spaces_before;  // set when the table grew
    std::unique_ptr<Graph> whole_before;                       // set by a change of everything

    bool empty() const { return touched.empty() && !spaces_before && !whole_before; }
    // Restores `g` to the state before the change.
    void undo(Graph& g);
    // Keeps a copy of `g` as it was before the change began (for a change of everything).
    void undo_into_copy(const Graph& g);
};

class Graph {
  public:
    using Nodes = std::unordered_map<uint64_t, NodeInfo>;

    // Reads a graph file in the current layout or one of the two older ones
    // (older layouts are migrated in memory, not written back).
    static Result<Graph> load_db(const std::filesystem::path& path);

    // Writes the whole graph in the current layout. The file is replaced atomically,
    // so a failed write leaves the previous file intact.
    Status save_db(const std::filesystem::path& path) const;

    // ---- reading nodes ----

    // Every node's metadata by key; iteration order is unspecified (every search sorts its
    // results explicitly). Embeddings are not in here: read them with embedding(key).
    const Nodes& nodes() const { return nodes_; }
    size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }
    bool contains(uint64_t key) const { return nodes_.contains(key); }
    // The node's metadata, or null when no node has the key.
    const NodeInfo* find(uint64_t key) const;
    // The node's metadata; throws std::out_of_range when no node has the key.
    const NodeInfo& at(uint64_t key) const { return nodes_.at(key); }
    // A view of the node's embedding, valid until the graph next changes; empty when absent.
    std::span<const float> embedding(uint64_t key) const;
    // A full copy of the node, embedding included; throws std::out_of_range when absent.
    Node node(uint64_t key) const;

    // ---- raw edits (no linking; for loading, tests and tools that build graphs) ----

    // Stores `node` under `key` as given, replacing any node with that key; its vector is
    // in `space`.
    void put(uint64_t key, Node node, SpaceId space = kUnknownSpace);
    // Stores `node` under its own id.
    void put(Node node, SpaceId space = kUnknownSpace);
    // Removes the node under `key` only (mentions of it elsewhere stay); false when absent.
    bool erase(uint64_t key);
    void clear();

    // ---- changes (none saves the file; the caller does, still holding the lock) ----

    // The id the next added node gets: the largest id present plus 1, or 1 for an empty graph;
    // never below the floor (see set_id_floor).
    uint64_t next_id() const;
    // Ids below `floor` are not given to new nodes: a shared project never reuses an id.
    void set_id_floor(uint64_t floor) { id_floor_ = floor; }
    uint64_t id_floor() const { return id_floor_; }

    // Records every change into `journal` until it is set to null (see ChangeJournal).
    void set_journal(ChangeJournal* journal) { journal_.journal = journal; }

    // Counts the changes that add, remove or move rows; work scored against one state of the
    // graph holds while this is unchanged.
    uint64_t version() const { return version_; }

    // Inserts a node whose vector is in `space` under next_id() and links it two-way to the
    // `link_count` existing nodes most similar to `embed` (no threshold) among those a search
    // in that space compares with. Its own `linked` lists them best first; each neighbour
    // gets the new id appended. No prev/next is set. Returns the new id.
    uint64_t add_node(std::vector<float> embed, std::string context,
                      std::vector<std::string> topics, std::vector<FileRef> file_refs,
                      uint64_t link_count, SpaceId space = kUnknownSpace);

    // Removes the node and every mention of its id in the `linked`, `prev` and `next` of the
    // others (the chain is left broken there). Nothing when no node has the id.
    std::optional<Node> delete_node(uint64_t id);

    // Replaces the node's references; false (and nothing changed) when no node has the id.
    bool set_file_refs(uint64_t id, std::vector<FileRef> file_refs);

    // ---- embedding spaces ----

    // The project's spaces; entry i has the number i + 1.
    const std::vector<EmbeddingSpace>& spaces() const { return spaces_; }
    // The number of `space`, when the graph has it.
    std::optional<SpaceId> find_space(const EmbeddingSpace& space) const;
    // The number of `space`, added to the table when missing. Throws std::length_error
    // past kMaxSpaceId spaces.
    SpaceId add_space(const EmbeddingSpace& space);
    // What a query made in `space` is compared with.
    SpaceScope scope_for(const EmbeddingSpace& space) const;
    // The space of the node's vector.
    SpaceId space_of(const NodeInfo& node) const;
    // The description of a space number; nothing for kUnknownSpace or a number not in use.
    const EmbeddingSpace* space(SpaceId id) const;
    // Nodes per (space, length), for every pair that has nodes; unknown first, then by number.
    std::vector<SpaceCount> space_counts() const;
    // Moves every vector into the unknown space of its length and empties the table: what a
    // graph holds when the record of its spaces turns out not to belong to it.
    void forget_spaces();

    // ---- similarity searches (read-only; results best first) ----
    //
    // Every search ranks by cosine similarity to the query, highest first; equal scores
    // come out in an unspecified order and NaN scores after every number. A search
    // compares the query only with vectors of its own length in `scope` (another model's
    // vectors are not comparable, so any score would be meaningless, and a score of 0 would
    // still rank them above genuinely dissimilar nodes and let new nodes be linked to them).

    // Ids of the `n` nodes most similar to `query`; no threshold.
    std::vector<uint64_t> find_nearest_ids(std::span<const float> query, uint64_t n,
                                           SpaceScope scope = SpaceScope::every_space()) const;

    // The `k` most similar nodes; no threshold.
    std::vector<ScoredNode> graph_search_node(std::span<const float> query, uint64_t k,
                                              SpaceScope scope = SpaceScope::every_space()) const;
    std::vector<ScoredNode> search_inference_nodes(
        std::span<const float> query, uint64_t k,
        SpaceScope scope = SpaceScope::every_space()) const;
    std::vector<ScoredNode> search_plan_nodes(std::span<const float> query, uint64_t k,
                                              SpaceScope scope = SpaceScope::every_space()) const;

    // Up to `k` seeds scoring at least `threshold`, then for each seed in order its prev and
    // next chunk (for "knowledge" seeds only) and up to `spread_n` of its best semantic
    // neighbours. No node appears twice; neighbours are not held to the threshold, and
    // neighbours out of `scope` are left out.
    std::vector<SpreadHit> spread_search_node(std::span<const float> query, uint64_t k,
                                              float threshold, uint64_t spread_n,
                                              SpaceScope scope = SpaceScope::every_space()) const;

    // Allocated bytes of the embedding store (rows are padded to 64 bytes).
    size_t embedding_bytes() const;

    // ---- search by words ----
    //
    // Every node's context is in a keyword index kept by every change above; it is never
    // saved. A loaded graph starts without it, so a load costs no tokenizing: the index is
    // built once, by whichever comes first of build_keywords() (which the store runs on a
    // thread of its own right after a load), the first keyword search and the first change.
    // A search or a change arriving during a build waits for it; a change never lands on a
    // graph whose index is not built, so none is missing from it.

    // Builds the keyword index if it is not built yet. Safe under a shared hold of the graph
    // lock: concurrent callers wait for the one building.
    void build_keywords() const { (void)built_keywords(); }
    // Whether the index is built (nothing waits on it any more).
    bool keywords_ready() const { return keywords_.ready.load(std::memory_order_acquire); }

    // The `k` nodes whose context ranks best for `query` by BM25 (the raw score), best first,
    // equal scores by lower key; nodes holding none of the query's terms are left out.
    std::vector<ScoredNode> keyword_search(std::string_view query, uint64_t k) const;
    const KeywordIndex& keywords() const { return built_keywords(); }
    // Allocated bytes of the keyword index; 0 while it is not built.
    size_t keyword_bytes() const {
        return keywords_ready() ? keywords_.index.allocated_bytes() : 0;
    }

  private:
    friend struct GraphAccess;
    friend struct ChangeJournal;
    friend std::vector<uint64_t> insert_chunk_chain(Graph&, std::vector<EmbeddedChunk>,
                                                    const std::vector<std::string>&,
                                                    const std::vector<FileRef>&, uint64_t, SpaceId,
                                                    const class ChainLinks*);

    // Inserts a node under `id` (which must be free) and links it two-way to `nearest`.
    uint64_t add_linked(uint64_t id, std::vector<float> embed, std::string context,
                        std::vector<std::string> topics, std::vector<FileRef> file_refs,
                        const std::vector<uint64_t>& nearest, SpaceId space);
    // Makes the largest key known again after it was removed (one pass over the keys).
    void refresh_largest();
    // Before a node's row changes: keeps its image in the journal, once.
    void touch(uint64_t key);
    // Before a change of everything: keeps the whole graph in the journal, once.
    void touch_all();

    // The group of rows of `space` and length `dim`, created when missing.
    uint32_t block_for(SpaceId space, size_t dim);
    // Stores the embedding of the node `info` describes under `key`, in `space`.
    NodeInfo& insert(uint64_t key, NodeInfo info, const float* embed, size_t dim, SpaceId space);
    // Drops the embedding row of `info` (the row moved into its place is re-pointed).
    void release_row(const NodeInfo& info);
    // Leaves the index to be built later (after a load placed the nodes directly).
    void defer_keywords();
    // The index, built first if it is not (see build_keywords).
    const KeywordIndex& built_keywords() const;
    // The index for a change, under the exclusive hold of the graph lock: built first if it
    // is not, so the change is applied to an index of the state it changes.
    KeywordIndex& keywords_for_change();

    // The keyword index and whether it holds every node. Copying or moving takes the
    // source's index as it is (built or not).
    struct LazyKeywords {
        KeywordIndex index;
        std::atomic<bool> ready{true};
        mutable std::mutex building;  // held while the index is built under a shared hold

        LazyKeywords() = default;
        LazyKeywords(const LazyKeywords& other) { *this = other; }
        LazyKeywords(LazyKeywords&& other) noexcept { *this = std::move(other); }
        LazyKeywords& operator=(const LazyKeywords& other) {
            if (this == &other) return *this;
            std::scoped_lock lock(other.building);
            index = other.index;
            ready.store(other.ready.load(std::memory_order_acquire), std::memory_order_release);
            return *this;
        }
        LazyKeywords& operator=(LazyKeywords&& other) noexcept {
            index = std::move(other.index);
            ready.store(other.ready.load(std::memory_order_acquire), std::memory_order_release);
            other.index.clear();
            other.ready.store(true, std::memory_order_release);
            return *this;
        }
    };

    Nodes nodes_;
    std::vector<RowBlock> blocks_;      // rows grouped by space and embedding length
    std::vector<SpaceId> block_space_;  // the space of each block
    std::vector<EmbeddingSpace> spaces_;
    // Every node's context, by key. Mutable: a shared holder may build it (see above).
    mutable LazyKeywords keywords_;
    uint64_t version_ = 0;
    // The largest key, while known: kept by every insert, forgotten when that key is removed,
    // so the next id costs no pass over the keys.
    std::optional<uint64_t> largest_;
    uint64_t id_floor_ = 0;
    // The journal of the change running, if one is kept. A copy of the graph starts without
    // one, and assigning a graph keeps the target's.
    struct JournalRef {
        ChangeJournal* journal = nullptr;
        JournalRef() = default;
        JournalRef(const JournalRef&) {}
        JournalRef& operator=(const JournalRef&) { return *this; }
    } journal_;
};

}  // namespace ekke::vectordb
