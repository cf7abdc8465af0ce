// The change journal a shared project keeps around each change: every row the change
// touched is listed, and undo brings the graph back exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "store/shared_rows.hpp"
#include "vectordb/graph.hpp"

namespace ekke::vectordb {
namespace {

using Ids = std::vector<uint64_t>;

std::vector<float> angle(float deg) {
    float r = deg * 3.14159265f / 180.0f;
    return {std::cos(r), std::sin(r)};
}

// Two 2-dimension spaces with different providers; the tests compare the space lists before and
// after a change to check undo.
const EmbeddingSpace kA{"ollama", "a", 2};
const EmbeddingSpace kB{"openai", "b", 2};

// Four linked nodes in space A, the middle two chained, one with a reference.
Graph sample() {
    Graph g;
    SpaceId a = g.add_space(kA);
    for (float deg : {0.0f, 10.0f, 20.0f, 90.0f})
        g.add_node(angle(deg), "spot " + std::to_string(deg), {"knowledge"}, {}, 2, a);
    std::vector<EmbeddedChunk> chunks{{"c1", angle(30)}, {"c2", angle(40)}};
    insert_chunk_chain(g, chunks, {"knowledge"}, {{"/src/x.cpp", 1, 2, std::nullopt}}, 2, a,
                       nullptr);
    return g;
}

// Everything a reader can see of the graph, for comparing two states.
std::map<uint64_t, std::pair<Node, SpaceId>> image(const Graph& g) {
    std::map<uint64_t, std::pair<Node, SpaceId>> out;
    for (const auto& [key, info] : g.nodes())
        out.emplace(key, std::pair{g.node(key), g.space_of(info)});
    return out;
}

// Two snapshots match only if they hold the same keys and every node field and space is equal.
bool same(const std::map<uint64_t, std::pair<Node, SpaceId>>& x,
          const std::map<uint64_t, std::pair<Node, SpaceId>>& y) {
    if (x.size() != y.size()) return false;
    for (const auto& [key, v] : x) {
        auto it = y.find(key);
        if (it == y.end()) return false;
        const Node &a = v.first, &b = it->second.first;
        if (a.id != b.id || a.embed != b.embed || a.context != b.context || a.topics != b.topics ||
            a.file_refs != b.file_refs || a.next != b.next || a.prev != b.prev ||
            a.linked != b.linked || v.second != it->second.second)
            return false;
    }
    return true;
}

// Each case applies one change with a journal attached. It checks that every node the change
// rewrote appears among the touched rows, and that every touched row really changed, unless the
// change is a whole-graph one. After undo, the nodes, the spaces and a keyword search for the four
// "spot" nodes must all be back.
TEST(ChangeJournal, UndoRestoresEveryKindOfChangeAndTheRowsNameWhatChanged) {
    struct Case {
        const char* name;
        std::function<void(Graph&)> change;
        Ids written;  // nodes whose rows the change rewrites (any table) or removes
        bool everything = false;
    };
    const Case cases[] = {
        {"add links to neighbours",
         [](Graph& g) { g.add_node(angle(5), "new", {}, {}, 2, g.add_space(kA)); },
         {1, 2, 7}},
        {"delete unlinks the others",
         [](Graph& g) { g.delete_node(5); },
         {5, 6}},  // 6 is 5's next; the links to 5 are in the rows of the nodes 5 linked
        {"references", [](Graph& g) { g.set_file_refs(2, {{"/y", 1, 1, "h"}}); }, {2}},
        {"a vector in a new space",
         [](Graph& g) {
             Node n = g.node(3);
             n.embed = angle(7);
             g.put(3, std::move(n), g.add_space(kB));
         },
         {3}},
        {"a chain",
         [](Graph& g) {
             std::vector<EmbeddedChunk> c{{"d1", angle(50)}, {"d2", angle(60)}};
             insert_chunk_chain(g, c, {}, {}, 0, g.add_space(kA), nullptr);
         },
         {7, 8}},
        {"clear", [](Graph& g) { g.clear(); }, {}, true},
        {"forget spaces", [](Graph& g) { g.forget_spaces(); }, {}, true},
        {"a clear after a touch",
         [](Graph& g) {
             g.set_file_refs(1, {});
             g.clear();
             g.add_node(angle(1), "alone", {}, {}, 0);
         },
         {},
         true},
    };
    for (const auto& c : cases) {
        Graph g = sample();
        auto before = image(g);
        auto spaces = g.spaces();
        ChangeJournal journal;
        g.set_journal(&journal);
        c.change(g);
        // Detaching before rows_of_change and undo means nothing after the change, undo included,
        // is recorded.
        g.set_journal(nullptr);
        auto rows = store::shared::rows_of_change(g, journal);
        EXPECT_EQ(rows.everything, c.everything) << c.name;
        if (!c.everything) {
            auto touched = rows.touched();
            for (uint64_t id : c.written)
                EXPECT_NE(std::find(touched.begin(), touched.end(), id), touched.end())
                    << c.name << ": row of " << id << " not written";
            // Nothing untouched is written.
            for (uint64_t id : touched) {
                // A touched id counts as changed if it was added, removed, or its node or space
                // differs.
                bool changed =
                    !before.contains(id) || !g.contains(id) ||
                    !same({{id, before.at(id)}}, {{id, {g.node(id), g.space_of(g.at(id))}}});
                EXPECT_TRUE(changed) << c.name << ": row of unchanged node " << id << " written";
            }
        }
        journal.undo(g);
        // Compared to the snapshot taken before the journal was attached.
        EXPECT_TRUE(same(image(g), before)) << c.name;
        EXPECT_EQ(g.spaces(), spaces) << c.name;
        EXPECT_EQ(g.keyword_search("spot", 10).size(), 4u) << c.name;
    }
}

// After erasing 6, the local rule gives largest id 5 + 1 = 6. A floor of 7 raises that, and clear
// keeps the floor.
TEST(ChangeJournal, TheIdFloorKeepsFreedIdsFromComingBack) {
    Graph g = sample();
    g.erase(6);
    EXPECT_EQ(g.next_id(), 6u);  // the local rule
    g.set_id_floor(7);
    EXPECT_EQ(g.next_id(), 7u);
    g.clear();
    EXPECT_EQ(g.next_id(), 7u);
}

}  // namespace
}  // namespace ekke::vectordb
