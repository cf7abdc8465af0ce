#include "store/chat_config.hpp"

#include "store/projects.hpp"

#include "util/files.hpp"
#include "util/json_decode.hpp"

namespace ekke {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json or_null(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

}  // namespace

Result<ChatConfigUpdate> ChatConfigUpdate::from_json(const json& body) {
    return jd::decode([&] {
        const json& o = jd::object(body, "ChatConfigUpdate");
        return ChatConfigUpdate{
            jd::opt_string(o, "openai_api_key"), jd::opt_string(o, "groq_api_key"),
            jd::opt_string(o, "default_provider"), jd::opt_string(o, "default_model")};
    });
}

fs::path ChatConfig::file_path(const fs::path& root) {
    return projects_dir(root) / "chat_config.json";
}

Result<ChatConfig> ChatConfig::parse(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("chat configuration is not valid JSON");
    return jd::decode([&] {
        const json& o = jd::object(j, "ChatConfig");
        return ChatConfig{jd::opt_string(o, "openai_api_key"), jd::opt_string(o, "groq_api_key"),
                          jd::opt_string(o, "default_provider"),
                          jd::opt_string(o, "default_model")};
    });
}

std::string ChatConfig::to_file_text() const {
    nlohmann::ordered_json j;
    j["openai_api_key"] = or_null(openai_api_key);
    j["groq_api_key"] = or_null(groq_api_key);
    j["default_provider"] = or_null(default_provider);
    j["default_model"] = or_null(default_model);
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

ChatConfig ChatConfig::load(const fs::path& root) {
    auto text = files::read_file(file_path(root));
    if (!text) return {};
    return parse(*text).value_or(ChatConfig{});
}

Status ChatConfig::save(const fs::path& root) const {
    if (auto made = files::create_dirs(projects_dir(root)); !made) return made;
    fs::path path = file_path(root);
    if (auto old = files::read_file(path); old && !parse(*old)) {
        if (auto moved = files::move_aside(path); !moved) return fail(moved.error());
    }
    return files::write_file_atomic(path, to_file_text(), 0600);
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

}  // namespace ekke
