#pragma once
// The chat provider settings the chat agent works with: API keys and defaults. How they
// are stored is the store's concern (store/chat_config.hpp).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace ekke::services {

// A partial change: absent or null leaves a value, "" clears it, any other text sets it.
struct ChatConfigUpdate {
    std::optional<std::string> openai_api_key;
    std::optional<std::string> groq_api_key;
    std::optional<std::string> default_provider;
    std::optional<std::string> default_model;

    static Result<ChatConfigUpdate> from_json(const nlohmann::json& body);
};

struct ChatConfig {
    std::optional<std::string> openai_api_key;
    std::optional<std::string> groq_api_key;
    std::optional<std::string> default_provider;
    std::optional<std::string> default_model;

    void apply(const ChatConfigUpdate& update);

    bool openai_available() const { return openai_api_key && !openai_api_key->empty(); }
    bool groq_available() const { return groq_api_key && !groq_api_key->empty(); }
    // The public view: default_model, default_provider, groq_available,
    // openai_available (never the keys themselves).
    nlohmann::json status_json() const;
};

}  // namespace ekke::services
