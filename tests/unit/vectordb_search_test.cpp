/*
 * Tests cosine similarity, the row-block scan and the graph's vector searches: ranking, cuts at k,
 * ties, NaN ordering, skipping of other embedding lengths, the plan and inference filters, and
 * spread search with its seeds and neighbour roles. Graphs are built from Spec lists whose
 * embeddings come from at(), so each node's cosine with kQuery is chosen directly. Results are
 * then compared as id lists or as (id, role) pairs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "vectordb/graph.hpp"
#include "vectordb/scan.hpp"
#include "vectordb/similarity.hpp"

namespace ekke::vectordb {
namespace {

// Any NaN component makes that row's cosine NaN, which is how the NaN-ordering tests get their NaN
// scores.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A unit vector whose cosine with the query {1, 0} is `score`.
std::vector<float> at(float score) {
    // The vector {s, sqrt(1 - s*s)} has norm 1, so its cosine with {1, 0} is s / (1 + 1e-8), close
    // to s; for example, at(0.6) gives {0.6, 0.8}. The max keeps the square root from going
    // negative if s*s rounds above 1.
    return {score, std::sqrt(std::max(0.0f, 1.0f - score * score))};
}
// The query has unit norm, so scores against at() vectors need no rescaling.
const std::vector<float> kQuery = {1.0f, 0.0f};

// Every field after embed has a default, so a brace list can stop early: {1, at(0.2f)} gives a
// knowledge node with no chain or links.
struct Spec {
    uint64_t id;
    std::vector<float> embed;
    std::vector<std::string> topics = {"knowledge"};
    std::optional<uint64_t> prev = std::nullopt;
    std::optional<uint64_t> next = std::nullopt;
    std::vector<uint64_t> linked = {};
    std::string context = "";
};

// Takes the specs by value so that each embedding, topic list and link list can be moved into its
// Node.
Graph make_graph(std::vector<Spec> specs) {
    Graph g;
    for (auto& s : specs) {
        Node n;
        n.id = s.id;
        n.embed = std::move(s.embed);
        n.topics = std::move(s.topics);
        n.prev = s.prev;
        n.next = s.next;
        n.linked = std::move(s.linked);
        // An empty context becomes "node <id>", which RanksBestFirstAndCutsAtK checks on the top
        // hit.
        n.context = s.context.empty() ? "node " + std::to_string(s.id) : s.context;
        g.put(s.id, std::move(n));
    }
    return g;
}

std::vector<uint64_t> ids(const std::vector<ScoredNode>& hits) {
    std::vector<uint64_t> out;
    for (const auto& h : hits) out.push_back(h.node.id);
    return out;
}

// Pairs each hit with its role's name, so the spread tests can compare both order and role in one
// expectation.
std::vector<std::pair<uint64_t, std::string_view>> roles(const std::vector<SpreadHit>& hits) {
    std::vector<std::pair<uint64_t, std::string_view>> out;
    for (const auto& h : hits) out.emplace_back(h.node.id, role_name(h.role));
    return out;
}

using Roles = std::vector<std::pair<uint64_t, std::string_view>>;

// Accumulates in double and adds the same 1e-8 to the norm product that EdgeValues expects from
// cosine_similarity. It reads only a.size() positions of b.
double reference_cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0, x = 0, y = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        d += double(a[i]) * b[i];
        x += double(a[i]) * a[i];
        y += double(b[i]) * b[i];
    }
    return d / (std::sqrt(x) * std::sqrt(y) + 1e-8);
}

TEST(VectordbSimilarity, MatchesReferenceAtEveryLengthAndTail) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist;
    // The lengths sit just below, at and just above 16 and 64, plus larger and odd sizes, so that
    // both the full stretches and the leftover tail are checked.
    for (size_t n : {1u, 3u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 1024u, 1031u}) {
        std::vector<float> a(n), b(n);
        for (auto& v : a) v = dist(rng);
        for (auto& v : b) v = dist(rng);
        EXPECT_NEAR(cosine_similarity(a, b), reference_cosine(a, b), 1e-5) << n;
        EXPECT_NEAR(cosine_similarity(a, a), 1.0, 1e-5) << n;
    }
}

TEST(VectordbSimilarity, EdgeValues) {
    std::vector<float> zero(40, 0.0f), ones(40, 1.0f), neg(40, -1.0f);
    // Because 1e-8 is added to the denominator, a zero vector scores 0 and not NaN.
    EXPECT_EQ(cosine_similarity(zero, ones), 0.0f);
    EXPECT_EQ(cosine_similarity(zero, zero), 0.0f);
    EXPECT_EQ(cosine_similarity(std::span<const float>{}, std::span<const float>(ones)), 0.0f);
    EXPECT_NEAR(cosine_similarity(ones, neg), -1.0f, 1e-6);
    EXPECT_NEAR(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{0, 1}), 0.0f, 1e-7);
    // 1e-8 is added to the product of the norms: 1e-10 / (1e-10 + 1e-8) ~ 0.0099.
    std::vector<float> tiny = {1e-5f};
    EXPECT_NEAR(cosine_similarity(tiny, tiny), 1e-10 / (1e-10 + 1e-8), 1e-4);
    // A longer b takes part only with its first a.size() positions.
    EXPECT_NEAR(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 5}), 1.0f,
                1e-6);
    EXPECT_TRUE(std::isnan(cosine_similarity(std::vector<float>{kNaN, 1}, ones)));
}

// Several queries in one pass give each query's own scan, in a block large enough to be
// split over threads, with repeated rows (ties), a NaN row, and k past the row count.
TEST(VectordbScan, ManyQueriesInOnePassEqualOneScanEach) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> small(-2, 2);
    RowBlock block(1024);
    std::vector<float> v(1024);
    for (uint64_t key = 0; key < 3000; ++key) {
        // A key ending in 3 skips the refill, so its row repeats the row before it and creates
        // exact ties.
        if (key % 10 != 3)
            for (auto& x : v) x = float(small(rng));  // every tenth row repeats
        // The NaN goes into row 77 only and is cleared right after append, so that no later row
        // picks it up.
        if (key == 77) v[5] = std::numeric_limits<float>::quiet_NaN();
        block.append(key, v.data());
        if (key == 77) v[5] = 0;
    }
    std::vector<std::vector<float>> queries(5, std::vector<float>(1024));
    for (auto& q : queries)
        for (auto& x : q) x = float(small(rng));
    // Query 4 is a copy of row 10, so that row scores the maximum for that query.
    queries[4] = std::vector<float>(block.vector(10).begin(), block.vector(10).end());
    std::vector<std::span<const float>> spans(queries.begin(), queries.end());
    // 5000 is more than the 3000 rows, so every row, the NaN row included, must come back in the
    // same order from both calls.
    for (uint64_t k : {uint64_t{1}, uint64_t{7}, uint64_t{5000}}) {
        auto many = top_rows_many(block, spans, k);
        ASSERT_EQ(many.size(), queries.size());
        for (size_t q = 0; q < queries.size(); ++q) {
            auto one = top_rows(block, queries[q], k);
            ASSERT_EQ(many[q].size(), one.size()) << k << " " << q;
            for (size_t i = 0; i < one.size(); ++i) {
                EXPECT_EQ(many[q][i].row, one[i].row) << k << " " << q << " " << i;
                // NaN never equals NaN, so two NaN scores count as a match.
                EXPECT_TRUE(many[q][i].score == one[i].score ||
                            (std::isnan(many[q][i].score) && std::isnan(one[i].score)));
            }
        }
    }
}

TEST(VectordbSearch, EmptyGraphGivesEmptyResults) {
    Graph g;
    EXPECT_TRUE(g.find_nearest_ids(kQuery, 5).empty());
    EXPECT_TRUE(g.graph_search_node(kQuery, 5).empty());
    EXPECT_TRUE(g.search_inference_nodes(kQuery, 5).empty());
    EXPECT_TRUE(g.search_plan_nodes(kQuery, 5).empty());
    // Even with a -1 threshold, which every real score meets, there is nothing to seed.
    EXPECT_TRUE(g.spread_search_node(kQuery, 5, -1.0f, 5).empty());
}

TEST(VectordbSearch, RanksBestFirstAndCutsAtK) {
    Graph g = make_graph(
        {{1, at(0.2f)}, {2, at(0.9f)}, {3, at(-0.5f)}, {4, at(0.6f)}, {5, {0.0f, 0.0f}}});
    auto all = g.graph_search_node(kQuery, 100);
    // Node 5's zero embedding scores exactly 0, which places it between node 1 (0.2) and node 3
    // (-0.5).
    EXPECT_EQ(ids(all), (std::vector<uint64_t>{2, 4, 1, 5, 3}));
    EXPECT_NEAR(all[0].score, 0.9f, 1e-6);
    EXPECT_EQ(all[3].score, 0.0f);  // the all-zero embedding
    EXPECT_EQ(all[0].node.context, "node 2");
    EXPECT_EQ(ids(g.graph_search_node(kQuery, 2)), (std::vector<uint64_t>{2, 4}));
    EXPECT_TRUE(g.graph_search_node(kQuery, 0).empty());
    EXPECT_EQ(g.find_nearest_ids(kQuery, 3), (std::vector<uint64_t>{2, 4, 1}));
    // A k of UINT64_MAX returns only the five nodes that exist.
    EXPECT_EQ(g.find_nearest_ids(kQuery, UINT64_MAX).size(), 5u);
    EXPECT_TRUE(g.find_nearest_ids(kQuery, 0).empty());
}

TEST(VectordbSearch, EqualScoresAreAllKeptBeforeLowerOnes) {
    Graph g =
        make_graph({{1, at(0.5f)}, {2, at(0.8f)}, {3, at(0.8f)}, {4, at(0.8f)}, {5, at(0.1f)}});
    auto top = g.graph_search_node(kQuery, 2);
    ASSERT_EQ(top.size(), 2u);
    // Nodes 2, 3 and 4 tie at 0.8. With k = 2, any two of them may come back, but never a
    // lower-scoring node.
    for (const auto& h : top) EXPECT_TRUE(h.node.id >= 2 && h.node.id <= 4);
    auto all = g.graph_search_node(kQuery, 5);
    EXPECT_EQ(all[3].node.id, 1u);
    EXPECT_EQ(all[4].node.id, 5u);
}

TEST(VectordbSearch, NaNScoresSortAfterEveryNumberAndNeverSeed) {
    Graph g = make_graph({{1, {kNaN, 0.0f}}, {2, at(-1.0f)}, {3, at(0.3f)}, {4, {1.0f, kNaN}}});
    auto all = g.graph_search_node(kQuery, 10);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].node.id, 3u);
    EXPECT_EQ(all[1].node.id, 2u);
    EXPECT_TRUE(std::isnan(all[2].score));
    EXPECT_TRUE(std::isnan(all[3].score));
    EXPECT_EQ(g.find_nearest_ids(kQuery, 2), (std::vector<uint64_t>{3, 2}));
    // With a threshold of minus infinity, every numeric score qualifies as a seed. The NaN rows
    // still fail the comparison, so only 3 and 2 seed, and spread 0 adds no neighbours.
    auto spread = g.spread_search_node(kQuery, 10, -std::numeric_limits<float>::infinity(), 0);
    EXPECT_EQ(roles(spread), (Roles{{3, "seed"}, {2, "seed"}}));
}

// Nodes embedded by another model (another length) are skipped everywhere and left untouched.
TEST(VectordbSearch, MismatchedEmbeddingLengthsAreSkipped) {
    // Node 1's prev (2) and next (3) and its linked node 4 all have other lengths. The spread
    // search therefore leaves out its chain, and of its links only 5 is added.
    Graph g = make_graph({
        {1, at(0.9f), {"knowledge"}, 2, 3, {4, 5}},
        {2, {1.0f, 0.0f, 0.0f}},  // longer
        {3, {1.0f}},              // shorter
        {4, {}},                  // empty
        {5, at(0.1f)},
        {6, {0.9f, 0.1f, 0.5f}},
    });
    EXPECT_EQ(ids(g.graph_search_node(kQuery, 10)), (std::vector<uint64_t>{1, 5}));
    EXPECT_EQ(g.find_nearest_ids(kQuery, 10), (std::vector<uint64_t>{1, 5}));
    EXPECT_EQ(roles(g.spread_search_node(kQuery, 10, 0.5f, 5)),
              (Roles{{1, "seed"}, {5, "linked"}}));
    EXPECT_EQ(g.size(), 6u);
    EXPECT_EQ(g.at(2).dimension(), 3u);
    // A query of the other length sees only the other nodes.
    EXPECT_EQ(ids(g.graph_search_node(std::vector<float>{1.0f, 0.0f, 0.0f}, 10)),
              (std::vector<uint64_t>{2, 6}));
}

TEST(VectordbSearch, InferenceAndPlanFilters) {
    Graph g = make_graph({
        {1, at(0.9f), {"knowledge"}, {}, {}, {}, "[PLAN: build]\nsteps"},
        {2, at(0.8f), {"knowledge"}, {}, {}, {}, "[plan: build]\nsteps"},
        {3, at(0.7f), {"plan", "api"}},
        {4, at(0.6f), {"knowledge"}, {}, {}, {}, "[INFERENCE: why]\nbecause"},
        {5, at(0.5f), {"inference"}},
        {6, at(0.95f), {"knowledge"}, {}, {}, {}, "[Inference: x]"},
        {7, at(0.4f), {"Plan", "INFERENCE"}, {}, {}, {}, " [PLAN: x]"},
    });
    // Plan matches need the topic "plan" exactly or a context that starts with "[PLAN:". Node 2's
    // lowercase prefix, node 7's "Plan" topic and node 7's leading space all fail. Hits then rank
    // by score, so 1 (0.9) comes before 3 (0.7).
    EXPECT_EQ(ids(g.search_plan_nodes(kQuery, 10)), (std::vector<uint64_t>{1, 3}));
    // Node 6 scores highest but starts with "[Inference:", so only 4 (0.6) and 5 (0.5) match.
    EXPECT_EQ(ids(g.search_inference_nodes(kQuery, 10)), (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(ids(g.search_plan_nodes(kQuery, 1)), (std::vector<uint64_t>{1}));
    EXPECT_TRUE(g.search_inference_nodes(kQuery, 0).empty());
}

TEST(VectordbSpreadSearch, NothingReachesTheThreshold) {
    Graph g =
        make_graph({{1, at(0.69f), {"knowledge"}, 2, 3, {2, 3}}, {2, at(0.5f)}, {3, at(0.1f)}});
    // 0.69 falls just short of 0.7. In the next two calls, k = 0 and a NaN threshold each leave no
    // seed.
    EXPECT_TRUE(g.spread_search_node(kQuery, 3, 0.7f, 3).empty());
    EXPECT_TRUE(g.spread_search_node(kQuery, 0, -1.0f, 3).empty());
    EXPECT_TRUE(g.spread_search_node(kQuery, 3, kNaN, 3).empty());
}

TEST(VectordbSpreadSearch, SeedsFirstThenEachSeedsNeighboursInOrder) {
    // Seeds 10 (0.95) and 20 (0.9). Chain 9 <- 10 -> 11; chain 19 <- 20 -> 21.
    Graph g = make_graph({
        {10, at(0.95f), {"knowledge"}, 9, 11, {30, 31, 32}},
        {20, at(0.9f), {"knowledge", "api"}, 19, 21, {33}},
        {9, at(0.0f)},
        {11, at(0.1f)},
        {19, at(0.2f)},
        {21, at(-0.3f)},
        {30, at(0.3f)},
        {31, at(0.6f)},
        {32, at(0.5f)},
        {33, at(0.05f)},
    });
    // With k = 2 and threshold 0.85, the seeds are 10 and 20. Each seed then adds its prev, its
    // next and its spread_n = 2 best linked nodes. For 10, those linked nodes are 31 (0.6) and 32
    // (0.5), with 30 (0.3) dropped; for 20, only 33.
    auto hits = g.spread_search_node(kQuery, 2, 0.85f, 2);
    EXPECT_EQ(roles(hits), (Roles{{10, "seed"},
                                  {20, "seed"},
                                  {9, "prev"},
                                  {11, "next"},
                                  {31, "linked"},
                                  {32, "linked"},
                                  {19, "prev"},
                                  {21, "next"},
                                  {33, "linked"}}));
    // Neighbours carry their own score, far below the threshold.
    EXPECT_NEAR(hits[7].score, -0.3f, 1e-6);
    // hits[7] is node 21 and hits[4] is node 31; each keeps its own cosine.
    EXPECT_NEAR(hits[4].score, 0.6f, 1e-6);
    // A seed keeps its full topic list, api included.
    EXPECT_EQ(hits[1].node.topics, (std::vector<std::string>{"knowledge", "api"}));
}

TEST(VectordbSpreadSearch, VisitedNodesAreNotRepeated) {
    // 2 is both a seed and 1's prev; 3 is 1's next and also in 1's and 2's linked lists.
    Graph g = make_graph({
        {1, at(0.9f), {"knowledge"}, 2, 3, {3, 2, 4}},
        {2, at(0.8f), {"knowledge"}, std::nullopt, 1, {3, 4}},
        {3, at(0.1f)},
        {4, at(0.05f)},
    });
    // Node 1's prev is 2, which is already a seed, so it is skipped. Its next, 3, enters as
    // "next". Among its links, 3 and 2 are already visited, which leaves 4. Seed 2's next (1) and
    // its links (3, 4) have all been visited.
    EXPECT_EQ(roles(g.spread_search_node(kQuery, 2, 0.75f, 3)),
              (Roles{{1, "seed"}, {2, "seed"}, {3, "next"}, {4, "linked"}}));
}

TEST(VectordbSpreadSearch, ChunkNeighboursOnlyForKnowledgeSeeds) {
    Graph g = make_graph({
        {1, at(0.9f), {"inference"}, 2, 3, {}},
        {2, at(0.1f)},
        {3, at(0.1f)},
        {4, at(0.85f), {"knowledge"}, 99, 5, {}},  // prev names a deleted node
        {5, at(0.2f)},
    });
    // Seed 1 has the inference topic, so its prev and next are not followed. Seed 4 is knowledge:
    // its missing prev 99 is skipped and its next 5 is added.
    EXPECT_EQ(roles(g.spread_search_node(kQuery, 2, 0.8f, 3)),
              (Roles{{1, "seed"}, {4, "seed"}, {5, "next"}}));
}

TEST(VectordbSpreadSearch, LinkedCandidatesRankedAndVisitedOnesStillCount) {
    Graph g = make_graph({
        {1, at(0.9f), {"knowledge"}, std::nullopt, std::nullopt, {999, 3, 2}},
        {2, at(0.8f), {"knowledge"}, std::nullopt, std::nullopt, {1, 3}},
        {3, at(0.3f)},
    });
    // spread_n 1: seed 1's best candidate is 2 (already a seed), so 3 is not taken for it;
    // seed 2's best candidate is 1 (visited), so nothing is added at all. Missing 999 is skipped.
    EXPECT_EQ(roles(g.spread_search_node(kQuery, 2, 0.75f, 1)), (Roles{{1, "seed"}, {2, "seed"}}));
    // With spread_n 2, seed 1's two best candidates are 2 and 3. Since 2 is already a seed, only 3
    // is added.
    EXPECT_EQ(roles(g.spread_search_node(kQuery, 2, 0.75f, 2)),
              (Roles{{1, "seed"}, {2, "seed"}, {3, "linked"}}));
    // A missing id does not use up a slot.
    EXPECT_EQ(roles(g.spread_search_node(kQuery, 1, 0.75f, 2)),
              (Roles{{1, "seed"}, {2, "linked"}, {3, "linked"}}));
    // With spread_n 0, no linked nodes are taken, and node 1 has no prev or next.
    EXPECT_EQ(roles(g.spread_search_node(kQuery, 1, 0.75f, 0)), (Roles{{1, "seed"}}));
}

}  // namespace
}  // namespace ekke::vectordb
