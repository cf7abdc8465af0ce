#include "mcp/session_store.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "http/event_stream.hpp"

namespace ekke::mcp {

namespace {

std::string capped_text(const json& obj, const char* key, size_t max_bytes) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() <= max_bytes) return text;
    // Cut on a character boundary so the kept text stays valid UTF-8.
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void close_streams(SessionEntry& entry) {
    MutexLock lock(entry.mutex);
    if (entry.standalone) entry.standalone->finish();
    entry.standalone.reset();
}

}  // namespace

ClientInfo client_info_from(const json& params, size_t max_bytes) {
    ClientInfo info;
    if (!params.is_object()) return info;
    if (auto it = params.find("clientInfo"); it != params.end() && it->is_object()) {
        info.name = capped_text(*it, "name", max_bytes);
        info.version = capped_text(*it, "version", max_bytes);
    }
    info.protocol_version = capped_text(params, "protocolVersion", max_bytes);
    return info;
}

size_t StoredStream::bytes() const {
    size_t total = 0;
    for (const auto& f : frames) total += f.size();
    return total;
}

bool SessionEntry::standalone_open() const {
    return standalone && !standalone->client_gone();
}

bool SessionEntry::expired(Clock::time_point now, Clock::duration idle) const {
    return requests_in_flight == 0 && !standalone_open() && now - last_activity >= idle;
}

void SessionEntry::keep_request_stream(StoredStream stream, size_t max_streams, size_t budget) {
    replay_bytes_ += stream.bytes();
    request_streams.push_back(std::move(stream));
    while (request_streams.size() > max_streams) {
        replay_bytes_ -= request_streams.front().bytes();
        request_streams.pop_front();
    }
    trim_replay(budget);
}

void SessionEntry::keep_standalone(uint64_t seq, std::string frame, size_t max_events,
                                   size_t budget) {
    replay_bytes_ += frame.size();
    standalone_log.emplace_back(seq, std::move(frame));
    while (standalone_log.size() > max_events) {
        replay_bytes_ -= standalone_log.front().second.size();
        standalone_log.pop_front();
    }
    trim_replay(budget);
}

void SessionEntry::trim_replay(size_t budget) {
    // Oldest request streams go first: a client resumes the newest answers.
    while (replay_bytes_ > budget && !request_streams.empty()) {
        replay_bytes_ -= request_streams.front().bytes();
        request_streams.pop_front();
    }
    while (replay_bytes_ > budget && !standalone_log.empty()) {
        replay_bytes_ -= standalone_log.front().second.size();
        standalone_log.pop_front();
    }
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

void SessionStore::drop_expired(Clock::time_point now,
                                std::vector<std::shared_ptr<SessionEntry>>& out) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        bool expired;
        {
            MutexLock entry_lock(it->second->mutex);
            expired = it->second->expired(now, limits_.idle_timeout);
        }
        if (expired) {
            out.push_back(std::move(it->second));
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    next_sweep_ = now + limits_.sweep_interval;
}

bool SessionStore::evict_longest_idle(std::vector<std::shared_ptr<SessionEntry>>& out) {
    auto victim = sessions_.end();
    Clock::time_point oldest = Clock::time_point::max();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        MutexLock entry_lock(it->second->mutex);
        if (it->second->requests_in_flight > 0 || it->second->standalone_open()) continue;
        if (it->second->last_activity < oldest) {
            oldest = it->second->last_activity;
            victim = it;
        }
    }
    if (victim == sessions_.end()) return false;
    out.push_back(std::move(victim->second));
    sessions_.erase(victim);
    return true;
}

std::shared_ptr<SessionEntry> SessionStore::create(McpSession session, Clock::time_point now) {
    std::vector<std::shared_ptr<SessionEntry>> dropped;
    std::shared_ptr<SessionEntry> entry;
    {
        MutexLock lock(mutex_);
        if (sessions_.size() >= limits_.max_sessions) drop_expired(now, dropped);
        while (sessions_.size() >= limits_.max_sessions && evict_longest_idle(dropped)) {
        }
        if (sessions_.size() < limits_.max_sessions) {
            std::string id;
            do id = new_session_id();
            while (sessions_.contains(id));
            entry = std::make_shared<SessionEntry>(id, std::move(session), now);
            sessions_.emplace(std::move(id), entry);
        }
    }
    for (auto& e : dropped) close_streams(*e);
    return entry;
}

std::shared_ptr<SessionEntry> SessionStore::find(std::string_view id, Clock::time_point now) {
    std::shared_ptr<SessionEntry> entry;
    {
        MutexLock lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return nullptr;
        bool expired;
        {
            MutexLock entry_lock(it->second->mutex);
            expired = it->second->expired(now, limits_.idle_timeout);
        }
        if (!expired) return it->second;
        entry = std::move(it->second);
        sessions_.erase(it);
    }
    close_streams(*entry);
    return nullptr;
}

bool SessionStore::remove(std::string_view id) {
    std::shared_ptr<SessionEntry> entry;
    {
        MutexLock lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return false;
        entry = std::move(it->second);
        sessions_.erase(it);
    }
    close_streams(*entry);
    return true;
}

void SessionStore::sweep_if_due(Clock::time_point now) {
    std::vector<std::shared_ptr<SessionEntry>> expired;
    {
        MutexLock lock(mutex_);
        if (next_sweep_ && now < *next_sweep_) return;
        drop_expired(now, expired);
    }
    for (auto& entry : expired) close_streams(*entry);
}

size_t SessionStore::size() const {
    MutexLock lock(mutex_);
    return sessions_.size();
}

size_t SessionStore::bytes() const {
    MutexLock lock(mutex_);
    size_t total = 0;
    for (const auto& [id, entry] : sessions_) {
        MutexLock entry_lock(entry->mutex);
        total += entry->bytes();
    }
    return total;
}

}  // namespace ekke::mcp
