#pragma once
// The whole service started in-process on 127.0.0.1 with a free port and a fresh
// data root, for integration tests.
#include <cstdint>
#include <functional>
#include <sstream>

#include "app/startup.hpp"
#include "temp_dir.hpp"

namespace ekke::test {

// The graph behind a context's read-only handle, for tests that lay out nodes in memory
// without going through the store (nothing is saved).
inline Locked<vectordb::Graph>& writable_graph(const knowledge::Context& context) {
    return const_cast<Locked<vectordb::Graph>&>(*context.graph);
}

// A settings value behind a context's read-only handle, for tests that lay out a value
// no change through the store produces (an empty key, as a hand-edited file holds).
template <class T>
Locked<T>& writable(const std::shared_ptr<const Locked<T>>& handle) {
    return const_cast<Locked<T>&>(*handle);
}

// Lays out a data root holding one project, "p1" (named "P"), which is active.
void one_active_project(const std::filesystem::path& root);

class TestService {
  public:
    // `prepare` may lay out files in the data root before start-up runs.
    explicit TestService(std::function<void(const std::filesystem::path& root)> prepare = {},
                         std::function<void(app::ServiceConfig&)> configure = {});
    ~TestService();

    uint16_t port() const { return service_.server->port(); }
    app::AppState& state() { return service_.state; }
    Locked<vectordb::Graph>& graph() { return writable_graph(service_.state); }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::string stderr_text() const { return err_.str(); }

  private:
    TempDir dir_;
    std::ostringstream err_;
    app::RunningService service_;
};

}  // namespace ekke::test
