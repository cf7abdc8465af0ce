// Export and import of a project: a round trip keeps every note, link, reference and vector
// (so every search answers the same), also without vectors against the embedder; a bad file
// is refused with its line and changes nothing; an export taken during writes is one state.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <unordered_set>

#include "fake_embedding.hpp"
#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "services/ollama.hpp"
#include "store/import.hpp"
#include "store/ref_copies.hpp"
#include "store/task_queue.hpp"
#include "temp_dir.hpp"
#include "test_service.hpp"
#include "util/base64.hpp"
#include "util/gzip.hpp"
#include "vectordb/file_ref.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;

// The space that p1's chain, inference and plan notes are put in: the default Ollama embed model
// with the fake embedder's dimension count, so exports name the model the fake server answers for.
const vectordb::EmbeddingSpace kOllama{"ollama", std::string(services::DEFAULT_OLLAMA_EMBED_MODEL),
                                       fake::default_embedding_dims};

// With no vector given, the fake's embedding of the text is used, so a search for words in the
// text finds the note.
vectordb::Node note(uint64_t id, std::string text, std::vector<std::string> topics,
                    std::vector<float> embed = {}) {
    if (embed.empty()) embed = fake::text_embedding(text);
    vectordb::Node n;
    n.id = id;
    n.embed = std::move(embed);
    n.context = std::move(text);
    n.topics = std::move(topics);
    return n;
}

// Project p1: a chunk chain, an inference and a plan with semantic links, references that
// are fresh, STALE, MISSING and without hash, a note of another length and one of unknown
// origin, and a queue in all three states. Ids are sparse, so a remap shows.
void sample_project(const fs::path& root) {
    test::one_active_project(root);
    fs::create_directories(root / "src");
    // The three-line file that references point into. gone.txt is never written, so references to
    // it find no file.
    std::string source = "line one\nline two\nline three\n";
    test::write_text(root / "src/a.txt", source);
    std::string a = (root / "src/a.txt").string();
    std::string gone = (root / "src/gone.txt").string();

    vectordb::Graph g;
    // Only n1 to n5 are put in this space. n6 and n7 are put without one.
    vectordb::SpaceId s = g.add_space(kOllama);
    auto n1 = note(101, "alpha chunk about parsing config files", {"knowledge"});
    auto n2 = note(102, "alpha chunk about parsing command lines", {"knowledge"});
    auto n3 = note(103, "alpha chunk about parsing environment", {"knowledge"});
    n1.next = 102;
    n2.prev = 101;
    n2.next = 103;
    n3.prev = 102;
    n1.file_refs = {{a, 1, 2, vectordb::hash_range(source, 1, 2)}};
    n2.file_refs = {{a, 2, 3, std::string(64, 'a')}};
    n3.file_refs = {{gone, 1, 1, std::string(64, 'b')}};
    auto n4 = note(104, "[INFERENCE: parsing] config beats flags", {"inference"});
    n4.file_refs = {{a, std::nullopt, std::nullopt, std::nullopt}};
    auto n5 = note(105, "[PLAN: parser] rewrite the flag parser", {"plan"});
    // A vector of 8 floats, a length other than the space's, for the note "of another length".
    auto n6 = note(106, "a note from a small model", {"knowledge"}, std::vector<float>(8, 0.25f));
    auto n7 = note(107, "a note from before models were recorded about parsing", {"knowledge"});
    // Links run both ways between n1, n4 and n5, and between n2 and n7, so an import has to map
    // both ends of each link to the new ids.
    n1.linked = {104};
    n4.linked = {101, 105};
    n5.linked = {104};
    n2.linked = {107};
    n7.linked = {102};
    for (auto* n : {&n1, &n2, &n3, &n4, &n5}) g.put(*n, s);
    g.put(n6);
    g.put(n7);
    fs::path db = root / "projects/p1/vectordb.bin";
    // The graph file and its spaces file beside it are written together, as the service would load
    // them.
    ASSERT_TRUE(vectordb::save_graph_files(g, db, store::ProjectsManifest::spaces_beside(db)));
    store::TaskQueueInner q;
    // One task in each state. next_id 4 follows the highest id, 3.
    q.tasks = {{1, "pending one", std::nullopt, store::TaskStatus::Pending, 10, std::nullopt},
               {2, "started one", "why", store::TaskStatus::InProgress, 11, std::nullopt},
               {3, "done one", std::nullopt, store::TaskStatus::Done, 12, 13}};
    q.next_id = 4;
    test::write_text(root / "projects/p1/queue.json", *store::encode_queue_file(q));
    // The copy of the lines n1's reference was stored with.
    ASSERT_TRUE(store::remember_ref_lines(
        root / "projects/p1", n1.file_refs,
        [&] { return std::unordered_set{*n1.file_refs[0].hash}; }, 1));
}

// Every file under projects/, by path.
std::map<std::string, std::string> files_under(const fs::path& dir) {
    // Keys are full paths and values whole contents, so comparing two maps shows any file added,
    // removed or changed.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().string()] = test::read_text(e.path());
    return out;
}

// A failed load records a test failure and returns an empty graph, so the caller's comparisons
// fail instead of dereferencing nothing.
vectordb::Graph load_project(const fs::path& root, const std::string& id) {
    fs::path db = store::ProjectsManifest::db_path(id, root);
    auto g = vectordb::load_graph_files(db, store::ProjectsManifest::spaces_beside(db));
    EXPECT_TRUE(g) << (g ? "" : g.error());
    return g ? std::move(*g) : vectordb::Graph{};
}

// Gives "label/dim" of the node's space, or "unknown" for a node put without one.
std::string space_label(const vectordb::Graph& g, uint64_t id) {
    const auto* s = g.space(g.space_of(g.at(id)));
    return s ? s->label() + "/" + std::to_string(s->dim) : "unknown";
}

// The copy holds the same notes (matched by text) with the same topics, references,
// vectors (bit for bit) and spaces, and every link maps to the same notes.
void expect_same_notes(const vectordb::Graph& a, const vectordb::Graph& b, bool same_vectors) {
    // Notes are paired by text because an import gives new ids. The texts in the sample are all
    // different, so the pairing is one to one.
    ASSERT_EQ(a.size(), b.size());
    std::map<std::string, uint64_t> by_text;
    for (const auto& [id, n] : b.nodes()) by_text[n.context] = id;
    std::map<uint64_t, uint64_t> to_b;
    // at throws if a note of a is missing from b, which ends the comparison there.
    for (const auto& [id, n] : a.nodes()) to_b[id] = by_text.at(n.context);
    auto mapped = [&](std::optional<uint64_t> id) {
        return id ? std::optional<uint64_t>(to_b.at(*id)) : std::nullopt;
    };
    // Each reference is checked against the same files on both sides, so a fresh, stale or missing
    // reference must stay in the same state after the copy.
    vectordb::StalenessChecker check_a, check_b;
    for (const auto& [id, n] : a.nodes()) {
        const auto& m = b.at(to_b[id]);
        EXPECT_EQ(m.topics, n.topics) << n.context;
        EXPECT_EQ(m.file_refs, n.file_refs) << n.context;
        EXPECT_EQ(m.prev, mapped(n.prev)) << n.context;
        EXPECT_EQ(m.next, mapped(n.next)) << n.context;
        std::vector<uint64_t> linked;
        for (uint64_t l : n.linked) linked.push_back(to_b.at(l));
        EXPECT_EQ(m.linked, linked) << n.context;
        for (size_t r = 0; r < n.file_refs.size(); ++r)
            EXPECT_EQ(check_a.check(n.file_refs[r]), check_b.check(m.file_refs[r])) << n.context;
        // Skipped for re-embedded imports, whose vectors and spaces are made again.
        if (same_vectors) {
            auto va = a.embedding(id), vb = b.embedding(to_b[id]);
            // Passing both ranges to std::equal also compares the lengths. Floats are compared by
            // value, so any changed bit in a finite value fails.
            EXPECT_TRUE(std::equal(va.begin(), va.end(), vb.begin(), vb.end())) << n.context;
            EXPECT_EQ(space_label(a, id), space_label(b, to_b[id])) << n.context;
        }
    }
}

// (text, score) of a REST search of the active project, equal scores (which come in no
// stated order) by text.
std::vector<std::pair<std::string, double>> search(uint16_t port, const std::string& query) {
    // k of 20 exceeds the 7 notes, so every scored hit comes back and the lists compare in full.
    auto r = http_json(port, "POST", "/api/vector-db/search", {{"query", query}, {"k", 20}});
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::pair<std::string, double>> out;
    for (const auto& hit : r.json()) out.emplace_back(hit[0]["context"], hit[1]);
    // Sorted by score, highest first, with ties ordered by text, so two searches that score alike
    // give equal vectors however the service ordered the ties.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return out;
}

const std::vector<std::string> kQueries = {"parsing config", "flag parser", "environment",
                                           "models recorded"};

// The service is built in start rather than in the constructor, so a test can adjust its config
// first.
struct TransferTest : ::testing::Test {
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;

    // more runs after ollama_base is set, so it can change further settings but still sees the
    // fake server's address.
    void start(std::function<void(app::ServiceConfig&)> more = {}) {
        svc = std::make_unique<test::TestService>(sample_project, [&](app::ServiceConfig& c) {
            c.endpoints.ollama_base = ollama.base_url();
            if (more) more(c);
        });
        port = svc->port();
    }
    test::HttpResult import(const std::string& target, const std::string& body,
                            test::HeaderList headers = {}) {
        // The import routes expect the NDJSON media type; the last test shows that text/plain is
        // refused with 415.
        headers.emplace_back("Content-Type", "application/x-ndjson");
        return http_request(port, "POST", target, body, headers);
    }
    // Always exports p1. The query string, such as "?vectors=false", is appended as given.
    std::string export_text(const std::string& query = "") {
        auto r = http_request(port, "GET", "/api/projects/p1/export" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.body;
    }
    void switch_to(const std::string& id) {
        ASSERT_EQ(http_request(port, "POST", "/api/projects/" + id + "/switch").status, 200u);
    }
};

TEST_F(TransferTest, ARoundTripKeepsEveryNoteLinkReferenceVectorAndTask) {
    start();
    auto head = http_request(port, "GET", "/api/projects/p1/export");
    ASSERT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Type"), "application/x-ndjson");
    // The download is offered as an attachment whose file name begins with the project's name, P,
    // and a dash.
    EXPECT_TRUE(head.header("Content-Disposition")->starts_with("attachment; filename=\"P-"))
        << *head.header("Content-Disposition");
    std::string text = head.body;
    // The first line is a JSON header carrying the format, the counts and the embedding spaces.
    json header = json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(header["format"], "ekke-export");
    // Seven nodes and three tasks, as built by sample_project.
    EXPECT_EQ(header["counts"], json({{"nodes", 7}, {"tasks", 3}}));
    EXPECT_EQ(header["spaces"][0]["model"], kOllama.model);

    // The copy of referenced lines travels with its reference.
    EXPECT_NE(text.find(R"("lines":"line one\nline two")"), std::string::npos);

    // p1's search results, taken before the import, for comparison once the copy is active.
    std::map<std::string, std::vector<std::pair<std::string, double>>> before;
    for (const auto& q : kQueries) before[q] = search(port, q);

    // The name parameter names the new project. Without it, the name comes from the header, as the
    // gzip import below shows.
    auto made = import("/api/projects/import?name=Copy", text);
    ASSERT_EQ(made.status, 201u) << made.body;
    json answer = made.json();
    EXPECT_EQ(answer["imported"]["nodes"], 7);
    EXPECT_EQ(answer["imported"]["tasks"], 3);
    EXPECT_EQ(answer["pending"], 0);
    EXPECT_EQ(answer["project"]["name"], "Copy");
    // The reference to a file this machine lacks is named.
    ASSERT_EQ(answer["warnings"].size(), 1u) << answer;
    std::string copy = answer["project"]["id"];

    expect_same_notes(load_project(svc->root(), "p1"), load_project(svc->root(), copy), true);
    auto copies = store::read_ref_copies(svc->root() / "projects" / copy);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].lines, "line one\nline two");
    // The copy of n1's lines keeps the hash it was stored under in p1.
    EXPECT_EQ(copies[0].hash, store::read_ref_copies(svc->root() / "projects/p1")[0].hash);
    // REST searches go to the active project, so the copy has to be switched to before its results
    // can be compared.
    switch_to(copy);
    for (const auto& q : kQueries) EXPECT_EQ(search(port, q), before[q]) << q;
    auto tasks = http_request(port, "GET", "/api/queue?include_done=true").json();
    ASSERT_EQ(tasks.size(), 3u) << tasks;
    // Tasks come back by id, so index 1 is task 2 and index 2 is the done task, 3.
    EXPECT_EQ(tasks[1]["topic"], "started one");
    EXPECT_EQ(tasks[1]["status"], "in_progress");
    EXPECT_EQ(tasks[2]["completed_at"], 13);

    // gzip both ways gives the same project again.
    auto packed =
        http_request(port, "GET", "/api/projects/p1/export", "", {{"Accept-Encoding", "br, gzip"}});
    ASSERT_EQ(packed.header("Content-Encoding"), "gzip");
    ASSERT_LT(packed.body.size(), text.size());
    // The compressed body is sent as it came, marked gzip, so the import has to decompress it.
    auto again = import("/api/projects/import", packed.body, {{"Content-Encoding", "gzip"}});
    ASSERT_EQ(again.status, 201u) << again.body;
    EXPECT_EQ(again.json()["project"]["name"], "P") << "named by the export's header";
    expect_same_notes(load_project(svc->root(), "p1"),
                      load_project(svc->root(), again.json()["project"]["id"]), true);
}

TEST_F(TransferTest, WithoutVectorsTheImportIsEmbeddedAgainAndSearchesTheSame) {
    start();
    // Without vectors the export carries no "vector" key at all.
    std::string text = export_text("?vectors=false");
    EXPECT_EQ(text.find("\"vector\""), std::string::npos);
    std::map<std::string, std::vector<std::pair<std::string, double>>> before;
    for (const auto& q : kQueries) before[q] = search(port, q);

    // The import goes by id into a new, empty project that is already active, so its re-embedding
    // runs on the live graph.
    auto blank = http_json(port, "POST", "/api/projects", {{"name", "Blank"}}).json();
    std::string id = blank["id"];
    switch_to(id);
    auto made = import("/api/projects/" + id + "/import", text);
    ASSERT_EQ(made.status, 201u) << made.body;
    // All 7 notes arrive without vectors and wait to be embedded again.
    EXPECT_EQ(made.json()["pending"], 7);
    EXPECT_EQ(made.json()["reembed"]["total"], 7);
    // Found by keywords whether or not they are embedded yet.
    json found = http_request(port, "GET", "/api/dashboard/nodes?q=environment").json();
    EXPECT_EQ(found["total"], 1) << found;
    // Waits for the re-embedding so that the graph and the searches below see all 7 vectors.
    svc->state().reembed->wait();
    EXPECT_EQ(svc->state().reembed->status(svc->state()).done, 7u);
    // false: vectors and spaces are made anew, so only texts, topics, references, links and
    // staleness are compared.
    expect_same_notes(load_project(svc->root(), "p1"), *svc->state().graph->read(), false);
    // The small model's note is embedded by this model now; every other result is the same.
    const std::string small = "a note from a small model";
    // n6's 8-float vector is replaced by one from the current model, so its score can change. Once
    // it is removed from the new results, the lists must equal p1's earlier ones.
    for (const auto& q : kQueries) {
        auto after = search(port, q);
        std::erase_if(after, [&](const auto& hit) { return hit.first == small; });
        EXPECT_EQ(after, before[q]) << q;
    }
}

// A file that is refused changes nothing anywhere and says where it went wrong.
TEST_F(TransferTest, ABadFileIsRefusedWithItsLineAndChangesNothing) {
    start();
    std::string good = export_text();
    // Splits the export at each newline. Each element is one line without its newline.
    auto lines = [&] {
        std::vector<std::string> out;
        for (size_t at = 0; at < good.size();) {
            size_t nl = good.find('\n', at);
            out.push_back(good.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }();
    // One header, 7 nodes and 3 tasks make 11 lines. Index 0 is the header, 1 to 7 are nodes and 8
    // to 10 are tasks, and the service numbers lines from 1, so index i is line i + 1.
    ASSERT_EQ(lines.size(), 11u);
    auto join = [](const std::vector<std::string>& ls) {
        std::string out;
        for (const auto& l : ls) out += l + "\n";
        return out;
    };
    auto with_line = [&](size_t i, const std::function<void(json&)>& edit) {
        auto copy = lines;
        json j = json::parse(copy[i]);
        edit(j);
        copy[i] = j.dump();
        return join(copy);
    };
    auto without = [&](size_t i) {
        auto copy = lines;
        copy.erase(copy.begin() + static_cast<long>(i));
        return join(copy);
    };
    // A header line followed by 64 MiB of '0' at level 9 makes a small body that expands far
    // beyond it.
    std::string bomb;
    {
        gzip::Deflater d(9);
        std::string zeros(size_t{64} << 20, '0');
        d.write(lines[0] + "\n", bomb);
        d.write(zeros, bomb);
        d.finish(bomb);
    }
    // line is the 1-based line the refusal must name. It is empty for gzip failures, which come
    // before any line is read.
    struct Case {
        std::string name, body;
        unsigned status;
        std::optional<uint64_t> line;
        test::HeaderList headers = {};
    };
    std::vector<Case> cases = {
        {"empty", "", 400, 1},
        {"not json", "hello\n", 400, 1},
        {"not an export",
         R"({"format":"other","version":1})"
         "\n",
         400, 1},
        {"newer version", with_line(0, [](json& j) { j["version"] = 2; }), 400, 1},
        {"bad base64", with_line(1, [](json& j) { j["vector"] = "!!!!"; }), 400, 2},
        {"vector of the wrong length", with_line(1, [](json& j) { j["dim"] = 63; }), 400, 2},
        {"space of another length",
         with_line(1,
                   [](json& j) {
                       // Claims space index 1 with two dimensions and supplies 8 zero bytes, two
                       // floats.
                       j["space"] = 1;
                       j["dim"] = 2;
                       j["vector"] = base64::encode(std::string(8, '\0'));
                   }),
         400, 2},
        {"not a finite number",
         with_line(1,
                   [](json& j) {
                       // 64 zero floats in 256 bytes. Bytes 2 and 3 set to c0 and 7f make the
                       // first float, read little-endian, 0x7fc00000.
                       std::string bytes(64 * 4, '\0');
                       bytes[3] = '\x7f';
                       bytes[2] = '\xc0';  // NaN
                       j["space"] = nullptr;
                       j["dim"] = 64;
                       j["vector"] = base64::encode(bytes);
                   }),
         400, 2},
        {"link to a node not in the file", with_line(1, [](json& j) { j["linked"] = {999}; }), 400,
         2},
        {"chain to a node not in the file", with_line(2, [](json& j) { j["next"] = 998; }), 400, 3},
        {"repeated id", with_line(2, [&](json& j) { j["id"] = json::parse(lines[1])["id"]; }), 400,
         3},
        {"bad reference hash",
         with_line(1, [](json& j) { j["file_refs"][0]["hash"] = "../../etc"; }), 400, 2},
        {"truncated at a line", without(10), 400, 11},
        {"truncated in a line", good.substr(0, good.size() - 20), 400, 11},
        {"unknown task state", with_line(8, [](json& j) { j["status"] = "lost"; }), 400, 9},
        {"a line over 64 MiB", lines[0] + "\n\"" + std::string((size_t{64} << 20) + 10, 'x'), 400,
         2},
        {"gzip bomb", bomb, 400, std::nullopt, {{"Content-Encoding", "gzip"}}},
        {"not gzip", good, 400, std::nullopt, {{"Content-Encoding", "gzip"}}},
    };
    // A snapshot of every project file, to prove that no refused case left a trace.
    auto before = files_under(svc->root() / "projects");
    // Both routes, import as a new project and import into p1, are held to the same refusals.
    for (const auto& target :
         {std::string("/api/projects/import"), std::string("/api/projects/p1/import")}) {
        for (const auto& c : cases) {
            auto r = import(target, c.body, c.headers);
            EXPECT_EQ(r.status, c.status) << c.name << " " << target << ": " << r.body;
            // A refusal that is not JSON, or a success, is recorded as a failure for that case.
            if (r.status >= 400 && r.header("Content-Type") == "application/json") {
                json j = r.json();
                // Cases without a line must answer with "line": null.
                EXPECT_EQ(j["line"], c.line ? json(*c.line) : json(nullptr)) << c.name << ": " << j;
                if (c.line)
                    EXPECT_TRUE(j["error"].get<std::string>().starts_with(
                        "line " + std::to_string(*c.line) + ": "))
                        << c.name << ": " << j;
            } else {
                ADD_FAILURE() << c.name << " answered " << r.body;
            }
        }
    }
    EXPECT_EQ(files_under(svc->root() / "projects"), before);
    EXPECT_EQ(svc->state().graph->read()->size(), 7u);
    // And a wrong media type never reaches the reader.
    EXPECT_EQ(
        http_request(port, "POST", "/api/projects/import", good, {{"Content-Type", "text/plain"}})
            .status,
        415u);
}

// The import route is held to its own limits: a body far over the frame's buffered cap
// passes, and an upload that stalls is answered instead of waited on.
TEST_F(TransferTest, LargeBodiesStreamAndAStalledUploadIsAnswered) {
    // An upload that sends nothing for 300 ms counts as stalled.
    start([](app::ServiceConfig& c) {
        c.http_limits.streamed_body_stall = std::chrono::milliseconds(300);
    });
    {
        // The write handle is released at the end of this block, before the save below takes the
        // graph.
        auto g = svc->graph().write();
        // 7000 bulk notes plus the sample's 7 give the 7007 imported below.
        for (uint64_t i = 0; i < 7000; ++i)
            g->put(note(1000 + i, "bulk note " + std::to_string(i), {"knowledge"}));
    }
    // Saves the enlarged graph to disk before exporting it.
    ASSERT_TRUE(
        svc->state().store->save_graph_now(svc->state().store->origin(), "test")->has_value());
    std::string text = export_text();
    // The export exceeds 3 MiB, so the import body is that large as well.
    ASSERT_GT(text.size(), size_t{3} << 20);
    auto made = import("/api/projects/import?name=Big", text);
    ASSERT_EQ(made.status, 201u) << made.body.substr(0, 300);
    EXPECT_EQ(made.json()["imported"]["nodes"], 7007);

    test::HttpConnection conn(port);
    // Claims 100000 bytes but sends only 5000 and leaves the connection open.
    conn.send_raw(
        "POST /api/projects/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/x-ndjson\r\nContent-Length: 100000\r\n\r\n" +
        text.substr(0, 5000));
    // 30 s is far beyond the 300 ms stall limit, so a 408 here comes from the stall rule and not
    // from the client giving up.
    auto answer = conn.receive(std::chrono::seconds(30));
    EXPECT_EQ(answer.status, 408u) << answer.body;
}

// A service stopped while an import is still uploading stops: the handler reading the body
// is told the upload has ended instead of waiting for it.
TEST_F(TransferTest, StoppingDuringAnUploadDoesNotHang) {
    start();
    std::string text = export_text();
    test::HttpConnection conn(port);
    // The body is left unfinished, so the import handler is still reading when the service is
    // stopped.
    conn.send_raw(
        "POST /api/projects/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/x-ndjson\r\nContent-Length: 100000\r\n\r\n" +
        text.substr(0, 500));
    // The handler has the upload's first bytes once the project list answers after them.
    ASSERT_EQ(http_request(port, "GET", "/api/projects").status, 200u);
    // Destroying the service must return even though the upload never completes. If it waited for
    // the body, the test would hang here.
    svc.reset();
    EXPECT_FALSE(svc);
}

// Imports into an existing project: duplicates skipped on request, paths rewritten.
TEST_F(TransferTest, SkipDuplicatesAndRewritePaths) {
    start();
    std::string text = export_text();
    std::string src = (svc->root() / "src").string();
    // Every note and task of the export is already in p1, so skip_duplicates skips all of them.
    // rewrite replaces the src prefix with /elsewhere.
    auto r =
        import("/api/projects/p1/import?skip_duplicates=true&rewrite=" + src + ":/elsewhere", text);
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json()["skipped"], json({{"nodes", 7}, {"tasks", 3}}));
    EXPECT_EQ(svc->state().graph->read()->size(), 7u);

    auto blank = http_json(port, "POST", "/api/projects", {{"name", "Other"}}).json();
    std::string id = blank["id"];
    // Into an empty project without skipping: everything is imported with its paths rewritten.
    r = import("/api/projects/" + id + "/import?rewrite=" + src + ":/elsewhere", text);
    ASSERT_EQ(r.status, 201u) << r.body;
    auto g = load_project(svc->root(), id);
    size_t moved = 0;
    for (const auto& [nid, n] : g.nodes())
        for (const auto& ref : n.file_refs) {
            EXPECT_FALSE(ref.path.starts_with(src)) << ref.path;
            moved += ref.path.starts_with("/elsewhere/");
        }
    // Four references began under src: n1, n2 and n4 point at a.txt and n3 at gone.txt.
    EXPECT_EQ(moved, 4u);
}

// Exports taken while notes are being added are each one whole state: the count in the
// header matches the lines, every link resolves and every vector keeps its model.
TEST_F(TransferTest, AnExportDuringWritesIsOneState) {
    start();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Up to 400 notes, each linked to 101 and put in the Ollama space, while exports run
        // alongside.
        for (uint64_t i = 0; i < 400 && !stop; ++i) {
            auto done = svc->state().store->change_graph(
                svc->state().store->origin(), "test", [&](vectordb::Graph& g) {
                    // next_id is read inside the change, so each note gets an id no other note
                    // holds.
                    uint64_t id = g.next_id();
                    auto n = note(id, "written " + std::to_string(i), {"knowledge"});
                    n.linked = {101};
                    g.put(std::move(n), *g.find_space(kOllama));
                    return true;
                });
            ASSERT_TRUE(done);
        }
    });
    // Each of 20 exports is parsed as an import would parse it, without writing anything.
    for (int round = 0; round < 20; ++round) {
        std::string text = export_text();
        bool given = false;
        auto plan = store::read_import(
            [&](std::string& piece) -> std::expected<bool, store::ImportProblem> {
                if (given) return false;
                given = true;
                piece = text;
                return true;
            },
            false);
        ASSERT_TRUE(plan) << plan.error().text();
        for (const auto& n : plan->nodes)
            if (n.node.context.starts_with("written")) EXPECT_TRUE(n.space) << n.node.context;
    }
    // Stops the writer before joining, in case the exports finish before its 400 notes.
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace ekke
