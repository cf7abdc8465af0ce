#pragma once
// How a tool answers a failure: the tool texts for every failure kind, in one place.
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace ekke::mcp {

// The answer embedding failures get unless the tool says otherwise.
inline constexpr std::string_view kEmbeddingFailed = "Error generating embedding: ";

// Marks the tool call running on this thread as answered with a failure, for the call
// log's error filter. tool_text marks it itself.
void mark_call_failed();
// Whether the call running on this thread was marked; clears the mark.
bool take_call_failed();

// `text` as a tool answer that reports a failure: marks the call and hands the text back.
inline std::string failed_text(std::string text) {
    mark_call_failed();
    return text;
}

// `provider_prefix` leads a provider's error text. Marks the call as failed.
std::string tool_text(const Failure& failure, std::string_view provider_prefix = kEmbeddingFailed);

}  // namespace ekke::mcp
