#pragma once
// The search tools: embed the query (no lock held during the call), run one graph
// search under the graph read lock, then format the copies with one staleness
// checker per call.
#include <string>

#include "mcp/catalogue.hpp"
#include "mcp/tool_server.hpp"

namespace ekke::mcp {

std::string search_context(const ToolServer& server, const SearchContextParams& params);
std::string spread_search_context(const ToolServer& server, const SpreadSearchParams& params);
std::string locate(const ToolServer& server, const LocateParams& params);
std::string search_inferences(const ToolServer& server, const SearchInferencesParams& params);
std::string search_plans(const ToolServer& server, const SearchPlansParams& params);
std::string search_knowledge(const ToolServer& server, const SearchKnowledgeParams& params);

// The prompt that asks a chat model for a hypothetical answer document.
std::string hyde_prompt(const std::string& query);

}  // namespace ekke::mcp
