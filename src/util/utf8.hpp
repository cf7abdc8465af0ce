#pragma once
// UTF-8 helpers: validation, lossy conversion and Unicode white-space trimming.
#include <string>
#include <string_view>

namespace ekke::utf8 {

bool is_valid(std::string_view bytes);

// Validates text that arrives in pieces of any size, as `is_valid` would validate their
// concatenation; a sequence split across pieces is held back (at most 3 bytes) until it
// is complete.
class StreamValidator {
  public:
    void feed(std::string_view piece);
    // True when everything fed so far is valid UTF-8 and ends on a character boundary.
    bool finish() const { return ok_ && held_ == 0; }

  private:
    char seq_[4] = {};
    size_t held_ = 0;  // bytes of an incomplete sequence in seq_
    bool ok_ = true;
};

// Replaces every invalid sequence by U+FFFD.
std::string lossy(std::string_view bytes);

// Trims Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);

// Largest index <= pos that is not inside a multi-byte sequence.
size_t floor_char_boundary(std::string_view text, size_t pos);

// The text with ASCII letters in lower case (other bytes as they are).
std::string lower_ascii(std::string_view text);

}  // namespace ekke::utf8
