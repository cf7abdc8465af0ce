#pragma once
// The knowledge-writing tools: decode, call the knowledge module, answer in tool text.
#include <string>

#include "mcp/catalogue.hpp"
#include "mcp/tool_server.hpp"

namespace ekke::mcp {

std::string add_knowledge(const ToolServer& server, const AddKnowledgeParams& params);
std::string save_inference(const ToolServer& server, const SaveInferenceParams& params);
std::string save_plan(const ToolServer& server, const SavePlanParams& params);
std::string refresh_source(const ToolServer& server, const RefreshSourceParams& params);

}  // namespace ekke::mcp
