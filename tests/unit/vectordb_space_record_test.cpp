// The record of which model made each vector: it round-trips, refuses damaged bytes, and
// is only believed for the exact graph file it was written with.
#include <gtest/gtest.h>
#include <unistd.h>

#include "vectordb/graph_file.hpp"
#include "vectordb/space_record.hpp"

namespace ekke::vectordb {
namespace {

TEST(SpaceRecord, RoundTripsAndRefusesDamagedBytes) {
    SpaceRecord r{123, 0xfeedull, {{"ollama", "m", 4}, {"openai", "é", 8}}, {0, 1, 2, 1}};
    std::string bytes = encode_space_record(r);
    auto back = decode_space_record(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->graph_size, 123u);
    EXPECT_EQ(back->graph_hash, 0xfeedull);
    EXPECT_EQ(back->spaces, r.spaces);
    EXPECT_EQ(back->entry_spaces, r.entry_spaces);
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(decode_space_record(bytes.substr(0, cut))) << cut;
    r.entry_spaces.back() = 3;  // no such space
    EXPECT_FALSE(decode_space_record(encode_space_record(r)));
}

// A record decoded with the bytes it was written for puts every vector in its space; with
// any other bytes (one float changed), every vector is of unknown origin.
TEST(SpaceRecord, BelievedOnlyForTheFileItWasWrittenWith) {
    Graph g;
    SpaceId a = g.add_space({"p", "a", 2}), b = g.add_space({"p", "b", 2});
    g.put(Node{1, {1, 0}, "one"}, a);
    g.put(Node{2, {0, 1}, "two"}, b);
    g.put(Node{3, {1, 1}, "three"});
    std::string file = encode_graph(g);
    SpaceRecord record;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(write_graph_file(fds[1], g, &record));
    ::close(fds[1]);
    ::close(fds[0]);
    EXPECT_EQ(record.graph_size, file.size());

    auto same = decode_graph(file, {}, &record);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->space_of(same->at(1)), a);
    EXPECT_EQ(same->space_of(same->at(2)), b);
    EXPECT_EQ(same->space_of(same->at(3)), kUnknownSpace);
    EXPECT_EQ(same->graph_search_node(std::vector<float>{1, 0}, 5, SpaceScope::of(a)).size(), 2u);

    std::string changed = file;
    changed[changed.find("one") - 16] ^= 1;  // the low byte of node 1's first float
    auto other = decode_graph(changed, {}, &record);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->spaces().empty());
    for (uint64_t id : {1, 2, 3}) EXPECT_EQ(other->space_of(other->at(id)), kUnknownSpace);
    EXPECT_EQ(other->graph_search_node(std::vector<float>{1, 0}, 5, SpaceScope::of(a)).size(), 3u);
}

}  // namespace
}  // namespace ekke::vectordb
