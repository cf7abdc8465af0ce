#include "fake_ollama.hpp"

#include <thread>

namespace ekke::fake {

using nlohmann::json;

FakeOllama::FakeOllama() : server_([this](const Request& r) { return handle(r); }) {}

void FakeOllama::set_embedding(const std::string& prompt, std::vector<float> vector) {
    std::lock_guard lock(mutex_);
    embeddings_[prompt] = std::move(vector);
}

void FakeOllama::fail_prompt(const std::string& prompt, bool failing) {
    std::lock_guard lock(mutex_);
    if (failing)
        failing_prompts_.insert(prompt);
    else
        failing_prompts_.erase(prompt);
}

void FakeOllama::set_embedding_dims(size_t dims) {
    std::lock_guard lock(mutex_);
    dims_ = dims;
}

void FakeOllama::set_models(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    models_ = std::move(names);
}

void FakeOllama::set_generated_text(std::string text) {
    std::lock_guard lock(mutex_);
    generated_ = std::move(text);
}

void FakeOllama::set_chat_answer(std::string text) {
    std::lock_guard lock(mutex_);
    chat_answer_ = std::move(text);
}

Reply FakeOllama::handle(const Request& req) {
    json body = req.json();
    auto bad = [](const std::string& why) { return Reply::json({{"error", why}}, 400); };
    if (req.path == "/api/embeddings" && delay_ms_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    std::lock_guard lock(mutex_);
    if (req.method == "POST" && req.path == "/api/embeddings") {
        if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_string())
            return bad("prompt required");
        std::string prompt = body["prompt"];
        if (failing_prompts_.contains(prompt))
            return Reply::json({{"error", "fake failure for this prompt"}}, 500);
        auto it = embeddings_.find(prompt);
        return Reply::json(
            {{"embedding", it != embeddings_.end() ? it->second : text_embedding(prompt, dims_)}});
    }
    if (req.method == "POST" && req.path == "/api/generate") {
        if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_string())
            return bad("prompt required");
        std::string text =
            generated_.value_or("Hypothetical document: " + body["prompt"].get<std::string>());
        return Reply::json(
            {{"model", body.value("model", "")}, {"response", text}, {"done", true}});
    }
    if (req.method == "GET" && req.path == "/api/tags") {
        json models = json::array();
        for (const auto& n : models_) models.push_back({{"name", n}, {"model", n}, {"size", 1}});
        return Reply::json({{"models", models}});
    }
    if (req.method == "POST" && req.path == "/api/chat") {
        if (!body.is_object() || !body.contains("messages")) return bad("messages required");
        return Reply::json({{"model", body.value("model", "")},
                            {"message", {{"role", "assistant"}, {"content", chat_answer_}}},
                            {"done", true}});
    }
    return Reply::text(404, "404 page not found");
}

namespace {

nlohmann::json not_pulled_body(std::string_view model) {
    return {{"error", "model \"" + std::string(model) + "\" not found, try pulling it first"}};
}

}  // namespace

Reply FakeOllama::model_not_pulled(std::string_view model) {
    return Reply::json(not_pulled_body(model), 404);
}

std::string FakeOllama::model_not_pulled_text(std::string_view model) {
    return "Ollama error 404 Not Found: " + not_pulled_body(model).dump();
}

}  // namespace ekke::fake
