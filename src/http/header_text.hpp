#pragma once
// Small helpers for reading header values: ASCII case folding (header tokens compare
// case-insensitively) and trimming the optional white space around a value.
#include <cctype>
#include <string>
#include <string_view>

namespace ekke::http {

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Drops the spaces and tabs a header value may carry around it.
inline std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace ekke::http
