#pragma once
// The search tools: the search itself is the knowledge module's; these format the hits
// with one staleness checker per call.
#include <string>

#include "knowledge/context.hpp"
#include "mcp/catalogue.hpp"

namespace ekke::mcp {

std::string search_context(const knowledge::Context& context, const SearchContextParams& params);
// Search by words; the scores shown are relative to the best (1.00 first).
std::string search_keywords(const knowledge::Context& context, const SearchKeywordsParams& params);
std::string spread_search_context(const knowledge::Context& context,
                                  const SpreadSearchParams& params);
std::string locate(const knowledge::Context& context, const LocateParams& params);
std::string search_inferences(const knowledge::Context& context,
                              const SearchInferencesParams& params);
std::string search_plans(const knowledge::Context& context, const SearchPlansParams& params);
std::string search_knowledge(const knowledge::Context& context,
                             const SearchKnowledgeParams& params);

}  // namespace ekke::mcp
