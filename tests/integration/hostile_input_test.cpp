// Malformed and oversized input from callers: refused with the usual answers while
// the service keeps serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "test_service.hpp"
#include "util/json_parse.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_request;

const test::HeaderList kJson = {{"Content-Type", "application/json"}};
const test::HeaderList kMcp = {{"Content-Type", "application/json"},
                               {"Accept", "application/json, text/event-stream"}};

// 100,000 levels of nesting: far beyond the limit and any stack.
std::string bomb(const std::string& open = "{\"a\":", char close = '}') {
    std::string out;
    for (int i = 0; i < 100000; ++i) out += open;
    out += "1";
    out += std::string(100000, close);
    return out;
}

struct HostileInputTest : ::testing::Test {
    fake::FakeOllama ollama;
    std::unique_ptr<test::TestService> svc;
    uint16_t port = 0;

    void SetUp() override {
        svc = std::make_unique<test::TestService>(
            test::one_active_project,
            [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama.base_url(); });
        port = svc->port();
    }
    void expect_still_serving() {
        auto v = http_request(port, "GET", "/api/version");
        EXPECT_EQ(v.status, 200u);
        EXPECT_EQ(v.body, R"({"version":"0.2.8"})");
    }
};

TEST_F(HostileInputTest, DeepNestingIsRefusedOnEveryEntry) {
    struct Case {
        std::string target, body;
        test::HeaderList headers;
    } cases[] = {
        {"/api/projects", bomb(), kJson},
        {"/api/projects", "{\"name\":" + bomb("[", ']') + "}", kJson},
        {"/api/vector-db/add-node", "{\"context\":\"x\",\"files\":" + bomb("[", ']') + "}", kJson},
        {"/mcp", bomb("[", ']'), kMcp},
        {"/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + bomb() + "}", kMcp},
    };
    for (const auto& c : cases) {
        auto res = http_request(port, "POST", c.target, c.body, c.headers);
        EXPECT_EQ(res.status, 400u) << c.target;
        if (c.target == "/mcp") {
            auto err = json::parse(res.body);
            EXPECT_EQ(err["error"]["code"], -32700);
            EXPECT_TRUE(err["error"]["message"].get<std::string>().starts_with(
                "Parse error: recursion limit exceeded at line 1 column "))
                << err.dump();
        } else {
            EXPECT_TRUE(
                res.body.starts_with("Failed to parse the request body as JSON: recursion limit "
                                     "exceeded at line 1 column "))
                << res.body.substr(0, 200);
        }
        expect_still_serving();
    }
    EXPECT_EQ(http_request(port, "GET", "/api/projects").json().size(), 1u)
        << "nothing was created";
}

TEST_F(HostileInputTest, BadFilesEntriesAreNamedNotPrinted) {
    // Within the nesting limit, a list inside `files` is refused by its kind and place.
    std::string nested_entry = std::string(30, '[') + "\"/a\"" + std::string(30, ']');
    auto res = http_request(port, "POST", "/api/vector-db/add-node",
                            R"({"context":"x","files":["/ok",)" + nested_entry + "]}", kJson);
    EXPECT_EQ(res.status, 422u);
    EXPECT_EQ(res.body,
              "Failed to deserialize the JSON body into the target type: invalid files entry: "
              "sequence at index 1");
    // JSON inside a `files` text goes through the same limit; too deep it is a plain path.
    res = test::http_json(port, "POST", "/api/vector-db/add-node",
                          {{"context", "x"}, {"files", bomb("[", ']')}});
    EXPECT_EQ(res.status, 400u) << res.body.substr(0, 200);
    EXPECT_TRUE(res.body.starts_with("file paths must be absolute")) << res.body.substr(0, 200);
    expect_still_serving();
}

// A FIFO with no writer, an endless device and a directory are refused at once as
// unreadable; the reference is kept without a hash, as for a missing file.
TEST_F(HostileInputTest, ReferencesToSpecialFilesAreWarningsNotHangs) {
    fs::path fifo = svc->root() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path dir = svc->root() / "projects";
    fs::path plain = svc->root() / "plain.txt";
    test::write_text(plain, "one\ntwo\n");
    const std::string special[] = {fifo.string(), "/dev/zero", dir.string()};

    // More requests than the service has workers: a blocked read would starve them all.
    for (int round = 0; round < 20; ++round) {
        auto res =
            test::http_json(port, "POST", "/api/vector-db/add-node",
                            {{"context", "c" + std::to_string(round)},
                             {"files", {special[0], special[1], special[2], plain.string()}}});
        ASSERT_EQ(res.status, 201u) << res.body;
        auto warnings = res.json()["warnings"];
        ASSERT_EQ(warnings.size(), 3u) << res.body;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(
                warnings[i].get<std::string>().starts_with("could not read " + special[i] + " ("))
                << warnings[i];
    }
    expect_still_serving();

    auto graph = svc->state().graph->read();
    ASSERT_EQ(graph->size(), 20u);
    for (const auto& [id, node] : graph->nodes()) {
        ASSERT_EQ(node.file_refs.size(), 4u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_FALSE(node.file_refs[i].hash) << node.file_refs[i].path;
        EXPECT_TRUE(node.file_refs[3].hash);
    }
}

}  // namespace
}  // namespace ekke
