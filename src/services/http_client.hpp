#pragma once
// Blocking outbound HTTP(S) client on libcurl. Safe to use from many threads at
// once: each thread keeps its own curl handle, so connections are reused per
// worker thread. Header values are never copied into any text this module
// produces, so API keys cannot leak through error messages.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace ekke::services {

struct HttpHeader {
    std::string name;
    std::string value;
};

// "Authorization: Bearer <key>".
HttpHeader bearer_auth(std::string_view key);

struct HttpResponse {
    long status = 0;
    // The standard reason phrase for `status`, or the server's own phrase for
    // codes without one ("" if neither exists).
    std::string reason;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
    // "401 Unauthorized"; just the code when there is no reason phrase.
    std::string status_text() const;
    // The body as text, invalid UTF-8 replaced by U+FFFD.
    std::string body_text() const;
    // The failure text of an answer outside 200-299, with the server's own words kept:
    // "<prefix> 404 Not Found: <body text>".
    std::string error_text(std::string_view prefix) const;
};

// Polled while a call waits (at least about once a second); returning true
// abandons the call with a transport error.
using ShouldAbort = std::function<bool()>;

// Standard reason phrase of an HTTP status code, "" when unknown.
std::string_view canonical_reason(long status);

// How long an outbound call may wait. There is deliberately no limit on the whole
// call: a slow answer that keeps sending data is never cut.
struct CallTimeouts {
    // Establishing the connection (TCP and TLS).
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // A call during which no byte moves for this long (a server that accepts and
    // never answers, or stops mid-answer) is abandoned. Whole seconds; a local
    // model may think for minutes before its first byte.
    std::chrono::seconds stall{300};
};

class HttpClient {
  public:
    // Initialises libcurl once per process.
    explicit HttpClient(CallTimeouts timeouts = {});

    // POST with a JSON body ("Content-Type: application/json"). Any answer with a
    // status line is a success here; the error is a transport failure's description.
    Result<HttpResponse> post_json(const std::string& url, const std::string& json_body,
                                   const std::vector<HttpHeader>& headers = {},
                                   const ShouldAbort& should_abort = {}) const;

    Result<HttpResponse> get(const std::string& url, const std::vector<HttpHeader>& headers = {},
                             const ShouldAbort& should_abort = {}) const;

    // Answers larger than this fail rather than exhausting memory.
    static constexpr size_t max_body_bytes = 256u * 1024 * 1024;

    const CallTimeouts& timeouts() const { return timeouts_; }

  private:
    CallTimeouts timeouts_;
};

}  // namespace ekke::services
