#pragma once
// The whole HTTP application: the REST routes under /api and the MCP endpoint at /mcp,
// and the admission check the frame runs on every request head before its body.
#include "api/api_state.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"

namespace ekke::api {

struct HttpApp {
    http::Handler handle;        // routes a request that has passed admission
    http::InlineCheck runs_inline;  // true for requests answered from memory without waiting
};

HttpApp build_app(const ApiState& state);
// The browser guard and the pairing layer, run by the frame after the headers are read.
http::HeadCheck build_admission(const ApiState& state);

}  // namespace ekke::api
