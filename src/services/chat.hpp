#pragma once
// Chat calls to the three providers (Groq, OpenAI, the local Ollama server): the
// provider choice, the message lists each one receives, and their error texts.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/chat_config.hpp"
#include "services/endpoints.hpp"
#include "services/http_client.hpp"
#include "util/result.hpp"

namespace ekke::services {

// The instruction given to every provider.
extern const std::string_view SYSTEM_PROMPT;

// An earlier turn, passed to the provider unchanged (the role is not checked).
struct HistoryMessage {
    std::string role;
    std::string content;
};

struct ChatRequest {
    std::string provider;  // "groq", "openai"; anything else means Ollama
    std::string model;     // never empty
    std::vector<HistoryMessage> history;
    std::string user_text;
    std::vector<std::string> images;  // normally data URLs
    bool web_search = false;
};

// Web searches the provider performed; reported as a "web_search" step.
struct WebSearchReport {
    uint64_t searches = 0;

    static constexpr std::string_view tool_name = "web_search";
    // {"searches": n}
    nlohmann::json args() const;
    // "performed 1 web search", "performed 3 web searches"
    std::string result_text() const;
};

struct ChatOutcome {
    std::string answer;  // may be empty (Ollama without content, or an empty string)
    std::optional<WebSearchReport> web_search;
};

// Picks the provider, builds its messages and makes the call. A web-search report
// is present only after a successful call.
Result<ChatOutcome> call_chat_provider(const HttpClient& http, const ChatConfig& config,
                                       const ServiceEndpoints& endpoints,
                                       const ChatRequest& request,
                                       const ShouldAbort& should_abort = {});

// Message builders. Objects are nlohmann::json, so keys are written alphabetically.
nlohmann::json build_chat_user_message(const std::string& text,
                                       const std::vector<std::string>& images);
nlohmann::json build_ollama_user_message(const std::string& text,
                                         const std::vector<std::string>& images);
nlohmann::json build_responses_user_message(const std::string& text,
                                            const std::vector<std::string>& images);
// The history turns as {"content", "role"} objects, in order.
nlohmann::json history_messages(const std::vector<HistoryMessage>& history);
// [system message] + history + [user_message]
nlohmann::json with_system_and_history(const std::vector<HistoryMessage>& history,
                                       nlohmann::json user_message);

struct CompatibleChatReply {
    std::string answer;
    nlohmann::json body;  // the whole decoded answer
};

// POST <base_url>/chat/completions; "tools" only when given.
Result<CompatibleChatReply> call_openai_compatible_chat(
    const HttpClient& http, const std::string& base_url, const std::string& api_key,
    const std::string& model, const nlohmann::json& messages,
    const std::optional<nlohmann::json>& tools, const ShouldAbort& should_abort = {});

struct ResponsesReply {
    std::string answer;
    uint64_t searches = 0;
};

// POST <openai_base>/v1/responses with the web_search tool.
Result<ResponsesReply> call_openai_responses_with_search(
    const HttpClient& http, const std::string& openai_base, const std::string& api_key,
    const std::string& model, const nlohmann::json& input, const std::string& instructions,
    const ShouldAbort& should_abort = {});

// POST <ollama_base>/api/chat without streaming; a missing content is the empty answer.
Result<std::string> call_ollama_chat(const HttpClient& http, const std::string& ollama_base,
                                     const std::string& model, const nlohmann::json& messages,
                                     const ShouldAbort& should_abort = {});

}  // namespace ekke::services
