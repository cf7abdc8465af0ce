/*
 * Implements the HTTP records: percent-decoding, query lookups on Request, case-insensitive header
 * search, and the loopback test of the peer. The Response factories that carry a body build
 * through with_body, which adds one Content-Type header to a fresh response.
 */
#include "http/http_types.hpp"

#include <algorithm>
#include <cctype>

#include "http/browser_guard.hpp"
#include "http/event_stream.hpp"

namespace ekke::http {

namespace {
// Lengths are compared first, so std::equal never reads past the end of b; the unsigned char casts
// keep tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The -1 result marks a non-hex character, which makes percent_decode copy the '%' as is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Escapes are decoded in the same pass, so with plus_as_space "a+b%2B" becomes "a b+". A
        // '%' without two hex digits after it, as in "%zz" or a trailing "%4", is kept literally.
        if (s[i] == '+' && plus_as_space) {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            // Example: "%2F" is 2*16+15 = 47, the byte '/'.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool PeerAddress::is_loopback() const {
    std::string_view text = ip;
    if (text == "::1") return true;
    if (text.find(':') != std::string_view::npos) return false;
    return text.starts_with("127.");
}

// The returned view points into the headers vector and is valid only while that entry is
// unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

bool Request::is_local() const {
    return peer.is_loopback() && !addressed_to_foreign_host(*this);
}

std::vector<std::string> Request::query_params(std::string_view name) const {
    std::vector<std::string> out;
    // Keys are decoded before comparing, so "a%62=1" matches "ab". A pair without '=' yields an
    // empty value: "tag=x&tag=&tag" gives {"x", "", ""}.
    std::string_view q = query;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        size_t eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq), true) == name)
            out.push_back(eq == std::string_view::npos ? std::string()
                                                       : percent_decode(pair.substr(eq + 1), true));
        // Without this break, amp + 1 wraps npos to 0 and the loop would never advance.
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

// Parses like query_params but stops at the first match.
std::optional<std::string> Request::query_param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        size_t eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq), true);
        if (key == name)
            return eq == std::string_view::npos ? std::string()
                                                : percent_decode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

Response Response::json(const nlohmann::json& value, unsigned status) {
    // This dump is compact; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
    return json_text(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::text(unsigned status, std::string message) {
    return with_body(status, "text/plain; charset=utf-8", std::move(message));
}

Response Response::json_text(unsigned status, std::string text) {
    return with_body(status, "application/json", std::move(text));
}

// No Content-Type header and an empty body.
Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::sse(std::shared_ptr<EventStream> stream) {
    Response r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.stream = std::move(stream);
    return r;
}

// Replaces the first case-insensitive match and keeps that header's spelling; later duplicates
// stay untouched.
void Response::set_header(std::string name, std::string value) {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) {
            v = std::move(value);
            return;
        }
    headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace ekke::http
