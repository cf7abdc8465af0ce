#pragma once
// UTF-8 helpers: validation, lossy conversion and Unicode white-space trimming.
#include <string>
#include <string_view>

namespace ekke::utf8 {

bool is_valid(std::string_view bytes);

// Replaces every invalid sequence by U+FFFD.
std::string lossy(std::string_view bytes);

// Trims Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);

// Largest index <= pos that is not inside a multi-byte sequence.
size_t floor_char_boundary(std::string_view text, size_t pos);

}  // namespace ekke::utf8
