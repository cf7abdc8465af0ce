#pragma once
// The state of one running service: the REST handles (which hold the knowledge context)
// and the configuration they were made from. Copying copies handles, never data.
#include <memory>

#include "api/api_state.hpp"
#include "app/service_config.hpp"

namespace ekke::app {

struct AppState : api::ApiState {
    std::shared_ptr<const ServiceConfig> config;
};

}  // namespace ekke::app
