#include "services/chat_config.hpp"

#include "util/json_decode.hpp"
#include "util/json_optional.hpp"

namespace ekke::services {
using nlohmann::json;

Result<ChatConfigUpdate> ChatConfigUpdate::from_json(const json& body) {
    return jd::decode([&] {
        const json& o = jd::object(body, "ChatConfigUpdate");
        return ChatConfigUpdate{
            jd::opt_string(o, "openai_api_key"), jd::opt_string(o, "groq_api_key"),
            jd::opt_string(o, "default_provider"), jd::opt_string(o, "default_model")};
    });
}

void ChatConfig::apply(const ChatConfigUpdate& update) {
    auto merge = [](std::optional<std::string>& slot, const std::optional<std::string>& given) {
        if (!given) return;
        if (given->empty())
            slot.reset();
        else
            slot = *given;
    };
    merge(openai_api_key, update.openai_api_key);
    merge(groq_api_key, update.groq_api_key);
    merge(default_provider, update.default_provider);
    merge(default_model, update.default_model);
}

json ChatConfig::status_json() const {
    return {{"default_model", or_null(default_model)},
            {"default_provider", or_null(default_provider)},
            {"groq_available", groq_available()},
            {"openai_available", openai_available()}};
}

}  // namespace ekke::services
