#include "hung_server.hpp"

namespace ekke::fake {

HungServer::HungServer(unsigned capacity)
    : server_(
          [this](const Request&) {
              std::unique_lock lock(m_);
              ++held_;
              cv_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
              --held_;
              return Reply::drop();
          },
          capacity) {}

HungServer::~HungServer() {
    release();
}

size_t HungServer::held() const {
    std::lock_guard lock(m_);
    return held_;
}

void HungServer::release() {
    {
        std::lock_guard lock(m_);
        released_ = true;
    }
    cv_.notify_all();
}

}  // namespace ekke::fake
