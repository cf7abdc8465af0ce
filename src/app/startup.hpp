#pragma once
// Start-up: prepares the data directory, loads every piece of persistent state,
// builds AppState, binds the port and serves.
#include <iosfwd>
#include <memory>

#include "app/app_state.hpp"
#include "app/service_config.hpp"
#include "http/listener.hpp"
#include "util/result.hpp"

namespace ekke::app {

// Steps from the data directory to the chat configuration. Fatal failures are errors.
Result<AppState> build_state(const ServiceConfig& config, std::ostream& err);

// Builds the state and the application, then binds. `listen` overrides the address
// and port (tests bind 127.0.0.1:0).
struct RunningService {
    AppState state;
    std::unique_ptr<http::HttpServer> server;
};
Result<RunningService> start_service(const ServiceConfig& config, http::ServerOptions listen,
                                     std::ostream& err);

// The process entry: start, print the ready lines, serve until killed.
int run_service(const ServiceConfig& config, std::ostream& out, std::ostream& err);

}  // namespace ekke::app
