#pragma once
// Standard base64 (RFC 4648, with '=' padding), for binary data inside JSON texts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ekke::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void encode_to(std::string& out, std::string_view bytes);
// The decoded bytes, or nothing when `text` is not canonical padded base64 (a wrong length,
// a character outside the alphabet, padding in the middle, non-zero bits in the padding).
std::optional<std::string> decode(std::string_view text);
// The decoded length of a text of `size` characters ending in `padding` '=' characters.
constexpr size_t decoded_size(size_t size, size_t padding) {
    return size / 4 * 3 - padding;
}

}  // namespace ekke::base64
