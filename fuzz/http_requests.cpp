// HTTP requests from raw bytes through the pairing layer: the request parser the
// connections use, the token check for remote peers, then routing with path
// parameters and query decoding. First byte: bit 0 set makes the peer remote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/auth.hpp"
#include "fuzz_check.hpp"
#include "http/extract.hpp"
#include "http/request_parse.hpp"
#include "http/router.hpp"

using namespace ekke;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

http::Router make_router() {
    http::Router router;
    router.add("GET", "/queue", [](http::Request& r) {
        return http::Response::text(200, r.query_param("include_done").value_or("") + r.query_param("k").value_or(""));
    });
    router.add("POST", "/queue/{id}/complete", [](http::Request& r) {
        auto id = http::path_u64(r, "id");
        return id ? http::Response::json({{"id", *id}}) : id.error();
    });
    router.add("GET", "/projects/{id}/{name}", [](http::Request& r) {
        return http::Response::text(200, r.params["id"] + "/" + r.params["name"]);
    });
    router.add("DELETE", "/queue/done", [](http::Request&) { return http::Response::empty(204); });
    return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const http::Router router = make_router();
    if (size == 0) return 0;
    bool remote = data[0] & 1;
    http::PeerAddress peer{remote ? "192.168.1.20" : "127.0.0.1", 40000};
    auto parsed = http::parse_request(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), peer);
    if (!parsed) return 0;
    http::Request& request = parsed->request;
    FUZZ_CHECK(!request.method.empty());
    FUZZ_CHECK(request.body.size() <= http::kBodyLimit);

    auto denied = http::require_pairing_token(request, kToken);
    if (!remote) FUZZ_CHECK(!denied);
    if (denied) {
        FUZZ_CHECK(denied->status == 401);
        return 0;
    }
    if (remote) {
        auto auth = request.header("authorization");
        FUZZ_CHECK(auth && auth->ends_with(kToken));
    }
    auto response = router.dispatch(request);
    FUZZ_CHECK(response.status >= 200 && response.status < 600);
    return 0;
}
