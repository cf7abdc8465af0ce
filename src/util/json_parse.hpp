#pragma once
// The one way client JSON enters the service: a parser that refuses nesting
// deeper than a fixed limit before any value is built, and whose failures read
// "<what went wrong> at line L column C" with no library tags or echoed input.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/result.hpp"

namespace ekke::jd {

// Deepest nesting of arrays and objects accepted; every record here needs a handful.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses `text` as one JSON value. Nesting beyond `max_depth` levels is refused
// while scanning, so no deep tree is ever built, copied or destroyed.
Result<nlohmann::json> parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace ekke::jd
