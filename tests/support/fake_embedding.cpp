#include "fake_embedding.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>

namespace ekke::fake {
namespace {

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::vector<float> text_embedding(std::string_view text, size_t dims) {
    std::vector<float> v(dims, 0.0f);
    if (dims == 0) return v;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        uint64_t h = fnv1a(word);
        v[h % dims] += (h >> 63) ? -1.0f : 1.0f;
        word.clear();
    };
    for (unsigned char c : text) {
        // Bytes of multi-byte UTF-8 characters count as word characters.
        if (std::isalnum(c) || c >= 0x80)
            word.push_back(static_cast<char>(std::tolower(c)));
        else
            flush();
    }
    flush();
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    if (norm > 0)
        for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

}  // namespace ekke::fake
