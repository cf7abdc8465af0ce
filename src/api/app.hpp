#pragma once
// The whole HTTP application: the pairing layer around the REST routes under /api
// and the MCP endpoint at /mcp.
#include "app_state.hpp"
#include "http/router.hpp"

namespace ekke {

http::Handler build_app(const AppState& state);

}  // namespace ekke
