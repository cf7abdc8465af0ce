/*
 * Turns parts of a Request into typed values, or into the plain-text Response a handler can return
 * as its rejection. A JSON body is checked in two steps: the Content-Type must name JSON (else
 * 415), then the body must parse (else 400). A path parameter comes from the router's params and
 * must read as an unsigned 64-bit number (else 400).
 */
#include "http/extract.hpp"

#include "http/header_text.hpp"
#include "util/decimal.hpp"
#include "util/json_parse.hpp"

namespace ekke::http {

bool is_json_content_type(std::string_view value, JsonMediaTypes accepted) {
    // Only the text before the first ';' counts, trimmed and lowercased, so "
    // Application/Problem+JSON ; charset=utf-8" becomes "application/problem+json".
    std::string mime = ascii_lower(trim_ows(value.substr(0, value.find(';'))));
    if (mime == "application/json") return true;
    // application/<subtype>+json with a non-empty subtype before the suffix
    return accepted == JsonMediaTypes::plus_suffixed && mime.starts_with("application/") &&
           mime.size() > std::string_view("application/+json").size() && mime.ends_with("+json");
}

Extracted<nlohmann::json> json_body(const Request& request) {
    auto ct = request.header("content-type");
    // A missing Content-Type header gets the same 415 as a wrong one; "+json" subtypes are
    // accepted here.
    if (!ct || !is_json_content_type(*ct, JsonMediaTypes::plus_suffixed))
        return std::unexpected(
            Response::text(415, "Expected request with `Content-Type: application/json`"));
    auto parsed = jd::parse_json(request.body);
    if (!parsed)
        return std::unexpected(
            Response::text(400, "Failed to parse the request body as JSON: " + parsed.error()));
    return std::move(*parsed);
}

Extracted<uint64_t> path_u64(const Request& request, const std::string& name) {
    auto it = request.params.find(name);
    // A parameter the router did not fill is passed to parse_u64 as empty text, not rejected here.
    std::string_view text =
        it == request.params.end() ? std::string_view() : std::string_view(it->second);
    auto value = parse_u64(text);
    if (!value)
        return std::unexpected(Response::text(
            400, "Invalid URL: Cannot parse `" + std::string(text) + "` to a `u64`"));
    return *value;
}

Response query_rejection(const std::string& reason) {
    return Response::text(400, "Failed to deserialize query string: " + reason);
}

}  // namespace ekke::http
