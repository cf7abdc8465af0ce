#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace ekke::utf8 {
namespace {

// Decodes one code point at `i`; returns its length, or 0 for an invalid sequence.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (n < 2 || !cont(i + 1)) return 0;
        cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
        cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
             (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        return 4;
    }
    return 0;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    char32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = decode(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// The length a sequence starting with `lead` has; 1 for a byte that cannot start one (the
// validation then refuses it).
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

}  // namespace

void StreamValidator::feed(std::string_view piece) {
    if (!ok_) return;
    if (held_ > 0) {
        size_t want = sequence_length(static_cast<unsigned char>(seq_[0]));
        size_t take = std::min(want - held_, piece.size());
        piece.copy(seq_ + held_, take);
        held_ += take;
        piece.remove_prefix(take);
        if (held_ < want) return;
        held_ = 0;
        if (!is_valid(std::string_view(seq_, want))) {
            ok_ = false;
            return;
        }
    }
    // Hold back a sequence that the end of the piece cuts short.
    size_t tail = 0;
    for (size_t back = 1; back <= std::min<size_t>(3, piece.size()); ++back) {
        auto c = static_cast<unsigned char>(piece[piece.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        if (sequence_length(c) > back) tail = back;
        break;
    }
    if (!is_valid(piece.substr(0, piece.size() - tail))) {
        ok_ = false;
        return;
    }
    piece.substr(piece.size() - tail).copy(seq_, tail);
    held_ = tail;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = decode(bytes, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            // Skip the continuation bytes of the broken sequence.
            while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    size_t start = 0;
    char32_t cp;
    while (start < text.size()) {
        size_t n = decode(text, start, cp);
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    size_t end = text.size();
    while (end > start) {
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        size_t n = decode(text, k, cp);
        if (n == 0 || k + n != end || !is_white_space(cp)) break;
        end = k;
    }
    return text.substr(start, end - start);
}

size_t floor_char_boundary(std::string_view text, size_t pos) {
    if (pos >= text.size()) return text.size();
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace ekke::utf8
