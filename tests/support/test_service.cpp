#include "test_service.hpp"

#include <stdexcept>

namespace ekke::test {

void one_active_project(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "projects/p1");
    write_text(root / "projects/manifest.json",
               R"({"projects":[{"id":"p1","name":"P","created_at":1}],"active_id":"p1"})");
}

TestService::TestService(std::function<void(const std::filesystem::path&)> prepare,
                         std::function<void(app::ServiceConfig&)> configure) {
    if (prepare) prepare(dir_.path());
    app::ServiceConfig config;
    config.root = dir_.path();
    if (configure) configure(config);
    http::ServerOptions listen;
    listen.address = "127.0.0.1";
    listen.port = 0;
    listen.io_threads = 2;
    listen.worker_threads = 8;
    auto started = app::start_service(config, listen, err_);
    if (!started) throw std::runtime_error("service failed to start: " + started.error());
    service_ = std::move(*started);
    service_.server->start();
}

TestService::~TestService() {
    if (service_.server) service_.server->stop();
}

}  // namespace ekke::test
