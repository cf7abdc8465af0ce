#pragma once
// Method + path routing with `{name}` path parameters. Unknown paths answer 404 with an
// empty body; a known path with another method answers 405.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.hpp"

namespace ekke::http {

using Handler = std::function<Response(Request&)>;

class Router {
public:
    Router& add(std::string method, std::string_view pattern, Handler handler);
    Response dispatch(Request& request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{id}" marks a parameter
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace ekke::http
