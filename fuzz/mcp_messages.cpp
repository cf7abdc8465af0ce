// The MCP message path: the POST body of /mcp through the transport (JSON parse,
// JSON-RPC decode, batches, session rules) into the tool catalogue, which decodes each
// tool's arguments. The tool bodies are stand-ins that echo the decoded record, so
// no graph, model or file is touched.
// First byte: bit 0 set sends the body in an initialised session, otherwise as the
// session's first message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "http/event_stream.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/transport.hpp"

using namespace ekke;

namespace {

template <class P>
std::function<std::string(const P&)> echo() {
    return [](const P& p) {
        return mcp::recorded_args(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
}

mcp::ToolBodies echo_bodies() {
    return {echo<mcp::SearchInferencesParams>(), echo<mcp::SaveInferenceParams>(),
            echo<mcp::SearchContextParams>(),    echo<mcp::SearchKeywordsParams>(),
            echo<mcp::SpreadSearchParams>(),     echo<mcp::LocateParams>(),
            echo<mcp::SavePlanParams>(),         echo<mcp::SearchPlansParams>(),
            echo<mcp::SearchKnowledgeParams>(),  echo<mcp::AddKnowledgeParams>(),
            echo<mcp::RefreshSourceParams>(),    echo<mcp::EnqueueParams>(),
            echo<mcp::GetNextTaskParams>(),      echo<mcp::CompleteTaskParams>()};
}

http::Request post(std::string body) {
    http::Request r;
    r.method = "POST";
    r.path = "/mcp";
    r.peer = {"127.0.0.1", 40000};
    r.headers = {{"Host", "localhost:47821"},
                 {"Accept", "application/json, text/event-stream"},
                 {"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// Drains an event-stream answer; a finished stream must come out whole.
void drain(const http::Response& response) {
    if (!response.stream) return;
    auto batch = response.stream->take();
    FUZZ_CHECK(batch.finished);
    for (const auto& frame : batch.frames) FUZZ_CHECK(frame.ends_with("\n\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    mcp::McpTransport transport([] { return mcp::tool_session(echo_bodies()); });
    http::Request request = post(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (data[0] & 1) {
        auto init = transport.handle(post(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})"));
        FUZZ_CHECK(init.status == 200);
        auto id = init.header("Mcp-Session-Id");
        FUZZ_CHECK(id.has_value());
        request.headers.emplace_back("Mcp-Session-Id", std::string(*id));
        drain(init);
    }
    auto response = transport.handle(request);
    FUZZ_CHECK(response.status != 500);
    drain(response);
    return 0;
}
