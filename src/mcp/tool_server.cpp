#include "mcp/tool_server.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "mcp/failure_text.hpp"
#include "mcp/tools_queue.hpp"
#include "mcp/tools_search.hpp"
#include "mcp/tools_write.hpp"

namespace ekke::mcp {

namespace {

// Wraps a tool function so that the call is recorded with the arguments as the caller
// gave them (taken before any work) and the full answer. A call abandoned by an
// exception (a poisoned lock) is not recorded.
template <class Server, class P>
std::function<std::string(const P&)> logged(const ToolServer& server, std::string_view name,
                                            std::string (*body)(const Server&, const P&)) {
    return [server, name, body](const P& params) {
        json args = recorded_args(params);
        take_call_failed();
        std::string answer = body(server, params);
        bool failed = take_call_failed();
        server.mcp_log.record(std::string(name), std::move(args), answer,
                              *server.client_name->read(), failed);
        return answer;
    };
}

}  // namespace

ToolServer ToolServer::from(const knowledge::Context& context, McpLogStore log) {
    return ToolServer{context, std::move(log)};
}

ToolBodies ToolServer::bodies() const {
    ToolBodies b;
    b.search_inferences = logged(*this, "search_inferences", &mcp::search_inferences);
    b.search_context = logged(*this, "search_context", &mcp::search_context);
    b.search_keywords = logged(*this, "search_keywords", &mcp::search_keywords);
    b.spread_search_context = logged(*this, "spread_search_context", &mcp::spread_search_context);
    b.locate = logged(*this, "locate", &mcp::locate);
    b.search_plans = logged(*this, "search_plans", &mcp::search_plans);
    b.search_knowledge = logged(*this, "search_knowledge", &mcp::search_knowledge);
    b.save_inference = logged(*this, "save_inference", &mcp::save_inference);
    b.save_plan = logged(*this, "save_plan", &mcp::save_plan);
    b.add_knowledge = logged(*this, "add_knowledge", &mcp::add_knowledge);
    b.refresh_source = logged(*this, "refresh_source", &mcp::refresh_source);
    b.enqueue = logged(*this, "enqueue", &mcp::enqueue);
    b.get_next_task = logged(*this, "get_next_task", &mcp::get_next_task);
    b.complete_task = logged(*this, "complete_task", &mcp::complete_task);
    return b;
}

SessionFactory tool_session_factory(const knowledge::Context& context, McpLogStore log) {
    ToolServer prototype = ToolServer::from(context, std::move(log));
    return [prototype] {
        ToolServer server(prototype);
        server.client_name = std::make_shared<Locked<std::string>>("mcp client name");
        McpSession session = tool_session(server.bodies());
        // The client's name is taken from its initialize, before any tool call it makes.
        session.handle_request = [inner = std::move(session.handle_request),
                                  name = server.client_name](const std::string& method,
                                                             const json& params) {
            if (method == "initialize")
                *name->write() = client_info_from(params, SessionLimits{}.client_text_bytes).name;
            return inner(method, params);
        };
        return session;
    };
}

}  // namespace ekke::mcp
