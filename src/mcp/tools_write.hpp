#pragma once
// The knowledge-writing tools. References are built and texts embedded before any
// graph lock is taken; the change and the rewrite of the graph file happen under
// one hold of the manifest read lock and the graph write lock.
#include <string>

#include "mcp/catalogue.hpp"
#include "mcp/tool_server.hpp"

namespace ekke::mcp {

std::string add_knowledge(const ToolServer& server, const AddKnowledgeParams& params);
std::string save_inference(const ToolServer& server, const SaveInferenceParams& params);
std::string save_plan(const ToolServer& server, const SavePlanParams& params);
std::string refresh_source(const ToolServer& server, const RefreshSourceParams& params);

}  // namespace ekke::mcp
