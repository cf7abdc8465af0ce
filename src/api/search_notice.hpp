#pragma once
// How a REST search says it left notes out: its body stays as it always was, and a header
// carries the same line the MCP tools end with.
#include <string_view>

#include "http/http_types.hpp"
#include "knowledge/spaces.hpp"

namespace ekke::api {

inline constexpr std::string_view kUnsearchedHeader = "X-Ekke-Unsearched";

// `response` with the header set when `unsearched` is not empty.
http::Response with_unsearched(http::Response response, const knowledge::Unsearched& unsearched);

}  // namespace ekke::api
