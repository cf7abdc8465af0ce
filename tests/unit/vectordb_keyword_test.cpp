#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "util/locked.hpp"
#include "vectordb/graph.hpp"
#include "vectordb/keyword_index.hpp"

namespace ekke::vectordb {
namespace {

using Terms = std::vector<std::string>;
using Keys = std::vector<uint64_t>;

TEST(VectordbKeywordTerms, SplitsWordsAndIdentifiers) {
    const std::vector<std::pair<std::string, Terms>> cases = {
        {"ProjectStore::switch_to",
         {"project", "store", "projectstore", "switch", "to", "switchto"}},
        {"HTTPServer IOError", {"http", "server", "httpserver", "io", "error", "ioerror"}},
        {"parseJSON2Text", {"parse", "json", "2", "text", "parsejson2text"}},
        {"sha256 x86_64", {"sha", "256", "sha256", "x", "86", "64", "x8664"}},
        {"Hello, WORLD! it's", {"hello", "world", "it", "s"}},
        {"__init__ ___", {"init"}},
        {"ABC_def", {"abc", "def", "abcdef"}},
        {"naïve café—done «quoted»", {"naïve", "café", "done", "quoted"}},
        {"ab\xff"
         "cd",
         {"ab", "cd"}},  // an invalid byte separates
        {"", {}},
        {" .,;:-()[]{} ", {}},
        // More than sixteen parts (a hash): the whole word only.
        {"a1b2c3d4e5f6g7h8i", {"a1b2c3d4e5f6g7h8i"}},
        {std::string(100, 'X'), {std::string(64, 'x')}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(keyword_terms(text), want) << text;
}

KeywordIndex index_of(const std::map<uint64_t, std::string>& texts) {
    KeywordIndex index;
    for (const auto& [key, text] : texts) index.add(key, text);
    return index;
}

Keys keys_of(const std::vector<KeywordHit>& hits) {
    Keys keys;
    for (const auto& hit : hits) keys.push_back(hit.key);
    return keys;
}

TEST(VectordbKeywordIndex, FindsNamesByTheirPartsAndSpellings) {
    auto index = index_of({
        {1, "ProjectStore::switch_to changes the active project"},
        {2, "The HTTP listener accepts connections; see http_listener.cpp"},
        {3, "parseJsonBody reads a request body"},
        {4, "An unrelated note about gardening"},
    });
    const std::vector<std::pair<std::string, Keys>> cases = {
        {"switch", {1}},
        {"project store", {1}},
        {"projectstore", {1}},
        {"ProjectStore", {1}},
        {"switch_to", {1}},
        {"SWITCH_TO", {1}},
        {"ProjectStore::switch_to", {1}},
        {"json", {3}},
        {"parse JSON", {3}},
        {"HttpListener", {2}},
        {"listener.cpp", {2}},
        {"Gardening", {4}},
        {"xylophone", {}},
        {"", {}},
        {"::", {}},
    };
    for (const auto& [query, want] : cases)
        EXPECT_EQ(keys_of(index.search(query, 10)), want) << query;
    EXPECT_TRUE(index.search("switch", 0).empty());
}

// Six texts, 12 terms: N = 6, avg_len = 2, k1 = 1.2, b = 0.75.
//   1 "apple banana" (len 2)            2 "apple apple cherry" (len 3)
//   3 "banana cherry date date" (len 4)  4 "elder"   6 "fig"   5 "fig" (len 1 each)
// "apple": n = 2, idf = ln(1 + 4.5 / 2.5) = ln 2.8 = 1.0296194.
//   text 1: tf 1, len 2 = avg_len, so tf * 2.2 / (tf + 1.2) = 1: score = idf = 1.0296194.
//   text 2: tf 2, len 3: norm = 1.2 * (0.25 + 0.75 * 1.5) = 1.65;
//           score = idf * 4.4 / 3.65 = 1.0296194 * 1.2054795 = 1.2411851.
// "banana date": text 3 (norm 1.2 * 1.75 = 2.1): banana ln 2.8 * 2.2 / 3.1 = 0.7306977,
//   date (n = 1, idf = ln(1 + 5.5 / 1.5) = 1.5404450) 1.5404450 * 4.4 / 4.1 = 1.6531605;
//   sum 2.3838582 > text 1's banana alone, 1.0296194.
// "fig": 5 and 6 score the same and come out by key.
TEST(VectordbKeywordIndex, RanksByBm25WorkedByHand) {
    KeywordIndex index;
    for (auto [key, text] :
         std::vector<std::pair<uint64_t, std::string>>{{1, "apple banana"},
                                                       {2, "apple apple cherry"},
                                                       {3, "banana cherry date date"},
                                                       {4, "elder"},
                                                       {6, "fig"},
                                                       {5, "fig"}})
        index.add(key, text);

    auto apple = index.search("apple", 10);
    ASSERT_EQ(keys_of(apple), (Keys{2, 1}));
    EXPECT_NEAR(apple[0].score, 1.2411851, 1e-6);
    EXPECT_NEAR(apple[1].score, 1.0296194, 1e-6);

    auto banana_date = index.search("banana date", 10);
    ASSERT_EQ(keys_of(banana_date), (Keys{3, 1}));
    EXPECT_NEAR(banana_date[0].score, 2.3838582, 1e-6);
    EXPECT_NEAR(banana_date[1].score, 1.0296194, 1e-6);
    EXPECT_EQ(index.search("date banana DATE", 10)[0].score, banana_date[0].score)
        << "a repeated query term counts once";

    auto fig = index.search("fig", 10);
    ASSERT_EQ(keys_of(fig), (Keys{5, 6}));
    EXPECT_EQ(fig[0].score, fig[1].score);
    EXPECT_EQ(keys_of(index.search("fig apple", 3)), (Keys{5, 6, 2})) << "k cuts after ranking";

    // Removing text 2 changes N, avg_len and apple's n: text 1 is now the only apple.
    EXPECT_TRUE(index.remove(2, "apple apple cherry"));
    EXPECT_FALSE(index.remove(2, "apple apple cherry"));
    EXPECT_EQ(index.size(), 5u);
    // N = 5, avg_len = 9 / 5 = 1.8, n = 1: idf = ln(1 + 4.5 / 1.5) = ln 4;
    // norm = 1.2 * (0.25 + 0.75 * 2 / 1.8) = 1.3; score = ln 4 * 2.2 / 2.3 = 1.3260207.
    auto alone = index.search("apple", 10);
    ASSERT_EQ(keys_of(alone), (Keys{1}));
    EXPECT_NEAR(alone[0].score, 1.3260207, 1e-6);
}

// Texts drawn from a small vocabulary so that terms repeat across texts.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> words = {
        "graph",        "node",   "ProjectStore", "switch_to", "save_db",   "load",    "embedding",
        "HTTPListener", "queue",  "task",         "chunk",     "search",    "keyword", "index",
        "parseJson",    "write",  "read",         "lock",      "manifest",  "the",     "a",
        "of",           "and",    "error",        "file_ref",  "SaveOrder", "v2",      "utf8",
        "x86_64",       "refresh"};
    std::uniform_int_distribution<size_t> word(0, words.size() - 1), length(0, 40);
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += words[word(rng)] + (n % 7 ? " " : ". ");
    // A term of its own now and then, so that terms also disappear with their last text.
    if (length(rng) < 4) text += " rare" + std::to_string(rng() % 1000);
    return text;
}

// Whatever changes led to a set of texts, the index answers exactly as one built from
// those texts at once: the same keys with bit-equal scores. Enough changes go through for
// recent postings to be merged into the packed lists three times and for the removed ones
// to be compacted away once (each text adds about twenty postings).
TEST(VectordbKeywordIndex, ChangesAnswerExactlyAsARebuildOfTheSameTexts) {
    std::mt19937 rng(7);
    KeywordIndex index;
    std::map<uint64_t, std::string> texts;
    const std::vector<std::string> queries = {
        "graph node",  "ProjectStore", "switch",       "parse json",    "the a of",      "x86 utf8",
        "rare1 rare2", "save_db load", "HttpListener", "keyword index", "refresh error", "zzz"};
    auto check = [&](const char* when) {
        std::vector<std::pair<uint64_t, std::string_view>> docs(texts.begin(), texts.end());
        KeywordIndex fresh;
        fresh.rebuild(docs);
        ASSERT_EQ(index.size(), texts.size()) << when;
        for (const auto& q : queries) {
            auto got = index.search(q, 50), want = fresh.search(q, 50);
            ASSERT_EQ(keys_of(got), keys_of(want)) << when << ": " << q;
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i].score, want[i].score) << when << ": " << q;
        }
        for (uint64_t key : {uint64_t{1}, uint64_t{77}, uint64_t{3001}})
            ASSERT_EQ(index.contains(key), texts.contains(key)) << when << ": " << key;
    };
    std::uniform_int_distribution<uint64_t> any_key(1, 4000);
    for (int step = 1; step <= 12000; ++step) {
        uint64_t key = any_key(rng);
        auto it = texts.find(key);
        if (it != texts.end()) {
            ASSERT_TRUE(index.remove(key, it->second));
            texts.erase(it);
            if (rng() % 2 == 0) continue;  // a removal; otherwise a replacement
        }
        texts[key] = random_text(rng);
        index.add(key, texts[key]);
        if (step % 3000 == 0) check("after changes");
    }
    // Down to nothing and back.
    for (const auto& [key, text] : texts) ASSERT_TRUE(index.remove(key, text));
    texts.clear();
    check("emptied");
    texts[3001] = "ProjectStore::switch_to";
    index.add(3001, texts[3001]);
    check("refilled");
}

// A query with many postings to visit scores its two halves of terms on two threads; every
// score is still the first half's sum plus the second's, as when they run one after the other.
TEST(VectordbKeywordIndex, AQueryScoredOnTwoThreadsAddsItsHalvesAlike) {
    std::vector<std::string> texts(150'000, "alpha beta");
    texts[7] = "beta";
    texts[9] = "alpha gamma";
    std::vector<std::pair<uint64_t, std::string_view>> docs;
    for (size_t i = 0; i < texts.size(); ++i) docs.emplace_back(i + 1, texts[i]);
    KeywordIndex index;
    index.rebuild(docs);
    auto by_key = [&](std::string_view query) {
        std::map<uint64_t, float> scores;
        for (const auto& hit : index.search(query, texts.size())) scores[hit.key] = hit.score;
        return scores;
    };
    auto alpha = by_key("alpha"), beta = by_key("beta"), both = by_key("alpha beta");
    ASSERT_EQ(both.size(), texts.size());
    size_t differ = 0;
    for (const auto& [key, score] : both)
        differ += score != (alpha.contains(key) ? alpha[key] : 0.0f) +
                               (beta.contains(key) ? beta[key] : 0.0f);
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(both[8], beta[8]);
    EXPECT_EQ(both[10], alpha[10]);
}

Node text_node(uint64_t id, std::string context, std::vector<float> embed = {1, 0}) {
    Node n;
    n.id = id;
    n.embed = std::move(embed);
    n.context = std::move(context);
    n.topics = {"knowledge"};
    return n;
}

Keys found(const Graph& g, std::string_view query) {
    Keys keys;
    for (const auto& hit : g.keyword_search(query, 10)) keys.push_back(hit.node.id);
    return keys;
}

TEST(VectordbKeywordIndex, GraphKeepsItsIndexThroughEveryChangeAndLoad) {
    Graph g;
    g.put(text_node(1, "ProjectStore::switch_to moves to another project"));
    g.put(text_node(2, "the queue keeps tasks"));
    uint64_t added = g.add_node({0, 1}, "save_db writes the graph file", {"knowledge"}, {}, 1);
    EXPECT_EQ(found(g, "switch"), (Keys{1}));
    EXPECT_EQ(found(g, "SaveDb"), (Keys{added}));

    auto hits = g.keyword_search("queue tasks", 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].node.context, "the queue keeps tasks");
    EXPECT_GT(hits[0].score, 0.0f);

    g.put(text_node(2, "the queue was renamed to backlog"));  // an edit replaces the text
    EXPECT_EQ(found(g, "tasks"), Keys{});
    EXPECT_EQ(found(g, "backlog"), (Keys{2}));
    EXPECT_EQ(found(g, "the"), (Keys{2, added})) << "the shorter text ranks first";
    auto before = g.keyword_search("the backlog", 10);
    g.put(text_node(2, "the queue was renamed to backlog", {0, 1}));  // a new embedding only
    auto after = g.keyword_search("the backlog", 10);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].node.id, before[i].node.id);
        EXPECT_EQ(after[i].score, before[i].score);
    }
    EXPECT_EQ(g.keywords().size(), g.size());

    Graph copy = g;
    g.delete_node(added);
    EXPECT_EQ(found(g, "graph"), Keys{});
    EXPECT_TRUE(g.erase(1));
    EXPECT_EQ(found(g, "switch"), Keys{});
    EXPECT_EQ(found(copy, "switch"), (Keys{1})) << "a copy keeps its own index";
    EXPECT_EQ(found(copy, "graph"), (Keys{added}));

    // Loading rebuilds the index from the file's texts, scores included.
    test::TempDir dir;
    ASSERT_TRUE(copy.save_db(dir / "g.bin"));
    auto loaded = Graph::load_db(dir / "g.bin");
    ASSERT_TRUE(loaded) << loaded.error();
    for (const char* q : {"switch project", "the graph", "backlog", "nothing"}) {
        auto a = copy.keyword_search(q, 10), b = loaded->keyword_search(q, 10);
        ASSERT_EQ(a.size(), b.size()) << q;
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].node.id, b[i].node.id) << q;
            EXPECT_EQ(a[i].score, b[i].score) << q;
        }
    }
    EXPECT_EQ(found(*loaded, "ProjectStore"), (Keys{1}));

    loaded->clear();
    EXPECT_EQ(found(*loaded, "the"), Keys{});
    EXPECT_EQ(loaded->keyword_bytes(), 0u);
    loaded->put(text_node(5, "after clear"));
    EXPECT_EQ(found(*loaded, "clear"), (Keys{5}));
}

// Every query answers the same ids with the same scores in both graphs.
void expect_same_keywords(const Graph& got, const Graph& want) {
    for (const char* q : {"zebra", "yak", "walrus", "note 3", "odd new"}) {
        auto a = got.keyword_search(q, 500), b = want.keyword_search(q, 500);
        ASSERT_EQ(a.size(), b.size()) << q;
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].node.id, b[i].node.id) << q;
            EXPECT_EQ(a[i].score, b[i].score) << q;
        }
    }
    EXPECT_EQ(got.keywords().size(), got.size());
}

// A loaded graph leaves its index to a later build. Whatever comes first (the build on
// another thread under a shared hold, a change, a search), the index ends up holding
// exactly the graph's texts, changes made around the build included.
TEST(VectordbKeywordIndex, ALoadedGraphIsIndexedOnceWithTheChangesMadeAroundItsBuild) {
    Graph original, want;
    for (uint64_t id = 1; id <= 200; ++id) {
        auto text = "note " + std::to_string(id) + (id % 2 ? " odd zebra" : " even yak");
        original.put(text_node(id, text));
        if (id != 3 && id != 4) want.put(text_node(id, text));
    }
    want.put(text_node(3, "renamed to walrus"));
    want.put(text_node(500, "a new walrus"));
    auto change = [](Graph& g) {
        g.put(text_node(3, "renamed to walrus"));
        EXPECT_TRUE(g.erase(4));
        g.put(text_node(500, "a new walrus"));
    };
    test::TempDir dir;
    ASSERT_TRUE(original.save_db(dir / "g.bin"));

    {
        auto loaded = Graph::load_db(dir / "g.bin");
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_FALSE(loaded->keywords_ready());
        EXPECT_EQ(loaded->keyword_bytes(), 0u);
        change(*loaded);  // before any build
        EXPECT_TRUE(loaded->keywords_ready());
        expect_same_keywords(*loaded, want);
    }
    {
        auto loaded = Graph::load_db(dir / "g.bin");
        ASSERT_TRUE(loaded) << loaded.error();
        loaded->clear();  // nothing left to index
        EXPECT_TRUE(loaded->keywords_ready());
        EXPECT_TRUE(loaded->keyword_search("zebra", 10).empty());
    }

    // The build, a writer and searchers race: each search sees the state before or after
    // the change, never a half-built index, and nothing of the change is lost.
    auto loaded = Graph::load_db(dir / "g.bin");
    ASSERT_TRUE(loaded) << loaded.error();
    Locked<Graph> shared("graph", std::move(*loaded));
    std::vector<size_t> zebras(8);
    std::thread builder([&] { shared.read()->build_keywords(); });
    std::thread searcher([&] {
        for (auto& n : zebras) n = shared.read()->keyword_search("zebra", 500).size();
    });
    std::thread writer([&] { change(*shared.write()); });
    builder.join();
    searcher.join();
    writer.join();
    for (size_t n : zebras) EXPECT_TRUE(n == 100 || n == 99) << n;
    expect_same_keywords(*shared.read(), want);
}

}  // namespace
}  // namespace ekke::vectordb
