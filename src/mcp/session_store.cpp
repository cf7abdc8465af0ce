#include "mcp/session_store.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "http/event_stream.hpp"

namespace ekke::mcp {

bool SessionEntry::standalone_open() const {
    return standalone && !standalone->client_gone();
}

std::string new_session_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("secure random source failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

std::shared_ptr<SessionEntry> SessionStore::create(McpSession session, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (;;) {
        std::string id = new_session_id();
        if (sessions_.contains(id)) continue;
        auto entry = std::make_shared<SessionEntry>(id, std::move(session), now);
        sessions_.emplace(std::move(id), entry);
        return entry;
    }
}

std::shared_ptr<SessionEntry> SessionStore::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

namespace {
void close_streams(SessionEntry& entry) {
    std::lock_guard lock(entry.mutex);
    if (entry.standalone) entry.standalone->finish();
    entry.standalone.reset();
}
}  // namespace

bool SessionStore::remove(std::string_view id) {
    std::shared_ptr<SessionEntry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return false;
        entry = std::move(it->second);
        sessions_.erase(it);
    }
    close_streams(*entry);
    return true;
}

void SessionStore::expire_idle(Clock::time_point now, Clock::duration idle) {
    std::vector<std::shared_ptr<SessionEntry>> expired;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            bool idle_enough;
            {
                std::lock_guard entry_lock(it->second->mutex);
                idle_enough = it->second->requests_in_flight == 0 &&
                              !it->second->standalone_open() &&
                              now - it->second->last_activity >= idle;
            }
            if (idle_enough) {
                expired.push_back(std::move(it->second));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : expired) close_streams(*entry);
}

size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace ekke::mcp
