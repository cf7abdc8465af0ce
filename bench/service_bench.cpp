// The service end to end, in-process on a loopback port with a fake Ollama answering
// embeddings at once:
//  - one MCP search_context call over HTTP on a 10k graph, next to the scan alone and the
//    embedding call alone, so the time spent outside the scan is visible;
//  - REST search latency on a 100k graph while another client keeps adding nodes (each
//    add saves the whole graph), next to the same search on an idle service;
//  - the same search while one long text (about 2,000 chunks) is added.
//  - cheap routes (project list, MCP get_next_task) while searches wait on a model server
//    that never answers, next to the same routes on an idle service, with the production
//    pool size.
#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "common.hpp"
#include "fake_ollama.hpp"
#include "http_client.hpp"
#include "hung_server.hpp"
#include "mcp_client.hpp"
#include "test_service.hpp"

namespace ekke::bench {
namespace {

using nlohmann::json;

struct Service {
    Service()
        : svc({}, [this](app::ServiceConfig& c) { c.endpoints.ollama_base = ollama.base_url(); }) {
        ollama.set_embedding_dims(kDim);
    }
    fake::FakeOllama ollama;
    test::TestService svc;
};

// One tools/call on a kept-alive connection, as MCP clients send them; the answer's text.
std::string call_tool(test::HttpConnection& conn, const std::string& session, int id,
                      const std::string& tool, const json& arguments,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    json call = {{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", arguments}}}};
    conn.send("POST", "/mcp", call.dump(),
              {{"Accept", "application/json, text/event-stream"},
               {"Content-Type", "application/json"},
               {"Mcp-Session-Id", session}});
    auto r = conn.receive(timeout);
    for (const json& msg : test::sse_messages(r.body))
        if (msg.value("id", -1) == id) return msg["result"]["content"][0].value("text", "");
    return {};
}

void mcp_search_context() {
    Service s;
    fill_graph(*s.svc.graph().write(), 10'000);
    test::McpClient mcp(s.svc.port());
    mcp.initialize();
    const std::string text = "how are queue tasks persisted";
    test::HttpConnection conn(s.svc.port());
    int id = 100;
    auto calls = time_runs(1000, 20.0, [&] {
        if (call_tool(conn, mcp.session_id(), ++id, "search_context", {{"query", text}, {"k", 3}})
                .empty())
            std::printf("empty answer\n");
    });
    // A tool that needs neither the model nor the scan: the transport's own floor.
    auto cheap = time_runs(1000, 10.0, [&] {
        if (call_tool(conn, mcp.session_id(), ++id, "get_next_task", json::object()).empty())
            std::printf("empty answer\n");
    });
    auto fresh = time_runs(300, 10.0, [&] {
        if (mcp.call_text("search_context", {{"query", text}, {"k", 3}}).empty())
            std::printf("empty answer\n");
    });
    auto query = s.svc.state().embedder->read()->embed(text);
    if (!query) return;
    auto scan = time_runs(1000, 10.0,
                          [&] { (void)s.svc.state().graph->read()->graph_search_node(*query, 3); });
    auto embed = time_runs(1000, 10.0, [&] { (void)s.svc.state().embedder->read()->embed(text); });
    double med = median(calls), p99 = quantile(calls, 0.99), sc = median(scan), em = median(embed);
    report("MCP search_context 10k, median", fmt("%.3f ms", med * 1e3),
           fmt("scan alone %.3f ms", sc * 1e3),
           fmt("%.0f%% outside the scan", 100 * (med - sc) / med));
    report("MCP search_context 10k, p99", fmt("%.3f ms", p99 * 1e3),
           fmt("fake embedding call %.3f ms", em * 1e3),
           fmt("transport+format %.3f ms", (med - sc - em) * 1e3));
    report("MCP get_next_task (no model, no scan), median", fmt("%.3f ms", median(cheap) * 1e3), "",
           "");
    report("MCP search_context 10k, new connection each",
           fmt("median %.3f ms", median(fresh) * 1e3), fmt("kept alive %.3f ms", med * 1e3),
           fmt("%.2fx", median(fresh) / med));
}

double rest_search(uint16_t port, test::HttpConnection& conn) {
    (void)port;
    double t0 = now_s();
    conn.send("POST", "/api/vector-db/search",
              json{{"query", "queue persistence"}, {"k", 10}}.dump(),
              {{"Content-Type", "application/json"}});
    auto r = conn.receive();
    if (r.status != 200) std::printf("search answered %u\n", r.status);
    return now_s() - t0;
}

// An active project holding 100k nodes, so every add saves the whole graph as it would
// for a user; returns the times of 30 searches with nothing else running.
std::vector<double> active_100k(Service& s) {
    uint16_t port = s.svc.port();
    auto made = test::http_request(port, "POST", "/api/projects", R"({"name":"bench"})",
                                   {{"Content-Type", "application/json"}});
    std::string id = json::parse(made.body).value("id", "");
    if (test::http_request(port, "POST", "/api/projects/" + id + "/switch").status != 200)
        std::printf("could not make an active project; adds will be refused\n");
    fill_graph(*s.svc.graph().write(), 100'000);
    test::HttpConnection conn(port);
    std::vector<double> idle;
    for (int i = 0; i < 30; ++i) idle.push_back(rest_search(port, conn));
    return idle;
}

void search_while_adding() {
    Service s;
    uint16_t port = s.svc.port();
    std::vector<double> idle = active_100k(s);
    test::HttpConnection conn(port);

    std::atomic<bool> adding{true};
    std::atomic<int> added{0};
    std::vector<double> add_times;
    std::thread writer([&] {
        test::HttpConnection wconn(port);
        double start = now_s();
        // Bounded: at most 8 adds or 60 s.
        for (int i = 0; i < 8 && now_s() - start < 60; ++i) {
            double t0 = now_s();
            wconn.send("POST", "/api/vector-db/add-node",
                       json{{"context", "added while searching " + std::to_string(i)}}.dump(),
                       {{"Content-Type", "application/json"}});
            if (wconn.receive().status == 201) ++added;
            add_times.push_back(now_s() - t0);
        }
        adding = false;
    });
    std::vector<double> busy;
    double start = now_s();
    while (adding && busy.size() < 5000 && now_s() - start < 90)
        busy.push_back(rest_search(port, conn));
    writer.join();
    report("REST search 100k while adding (" + std::to_string(added.load()) + " adds)",
           fmt("median %.1f ms", median(busy) * 1e3) + fmt(" p90 %.1f", quantile(busy, 0.9) * 1e3),
           fmt("idle median %.1f ms", median(idle) * 1e3),
           fmt("%.2fx", median(busy) / median(idle)));
    report("add-node at 100k (embed, link scan, save)",
           fmt("median %.0f ms", median(add_times) * 1e3),
           fmt("%.0f searches meanwhile", double(busy.size())), "");
}

// One add-node of a long text (about 2,000 chunks) on a 100k graph, with searches from
// another client meanwhile: the searches should run at about their idle speed while the
// chunk links are scored, and only wait for the insert itself and the save.
void search_while_adding_large_text() {
    Service s;
    uint16_t port = s.svc.port();
    std::vector<double> idle = active_100k(s);
    test::HttpConnection conn(port);

    std::string text;
    for (int i = 0; text.size() < 900'000; ++i)
        text += "Sentence " + std::to_string(i) + " of a long design document about module " +
                std::to_string(i % 113) + " and how it keeps its state on disk. ";
    std::atomic<bool> adding{true};
    double add_time = 0;
    size_t chunks = 0;
    std::thread writer([&] {
        test::HttpConnection wconn(port);
        double t0 = now_s();
        wconn.send("POST", "/api/vector-db/add-node", json{{"context", text}}.dump(),
                   {{"Content-Type", "application/json"}});
        auto r = wconn.receive();
        add_time = now_s() - t0;
        if (r.status == 201)
            chunks = json::parse(r.body)["ids"].size();
        else
            std::printf("large add answered %u: %s\n", r.status, r.body.substr(0, 200).c_str());
        adding = false;
    });
    std::vector<double> busy;
    double start = now_s();
    while (adding && busy.size() < 20000 && now_s() - start < 300)
        busy.push_back(rest_search(port, conn));
    writer.join();
    report("REST search 100k during a " + std::to_string(chunks) + "-chunk add",
           fmt("median %.1f ms", median(busy) * 1e3) + fmt(" max %.0f", quantile(busy, 1.0) * 1e3),
           fmt("idle median %.1f ms", median(idle) * 1e3),
           fmt("%.2fx", median(busy) / median(idle)));
    report("add-node of that text at 100k", fmt("%.1f s", add_time),
           fmt("%.0f searches meanwhile", double(busy.size())), "");
}

// Latency of `call` (seconds), up to `runs` runs or `budget_s`; stops at the first call
// that gets no answer within the client's limit, and says so.
struct Latencies {
    std::vector<double> seconds;
    bool blocked = false;
};
Latencies measure(size_t runs, double budget_s, const std::function<bool()>& call) {
    Latencies out;
    double start = now_s();
    for (size_t i = 0; i < runs && now_s() - start < budget_s; ++i) {
        double t0 = now_s();
        bool answered = false;
        try {
            answered = call();
        } catch (const std::exception&) {
        }
        if (!answered) {
            out.blocked = true;
            break;
        }
        out.seconds.push_back(now_s() - t0);
    }
    return out;
}

std::string latency_text(const Latencies& l, double limit_s) {
    if (l.seconds.empty()) return fmt("no answer within %.0f s", limit_s);
    std::string text = fmt("median %.2f ms", median(l.seconds) * 1e3) +
                       fmt(" p99 %.2f", quantile(l.seconds, 0.99) * 1e3);
    if (l.blocked) text += fmt(", then blocked (%.0f answered)", double(l.seconds.size()));
    return text;
}

void cheap_routes_while_model_hangs() {
    constexpr int kHanging = 24;  // more than the production pool of 16 on two cores
    constexpr auto kLimit = std::chrono::seconds(5);
    fake::HungServer hung(64);
    test::TempDir dir;
    app::ServiceConfig config;
    config.root = dir.path();
    config.endpoints = {hung.base_url(), hung.base_url(), hung.base_url()};
    std::ostringstream err;
    http::ServerOptions listen;  // I/O threads and worker pool: the production defaults
    listen.address = "127.0.0.1";
    listen.port = 0;
    auto service = app::start_service(config, listen, err);
    if (!service) {
        std::printf("service failed to start: %s\n", service.error().c_str());
        return;
    }
    service->server->start();
    uint16_t port = service->server->port();
    test::McpClient mcp(port);
    mcp.initialize();

    int id = 1000;
    auto projects = [&](test::HttpConnection& conn) {
        conn.send("GET", "/api/projects");
        return conn.receive(kLimit).status == 200;
    };
    auto next_task = [&](test::HttpConnection& conn) {
        return !call_tool(conn, mcp.session_id(), ++id, "get_next_task", json::object(), kLimit)
                    .empty();
    };
    auto run = [&](auto& call) {
        test::HttpConnection conn(port);
        return measure(300, 5.0, [&] { return call(conn); });
    };
    auto idle_projects = run(projects);
    auto idle_task = run(next_task);

    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kHanging; ++i)
        clients.emplace_back([&] {
            try {
                test::HttpConnection conn(port);
                conn.send("POST", "/api/vector-db/search", json{{"query", "q"}, {"k", 1}}.dump(),
                          {{"Content-Type", "application/json"}});
                if (conn.receive(std::chrono::seconds(150)).status == 503) ++refused;
            } catch (const std::exception&) {
            }
        });
    // Every search that can reach the model server is waiting on it before measuring.
    fake::eventually([&] { return hung.held() >= 16 && hung.held() + refused.load() >= kHanging; },
                     std::chrono::seconds(20));
    size_t waiting = hung.held();
    auto busy_projects = run(projects);
    auto busy_task = run(next_task);

    hung.release();
    for (auto& t : clients) t.join();
    service->server->stop();

    double limit_s = std::chrono::duration<double>(kLimit).count();
    report("GET /api/projects, " + std::to_string(waiting) + " model calls hanging",
           latency_text(busy_projects, limit_s), "idle " + latency_text(idle_projects, limit_s),
           fmt("%.0f searches refused at once", double(refused.load())));
    report("MCP get_next_task, model calls hanging", latency_text(busy_task, limit_s),
           "idle " + latency_text(idle_task, limit_s), "");
}

}  // namespace

void mcp_benchmarks() {
    mcp_search_context();
}
void large_add_benchmarks() {
    search_while_adding_large_text();
}

void service_benchmarks() {
    mcp_search_context();
    search_while_adding();
    search_while_adding_large_text();
    cheap_routes_while_model_hangs();
}

void hung_model_benchmarks() {
    cheap_routes_while_model_hangs();
}

}  // namespace ekke::bench
