#pragma once
// The whole service started in-process on 127.0.0.1 with a free port and a fresh
// data root, for integration tests.
#include <cstdint>
#include <functional>
#include <sstream>

#include "startup.hpp"
#include "temp_dir.hpp"

namespace ekke::test {

// Lays out a data root holding one project, "p1" (named "P"), which is active.
void one_active_project(const std::filesystem::path& root);

class TestService {
public:
    // `prepare` may lay out files in the data root before start-up runs.
    explicit TestService(std::function<void(const std::filesystem::path& root)> prepare = {},
                         std::function<void(ServiceConfig&)> configure = {});
    ~TestService();

    uint16_t port() const { return service_.server->port(); }
    AppState& state() { return service_.state; }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::string stderr_text() const { return err_.str(); }

private:
    TempDir dir_;
    std::ostringstream err_;
    RunningService service_;
};

}  // namespace ekke::test
