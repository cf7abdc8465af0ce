#pragma once
// The shared handles every REST handler and MCP session works on. Copying an
// AppState copies handles, never data.
#include <memory>
#include <string>

#include "projects.hpp"
#include "service_config.hpp"
#include "util/locked.hpp"

namespace ekke {

struct AppState {
    std::shared_ptr<Locked<ProjectsManifest>> manifest;
    std::shared_ptr<const std::string> pairing_token;

    // Where the files live and which port is advertised; constant for the process.
    std::shared_ptr<const ServiceConfig> config;
};

}  // namespace ekke
