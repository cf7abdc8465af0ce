/*
 * Encodes bytes as padded base64 and decodes only canonical padded base64. Encoding writes
 * straight into the output string after resizing it to the exact final length. Decoding uses a
 * 256-entry reverse table built at compile time from the same alphabet, where -1 marks a character
 * outside the alphabet.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace ekke::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte starts at -1, '=' included. The decoder handles '=' separately by its position.
constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> v{};
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i)
        v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return v;
}
constexpr auto kValues = make_values();

}  // namespace

void encode_to(std::string& out, std::string_view bytes) {
    size_t start = out.size();
    // The exact encoded length, rounded up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 =
    // 8 characters.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* to = out.data() + start;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        *to++ = kAlphabet[n >> 18];
        *to++ = kAlphabet[(n >> 12) & 63];
        *to++ = kAlphabet[(n >> 6) & 63];
        *to++ = kAlphabet[n & 63];
    }
    // One left-over byte gives two characters and "=="; two give three characters and "=".
    if (size_t rest = bytes.size() - i) {
        uint32_t n = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
        *to++ = kAlphabet[n >> 18];
        *to++ = kAlphabet[(n >> 12) & 63];
        *to++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        *to++ = '=';
    }
}

std::string encode(std::string_view bytes) {
    std::string out;
    encode_to(out, bytes);
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // Reads the padding count from the last two characters. An empty text passes the length check
    // and decodes to an empty string.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out(decoded_size(text.size(), padding), '\0');
    size_t o = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        uint32_t n = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int8_t v = kValues[static_cast<unsigned char>(c)];
            if (v < 0) {
                // '=' is accepted only in the final group, and only in its last `padding`
                // positions, so "AA=A" or padding in an earlier group is refused.
                if (!(c == '=' && last && j >= 4 - padding)) return std::nullopt;
                v = 0;
            }
            n = n << 6 | static_cast<uint32_t>(v);
        }
        // Bits that padding leaves over must be zero, so every byte string has one encoding.
        if (last && padding == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        if (last && padding == 1 && (n & 0xFF) != 0) return std::nullopt;
        // The final group yields 3 - padding bytes: 1 with "==" and 2 with "=".
        size_t take = last ? 3 - padding : 3;
        if (take >= 1) out[o++] = static_cast<char>(n >> 16);
        if (take >= 2) out[o++] = static_cast<char>(n >> 8);
        if (take >= 3) out[o++] = static_cast<char>(n);
    }
    return out;
}

}  // namespace ekke::base64
