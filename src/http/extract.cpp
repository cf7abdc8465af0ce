#include "http/extract.hpp"

#include <cctype>

#include "util/decimal.hpp"
#include "util/json_parse.hpp"

namespace ekke::http {

bool is_json_content_type(std::string_view value) {
    auto semi = value.find(';');
    std::string mime(value.substr(0, semi));
    while (!mime.empty() && std::isspace(static_cast<unsigned char>(mime.back()))) mime.pop_back();
    size_t lead = 0;
    while (lead < mime.size() && std::isspace(static_cast<unsigned char>(mime[lead]))) ++lead;
    mime.erase(0, lead);
    for (auto& c : mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (mime == "application/json") return true;
    return mime.rfind("application/", 0) == 0 && mime.size() > 17 && mime.ends_with("+json");
}

Extracted<nlohmann::json> json_body(const Request& request) {
    auto ct = request.header("content-type");
    if (!ct || !is_json_content_type(*ct))
        return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    auto parsed = jd::parse_json(request.body);
    if (!parsed)
        return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: " + parsed.error()));
    return std::move(*parsed);
}

Extracted<uint64_t> path_u64(const Request& request, const std::string& name) {
    auto it = request.params.find(name);
    std::string_view text = it == request.params.end() ? std::string_view() : std::string_view(it->second);
    auto value = parse_u64(text);
    if (!value)
        return std::unexpected(
            Response::text(400, "Invalid URL: Cannot parse `" + std::string(text) + "` to a `u64`"));
    return *value;
}

Response query_rejection(const std::string& reason) {
    return Response::text(400, "Failed to deserialize query string: " + reason);
}

}  // namespace ekke::http
