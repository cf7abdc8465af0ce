#include "fake_openai.hpp"

#include <algorithm>

namespace ekke::fake {

using nlohmann::json;

json chat_completion_body(const json& content, const std::optional<json>& executed_tools) {
    json message = {{"role", "assistant"}, {"content", content}};
    if (executed_tools) message["executed_tools"] = *executed_tools;
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion"},
            {"choices",
             json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
}

json responses_message(const std::vector<std::string>& output_texts) {
    json content = json::array();
    for (const auto& t : output_texts)
        content.push_back({{"type", "output_text"}, {"text", t}, {"annotations", json::array()}});
    return {{"type", "message"}, {"role", "assistant"}, {"content", content}};
}

json responses_web_search_call() {
    return {{"type", "web_search_call"}, {"status", "completed"}};
}

FakeOpenAi::FakeOpenAi()
    : responses_output_(json::array({responses_message({default_responses_answer})})),
      server_([this](const Request& r) { return handle(r); }) {}

void FakeOpenAi::require_key(std::string key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}

void FakeOpenAi::set_embedding(const std::string& input, std::vector<float> vector) {
    std::lock_guard lock(mutex_);
    embeddings_[input] = std::move(vector);
}

void FakeOpenAi::set_chat_content(json content) {
    std::lock_guard lock(mutex_);
    chat_content_ = std::move(content);
}

void FakeOpenAi::set_executed_tools(std::optional<json> executed_tools) {
    std::lock_guard lock(mutex_);
    executed_tools_ = std::move(executed_tools);
}

void FakeOpenAi::set_responses_output(json output) {
    std::lock_guard lock(mutex_);
    responses_output_ = std::move(output);
}

Reply FakeOpenAi::handle(const Request& req) {
    auto error = [](int status, const std::string& msg) {
        return Reply::json({{"error", {{"message", msg}, {"type", "invalid_request_error"}}}},
                           status);
    };
    std::lock_guard lock(mutex_);
    if (key_ && req.header("authorization") != "Bearer " + *key_)
        return error(401, "Incorrect API key provided");
    if (req.method != "POST") return error(404, "Unknown request URL");
    json body = req.json();
    if (!body.is_object() || !body.contains("model")) return error(400, "model required");

    if (req.path == openai_embeddings_path) {
        if (!body.contains("input") || !body["input"].is_string())
            return error(400, "input must be a string");
        std::string input = body["input"];
        size_t dims = body.contains("dimensions")
                          ? std::min<size_t>(body["dimensions"].get<size_t>(), 8192)
                          : default_embedding_dims;
        auto it = embeddings_.find(input);
        json vec = it != embeddings_.end() ? json(it->second) : json(text_embedding(input, dims));
        return Reply::json(
            {{"object", "list"},
             {"data", json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", vec}}})},
             {"model", body["model"]}});
    }
    if (req.path == openai_chat_path || req.path == groq_chat_path) {
        if (!body.contains("messages") || !body["messages"].is_array())
            return error(400, "messages required");
        return Reply::json(chat_completion_body(chat_content_, executed_tools_));
    }
    if (req.path == openai_responses_path) {
        if (!body.contains("input")) return error(400, "input required");
        return Reply::json(
            {{"id", "resp-fake"}, {"object", "response"}, {"output", responses_output_}});
    }
    return error(404, "Unknown request URL");
}

}  // namespace ekke::fake
