#pragma once
// The whole HTTP application: the REST routes under /api and the MCP endpoint at /mcp,
// and the admission check the frame runs on every request head before its body.
#include <functional>
#include <memory>
#include <string>

#include "api/api_state.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "util/line_writer.hpp"

namespace ekke::api {

struct HttpApp {
    http::Handler handle;            // routes a request that has passed admission
    http::InlineCheck runs_inline;   // true for requests answered from memory without waiting
    http::StreamCheck streams_body;  // true for requests whose handler streams the body in
};

// The one exception boundary: `handle()`'s answer, or 500 when it throws, so a failure is
// never a dropped connection the client cannot tell from a network fault. A poisoned lock
// answers its own text; anything else also writes one line naming `target` to `errors`.
http::Response answer_within_boundary(const std::function<http::Response()>& handle,
                                      const std::string& target, LineWriter& errors);

// `errors` gets one line per request that failed with an unexpected exception (answered 500).
HttpApp build_app(const ApiState& state, std::shared_ptr<LineWriter> errors);
// The browser guard and the pairing layer, run by the frame after the headers are read.
http::HeadCheck build_admission(const ApiState& state);

}  // namespace ekke::api
