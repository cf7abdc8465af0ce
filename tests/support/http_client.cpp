#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace ekke::test {

namespace {
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

std::optional<std::string> HttpResult::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

HttpConnection::HttpConnection(uint16_t port, const std::string& host) : host_(host), port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect failed");
    }
}

HttpConnection::~HttpConnection() {
    close();
}

void HttpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void HttpConnection::send(const std::string& method, const std::string& target,
                          const std::string& body, const HeaderList& headers) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false, has_length = false;
    for (const auto& [k, v] : headers) {
        if (lower(k) == "host") has_host = true;
        if (lower(k) == "content-length") has_length = true;
        req += k + ": " + v + "\r\n";
    }
    if (!has_host) req += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
    if (!has_length && (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT"))
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
        ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server stopped reading; its answer may still be there
        sent += static_cast<size_t>(n);
    }
}

void HttpConnection::send_raw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string HttpConnection::read_until_closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        fill(left);
    }
    return std::exchange(buffer_, {});
}

bool HttpConnection::fill(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string HttpConnection::read_line(std::chrono::milliseconds timeout) {
    for (;;) {
        auto pos = buffer_.find("\r\n");
        if (pos != std::string::npos) {
            std::string line = buffer_.substr(0, pos);
            buffer_.erase(0, pos + 2);
            return line;
        }
        if (!fill(timeout)) throw std::runtime_error("connection ended while reading a line");
    }
}

bool HttpConnection::read_exact(size_t n, std::string& out, std::chrono::milliseconds timeout) {
    while (buffer_.size() < n)
        if (!fill(timeout)) return false;
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
}

HttpResult HttpConnection::receive_head(std::chrono::milliseconds timeout) {
    HttpResult r;
    std::string status_line = read_line(timeout);
    // Skip interim 1xx answers.
    while (status_line.rfind("HTTP/1.1 1", 0) == 0) {
        while (!read_line(timeout).empty()) {
        }
        status_line = read_line(timeout);
    }
    r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
    for (;;) {
        std::string line = read_line(timeout);
        if (line.empty()) break;
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    auto te = r.header("transfer-encoding");
    auto len = r.header("content-length");
    plain_body_.reset();
    if (len && !(te && lower(*te).find("chunked") != std::string::npos))
        plain_body_ = std::stoul(*len);
    return r;
}

bool HttpConnection::next_chunk(std::string& out, std::chrono::milliseconds timeout) {
    std::string size_line;
    try {
        size_line = read_line(timeout);
    } catch (...) {
        return false;
    }
    size_t size = std::stoul(size_line, nullptr, 16);
    if (size == 0) {
        read_line(timeout);
        ended_ = true;
        return false;
    }
    if (!read_exact(size, out, timeout)) return false;
    read_line(timeout);
    return true;
}

HttpResult HttpConnection::receive(std::chrono::milliseconds timeout) {
    HttpResult r = receive_head(timeout);
    plain_body_.reset();
    auto te = r.header("transfer-encoding");
    if (te && lower(*te).find("chunked") != std::string::npos) {
        while (next_chunk(r.body, timeout)) {
        }
    } else if (auto len = r.header("content-length")) {
        if (!read_exact(std::stoul(*len), r.body, timeout)) throw std::runtime_error("short body");
    } else if (r.status != 204 && r.status != 304) {
        while (fill(timeout)) {
        }
        r.body = std::move(buffer_);
        buffer_.clear();
    }
    return r;
}

std::optional<std::string> HttpConnection::next_event(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto pos = stream_text_.find("\n\n");
        if (pos != std::string::npos) {
            std::string event = stream_text_.substr(0, pos);
            stream_text_.erase(0, pos + 2);
            return event;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ended_) return std::nullopt;
        if (plain_body_) {
            size_t length = *plain_body_;
            plain_body_.reset();
            ended_ = true;
            if (!read_exact(length, stream_text_, left)) return std::nullopt;
            continue;
        }
        if (!next_chunk(stream_text_, left)) return std::nullopt;
    }
}

HttpResult http_request(uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body, const HeaderList& headers) {
    HttpConnection conn(port);
    conn.send(method, target, body, headers);
    return conn.receive();
}

HttpResult http_json(uint16_t port, const std::string& method, const std::string& target,
                     const nlohmann::json& body, const HeaderList& extra) {
    HeaderList headers = extra;
    headers.emplace_back("Content-Type", "application/json");
    return http_request(port, method, target, body.dump(), headers);
}

}  // namespace ekke::test
