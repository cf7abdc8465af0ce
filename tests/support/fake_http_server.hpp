#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests. Each
// connection carries one request and is closed after the reply. A fixed number of
// worker threads serve connections; the destructor stops and joins everything.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ekke::fake {

struct Request {
    std::string method;
    std::string path;   // without the query string
    std::string query;  // raw, without '?'
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Case-insensitive; the first matching header.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
};

struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase for `status`
    std::string content_type = "application/json";
    std::string body;
    bool drop_connection = false;  // close the connection without answering

    static Reply json(const nlohmann::json& body, int status = 200);
    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply drop();
};

class HttpServer {
  public:
    using Handler = std::function<Reply(const Request&)>;

    explicit HttpServer(Handler handler, unsigned worker_threads = 4);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    // Every request received (recorded before the handler runs), in arrival order.
    std::vector<Request> requests() const;
    std::vector<Request> requests_to(std::string_view path) const;
    void clear_requests();

    // Switchable failures: requests to `path` get `reply` instead of the handler's
    // answer, until cleared. One-shot replies (queued per path) come first.
    void set_reply(const std::string& path, Reply reply);
    void clear_reply(const std::string& path);
    void push_reply_once(const std::string& path, Reply reply);

  private:
    void accept_loop();
    void worker_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable queue_cv_;
    std::condition_variable space_cv_;
    std::deque<int> pending_;
    std::vector<Request> requests_;
    std::map<std::string, Reply> fixed_replies_;
    std::map<std::string, std::deque<Reply>> once_replies_;

    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// A loopback URL on which nothing listens (the port was bound, then released).
std::string closed_port_url();

}  // namespace ekke::fake
