/*
 * Routes requests in two steps. First it finds the pattern that matches the path with the most
 * literal segments, whatever the method. Then it looks for the method among the routes that share
 * that exact pattern. dispatch runs the handler or answers 404 or 405, while runs_inline and
 * streams_body go through the same find, so they name the very route dispatch would run. Routes
 * are tried in the order they were added.
 */
#include "http/router.hpp"

#include <algorithm>
#include <map>

namespace ekke::http {

namespace {

// One leading slash is dropped and every other slash splits, so empty segments are kept: "/" and
// "" give [""], "/a/" gives ["a",""], and "a//b" gives ["a","","b"].
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    if (!path.empty() && path.front() == '/') start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

bool is_param(const std::string& seg) {
    // Any braced segment, even "{}", counts as a parameter.
    return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& parts,
           std::map<std::string, std::string>* params) {
    // Segment counts must agree, so "/a/" (two segments) never matches the pattern "/a".
    if (pattern.size() != parts.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (is_param(pattern[i])) {
            // A parameter never matches an empty segment: "/users/" does not match "/users/{id}".
            if (parts[i].empty()) return false;
            if (params)
                (*params)[pattern[i].substr(1, pattern[i].size() - 2)] =
                    percent_decode(parts[i], false);
        } else if (pattern[i] != parts[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

Router& Router::add(std::string method, std::string_view pattern, Handler handler, Dispatch where) {
    routes_.push_back({std::move(method), split_path(pattern), std::move(handler), where});
    return *this;
}

Router& Router::add_streamed(std::string method, std::string_view pattern, Handler handler) {
    routes_.push_back(
        {std::move(method), split_path(pattern), std::move(handler), Dispatch::Pool, true});
    return *this;
}

bool Router::streams_body(std::string_view method, std::string_view path) const {
    const Route* route = find(method, split_path(path));
    return route && route->streamed;
}

bool Router::runs_inline(std::string_view method, std::string_view path) const {
    const Route* route = find(method, split_path(path));
    return route && route->where == Dispatch::Inline;
}

const std::vector<std::string>* Router::best_pattern(const std::vector<std::string>& parts) const {
    // The path is matched first, ignoring the method; a literal segment beats a parameter.
    const std::vector<std::string>* best = nullptr;
    // Starting at -1 lets a pattern made only of parameters still be chosen.
    int best_literals = -1;
    for (const auto& route : routes_) {
        if (!match(route.segments, parts, nullptr)) continue;
        int literals =
            static_cast<int>(std::count_if(route.segments.begin(), route.segments.end(),
                                           [](const std::string& s) { return !is_param(s); }));
        // The comparison is strict, so on a tie the earliest-added pattern wins.
        if (literals > best_literals) {
            best = &route.segments;
            best_literals = literals;
        }
    }
    return best;
}

const Router::Route* Router::find(std::string_view method,
                                  const std::vector<std::string>& parts) const {
    const auto* pattern = best_pattern(parts);
    if (!pattern) return nullptr;
    for (const auto& route : routes_)
        if (route.segments == *pattern && route.method == method) return &route;
    return nullptr;
}

Response Router::dispatch(Request& request) const {
    auto parts = split_path(request.path);
    // With GET "/users/{id}" and GET "/users/me", the path "/users/me" picks "/users/me" (two
    // literals against one). A POST there then gets 405, even though "/users/{id}" is never tried
    // for it.
    const auto* pattern = best_pattern(parts);
    if (!pattern) return Response::empty(404);
    // Only then is the method looked up among the routes of that same pattern.
    std::vector<std::string> allowed;
    for (const auto& route : routes_) {
        if (route.segments != *pattern) continue;
        if (route.method == request.method) {
            // Cleared first, so no parameters left over from an earlier dispatch of the same
            // request remain.
            request.params.clear();
            match(route.segments, parts, &request.params);
            return route.handler(request);
        }
        // Only methods of the chosen pattern are gathered; they are used only when no route there
        // has the request's method.
        allowed.push_back(route.method);
    }
    Response r = Response::empty(405);
    std::sort(allowed.begin(), allowed.end());
    std::string allow;
    // Methods are joined with commas and no spaces, for example "DELETE,GET"; a method added twice
    // appears twice.
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ",") + m;
    r.set_header("Allow", allow);
    return r;
}

}  // namespace ekke::http
