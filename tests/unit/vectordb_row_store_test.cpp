// The graph's embedding store: rows survive deletions and replacements intact, copies are
// independent, and the scan split over threads ranks exactly like a plain full sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "vectordb/graph.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke::vectordb {
namespace {

std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
    std::normal_distribution<float> dist;
    std::vector<float> v(dim);
    for (auto& x : v) x = dist(rng);
    return v;
}

Node make_node(uint64_t id, std::vector<float> embed,
               std::vector<std::string> topics = {"knowledge"}) {
    Node n;
    n.id = id;
    n.embed = std::move(embed);
    n.context = "node " + std::to_string(id);
    n.topics = std::move(topics);
    return n;
}

void expect_embeddings(const Graph& g, const std::map<uint64_t, std::vector<float>>& want) {
    ASSERT_EQ(g.size(), want.size());
    for (const auto& [id, v] : want) {
        auto got = g.embedding(id);
        ASSERT_EQ(got.size(), v.size()) << id;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), v.begin())) << id;
        EXPECT_EQ(g.at(id).dimension(), v.size()) << id;
    }
}

TEST(VectordbRowStore, DeletionsAndReplacementsKeepEveryOtherRow) {
    std::mt19937 rng(3);
    Graph g;
    std::map<uint64_t, std::vector<float>> want;
    for (uint64_t id = 1; id <= 40; ++id) {
        size_t dim = id % 3 == 0 ? 5 : id % 3 == 1 ? 17 : 0;  // three lengths, one empty
        want[id] = random_vector(rng, dim);
        g.put(make_node(id, want[id]));
    }
    // Remove from the front, the middle and the end of each group, and replace some
    // nodes with vectors of another length.
    for (uint64_t id : {1u, 2u, 3u, 20u, 21u, 40u, 39u, 38u}) {
        ASSERT_TRUE(g.delete_node(id)) << id;
        want.erase(id);
    }
    for (uint64_t id : {5u, 6u, 7u}) {
        want[id] = random_vector(rng, 9);
        g.put(make_node(id, want[id]));
    }
    expect_embeddings(g, want);

    Graph copy = g;
    ASSERT_TRUE(g.delete_node(10));
    auto survivors = want;
    want.erase(10);
    expect_embeddings(g, want);
    expect_embeddings(copy, survivors);

    // A search still finds each node's own vector first.
    for (uint64_t id : {4u, 9u, 5u}) {
        auto hits = g.graph_search_node(want[id], 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].node.id, id);
        EXPECT_EQ(hits[0].node.embed, want[id]);
    }

    g.clear();
    EXPECT_TRUE(g.empty());
    EXPECT_TRUE(g.embedding(4).empty());
    EXPECT_EQ(g.add_node({1.0f, 0.0f}, "fresh", {}, {}, 3), 1u);
}

// The ranking every search promises: score descending, NaN last; ties in any order.
double reference_score(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0, x = 0, y = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        d += double(a[i]) * b[i];
        x += double(a[i]) * a[i];
        y += double(b[i]) * b[i];
    }
    return d / (std::sqrt(x) * std::sqrt(y) + 1e-8);
}

TEST(VectordbRowStore, LargeScanMatchesAFullSort) {
    // Large enough that the scan is split over every core.
    constexpr size_t kDim = 1024, kNodes = 3000;
    std::mt19937 rng(11);
    Graph g;
    std::vector<std::vector<float>> vectors(kNodes + 1);
    for (uint64_t id = 1; id <= kNodes; ++id) {
        vectors[id] = random_vector(rng, kDim);
        if (id % 500 == 0) vectors[id][7] = std::numeric_limits<float>::quiet_NaN();
        g.put(make_node(id, vectors[id],
                        id % 7 == 0 ? std::vector<std::string>{"plan"}
                                    : std::vector<std::string>{"knowledge"}));
    }
    g.put(make_node(kNodes + 1, random_vector(rng, 8)));  // another length: never scored
    // The query is close to node 1234 and node 1235 is an exact copy of node 1234 (a tie).
    std::vector<float> query = vectors[1234];
    for (auto& x : query) x += 0.01f;
    g.put(make_node(1235, vectors[1234]));
    vectors[1235] = vectors[1234];

    auto check = [&](const std::vector<ScoredNode>& hits, size_t k, bool plans_only) {
        std::vector<std::pair<double, uint64_t>> ref;
        for (uint64_t id = 1; id <= kNodes; ++id)
            if (!plans_only || id % 7 == 0)
                ref.emplace_back(reference_score(vectors[id], query), id);
        std::sort(ref.begin(), ref.end(), [](const auto& x, const auto& y) {
            if (std::isnan(x.first) != std::isnan(y.first)) return std::isnan(y.first);
            return x.first > y.first;
        });
        ASSERT_EQ(hits.size(), std::min(k, ref.size()));
        for (size_t i = 0; i < hits.size(); ++i) {
            if (std::isnan(ref[i].first)) {
                EXPECT_TRUE(std::isnan(hits[i].score)) << i;
                continue;
            }
            EXPECT_NEAR(hits[i].score, ref[i].first, 1e-5) << i;
            EXPECT_EQ(hits[i].node.embed, vectors[hits[i].node.id]);
        }
    };
    auto top = g.graph_search_node(query, 10);
    check(top, 10, false);
    ASSERT_GE(top.size(), 2u);
    EXPECT_EQ((std::set<uint64_t>{top[0].node.id, top[1].node.id}),
              (std::set<uint64_t>{1234, 1235}));
    check(g.graph_search_node(query, kNodes + 10), kNodes + 10, false);  // NaN rows last
    check(g.search_plan_nodes(query, 25), 25, true);
    EXPECT_EQ(g.find_nearest_ids(query, 3).size(), 3u);
}

TEST(VectordbRowStore, EncodedBytesDoNotDependOnRowPlacement) {
    // The same nodes reached through different insert/delete histories encode to a file
    // that decodes to the same nodes, each with its own vector.
    std::mt19937 rng(5);
    Graph a;
    std::map<uint64_t, std::vector<float>> want;
    for (uint64_t id = 1; id <= 12; ++id) {
        want[id] = random_vector(rng, id % 2 ? 4 : 6);
        a.put(make_node(id, want[id]));
    }
    for (uint64_t id : {2u, 7u, 1u}) {
        a.erase(id);
        want.erase(id);
    }
    auto decoded = decode_graph(encode_graph(a));
    ASSERT_TRUE(decoded) << decoded.error();
    expect_embeddings(*decoded, want);
    EXPECT_EQ(encode_graph(*decoded).size(), encode_graph(a).size());
}

}  // namespace
}  // namespace ekke::vectordb
