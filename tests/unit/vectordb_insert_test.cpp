#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "vectordb/chain_links.hpp"
#include "vectordb/graph.hpp"

namespace ekke::vectordb {
namespace {

using Ids = std::vector<uint64_t>;

// Unit vector at `deg` degrees in the plane: nodes close in angle are close in cosine.
std::vector<float> angle(float deg) {
    float r = deg * 3.14159265f / 180.0f;
    return {std::cos(r), std::sin(r)};
}

uint64_t add(Graph& g, float deg, uint64_t link_count = 5) {
    return g.add_node(angle(deg), "at " + std::to_string(deg), {"knowledge"}, {}, link_count);
}

TEST(VectordbAddNode, FirstNodeGetsIdOneAndNoLinks) {
    Graph g;
    EXPECT_EQ(add(g, 0), 1u);
    EXPECT_TRUE(g.at(1).linked.empty());
    EXPECT_EQ(g.at(1).id, 1u);
    EXPECT_FALSE(g.at(1).prev);
    EXPECT_FALSE(g.at(1).next);
}

TEST(VectordbAddNode, LinksTwoWayBestFirst) {
    Graph g;
    add(g, 0);                    // 1
    add(g, 90);                   // 2
    uint64_t third = add(g, 80);  // closer to 2 than to 1
    EXPECT_EQ(third, 3u);
    EXPECT_EQ(g.at(3).linked, (Ids{2, 1}));
    EXPECT_EQ(g.at(1).linked, (Ids{2, 3}));
    EXPECT_EQ(g.at(2).linked, (Ids{1, 3}));
}

TEST(VectordbAddNode, LinkCountLimitsNewLinksButNotNeighbourLists) {
    Graph g;
    for (float deg : {0.0f, 10.0f, 20.0f}) add(g, deg, 0);
    for (const auto& [id, n] : g.nodes()) EXPECT_TRUE(n.linked.empty()) << id;
    add(g, 12, 1);  // nearest: 2 (10 degrees)
    add(g, 9, 1);   // nearest: 2 again
    EXPECT_EQ(g.at(4).linked, (Ids{2}));
    EXPECT_EQ(g.at(5).linked, (Ids{2}));
    EXPECT_EQ(g.at(2).linked, (Ids{4, 5}));
    EXPECT_TRUE(g.at(1).linked.empty());
    uint64_t none = add(g, 50, 0);
    EXPECT_TRUE(g.at(none).linked.empty());
    for (const auto& [id, n] : g.nodes())
        EXPECT_EQ(std::count(n.linked.begin(), n.linked.end(), none), 0);
}

TEST(VectordbAddNode, StoresFieldsAsGiven) {
    Graph g;
    std::vector<FileRef> refs = {FileRef{"/a", 1, 2, std::string(64, '0')}};
    uint64_t id = g.add_node({1.0f, 2.0f}, "ctx", {"plan", "db"}, refs, 5);
    Node n = g.node(id);
    EXPECT_EQ(n.embed, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(n.context, "ctx");
    EXPECT_EQ(n.topics, (std::vector<std::string>{"plan", "db"}));
    EXPECT_EQ(n.file_refs, refs);
}

Node node_with_id(uint64_t id) {
    Node n;
    n.id = id;
    return n;
}

TEST(VectordbNextId, LargestPlusOneAndNeverWrapsOntoANode) {
    Graph g;
    EXPECT_EQ(g.next_id(), 1u);
    g.put(node_with_id(7));
    g.put(node_with_id(3));
    EXPECT_EQ(g.next_id(), 8u);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    Graph full;
    for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{4}, max})
        full.put(node_with_id(id));
    EXPECT_EQ(full.next_id(), 3u);
    uint64_t added = full.add_node({1.0f}, "x", {}, {}, 0);
    EXPECT_EQ(added, 3u);
    EXPECT_EQ(full.size(), 6u);
}

TEST(VectordbDeleteNode, UnlinksEverywhereAndBreaksTheChain) {
    Graph g;
    auto ids = insert_chunk_chain(g, {{"a", angle(0)}, {"b", angle(5)}, {"c", angle(10)}},
                                  {"knowledge"}, {}, 5, kUnknownSpace, nullptr);
    ASSERT_EQ(ids, (Ids{1, 2, 3}));
    Node first = g.node(1);
    first.linked.push_back(2);  // a duplicate, as an old file may hold
    g.put(first);
    auto removed = g.delete_node(2);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->context, "b");
    EXPECT_FALSE(g.contains(2));
    EXPECT_FALSE(g.at(1).next);
    EXPECT_FALSE(g.at(3).prev);
    EXPECT_EQ(g.at(1).linked, (Ids{3}));
    EXPECT_EQ(g.at(3).linked, (Ids{1}));

    EXPECT_FALSE(g.delete_node(2));
    EXPECT_EQ(g.size(), 2u);
}

TEST(VectordbDeleteNode, LargestIdIsHandedOutAgain) {
    Graph g;
    for (float deg : {0.0f, 10.0f, 20.0f}) add(g, deg);
    ASSERT_TRUE(g.delete_node(3));
    EXPECT_EQ(add(g, 30), 3u);
    ASSERT_TRUE(g.delete_node(1));
    EXPECT_EQ(add(g, 40), 4u);
}

TEST(VectordbSetFileRefs, ReplacesOnlyTheReferences) {
    Graph g;
    uint64_t id = g.add_node({1.0f}, "ctx", {"knowledge"}, {FileRef{"/old", {}, {}, {}}}, 0);
    std::vector<FileRef> fresh = {FileRef{"/new", 3, 4, std::string("h")}};
    EXPECT_TRUE(g.set_file_refs(id, fresh));
    EXPECT_EQ(g.at(id).file_refs, fresh);
    EXPECT_EQ(g.at(id).context, "ctx");
    EXPECT_TRUE(g.set_file_refs(id, {}));
    EXPECT_TRUE(g.at(id).file_refs.empty());
    EXPECT_FALSE(g.set_file_refs(id + 1, fresh));
    EXPECT_EQ(g.size(), 1u);
}

TEST(VectordbInsertChunkChain, ChainsInOrderAndLinksToEarlierChunks) {
    Graph g;
    add(g, 90);  // an existing, unrelated node: 1
    std::vector<FileRef> refs = {FileRef{"/src/a.txt", 1, 3, std::string(64, 'a')}};
    auto ids = insert_chunk_chain(g, {{"one", angle(0)}, {"two", angle(2)}, {"three", angle(4)}},
                                  {"knowledge", "api"}, refs, 1, kUnknownSpace, nullptr);
    ASSERT_EQ(ids, (Ids{2, 3, 4}));
    EXPECT_FALSE(g.at(2).prev);
    EXPECT_EQ(g.at(2).next, 3u);
    EXPECT_EQ(g.at(3).prev, 2u);
    EXPECT_EQ(g.at(3).next, 4u);
    EXPECT_EQ(g.at(4).prev, 3u);
    EXPECT_FALSE(g.at(4).next);
    for (uint64_t id : ids) {
        EXPECT_EQ(g.at(id).topics, (std::vector<std::string>{"knowledge", "api"}));
        EXPECT_EQ(g.at(id).file_refs, refs);
    }
    EXPECT_EQ(g.at(2).context, "one");
    // With link_count 1 each chunk links to its best neighbour at insertion time.
    EXPECT_EQ(g.at(2).linked, (Ids{1, 3}));
    EXPECT_EQ(g.at(3).linked, (Ids{2, 4}));
    EXPECT_EQ(g.at(4).linked, (Ids{3}));
    EXPECT_EQ(g.at(1).linked, (Ids{2}));
    EXPECT_TRUE(insert_chunk_chain(g, {}, {"knowledge"}, {}, 5, kUnknownSpace, nullptr).empty());
}

// Links scored ahead of the insert are the links an insert into the same graph makes:
// ties between equal vectors (repeated chunks, repeated stored rows), rows moved by earlier
// deletes, chunks of another length, and every link count.
TEST(VectordbInsertChunkChain, LinksScoredAheadEqualLinksScoredDuringTheInsert) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 5);
    auto vec = [&](size_t dim) {
        std::vector<float> v(dim);
        for (auto& x : v) x = float(pick(rng));  // few values: many equal scores
        return v;
    };
    // Nodes of unknown origin, of space 1 and of space 2; the chain goes into space 1 (whose
    // links also take unknown nodes) or into a space with no block yet.
    Graph base;
    SpaceId one = base.add_space({"p", "one", 4}), two = base.add_space({"p", "two", 4});
    SpaceId fresh = base.add_space({"p", "three", 4});
    for (int i = 0; i < 60; ++i)
        base.add_node(vec(4), "n", {"knowledge"}, {}, 2,
                      i % 3 == 0 ? kUnknownSpace : (i % 3 == 1 ? one : two));
    base.add_node(vec(3), "other length", {"knowledge"}, {}, 2);
    for (uint64_t gone : {5u, 17u, 61u}) base.delete_node(gone);  // rows move into the gaps
    for (auto [link_count, space] : {std::pair{uint64_t{0}, one},
                                     {uint64_t{1}, one},
                                     {uint64_t{3}, one},
                                     {uint64_t{8}, one},
                                     {uint64_t{3}, fresh},
                                     {uint64_t{8}, kUnknownSpace}}) {
        SCOPED_TRACE(link_count);
        SCOPED_TRACE(space);
        std::vector<EmbeddedChunk> chunks;
        for (int i = 0; i < 25; ++i)
            chunks.push_back({"c" + std::to_string(i), vec(i % 6 == 5 ? 3 : 4)});
        chunks.push_back(chunks[3]);  // a repeated chunk

        Graph during = base, ahead = base;
        auto want =
            insert_chunk_chain(during, chunks, {"knowledge"}, {}, link_count, space, nullptr);
        ChainLinks plan(ahead, chunks, link_count, space);
        ASSERT_TRUE(plan.score(ahead, 0, 10));
        ASSERT_TRUE(plan.score(ahead, 10, chunks.size()));
        plan.finish();
        auto got = insert_chunk_chain(ahead, chunks, {"knowledge"}, {}, link_count, space, &plan);
        ASSERT_EQ(got, want);
        ASSERT_EQ(ahead.size(), during.size());
        for (const auto& [id, node] : during.nodes()) {
            EXPECT_EQ(ahead.at(id).linked, node.linked) << id;
            EXPECT_EQ(ahead.space_of(ahead.at(id)), during.space_of(node)) << id;
            // A link never crosses from one known space into another.
            for (uint64_t other : node.linked) {
                SpaceId a = during.space_of(node), b = during.space_of(during.at(other));
                EXPECT_TRUE(a == b || a == kUnknownSpace || b == kUnknownSpace)
                    << id << "-" << other;
            }
            EXPECT_EQ(ahead.at(id).prev, node.prev) << id;
            EXPECT_EQ(ahead.at(id).next, node.next) << id;
        }
    }
}

// A plan scored against an earlier state of the graph is not used: the insert scores the
// links against the graph as it is, and scoring refuses to go on once the graph changed.
TEST(VectordbInsertChunkChain, APlanForAnEarlierStateIsNotUsed) {
    Graph g;
    add(g, 0);
    add(g, 90);
    std::vector<EmbeddedChunk> chunks = {{"near 45", angle(44)}};
    ChainLinks plan(g, chunks, 1, kUnknownSpace);
    ASSERT_TRUE(plan.score(g, 0, 1));
    plan.finish();
    EXPECT_EQ(plan.links(0), (Ids{1}));
    add(g, 45);  // 3: nearer than either, added after the plan was scored
    EXPECT_FALSE(plan.holds_for(g));
    EXPECT_FALSE(plan.score(g, 0, 1));
    auto ids = insert_chunk_chain(g, chunks, {"knowledge"}, {}, 1, kUnknownSpace, &plan);
    ASSERT_EQ(ids, (Ids{4}));
    EXPECT_EQ(g.at(4).linked, (Ids{3}));
}

// The next id is the largest present plus one, also after the largest is deleted.
TEST(VectordbAddNode, NextIdFollowsTheLargestIdPresent) {
    Graph g;
    for (int i = 0; i < 5; ++i) add(g, float(i), 0);
    EXPECT_EQ(g.next_id(), 6u);
    g.delete_node(5);
    EXPECT_EQ(g.next_id(), 5u);
    EXPECT_EQ(add(g, 9, 0), 5u);
    g.delete_node(2);
    EXPECT_EQ(add(g, 9, 0), 6u);
    g.clear();
    EXPECT_EQ(g.next_id(), 1u);
    g.put(Node{40, {1.0f}, "put", {"knowledge"}, {}, {}, {}, {}});
    EXPECT_EQ(add(g, 1, 0), 41u);
}

}  // namespace
}  // namespace ekke::vectordb
