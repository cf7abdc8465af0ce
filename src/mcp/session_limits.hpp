#pragma once
// Bounds of the MCP session store, as plain options with production defaults.
#include <chrono>
#include <cstddef>

namespace ekke::mcp {

// What keeps the session store bounded whatever clients send or forget.
struct SessionLimits {
    size_t max_sessions = 256;
    // A session with no request for this long, none in flight and no open
    // stand-alone stream is dropped.
    std::chrono::milliseconds idle_timeout{std::chrono::hours(1)};
    // How often the whole store is swept for idle sessions; a session found idle
    // when it is looked up is dropped there and then.
    std::chrono::milliseconds sweep_interval{std::chrono::minutes(1)};
    // Frames kept per session for resumption (stand-alone and request streams together).
    size_t replay_bytes = 256 * 1024;
    // Longest client name or version kept from `initialize`.
    size_t client_text_bytes = 256;
};

}  // namespace ekke::mcp
