#pragma once
// Whole-string parsing of unsigned decimal numbers: digits only (no sign, no spaces),
// nothing left over, and the value within the type's range.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ekke {

template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
    T value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

inline std::optional<uint64_t> parse_u64(std::string_view text) {
    return parse_decimal<uint64_t>(text);
}

}  // namespace ekke
