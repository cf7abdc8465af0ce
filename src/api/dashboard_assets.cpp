#include "api/dashboard_assets.hpp"

#include <algorithm>
#include <string>

#include "api/web_assets.hpp"

namespace ekke::api {

namespace {

// No inline script or style, nothing from elsewhere, requests only to this service.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors "
    "'none'";

std::string content_type(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".json")) return "application/json";
    return "text/plain; charset=utf-8";
}

}  // namespace

namespace {

const Asset* find_asset(const http::Request& request) {
    if (request.method != "GET") return nullptr;
    std::string_view path =
        request.path == "/" ? std::string_view("/index.html") : std::string_view(request.path);
    const auto& all = assets();
    auto it = std::ranges::find(all, path, &Asset::path);
    return it == all.end() ? nullptr : &*it;
}

}  // namespace

bool is_dashboard_asset_request(const http::Request& request) {
    return find_asset(request) != nullptr;
}

std::optional<http::Response> serve_dashboard_asset(const http::Request& request) {
    const Asset* it = find_asset(request);
    if (!it) return std::nullopt;
    std::string_view path = it->path;

    // The content hash as validator, and no-cache so the browser asks every time: after
    // an upgrade the hash differs and the new file is sent.
    std::string etag(1, '"');
    etag.append(it->sha256.substr(0, 32));
    etag.push_back('"');
    http::Response r;
    if (auto seen = request.header("If-None-Match"); seen && *seen == etag) {
        r.status = 304;
    } else {
        r.status = 200;
        r.body = std::string(it->bytes);
        r.set_header("Content-Type", content_type(path));
    }
    r.set_header("ETag", etag);
    r.set_header("Cache-Control", "no-cache");
    r.set_header("Content-Security-Policy", kPolicy);
    r.set_header("X-Content-Type-Options", "nosniff");
    r.set_header("Referrer-Policy", "no-referrer");
    return r;
}

}  // namespace ekke::api
