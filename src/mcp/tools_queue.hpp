#pragma once
// The queue tools: add a research task, take the next one, mark one done. Every
// change is saved to the active project's queue file at once and announced to the
// event stream after the save.
#include <string>

#include "mcp/catalogue.hpp"
#include "mcp/tool_server.hpp"

namespace ekke::mcp {

std::string enqueue(const ToolServer& server, const EnqueueParams& params);
std::string get_next_task(const ToolServer& server, const GetNextTaskParams& params);
std::string complete_task(const ToolServer& server, const CompleteTaskParams& params);

}  // namespace ekke::mcp
