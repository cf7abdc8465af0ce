#include "mcp/tools_search.hpp"

#include <optional>
#include <vector>

#include "knowledge/search.hpp"
#include "mcp/failure_text.hpp"
#include "mcp/format.hpp"

namespace ekke::mcp {

namespace {

constexpr size_t kContextK = 3;
constexpr size_t kListK = 5;

std::string join_blocks(const std::vector<vectordb::ScoredNode>& hits,
                        std::optional<size_t> max_chars) {
    vectordb::StalenessChecker checker;
    for (const auto& hit : hits) checker.expect(hit.node.file_refs);
    std::string text;
    for (const auto& hit : hits) {
        if (!text.empty()) text += "\n\n";
        text += format_node(hit.node, hit.score, max_chars, checker);
    }
    return text;
}

// The answer, then, when the search left notes out, a last line saying so.
std::string with_notice(std::string text, const knowledge::Unsearched& unsearched) {
    if (unsearched.empty()) return text;
    return text + "\n\n" + unsearched.notice();
}

// Search, then format the blocks with their scores.
std::string scored_search(const knowledge::Context& context, const std::string& query,
                          knowledge::NodeFilter filter, size_t k, std::optional<size_t> max_chars,
                          const char* empty_answer) {
    auto found = knowledge::search(context, query, k, filter);
    if (!found) return tool_text(found.error());
    if (found->hits.empty()) return with_notice(empty_answer, found->unsearched);
    return with_notice(join_blocks(found->hits, max_chars), found->unsearched);
}

}  // namespace

std::string search_context(const knowledge::Context& context, const SearchContextParams& p) {
    return scored_search(context, p.query, knowledge::NodeFilter::any, p.k.value_or(kContextK),
                         p.max_chars, "No results found.");
}

std::string search_keywords(const knowledge::Context& context, const SearchKeywordsParams& p) {
    auto hits = knowledge::search_keywords(context, p.query, p.k.value_or(kContextK));
    if (hits.empty()) return "No results found.";
    const float best = hits.front().score;  // positive: a hit holds at least one query term
    for (auto& hit : hits) hit.score /= best;
    return join_blocks(hits, p.max_chars);
}

std::string search_inferences(const knowledge::Context& context, const SearchInferencesParams& p) {
    return scored_search(context, p.query, knowledge::NodeFilter::inferences, p.k.value_or(kListK),
                         p.max_chars, "No past inferences found for this topic.");
}

std::string search_plans(const knowledge::Context& context, const SearchPlansParams& p) {
    return scored_search(context, p.query, knowledge::NodeFilter::plans, p.k.value_or(kListK),
                         p.max_chars, "No past plans found for this topic.");
}

std::string spread_search_context(const knowledge::Context& context, const SpreadSearchParams& p) {
    constexpr auto defaults = knowledge::kToolSpreadDefaults;
    auto found = knowledge::spread_search(
        context, p.query,
        {p.k.value_or(defaults.k), p.threshold.value_or(defaults.threshold),
         p.spread_n.value_or(defaults.spread_n)});
    if (!found) return tool_text(found.error());
    if (found->hits.empty())
        return with_notice("No results found above the similarity threshold.", found->unsearched);
    vectordb::StalenessChecker checker;
    for (const auto& hit : found->hits) checker.expect(hit.node.file_refs);
    std::string text;
    for (const auto& hit : found->hits) {
        if (!text.empty()) text += "\n\n";
        text += format_node_with_role(hit.node, hit.role, hit.score, p.max_chars, checker);
    }
    return with_notice(std::move(text), found->unsearched);
}

std::string locate(const knowledge::Context& context, const LocateParams& p) {
    auto found = knowledge::search(context, p.query, p.k.value_or(kListK));
    if (!found) return tool_text(found.error());
    if (found->hits.empty()) return with_notice("No results found.", found->unsearched);
    vectordb::StalenessChecker checker;
    for (const auto& hit : found->hits) checker.expect(hit.node.file_refs);
    std::string text;
    for (const auto& hit : found->hits) {
        if (!text.empty()) text += "\n";
        text += format_node_refs_only(hit.node, checker);
    }
    return with_notice(std::move(text), found->unsearched);
}

std::string search_knowledge(const knowledge::Context& context, const SearchKnowledgeParams& p) {
    auto found = knowledge::search_by_document(context, p.query, p.k.value_or(kListK), p.model);
    // The provider failures already say which step failed.
    if (!found) return tool_text(found.error(), "");
    if (found->hits.empty())
        return with_notice("No results found. Hypothetical document used: " + found->document,
                           found->unsearched);
    return with_notice(join_blocks(found->hits, std::nullopt), found->unsearched);
}

}  // namespace ekke::mcp
