#include "fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "services/http_client.hpp"

namespace ekke::fake {
namespace {

constexpr size_t max_queued = 64;
constexpr size_t max_header_bytes = 64 * 1024;
constexpr size_t max_body_bytes = 64 * 1024 * 1024;
constexpr auto connection_deadline = std::chrono::seconds(10);

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads more bytes into `buf`, waiting in short slices so a stop request or the
// deadline ends the wait. Returns false on EOF, error, stop or deadline.
bool read_some(int fd, std::string& buf, const std::atomic<bool>& stopping,
               std::chrono::steady_clock::time_point deadline) {
    while (!stopping.load() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    }
    return false;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

std::string render(const Reply& r) {
    std::string reason = r.reason;
    if (reason.empty()) reason = std::string(services::canonical_reason(r.status));
    std::string out =
        "HTTP/1.1 " + std::to_string(r.status) + (reason.empty() ? "" : " " + reason) + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += r.body;
    return out;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

nlohmann::json Request::json() const {
    return nlohmann::json::parse(body, nullptr, false);
}

Reply Reply::json(const nlohmann::json& body, int status) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

Reply Reply::drop() {
    Reply r;
    r.drop_connection = true;
    return r;
}

HttpServer::HttpServer(Handler handler, unsigned worker_threads) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("fake server: bind/listen failed");
    }
    port_ = ntohs(addr.sin_port);
    for (unsigned i = 0; i < std::max(1u, worker_threads); ++i)
        workers_.emplace_back([this] { worker_loop(); });
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    stopping_.store(true);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        queue_cv_.notify_all();
        space_cv_.notify_all();
    }
    for (auto& w : workers_) w.join();
    for (int fd : pending_) ::close(fd);
    ::close(listen_fd_);
}

std::string HttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<Request> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Request> HttpServer::requests_to(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

void HttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void HttpServer::set_reply(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    fixed_replies_[path] = std::move(reply);
}

void HttpServer::clear_reply(const std::string& path) {
    std::lock_guard lock(mutex_);
    fixed_replies_.erase(path);
    once_replies_.erase(path);
}

void HttpServer::push_reply_once(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    once_replies_[path].push_back(std::move(reply));
}

void HttpServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::unique_lock lock(mutex_);
        space_cv_.wait(lock, [&] { return pending_.size() < max_queued || stopping_.load(); });
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        pending_.push_back(fd);
        queue_cv_.notify_one();
    }
}

void HttpServer::worker_loop() {
    for (;;) {
        int fd;
        {
            std::unique_lock lock(mutex_);
            queue_cv_.wait(lock, [&] { return !pending_.empty() || stopping_.load(); });
            if (stopping_.load()) return;
            fd = pending_.front();
            pending_.pop_front();
            space_cv_.notify_one();
        }
        serve(fd);
        ::close(fd);
    }
}

void HttpServer::serve(int fd) {
    auto deadline = std::chrono::steady_clock::now() + connection_deadline;
    std::string buf;
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > max_header_bytes || !read_some(fd, buf, stopping_, deadline)) return;
    }

    Request req;
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return;
    req.method = std::string(request_line.substr(0, sp1));
    std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (size_t q = target.find('?'); q != std::string::npos) {
        req.query = target.substr(q + 1);
        target.resize(q);
    }
    req.path = target;

    size_t content_length = 0;
    bool expect_continue = false;
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(trim(line.substr(0, colon)));
        // Only leading blanks are dropped, so tests see values exactly as sent ("Bearer ").
        std::string_view raw_value = line.substr(colon + 1);
        while (!raw_value.empty() && (raw_value.front() == ' ' || raw_value.front() == '\t'))
            raw_value.remove_prefix(1);
        std::string value(raw_value);
        if (iequals(name, "content-length")) {
            std::string_view v = trim(value);
            auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), content_length);
            if (ec != std::errc() || ptr != v.data() + v.size()) {
                send_all(fd, render(Reply::text(400, "bad Content-Length")));
                return;
            }
        }
        if (iequals(name, "expect") && iequals(trim(value), "100-continue")) expect_continue = true;
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    if (req.header("transfer-encoding")) {
        send_all(fd, render(Reply::text(501, "chunked request bodies are not supported")));
        return;
    }
    if (content_length > max_body_bytes) {
        send_all(fd, render(Reply::text(413, "too large")));
        return;
    }
    if (expect_continue) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

    std::string body = buf.substr(head_end + 4);
    while (body.size() < content_length)
        if (!read_some(fd, body, stopping_, deadline)) return;
    body.resize(content_length);
    req.body = std::move(body);

    std::optional<Reply> scripted;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        if (auto it = once_replies_.find(req.path);
            it != once_replies_.end() && !it->second.empty()) {
            scripted = std::move(it->second.front());
            it->second.pop_front();
        } else if (auto fixed = fixed_replies_.find(req.path); fixed != fixed_replies_.end()) {
            scripted = fixed->second;
        }
    }
    Reply reply;
    if (scripted) {
        reply = std::move(*scripted);
    } else {
        try {
            reply = handler_(req);
        } catch (const std::exception& e) {
            reply = Reply::text(500, std::string("fake server handler failed: ") + e.what());
        }
    }
    if (reply.drop_connection) return;
    send_all(fd, render(reply));
    ::shutdown(fd, SHUT_WR);
}

std::string closed_port_url() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace ekke::fake
