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

// Where a route's handler runs. `Pool`: on the worker pool, for handlers that may block
// (locks held through disk writes, model calls, file reads). `Inline`: on the connection's
// own I/O thread, for handlers that only read memory without waiting, so a cheap answer
// skips the hop to the pool and back.
enum class Dispatch { Pool, Inline };

class Router {
  public:
    Router& add(std::string method, std::string_view pattern, Handler handler,
                Dispatch where = Dispatch::Pool);
    // A route run on the pool whose handler reads its body from `Request::body_stream` as it
    // arrives, for bodies too large to buffer.
    Router& add_streamed(std::string method, std::string_view pattern, Handler handler);
    Response dispatch(Request& request) const;
    // True when `method` and `path` name a route marked Inline.
    bool runs_inline(std::string_view method, std::string_view path) const;
    // True when `method` and `path` name a route added with add_streamed.
    bool streams_body(std::string_view method, std::string_view path) const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{id}" marks a parameter
        Handler handler;
        Dispatch where;
        bool streamed = false;
    };
    // The most specific pattern matching the path, whatever the method.
    const std::vector<std::string>* best_pattern(const std::vector<std::string>& parts) const;
    // The route `dispatch` would run for this method and path, if any.
    const Route* find(std::string_view method, const std::vector<std::string>& parts) const;
    std::vector<Route> routes_;
};

}  // namespace ekke::http
