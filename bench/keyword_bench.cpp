// Search by words next to the vector scan, at 10k and 100k nodes of 1,024 floats with about
// 500 bytes of code-note text each: the keyword query's latency (median over a mix of
// queries, a word in most notes, and a whole note's text as the query) next to one
// similarity search, and the index's allocated bytes next to the embeddings'. Also what the
// index costs: a build from every text (done in the background after a load), next to the
// load itself, and one add, on average and at worst (the add that merges recent postings, under the
// graph's write lock).
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common.hpp"
#include "temp_dir.hpp"
#include "vectordb/keyword_index.hpp"

namespace ekke::bench {
namespace {

// Word pools for text that reads like notes about code. Picks are skewed towards the front
// of each pool, as words in real text are.
const std::vector<std::string> kWords = {
    "the",     "a",       "is",      "to",     "of",      "and",     "in",        "when",
    "returns", "calls",   "takes",   "holds",  "writes",  "reads",   "before",    "after",
    "every",   "each",    "only",    "never",  "lock",    "file",    "node",      "graph",
    "queue",   "task",    "request", "answer", "error",   "failure", "thread",    "pool",
    "save",    "load",    "project", "store",  "search",  "index",   "embedding", "chunk",
    "text",    "list",    "map",     "buffer", "bytes",   "size",    "count",     "limit",
    "timeout", "retry",   "stream",  "event",  "session", "token",   "header",    "body",
    "status",  "route",   "handler", "worker", "server",  "client",  "model",     "provider",
    "config",  "setting", "path",    "line",   "range",   "hash",    "stale",     "missing",
    "cache",   "version", "order",   "batch",  "scan",    "score",   "vector",    "row",
    "block",   "slot",    "window",  "decode", "encode",  "parse",   "format",    "check",
    "because", "which",   "so",      "but",    "not",     "with",    "from",      "by"};
const std::vector<std::string> kParts = {
    "project", "store",  "graph",   "node",     "queue",    "task",    "save",     "load",
    "search",  "spread", "embed",   "chunk",    "file",     "ref",     "hash",     "manifest",
    "switch",  "to",     "http",    "listener", "router",   "request", "response", "json",
    "parse",   "decode", "encode",  "body",     "stream",   "event",   "session",  "token",
    "pair",    "auth",   "guard",   "browser",  "mcp",      "tool",    "call",     "log",
    "agent",   "run",    "chat",    "model",    "provider", "ollama",  "openai",   "config",
    "order",   "write",  "read",    "atomic",   "temp",     "rename",  "flush",    "sync",
    "row",     "block",  "arena",   "scan",     "score",    "top",     "k",        "heap",
    "slot",    "pool",   "work",    "thread",   "lock",     "mutex",   "shared",   "locked",
    "failure", "kind",   "result",  "status",   "text",     "utf8",    "trim",     "lossy",
    "window",  "record", "entry",   "layout",   "magic",    "legacy",  "migrate",  "version",
    "limit",   "cap",    "timeout", "retry",    "backoff",  "count",   "size",     "bytes"};

size_t skewed(std::mt19937& rng, size_t n) {
    // Roughly Zipf: the square of a uniform pick favours the front of the pool.
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return std::min(n - 1, static_cast<size_t>(u * u * static_cast<double>(n)));
}

std::string identifier(std::mt19937& rng) {
    size_t parts = 2 + rng() % 2;
    std::vector<std::string> p;
    for (size_t i = 0; i < parts; ++i) p.push_back(kParts[skewed(rng, kParts.size())]);
    auto cap = [](std::string s) {
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
        return s;
    };
    std::string out;
    switch (rng() % 4) {
        case 0:  // snake_case
            for (size_t i = 0; i < parts; ++i) out += (i ? "_" : "") + p[i];
            break;
        case 1:  // camelCase
            for (size_t i = 0; i < parts; ++i) out += i ? cap(p[i]) : p[i];
            break;
        case 2:  // PascalCase::method
            out = cap(p[0]) + cap(p[1]) + "::" + p.back();
            break;
        default:  // a file and line
            out =
                "src/" + p[0] + "/" + p[1] + "_" + p.back() + ".cpp:" + std::to_string(rng() % 900);
    }
    return out;
}

std::string note_text(std::mt19937& rng) {
    std::string text;
    while (text.size() < 500) {
        if (!text.empty()) text += rng() % 9 ? " " : ". ";
        text += rng() % 5 == 0 ? identifier(rng) : kWords[skewed(rng, kWords.size())];
    }
    return text;
}

// A graph of `n` nodes with random embeddings and note texts (texts also returned).
std::vector<std::string> fill_notes(vectordb::Graph& g, size_t n) {
    std::mt19937 rng(42);
    std::vector<std::string> texts;
    texts.reserve(n);
    for (uint64_t id = 1; id <= n; ++id) {
        vectordb::Node node;
        node.id = id;
        node.embed = random_vector(rng);
        node.context = note_text(rng);
        node.topics = {"knowledge"};
        texts.push_back(node.context);
        g.put(std::move(node));
    }
    return texts;
}

void at_size(size_t nodes) {
    vectordb::Graph g;
    auto texts = fill_notes(g, nodes);
    std::mt19937 rng(7);
    const std::string label = std::to_string(nodes / 1000) + "k";

    auto vector_query = random_vector(rng);
    size_t hits = 0;
    double scan =
        median(time_runs(30, 5.0, [&] { hits += g.graph_search_node(vector_query, 10).size(); }));
    std::string floor = fmt("vector search k=10 %.2f ms", scan * 1e3);

    // The query mix: an identifier as written, its words apart, one rare part, a question.
    std::vector<std::string> queries;
    for (int i = 0; i < 20; ++i) {
        queries.push_back(identifier(rng));
        queries.push_back(kParts[rng() % kParts.size()] + " " + kParts[rng() % kParts.size()]);
        queries.push_back(kParts[kParts.size() - 1 - rng() % 16]);
        queries.push_back("why does the " + identifier(rng) + " fail with a timeout error");
    }
    std::vector<double> times;
    for (const auto& q : queries) {
        auto t = time_runs(5, 1.0, [&] { hits += g.keyword_search(q, 10).size(); });
        times.insert(times.end(), t.begin(), t.end());
    }
    double mixed = median(times);
    report("keyword search k=10, mixed queries, " + label,
           fmt("%.3f ms median", mixed * 1e3) + fmt(", p90 %.3f ms", quantile(times, 0.9) * 1e3),
           floor, fmt("%.1f%% of the vector search", 100 * mixed / scan));
    double common = median(time_runs(30, 5.0, [&] { hits += g.keyword_search("the", 10).size(); }));
    report("keyword search k=10, \"the\" (in most notes), " + label, fmt("%.3f ms", common * 1e3),
           floor, fmt("%.1f%% of the vector search", 100 * common / scan));

    // The worst a caller can ask: a whole note's text (about 80 words) as the query.
    const std::string paragraph = note_text(rng);
    double whole =
        median(time_runs(30, 5.0, [&] { hits += g.keyword_search(paragraph, 10).size(); }));
    report("keyword search k=10, a 500-byte text as query, " + label, fmt("%.3f ms", whole * 1e3),
           floor, fmt("%.1f%% of the vector search", 100 * whole / scan));

    size_t text_bytes = 0;
    for (const auto& t : texts) text_bytes += t.size();
    double index = static_cast<double>(g.keyword_bytes());
    double embeds = static_cast<double>(g.embedding_bytes());
    report(
        "keyword index memory, " + label,
        fmt("%.1f MB", index / 1e6) + fmt(" (%.0f B/node)", index / double(nodes)),
        fmt("embeddings %.0f MB", embeds / 1e6) + fmt(", texts %.1f MB", double(text_bytes) / 1e6),
        fmt("%.1f%% of the embeddings", 100 * index / embeds));

    std::vector<std::pair<uint64_t, std::string_view>> docs;
    for (size_t i = 0; i < texts.size(); ++i) docs.emplace_back(i + 1, texts[i]);
    vectordb::KeywordIndex rebuilt;
    double rebuild = median(time_runs(3, 10.0, [&] { rebuilt.rebuild(docs); }));
    test::TempDir dir;
    if (!g.save_db(dir / "graph.bin")) std::printf("(save failed)\n");
    double load = median(
        time_runs(3, 10.0, [&] { hits += vectordb::Graph::load_db(dir / "graph.bin")->size(); }));
    report("keyword index build (after a load, in the background), " + label,
           fmt("%.0f ms", rebuild * 1e3),
           fmt("load %.0f ms", load * 1e3) + fmt(", text %.1f MB", double(text_bytes) / 1e6),
           fmt("%.0f%% of the load", 100 * rebuild / load));

    // One add at a time into a fresh index, as the graph's writers do.
    vectordb::KeywordIndex grown;
    double worst = 0;
    double start = now_s();
    for (size_t i = 0; i < texts.size(); ++i) {
        double t0 = now_s();
        grown.add(i + 1, texts[i]);
        worst = std::max(worst, now_s() - t0);
    }
    double per_add = (now_s() - start) / double(texts.size());
    report("keyword index add, one at a time, " + label,
           fmt("%.1f us mean", per_add * 1e6) + fmt(", worst %.1f ms", worst * 1e3),
           fmt("vector search %.2f ms", scan * 1e3), "worst: the add that merges");
    if (hits == 0 || grown.size() != rebuilt.size()) std::printf("(no hits?)\n");
}

}  // namespace

void keyword_benchmarks() {
    at_size(10'000);
    at_size(100'000);
}

}  // namespace ekke::bench
