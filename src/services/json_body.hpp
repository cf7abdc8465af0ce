#pragma once
// Parsing of answer bodies from the model services.
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/result.hpp"

namespace ekke::services {

// Parses a whole body as JSON; the error describes where parsing failed.
Result<nlohmann::json> parse_json_body(std::string_view body);

}  // namespace ekke::services
