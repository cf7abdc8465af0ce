// A real request from another host: a network namespace joined to this one by a veth
// pair. Needs root and iproute2; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/startup.hpp"
#include "temp_dir.hpp"

namespace ekke {
namespace {

// Runs `command` through the shell with stderr discarded and returns all it printed on stdout. If
// popen fails, the result is an empty string, which never equals a status the callers expect. The
// unique_ptr has pclose as its deleter, so the pipe is closed and the child reaped on every return
// path.
std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"),
                                               ::pclose);
    if (!pipe) return out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    return out;
}

class RemotePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp marks the test skipped and returns from SetUp, so the test body
        // never runs without a namespace.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
        if (std::system("command -v ip >/dev/null 2>&1 && command -v curl >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs iproute2 and curl";
        // The names carry the process id, so two runs of this binary at once do not collide. The
        // prefixes are short because Linux interface names are limited to 15 characters.
        std::string pid = std::to_string(::getpid());
        ns_ = "ekke-t" + pid;
        host_if_ = "ekh" + pid;
        peer_if_ = "ekp" + pid;
        // A /30 of the test-network range, on our own veth pair only.
        std::string setup = "ip netns add " + ns_ + " && ip link add " + host_if_ +
                            " type veth peer name " + peer_if_ + " && ip link set " + peer_if_ +
                            " netns " + ns_ + " && ip addr add 198.18.77.1/30 dev " + host_if_ +
                            " && ip link set " + host_if_ + " up && ip netns exec " + ns_ +
                            " ip addr add 198.18.77.2/30 dev " + peer_if_ + " && ip netns exec " +
                            ns_ + " ip link set " + peer_if_ + " up && ip netns exec " + ns_ +
                            " ip link set lo up";
        // A failed step may leave some of the objects behind. ns_ is already set at this point, so
        // TearDown really runs its deletes before the skip.
        if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
            TearDown();
            GTEST_SKIP() << "could not create a network namespace here";
        }
        created_ = true;
    }
    void TearDown() override {
        // An empty ns_ means SetUp skipped before naming anything, or TearDown already ran, since
        // it clears ns_ at its end. The teardown after a failed setup is therefore not repeated
        // when gtest calls TearDown again.
        if (ns_.empty()) return;
        // Deleting one veth end removes its peer too. The two commands are joined with ';', so the
        // namespace is deleted even when the link is already gone.
        std::system(("ip link del " + host_if_ + " >/dev/null 2>&1; ip netns del " + ns_ +
                     " >/dev/null 2>&1")
                        .c_str());
        ns_.clear();
    }
    // Returns only the HTTP status as text, for example "401": the body goes to /dev/null and -w
    // prints the code. `header` becomes one -H option, while `more` is spliced in raw so callers
    // can pass several quoted options. If curl cannot connect it prints "000", so a connection
    // failure shows up as a status mismatch.
    std::string curl_from_peer(uint16_t port, const std::string& path,
                               const std::string& header = "", const std::string& more = "") {
        std::string cmd = "ip netns exec " + ns_ +
                          " curl -s --max-time 20 -o /dev/null -w '%{http_code}' " + more + " ";
        if (!header.empty()) cmd += "-H '" + header + "' ";
        return run(cmd + "http://198.18.77.1:" + std::to_string(port) + path);
    }
    // The service in `dir`, started and listening on this host's end of the veth pair.
    static Result<app::RunningService> start_on_host_address(const test::TempDir& dir) {
        app::ServiceConfig config;
        config.root = dir.path();
        std::ostringstream err;
        // Binds to the host end's address rather than loopback, so every request sent from the
        // namespace comes from another address, as another machine's would.
        auto svc = app::start_service(config, {"198.18.77.1", 0, 2, 4, {}}, err);
        // Whatever start_service wrote to `err` is appended to the failure text, so the ASSERT
        // message in the test shows it.
        if (!svc) return fail(svc.error() + " (" + err.str() + ")");
        // The server is started before the Result is returned, so tests can send requests right
        // away.
        svc->server->start();
        return svc;
    }
    // The whole answer, headers included (curl -i), of a request made from the peer.
    std::string curl_answer_from_peer(uint16_t port, const std::string& path,
                                      const std::string& args) {
        // With -i the returned text starts with the status line and headers, ahead of the body.
        // The MCP test checks the status line and reads the session id from these headers.
        return run("ip netns exec " + ns_ + " curl -s -i --max-time 20 " + args +
                   " http://198.18.77.1:" + std::to_string(port) + path);
    }
    // Set in SetUp and cleared by TearDown. An empty ns_ is what tells TearDown there is nothing
    // to delete.
    std::string ns_, host_if_, peer_if_;
    bool created_ = false;
};

TEST_F(RemotePeer, NeedsThePairingTokenOnEveryPath) {
    test::TempDir dir;
    auto svc = start_on_host_address(dir);
    ASSERT_TRUE(svc) << svc.error();
    uint16_t port = svc->server->port();
    std::string token = *svc->state.pairing_token;

    // Without the token every path answers 401 before routing, so an unknown path gets 401 and not
    // 404.
    EXPECT_EQ(curl_from_peer(port, "/api/version"), "401");
    EXPECT_EQ(curl_from_peer(port, "/mcp"), "401");
    EXPECT_EQ(curl_from_peer(port, "/no/such/path"), "401");
    // The scheme word is compared case-sensitively: "bearer" in lower case is refused like a
    // missing token.
    EXPECT_EQ(curl_from_peer(port, "/api/version", "Authorization: bearer " + token), "401");
    EXPECT_EQ(curl_from_peer(port, "/api/version", "Authorization: Bearer " + token), "200");
    // With the token, requests reach routing: an unknown path gives 404, and /api/pairing refuses
    // this remote caller with 403.
    EXPECT_EQ(curl_from_peer(port, "/no/such/path", "Authorization: Bearer " + token), "404");
    EXPECT_EQ(curl_from_peer(port, "/api/pairing", "Authorization: Bearer " + token), "403");

    // Refused on the head alone, whatever the body's size: 401 without the token, and
    // only a caller with it learns the body is too large.
    std::string big = (dir.path() / "big.json").string();
    // 3 MiB of spaces, large enough that an authorized caller gets 413 for this body.
    test::write_text(big, std::string(3 * 1024 * 1024, ' '));
    std::string upload =
        "-H 'Expect: 100-continue' -H 'Content-Type: application/json' --data-binary @" + big;
    EXPECT_EQ(curl_from_peer(port, "/api/vector-db/add-node", "", upload), "401");
    EXPECT_EQ(
        curl_from_peer(port, "/api/vector-db/add-node", "Authorization: Bearer " + token, upload),
        "413");
    // Stopped here, before the fixture's TearDown removes the interface whose address the server
    // is bound to.
    svc->server->stop();
}

// A browser on the other machine loads the dashboard from the service's address (its
// requests carry that address as Origin) and an agent there calls /mcp by that address.
TEST_F(RemotePeer, ADashboardAndAnAgentOnAnotherMachineWorkWithTheToken) {
    test::TempDir dir;
    auto svc = start_on_host_address(dir);
    ASSERT_TRUE(svc) << svc.error();
    uint16_t port = svc->server->port();
    const std::string bearer = "Authorization: Bearer " + *svc->state.pairing_token;
    const std::string self = "Origin: http://198.18.77.1:" + std::to_string(port);

    // Dashboard files are served to a same-origin request without the token; the /api routes are
    // not.
    EXPECT_EQ(curl_from_peer(port, "/", self), "200");
    EXPECT_EQ(curl_from_peer(port, "/js/main.js", self), "200");
    EXPECT_EQ(curl_from_peer(port, "/api/projects", self), "401");
    // Both headers go through `more`, because curl_from_peer puts its `header` argument into a
    // single -H option.
    EXPECT_EQ(curl_from_peer(port, "/api/projects", "", "-H '" + self + "' -H '" + bearer + "'"),
              "200");
    EXPECT_EQ(
        curl_from_peer(port, "/api/projects", "",
                       "-H '" + self + "' -H '" + bearer +
                           "' -H 'Content-Type: application/json' -d '{\"name\":\"Remote\"}'"),
        "201");
    // An Origin that is not the service's own address is refused with 403 even when the token is
    // valid.
    EXPECT_EQ(curl_from_peer(port, "/api/projects", "",
                             "-H 'Origin: http://198.18.77.2:8080' -H '" + bearer + "'"),
              "403");

    const std::string mcp_headers =
        "-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' ";
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"remote","version":"1"}}})";
    EXPECT_EQ(curl_from_peer(port, "/mcp", "", mcp_headers + "-d '" + init + "'"), "401");
    std::string opened =
        curl_answer_from_peer(port, "/mcp", mcp_headers + "-H '" + bearer + "' -d '" + init + "'");
    // rfind with position 0 is a prefix test: the answer must begin with this status line.
    ASSERT_EQ(opened.rfind("HTTP/1.1 200", 0), 0u) << opened;
    EXPECT_NE(opened.find("\"serverInfo\""), std::string::npos) << opened;
    // The header's letter case is not fixed, so both spellings are tried. 16 is the length of
    // "mcp-session-id: ".
    size_t at = opened.find("mcp-session-id: ");
    if (at == std::string::npos) at = opened.find("Mcp-Session-Id: ");
    ASSERT_NE(at, std::string::npos) << opened;
    // The session id runs from just after the header name up to the carriage return that ends the
    // header line.
    std::string session = opened.substr(at + 16, opened.find('\r', at) - at - 16);
    const std::string on_session =
        mcp_headers + "-H '" + bearer + "' -H 'Mcp-Session-Id: " + session + "' ";
    // The notification has no id, and the server acknowledges it with 202.
    EXPECT_EQ(curl_from_peer(
                  port, "/mcp", "",
                  on_session + R"(-d '{"jsonrpc":"2.0","method":"notifications/initialized"}')"),
              "202");
    std::string listed = curl_answer_from_peer(
        port, "/mcp", on_session + R"(-d '{"jsonrpc":"2.0","id":2,"method":"tools/list"}')");
    EXPECT_EQ(listed.rfind("HTTP/1.1 200", 0), 0u) << listed;
    EXPECT_NE(listed.find("\"spread_search_context\""), std::string::npos) << listed;
    svc->server->stop();
}

}  // namespace
}  // namespace ekke
