#pragma once
// Failures travel as values holding a human-readable error text.
#include <expected>
#include <string>

namespace ekke {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace ekke
