#pragma once
// A small blocking HTTP/1.1 client for tests: plain requests, keep-alive reuse and
// incremental reading of server-sent-event streams.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ekke::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
    unsigned status = 0;
    HeaderList headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class HttpConnection {
  public:
    explicit HttpConnection(uint16_t port, const std::string& host = "127.0.0.1");
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends a request; a Host header and Content-Length are added unless given.
    void send(const std::string& method, const std::string& target, const std::string& body = "",
              const HeaderList& headers = {});
    // Sends bytes exactly as given (half-sent requests, hand-made heads).
    void send_raw(const std::string& bytes);
    // Everything the server sends until it closes the connection, or until `limit`
    // passes; stream_ended() tells which.
    std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Reads a whole response (Content-Length or chunked body). Throws when the server
    // stays silent for `timeout`.
    HttpResult receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads only the status line and headers (for streams).
    HttpResult receive_head(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Next server-sent event block (without its blank line) of a stream; nullopt when the
    // stream ends or nothing arrives within `timeout`. A stream that was complete before its
    // head went out comes as one plain body (Content-Length) and is read the same way.
    std::optional<std::string> next_event(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the server has ended the stream (last chunk seen or connection closed).
    bool stream_ended() const { return ended_; }
    void close();

  private:
    bool fill(std::chrono::milliseconds timeout);
    std::string read_line(std::chrono::milliseconds timeout);
    bool read_exact(size_t n, std::string& out, std::chrono::milliseconds timeout);
    bool next_chunk(std::string& out, std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string host_;
    uint16_t port_;
    std::string buffer_;
    std::string stream_text_;
    bool ended_ = false;
    // The length of a plain (not chunked) body after receive_head, not read yet.
    std::optional<size_t> plain_body_;
};

// One request on a fresh connection.
HttpResult http_request(uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "", const HeaderList& headers = {});
HttpResult http_json(uint16_t port, const std::string& method, const std::string& target,
                     const nlohmann::json& body, const HeaderList& extra = {});

}  // namespace ekke::test
