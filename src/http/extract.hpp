#pragma once
// Request extraction with the framework's standard rejections: JSON bodies
// (415 / 400 / 422), path parameters (400) and query strings (400).
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "http/http_types.hpp"
#include "util/json_decode.hpp"

namespace ekke::http {

template <class T>
using Extracted = std::expected<T, Response>;

// Largest request body accepted anywhere (413 beyond it).
inline constexpr size_t kBodyLimit = 2 * 1024 * 1024;

// Which media types count as JSON in a Content-Type header.
enum class JsonMediaTypes {
    plain,          // application/json only
    plus_suffixed,  // application/json and application/<anything>+json
};

// Whether a Content-Type value names JSON under `accepted`; case, surrounding white
// space and parameters (";charset=...") are ignored.
bool is_json_content_type(std::string_view value, JsonMediaTypes accepted);

// The body parsed as JSON (nesting limited, see jd::parse_json), or the 415/400 answer.
// Every request body goes through here or through the MCP transport, which uses the same parser.
Extracted<nlohmann::json> json_body(const Request& request);

// The body decoded with `decoder` (which throws jd::DecodeError), or 415/400/422.
template <class Decoder>
auto decode_body(const Request& request, Decoder&& decoder)
    -> Extracted<decltype(decoder(nlohmann::json()))> {
    auto body = json_body(request);
    if (!body) return std::unexpected(std::move(body.error()));
    try {
        return decoder(*body);
    } catch (const jd::DecodeError& e) {
        return std::unexpected(Response::text(
            422,
            std::string("Failed to deserialize the JSON body into the target type: ") + e.what()));
    }
}

// The named path parameter as an unsigned 64-bit number, or 400.
Extracted<uint64_t> path_u64(const Request& request, const std::string& name);

// Answer for a query string that does not decode.
Response query_rejection(const std::string& reason);

}  // namespace ekke::http
