/*
 * Reads and writes the chat provider settings as one JSON file in the projects directory.
 * parse_chat_config decodes text into a ChatConfig, and chat_config_file_text encodes one back.
 * load_chat_config turns any read or decode failure into defaults. save_chat_config moves an
 * undecodable existing file aside before it writes the new text atomically.
 */
#include "store/chat_config.hpp"

#include "store/projects.hpp"
#include "util/files.hpp"
#include "util/json_decode.hpp"
#include "util/json_optional.hpp"

namespace ekke::store {
namespace fs = std::filesystem;
using nlohmann::json;

fs::path chat_config_path(const fs::path& root) {
    return projects_dir(root) / "chat_config.json";
}

Result<services::ChatConfig> parse_chat_config(std::string_view text) {
    // With exceptions off, bad JSON comes back as a discarded value instead of throwing, so it
    // becomes an ordinary failure.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("chat configuration is not valid JSON");
    return jd::decode([&] {
        const json& o = jd::object(j, "ChatConfig");
        return services::ChatConfig{
            jd::opt_string(o, "openai_api_key"), jd::opt_string(o, "groq_api_key"),
            jd::opt_string(o, "default_provider"), jd::opt_string(o, "default_model")};
    });
}

std::string chat_config_file_text(const services::ChatConfig& config) {
    nlohmann::ordered_json j;
    j["openai_api_key"] = or_null(config.openai_api_key);
    j["groq_api_key"] = or_null(config.groq_api_key);
    j["default_provider"] = or_null(config.default_provider);
    j["default_model"] = or_null(config.default_model);
    // The replace handler swaps bytes that are not valid UTF-8 for a replacement character, so
    // dump never throws on them.
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

services::ChatConfig load_chat_config(const fs::path& root) {
    auto text = files::read_file(chat_config_path(root));
    if (!text) return {};
    // A decode failure falls back to defaults just as a missing file does; nothing is moved aside
    // here, only save does that.
    return parse_chat_config(*text).value_or(services::ChatConfig{});
}

Status save_chat_config(const services::ChatConfig& config, const fs::path& root) {
    if (auto made = files::create_dirs(projects_dir(root)); !made) return made;
    fs::path path = chat_config_path(root);
    // The move-aside runs only when the file reads but does not decode; when the read fails, the
    // write goes ahead directly.
    if (auto old = files::read_file(path); old && !parse_chat_config(*old)) {
        if (auto moved = files::move_aside(path); !moved) return fail(moved.error());
    }
    return files::write_file_atomic(path, chat_config_file_text(config), 0600);
}

}  // namespace ekke::store
