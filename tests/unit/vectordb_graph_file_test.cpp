/*
 * Tests the graph file format from both ends. Graphs are saved to disk and loaded back, and the
 * encoder's output is compared byte for byte with files built by hand through `Bytes`. Three
 * layouts are decoded: "EKKEDB02" with file references, "EKKEDB01" without them, and a legacy
 * layout with no magic and no topics. The decoder must reject truncated, mistagged, non-UTF-8 and
 * oversized input, and load and save must report filesystem errors. Each test builds its own graph
 * or bytes, so they share no state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "util/files.hpp"
#include "vectordb/graph.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke::vectordb {
namespace {

namespace fs = std::filesystem;

// Owns a unique scratch directory and deletes it, with all its contents, on destruction.
class TempDir {
  public:
    // mkdtemp replaces the XXXXXX suffix in place, so it needs the writable buffer of `tmpl`
    // rather than a temporary.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ekke-graph-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Hand-made file contents, independent of the encoder under test.
struct Bytes {
    std::string s;
    // Every builder returns *this so that a whole entry can be written as one chain of calls.
    Bytes& raw(std::string_view v) {
        s.append(v);
        return *this;
    }
    Bytes& u8(uint8_t v) {
        s.push_back(static_cast<char>(v));
        return *this;
    }
    // Little-endian: byte i is `v >> 8*i`, so u32(3) appends 03 00 00 00.
    Bytes& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A text is a u64 byte length followed by the raw bytes, so "ctx é" gets length 6 because é
    // takes two bytes in UTF-8.
    Bytes& text(std::string_view v) { return u64(v.size()).raw(v); }
    // A float list is a u64 count followed by each float's bit pattern as a u32, which keeps NaN
    // payloads and -0.0 exact.
    Bytes& floats(std::initializer_list<float> fs) {
        u64(fs.size());
        for (float f : fs) u32(std::bit_cast<uint32_t>(f));
        return *this;
    }
    // An option is a tag byte: 0 for absent, or 1 followed by the value.
    Bytes& none() { return u8(0); }
    Bytes& some64(uint64_t v) { return u8(1).u64(v); }
};

// One entry per layout with every optional field present, plus the graph it decodes to.
enum class Layout { Current, V1, Legacy };

// Both entries use key equal to id, with next = key+1 and prev = key-1, so key 7 decodes to next 8
// and prev 6. Topics are written only for Current and V1, and file references only for Current.
// Legacy has no magic, so the file starts directly with the entry count.
std::string sample_file(Layout layout) {
    Bytes b;
    if (layout == Layout::Current) b.raw("EKKEDB02");
    if (layout == Layout::V1) b.raw("EKKEDB01");
    b.u64(2);
    for (uint64_t key : {7u, 9u}) {
        b.u64(key).u64(key).floats({0.5f, -1.25f}).text("ctx é");
        if (layout != Layout::Legacy) b.u64(2).text("knowledge").text("api");
        if (layout == Layout::Current) {
            b.u64(2);
            // A reference is a path, then line_start and line_end as u32 options, then the hash as
            // a text option; the second reference has all three absent.
            b.text("/a.txt").u8(1).u32(3).u8(1).u32(4).u8(1).text(std::string(64, 'a'));
            b.text("/b.txt").none().none().none();
        }
        // next, prev, then the linked list: count 2 followed by ids 1 and 2.
        b.some64(key + 1).some64(key - 1).u64(2).u64(1).u64(2);
    }
    return b.s;
}

// Embeddings are compared by bit pattern because `==` fails on NaN and treats -0.0 as equal to
// 0.0.
void expect_same_node(const Node& a, const Node& b) {
    EXPECT_EQ(a.id, b.id);
    ASSERT_EQ(a.embed.size(), b.embed.size());
    for (size_t i = 0; i < a.embed.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(a.embed[i]), std::bit_cast<uint32_t>(b.embed[i])) << i;
    EXPECT_EQ(a.context, b.context);
    EXPECT_EQ(a.topics, b.topics);
    EXPECT_EQ(a.file_refs, b.file_refs);
    EXPECT_EQ(a.next, b.next);
    EXPECT_EQ(a.prev, b.prev);
    EXPECT_EQ(a.linked, b.linked);
}

// Covers edge values: -0.0, the smallest denormal, infinity, a NaN payload, an empty topic, an
// empty path and a u32-max line_end. next 0 shows that a present zero differs from absent, and
// prev takes the u64 maximum. Node 1 keeps every default.
Graph rich_graph() {
    Graph g;
    Node full;
    full.id = 42;
    full.embed = {0.7f,
                  -0.0f,
                  std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::infinity(),
                  std::bit_cast<float>(0x7fc01234u),  // NaN with a payload
                  std::numeric_limits<float>::max()};
    full.context = "naïve text – with UTF-8 and\nnewlines";
    full.topics = {"knowledge", "api", ""};
    full.file_refs = {
        FileRef{"/src/a.rs", 10, 42, std::string(64, 'f')},
        FileRef{"/src/b.rs", std::nullopt, std::nullopt, std::nullopt},
        FileRef{"/src/c.rs", 7, std::nullopt, std::nullopt},
        FileRef{"", std::nullopt, 0xffffffffu, std::string()},
    };
    full.next = 0;
    full.prev = std::numeric_limits<uint64_t>::max();
    full.linked = {1, 2, 99};
    g.put(42, full);

    Node empty;
    empty.id = 1;
    g.put(1, empty);

    Node rekeyed;  // a key that differs from the node's id is kept as read
    rekeyed.id = 5;
    rekeyed.context = "other";
    g.put(6, rekeyed);
    return g;
}

// Checking the on-disk bytes against encode_graph shows that save_db writes exactly the encoder's
// output, and that it begins with the current magic.
TEST(VectordbGraphFile, SaveLoadRoundTripsEveryFieldBitExact) {
    TempDir dir;
    fs::path file = dir.path() / "vectordb.bin";
    Graph g = rich_graph();
    ASSERT_TRUE(g.save_db(file));
    auto loaded = Graph::load_db(file);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), g.size());
    for (const auto& [key, node] : g.nodes()) {
        ASSERT_TRUE(loaded->contains(key)) << key;
        expect_same_node(loaded->node(key), g.node(key));
    }
    auto bytes = files::read_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, encode_graph(g));
    EXPECT_EQ(bytes->substr(0, 8), "EKKEDB02");
}

// Enough nodes for many rounds of gathered writes, rows above and below the size that is
// written by reference, texts larger than the staging buffer, and two row lengths.
TEST(VectordbGraphFile, StreamedSaveWritesExactlyTheEncodedBytes) {
    TempDir dir;
    fs::path file = dir.path() / "vectordb.bin";
    Graph g;
    for (uint64_t id = 1; id <= 3000; ++id) {
        Node n;
        n.id = id;
        // Every third node has 8 floats and the rest have 300, which gives the two row lengths.
        n.embed.assign(id % 3 == 0 ? 8 : 300, static_cast<float>(id) * 0.25f);
        // Every 500th node carries a 300,000-byte context.
        n.context = id % 500 == 0 ? std::string(300'000, 'x') : "node " + std::to_string(id);
        n.topics = {"knowledge"};
        n.linked = {id + 1, id + 2};
        g.put(id, n);
    }
    ASSERT_TRUE(g.save_db(file));
    auto bytes = files::read_file(file);
    ASSERT_TRUE(bytes);
    // EXPECT_TRUE on `==` avoids gtest printing both multi-megabyte strings when they differ.
    EXPECT_TRUE(*bytes == encode_graph(g)) << "the streamed file differs from the encoded bytes";
    auto loaded = Graph::load_db(file);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), g.size());
    for (uint64_t id : {1u, 3u, 500u, 2999u, 3000u}) {
        auto a = loaded->embedding(id), b = g.embedding(id);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << id;
        EXPECT_EQ(loaded->at(id).context, g.at(id).context) << id;
    }
}

// 8 bytes of magic plus a u64 node count of zero.
TEST(VectordbGraphFile, EmptyGraphIsSixteenBytes) {
    TempDir dir;
    fs::path file = dir.path() / "vectordb.bin";
    ASSERT_TRUE(Graph{}.save_db(file));
    auto bytes = files::read_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string("EKKEDB02") + std::string(8, '\0'));
    auto loaded = Graph::load_db(file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->empty());
}

// Entry order is key, id, embedding, context, topics, references, next, prev, linked. The
// reference {"/p", 1, absent, "h"} encodes as text, 01 + u32 1, 00, then 01 + text "h".
TEST(VectordbGraphFile, EncoderMatchesHandMadeBytes) {
    Graph g;
    Node n;
    n.id = 3;
    n.embed = {1.0f};
    n.context = "c";
    n.topics = {"t"};
    n.file_refs = {FileRef{"/p", 1, std::nullopt, std::string("h")}};
    n.next = 4;
    n.linked = {8};
    g.put(3, n);
    Bytes want;
    want.raw("EKKEDB02").u64(1).u64(3).u64(3).floats({1.0f}).text("c").u64(1).text("t");
    want.u64(1).text("/p").u8(1).u32(1).u8(0).u8(1).text("h");
    want.some64(4).none().u64(1).u64(8);
    EXPECT_EQ(encode_graph(g), want.s);
}

// Every strict prefix of a valid file fails to decode, in each layout; the whole file decodes.
TEST(VectordbGraphFile, EveryTruncationFailsCleanly) {
    for (Layout layout : {Layout::Current, Layout::V1, Layout::Legacy}) {
        std::string file = sample_file(layout);
        auto whole = decode_graph(file);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_EQ(whole->size(), 2u);
        // len stops one short of the full size, so each cut loses at least one byte. Every one
        // must fail with the "corrupt graph file" message.
        for (size_t len = 0; len < file.size(); ++len) {
            auto r = decode_graph(std::string_view(file).substr(0, len));
            EXPECT_FALSE(r) << "layout " << int(layout) << " prefix " << len;
            if (!r) {
                EXPECT_NE(r.error().find("corrupt graph file"), std::string::npos);
            }
        }
    }
}

// Absent options and empty strings in the rich graph put zero-length fields at many cut points.
TEST(VectordbGraphFile, SavedFileTruncatedAtEveryLengthFailsToLoad) {
    std::string file = encode_graph(rich_graph());
    for (size_t len = 0; len < file.size(); ++len)
        EXPECT_FALSE(decode_graph(std::string_view(file).substr(0, len))) << len;
}

// V1 keeps topics, and its references come back empty because the layout has no such field.
TEST(VectordbGraphFile, LayoutOneMigratesWithEmptyFileRefs) {
    auto g = decode_graph(sample_file(Layout::V1));
    ASSERT_TRUE(g) << g.error();
    Node n = g->node(7);
    EXPECT_EQ(n.id, 7u);
    EXPECT_EQ(n.embed, (std::vector<float>{0.5f, -1.25f}));
    EXPECT_EQ(n.context, "ctx é");
    EXPECT_EQ(n.topics, (std::vector<std::string>{"knowledge", "api"}));
    EXPECT_TRUE(n.file_refs.empty());
    EXPECT_EQ(n.next, 8u);
    EXPECT_EQ(n.prev, 6u);
    EXPECT_EQ(n.linked, (std::vector<uint64_t>{1, 2}));
}

// The legacy topic is "inference" only when the context starts, at byte 0, with the exact
// uppercase "[INFERENCE:". A missing colon, lowercase letters or a leading space all give
// "knowledge".
TEST(VectordbGraphFile, LegacyMigrationDerivesTopicFromInferenceMarker) {
    struct Case {
        std::string context;
        const char* topic;
    };
    const Case cases[] = {
        {"[INFERENCE: why]\nbecause", "inference"},
        {"[INFERENCE:", "inference"},
        {"[INFERENCE", "knowledge"},
        {"[inference: why]", "knowledge"},
        {" [INFERENCE: why]", "knowledge"},
        {"[PLAN: x]", "knowledge"},
        {"", "knowledge"},
    };
    for (const auto& c : cases) {
        Bytes b;
        // Count 1, key 4, id 4, then next absent, prev 3, and one link to 9.
        b.u64(1).u64(4).u64(4).floats({1.0f}).text(c.context).none().some64(3).u64(1).u64(9);
        auto g = decode_graph(b.s);
        ASSERT_TRUE(g) << c.context << ": " << g.error();
        Node n = g->node(4);
        EXPECT_EQ(n.topics, std::vector<std::string>{c.topic}) << c.context;
        EXPECT_TRUE(n.file_refs.empty());
        EXPECT_EQ(n.context, c.context);
        EXPECT_EQ(n.prev, 3u);
        EXPECT_FALSE(n.next);
        EXPECT_EQ(n.linked, std::vector<uint64_t>{9});
    }
}

// `which` picks the option that gets tag 2; every other tag is 0, so the five files differ only in
// that one byte.
TEST(VectordbGraphFile, BadOptionTagFails) {
    // Tag 2 in each kind of option: next, prev, line_start, line_end, hash.
    for (int which = 0; which < 5; ++which) {
        Bytes b;
        b.raw("EKKEDB02").u64(1).u64(1).u64(1).floats({}).text("c").u64(0).u64(1).text("/p");
        // Reference options come before next and prev in the byte order, so cases 2–4 are written
        // first.
        b.u8(which == 2 ? 2 : 0).u8(which == 3 ? 2 : 0).u8(which == 4 ? 2 : 0);
        b.u8(which == 0 ? 2 : 0).u8(which == 1 ? 2 : 0).u64(0);
        auto g = decode_graph(b.s);
        ASSERT_FALSE(g) << which;
        EXPECT_NE(g.error().find("invalid option tag 2"), std::string::npos) << g.error();
    }
}

// The later entry for key 5 replaces the earlier one, including its id of 77. Bytes after the
// announced number of entries are never read.
TEST(VectordbGraphFile, RepeatedKeyKeepsLaterEntryAndTrailingBytesAreIgnored) {
    Bytes b;
    b.raw("EKKEDB02").u64(2);
    b.u64(5).u64(5).floats({}).text("first").u64(0).u64(0).none().none().u64(0);
    b.u64(5).u64(77).floats({}).text("second").u64(0).u64(0).none().none().u64(0);
    b.raw("garbage after the last entry \xff\x02");
    auto g = decode_graph(b.s);
    ASSERT_TRUE(g) << g.error();
    ASSERT_EQ(g->size(), 1u);
    EXPECT_EQ(g->at(5).context, "second");
    EXPECT_EQ(g->at(5).id, 77u);
}

// The two entries for key 5 have different row lengths, 2 then 3. The search confirms that rows 6
// and 7 still map to their own nodes.
TEST(VectordbGraphFile, RepeatedKeyDropsTheEarlierRowAndKeepsEveryOtherEmbedding) {
    Bytes b;
    b.raw("EKKEDB02").u64(4);
    b.u64(5).u64(5).floats({1, 0}).text("first").u64(0).u64(0).none().none().u64(0);
    b.u64(6).u64(6).floats({0, 1}).text("six").u64(0).u64(0).none().none().u64(0);
    b.u64(7).u64(7).floats({3, 4}).text("seven").u64(0).u64(0).none().none().u64(0);
    b.u64(5).u64(5).floats({0.5f, 0.5f, 0.5f}).text("second").u64(0).u64(0).none().none().u64(0);
    auto g = decode_graph(b.s);
    ASSERT_TRUE(g) << g.error();
    ASSERT_EQ(g->size(), 3u);
    auto same = [&](uint64_t key, std::vector<float> want) {
        auto got = g->embedding(key);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << key;
    };
    same(5, {0.5f, 0.5f, 0.5f});
    same(6, {0, 1});
    same(7, {3, 4});
    // The rows left behind still answer searches for their own nodes.
    auto hits = g->graph_search_node(std::vector<float>{3, 4}, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].node.id, 7u);
}

// A file larger than the decoder's window (32 MiB) is built window by window: rows and
// records on both sides of every window edge, repeated keys whose earlier entry lies in an
// earlier window, and a fault far into the file all come out as for a small file.
TEST(VectordbGraphFile, FilesSpanningSeveralWindowsDecodeWhole) {
    constexpr uint64_t kNodes = 20'000;  // 20,000 rows of 512 floats: about 41 MB
    auto entry = [](Bytes& b, uint64_t key, float value, const std::string& text) {
        b.u64(key).u64(key).u64(512);
        for (int i = 0; i < 512; ++i) b.u32(std::bit_cast<uint32_t>(value + float(i % 7)));
        // Each entry links to key % kNodes + 1, so the last key links back to 1.
        b.text(text).u64(1).text("knowledge").u64(0).none().none().u64(1).u64(key % kNodes + 1);
    };
    Bytes b;
    // The count includes the two repeated entries appended after the loop.
    b.raw("EKKEDB02").u64(kNodes + 2);
    for (uint64_t key = 1; key <= kNodes; ++key)
        entry(b, key, float(key), "note " + std::to_string(key));
    entry(b, 3, -1.0f, "three again");  // replaces an entry of the first window
    entry(b, kNodes, -2.0f, "last again");
    // Over 40 MiB guarantees the data crosses at least one 32 MiB window edge.
    ASSERT_GT(b.s.size(), size_t{40} << 20);

    TempDir dir;
    fs::path file = dir.path() / "vectordb.bin";
    ASSERT_TRUE(files::write_file_atomic(file, b.s));
    auto g = Graph::load_db(file);
    ASSERT_TRUE(g) << g.error();
    ASSERT_EQ(g->size(), kNodes);
    for (uint64_t key :
         {uint64_t{1}, uint64_t{2}, uint64_t{4}, uint64_t{8'000}, uint64_t{8'001}, kNodes - 1}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(g->at(key).context, "note " + std::to_string(key));
        EXPECT_EQ(g->at(key).linked, std::vector<uint64_t>{key % kNodes + 1});
        auto row = g->embedding(key);
        ASSERT_EQ(row.size(), 512u);
        EXPECT_EQ(row[0], float(key));
        EXPECT_EQ(row[511], float(key) + float(511 % 7));
    }
    EXPECT_EQ(g->at(3).context, "three again");
    // The replacement row for 3 starts at -1.0, so element 1 is -1 + (1 % 7) = 0.
    EXPECT_EQ(g->embedding(3)[1], 0.0f);
    EXPECT_EQ(g->at(kNodes).context, "last again");
    EXPECT_EQ(g->embedding(kNodes)[0], -2.0f);
    // Every row is its own node's, on both sides of every window edge.
    size_t own_rows = 0;
    for (uint64_t key = 1; key <= kNodes; ++key) own_rows += g->embedding(key)[0] == float(key);
    // Keys 3 and kNodes hold replacement rows whose first value is negative, so two fewer rows
    // match.
    EXPECT_EQ(own_rows, kNodes - 2);

    // A fault in the last window fails the whole load, naming where it is.
    std::string cut = b.s.substr(0, b.s.size() - 3);
    auto broken = decode_graph(cut);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("data ends at byte " + std::to_string(cut.size())),
              std::string::npos)
        << broken.error();

    // The caller is told how far the decoder got, in order, up to the last entry.
    std::vector<size_t> consumed;
    // The callback's offsets must never decrease and must end at the full file size.
    ASSERT_TRUE(decode_graph(b.s, [&](size_t upto) { consumed.push_back(upto); }));
    ASSERT_GE(consumed.size(), 2u);
    EXPECT_TRUE(std::is_sorted(consumed.begin(), consumed.end()));
    EXPECT_EQ(consumed.back(), b.s.size());
}

TEST(VectordbGraphFile, InvalidUtf8InAnyTextFails) {
    // 0xC3 opens a two-byte sequence, but "(" is not a continuation byte.
    const std::string bad = "ok\xC3(";
    // `which` places the bad text in the context, topic, path or hash.
    for (int which = 0; which < 4; ++which) {
        Bytes b;
        b.raw("EKKEDB02").u64(1).u64(1).u64(1).floats({}).text(which == 0 ? bad : "c");
        b.u64(1).text(which == 1 ? bad : "t");
        b.u64(1).text(which == 2 ? bad : "/p").none().none().u8(1).text(which == 3 ? bad : "h");
        b.none().none().u64(0);
        auto g = decode_graph(b.s);
        ASSERT_FALSE(g) << which;
        EXPECT_NE(g.error().find("invalid UTF-8"), std::string::npos) << g.error();
    }
}

// Counts far beyond the data fail without attempting the allocation they announce.
TEST(VectordbGraphFile, HugeCountsFailWithoutHugeAllocation) {
    const uint64_t huge = std::numeric_limits<uint64_t>::max();
    const uint64_t big = uint64_t{1} << 62;
    std::vector<std::string> files;
    // A current-layout count of 2^64-1 with no entries behind it.
    files.push_back(Bytes{}.raw("EKKEDB02").u64(huge).s);
    // A legacy file: a 2^62 count followed by one entry.
    files.push_back(Bytes{}.u64(big).u64(1).u64(1).floats({}).text("c").none().none().u64(0).s);
    for (uint64_t count : {huge, big}) {
        // Magic, count 1, key 1 and id 1; each file below then puts `count` into a different
        // length field, with little or no data after it.
        auto head = [] { return Bytes{}.raw("EKKEDB02").u64(1).u64(1).u64(1); };
        files.push_back(head().u64(count).s);                                         // embed
        files.push_back(head().floats({}).u64(count).raw("abc").s);                   // context
        files.push_back(head().floats({}).text("c").u64(count).text("t").s);          // topics
        files.push_back(head().floats({}).text("c").u64(0).u64(count).text("/p").s);  // refs
        files.push_back(
            head().floats({}).text("c").u64(0).u64(0).none().none().u64(count).u64(1).s);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        auto g = decode_graph(files[i]);
        EXPECT_FALSE(g) << i;
    }
}

TEST(VectordbGraphFile, LoadReportsFileSystemErrors) {
    TempDir dir;
    auto missing = Graph::load_db(dir.path() / "nope.bin");
    ASSERT_FALSE(missing);
    // The message must carry the system's text for a missing file.
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
    // Loading a directory path also fails.
    EXPECT_FALSE(Graph::load_db(dir.path()));
    EXPECT_FALSE(Graph{}.save_db(dir.path() / "no-such-dir" / "vectordb.bin"));
}

TEST(VectordbGraphFile, SaveReplacesFileWithCreateModeAndNoLeftovers) {
    TempDir dir;
    fs::path file = dir.path() / "vectordb.bin";
    // Under umask 022 the saved file is expected to get mode 0644. The old mask is restored so
    // that later tests are unaffected.
    mode_t old = ::umask(022);
    ASSERT_TRUE(rich_graph().save_db(file));
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Saving over an existing file must replace it and leave exactly one directory entry, meaning
    // no temporary files remain.
    ASSERT_TRUE(Graph{}.save_db(file));
    auto loaded = Graph::load_db(file);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Keys follow field order, NaN and absent options become null, and floats print in shortest form:
// 0.7f gives 0.7, and -2.0 keeps its ".0".
TEST(VectordbNodeJson, KeysInFieldOrderWithNullsAndShortestFloats) {
    Node n;
    n.id = 3;
    n.embed = {0.7f, std::numeric_limits<float>::quiet_NaN(), -2.0f};
    n.context = "ctx";
    n.topics = {"knowledge"};
    n.file_refs = {FileRef{"/a", 2, std::nullopt, std::nullopt},
                   FileRef{"/b", 1, 3, std::string("ab")}};
    n.prev = 2;
    n.linked = {5, 1};
    EXPECT_EQ(
        node_to_json(n).dump(),
        R"({"id":3,"embed":[0.7,null,-2.0],"context":"ctx","topics":["knowledge"],)"
        R"("file_refs":[{"path":"/a","line_start":2,"line_end":null,"hash":null},)"
        R"({"path":"/b","line_start":1,"line_end":3,"hash":"ab"}],"next":null,"prev":2,"linked":[5,1]})");
    // A default Node gives id 0, empty arrays and null next and prev.
    EXPECT_EQ(
        node_to_json(Node{}).dump(),
        R"({"id":0,"embed":[],"context":"","topics":[],"file_refs":[],"next":null,"prev":null,"linked":[]})");
}

}  // namespace
}  // namespace ekke::vectordb
