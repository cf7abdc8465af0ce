#pragma once
// A fake Ollama server: /api/embeddings, /api/generate, /api/tags and /api/chat.
// Embeddings default to fake::text_embedding of the prompt; everything else to
// fixed, settable answers. Failures are switched with server().set_reply(...).
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fake_embedding.hpp"
#include "fake_http_server.hpp"

namespace ekke::fake {

class FakeOllama {
  public:
    FakeOllama();

    std::string base_url() const { return server_.base_url(); }
    HttpServer& server() { return server_; }
    std::vector<Request> requests() const { return server_.requests(); }
    std::vector<Request> requests_to(std::string_view path) const {
        return server_.requests_to(path);
    }

    // Answer for one exact prompt, overriding the hashed default.
    void set_embedding(const std::string& prompt, std::vector<float> vector);
    void set_embedding_dims(size_t dims);
    // Every embedding answer waits this long first (a model server's own pace).
    void set_embedding_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
    // Embedding requests for exactly `prompt` answer 500 while `failing`.
    void fail_prompt(const std::string& prompt, bool failing = true);
    // /api/tags names; default {"llama3.2:latest", "mxbai-embed-large:latest"}.
    void set_models(std::vector<std::string> names);
    // /api/generate "response"; by default "Hypothetical document: " + the prompt.
    void set_generated_text(std::string text);
    // /api/chat "message"."content"; default "fake ollama answer".
    void set_chat_answer(std::string text);

    static constexpr const char* default_chat_answer = "fake ollama answer";

    // Ollama's answer for a model that has not been pulled, and the error text the service
    // passes on for it.
    static Reply model_not_pulled(std::string_view model);
    static std::string model_not_pulled_text(std::string_view model);

  private:
    Reply handle(const Request& req);

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<float>> embeddings_;
    std::set<std::string> failing_prompts_;
    std::atomic<int64_t> delay_ms_{0};
    size_t dims_ = default_embedding_dims;
    std::vector<std::string> models_{"llama3.2:latest", "mxbai-embed-large:latest"};
    std::optional<std::string> generated_;
    std::string chat_answer_ = default_chat_answer;
    HttpServer server_;  // last: stops before the state above is destroyed
};

}  // namespace ekke::fake
