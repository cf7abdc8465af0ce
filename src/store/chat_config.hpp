#pragma once
// The chat provider settings on disk: <root>/projects/chat_config.json (mode 0600, as it
// holds keys).
#include <filesystem>
#include <string>
#include <string_view>

#include "services/chat_config.hpp"
#include "util/result.hpp"

namespace ekke::store {

std::filesystem::path chat_config_path(const std::filesystem::path& root = {});

// Missing keys and nulls are "not set"; unknown keys are ignored.
Result<services::ChatConfig> parse_chat_config(std::string_view text);
// Pretty JSON, keys in field order, unset values as null, no trailing newline.
std::string chat_config_file_text(const services::ChatConfig& config);

// Defaults when the file is missing, unreadable or invalid; never fails.
services::ChatConfig load_chat_config(const std::filesystem::path& root = {});
// Creates <root>/projects and replaces the file. An existing file that does not
// decode is first moved aside, so hand-edited keys are never silently lost.
Status save_chat_config(const services::ChatConfig& config, const std::filesystem::path& root = {});

}  // namespace ekke::store
