#pragma once
// How a tool answers a failure: the tool texts for every failure kind, in one place.
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace ekke::mcp {

// The answer embedding failures get unless the tool says otherwise.
inline constexpr std::string_view kEmbeddingFailed = "Error generating embedding: ";

// `provider_prefix` leads a provider's error text.
std::string tool_text(const Failure& failure, std::string_view provider_prefix = kEmbeddingFailed);

}  // namespace ekke::mcp
