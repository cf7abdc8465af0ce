#pragma once
// A fake OpenAI-compatible API. One instance serves the OpenAI paths
// (/v1/embeddings, /v1/chat/completions, /v1/responses) and the Groq path
// (/openai/v1/chat/completions), so a test can run one as "OpenAI" and another
// as "Groq". Failures are switched with server().set_reply(...) per path.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_embedding.hpp"
#include "fake_http_server.hpp"

namespace ekke::fake {

inline constexpr const char* openai_embeddings_path = "/v1/embeddings";
inline constexpr const char* openai_chat_path = "/v1/chat/completions";
inline constexpr const char* openai_responses_path = "/v1/responses";
inline constexpr const char* groq_chat_path = "/openai/v1/chat/completions";

// A chat-completions answer whose first choice has `content` (any JSON, e.g. null)
// and, when given, `executed_tools`.
nlohmann::json chat_completion_body(
    const nlohmann::json& content,
    const std::optional<nlohmann::json>& executed_tools = std::nullopt);
// Responses-API "output" entries.
nlohmann::json responses_message(const std::vector<std::string>& output_texts);
nlohmann::json responses_web_search_call();

class FakeOpenAi {
  public:
    FakeOpenAi();

    std::string base_url() const { return server_.base_url(); }
    HttpServer& server() { return server_; }
    std::vector<Request> requests() const { return server_.requests(); }
    std::vector<Request> requests_to(std::string_view path) const {
        return server_.requests_to(path);
    }

    // When set, requests without "Authorization: Bearer <key>" get 401.
    void require_key(std::string key);

    // Embeddings: fake::text_embedding of `input`, `dimensions` long (64 when absent),
    // unless overridden for that exact input.
    void set_embedding(const std::string& input, std::vector<float> vector);

    // Chat completions (both paths): content default "fake chat answer", no executed_tools.
    void set_chat_content(nlohmann::json content);
    void set_executed_tools(std::optional<nlohmann::json> executed_tools);
    // Responses: the "output" array; default one message with "fake responses answer".
    void set_responses_output(nlohmann::json output);

    static constexpr const char* default_chat_answer = "fake chat answer";
    static constexpr const char* default_responses_answer = "fake responses answer";

  private:
    Reply handle(const Request& req);

    mutable std::mutex mutex_;
    std::optional<std::string> key_;
    std::map<std::string, std::vector<float>> embeddings_;
    nlohmann::json chat_content_ = default_chat_answer;
    std::optional<nlohmann::json> executed_tools_;
    nlohmann::json responses_output_;
    HttpServer server_;  // last: stops before the state above is destroyed
};

}  // namespace ekke::fake
