#include "services/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "util/utf8.hpp"

namespace ekke::services {
namespace {

std::once_flag curl_init_once;

void init_curl() {
    std::call_once(curl_init_once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl initialisation failed");
    });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One handle per thread keeps its connection cache between calls. A nested call on
// the same thread (not expected) gets a temporary handle instead.
struct ThreadHandle {
    EasyHandle handle;
    bool busy = false;
};
thread_local ThreadHandle thread_handle;

class HandleLease {
  public:
    HandleLease() {
        if (!thread_handle.busy) {
            if (!thread_handle.handle) thread_handle.handle.reset(curl_easy_init());
            thread_handle.busy = true;
            handle_ = thread_handle.handle.get();
        } else {
            temp_.reset(curl_easy_init());
            handle_ = temp_.get();
        }
        if (handle_) curl_easy_reset(handle_);
    }
    ~HandleLease() {
        if (!temp_ && handle_) thread_handle.busy = false;
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    CURL* get() const { return handle_; }

  private:
    CURL* handle_ = nullptr;
    EasyHandle temp_;
};

struct Transfer {
    HttpResponse response;
    std::string wire_reason;
    bool too_large = false;
    const ShouldAbort* should_abort = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->response.body.size() + n > HttpClient::max_body_bytes) {
        t->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    t->response.body.append(data, n);
    return n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found").
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->wire_reason.clear();
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) {
            std::string_view reason = line.substr(sp2 + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
                reason.remove_suffix(1);
            t->wire_reason = utf8::lossy(reason);
        }
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return (*t->should_abort)() ? 1 : 0;
}

bool header_part_ok(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

Result<HttpResponse> perform(const std::string& url, const std::string* post_body,
                             const std::vector<HttpHeader>& headers,
                             const ShouldAbort& should_abort, const CallTimeouts& timeouts) {
    init_curl();
    HandleLease lease;
    CURL* h = lease.get();
    if (!h) return fail("could not create an HTTP client handle");

    Slist list;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    for (const auto& hd : headers) {
        // A CR or LF would let a value smuggle in further headers; the value itself
        // is never echoed, as it may be a secret.
        if (hd.name.empty() || !header_part_ok(hd.name) || hd.name.find(':') != std::string::npos ||
            !header_part_ok(hd.value))
            return fail("invalid value for HTTP header `" + utf8::lossy(hd.name) + "`");
        if (!add(hd.name + ": " + hd.value)) return fail("out of memory building HTTP headers");
    }
    if (post_body) {
        if (!add("Content-Type: application/json"))
            return fail("out of memory building HTTP headers");
        // No "100 Continue" round trip before the body.
        if (!add("Expect:")) return fail("out of memory building HTTP headers");
    }

    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    // Less than one byte per second for `stall` seconds ends the call.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(timeouts.stall.count(), 1)));
    if (post_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post_body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (should_abort) {
        t.should_abort = &should_abort;
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }

    CURLcode rc = curl_easy_perform(h);
    // The handle outlives this call; drop pointers into this frame.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    if (rc != CURLE_OK) {
        if (t.too_large)
            return fail("response body larger than " + std::to_string(HttpClient::max_body_bytes) +
                        " bytes");
        if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("request cancelled");
        std::string msg = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') msg += std::string(": ") + utf8::lossy(errbuf);
        return fail(msg);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = code;
    std::string_view canon = canonical_reason(code);
    t.response.reason = canon.empty() ? t.wire_reason : std::string(canon);
    return std::move(t.response);
}

}  // namespace

HttpHeader bearer_auth(std::string_view key) {
    return {"Authorization", "Bearer " + std::string(key)};
}

std::string HttpResponse::status_text() const {
    std::string s = std::to_string(status);
    if (!reason.empty()) s += " " + reason;
    return s;
}

std::string HttpResponse::body_text() const {
    return utf8::lossy(body);
}

std::string HttpResponse::error_text(std::string_view prefix) const {
    return std::string(prefix) + " " + status_text() + ": " + body_text();
}

std::string_view canonical_reason(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

HttpClient::HttpClient(CallTimeouts timeouts) : timeouts_(timeouts) {
    init_curl();
}

Result<HttpResponse> HttpClient::post_json(const std::string& url, const std::string& json_body,
                                           const std::vector<HttpHeader>& headers,
                                           const ShouldAbort& should_abort) const {
    return perform(url, &json_body, headers, should_abort, timeouts_);
}

Result<HttpResponse> HttpClient::get(const std::string& url, const std::vector<HttpHeader>& headers,
                                     const ShouldAbort& should_abort) const {
    return perform(url, nullptr, headers, should_abort, timeouts_);
}

}  // namespace ekke::services
