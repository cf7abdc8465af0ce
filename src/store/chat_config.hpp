#pragma once
// Chat provider configuration: API keys and defaults for the chat agent, kept in
// <root>/projects/chat_config.json (mode 0600, as it holds keys).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace ekke {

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

    static std::filesystem::path file_path(const std::filesystem::path& root = {});

    // Missing keys and nulls are "not set"; unknown keys are ignored.
    static Result<ChatConfig> parse(std::string_view text);
    // Pretty JSON, keys in field order, unset values as null, no trailing newline.
    std::string to_file_text() const;

    // Defaults when the file is missing, unreadable or invalid; never fails.
    static ChatConfig load(const std::filesystem::path& root = {});
    // Creates <root>/projects and replaces the file. An existing file that does not
    // decode is first moved aside, so hand-edited keys are never silently lost.
    Status save(const std::filesystem::path& root = {}) const;

    void apply(const ChatConfigUpdate& update);

    bool openai_available() const { return openai_api_key && !openai_api_key->empty(); }
    bool groq_available() const { return groq_api_key && !groq_api_key->empty(); }
    // The public view: default_model, default_provider, groq_available,
    // openai_available (never the keys themselves).
    nlohmann::json status_json() const;
};

}  // namespace ekke
