// Request heads from raw bytes through admission: the head parser the connections
// use, the browser guard, the MCP Host rule and the pairing token, then routing with
// path parameters and query decoding for the heads admitted.
// First byte: bit 0 set makes the peer remote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/auth.hpp"
#include "api/dashboard_assets.hpp"
#include "fuzz_check.hpp"
#include "http/extract.hpp"
#include "http/request_head.hpp"
#include "http/router.hpp"

using namespace ekke;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

http::Router make_router() {
    http::Router router;
    router.add("GET", "/api/queue", [](http::Request& r) {
        return http::Response::text(
            200, r.query_param("include_done").value_or("") + r.query_param("k").value_or(""));
    });
    router.add("POST", "/api/queue/{id}/complete", [](http::Request& r) {
        auto id = http::path_u64(r, "id");
        return id ? http::Response::json({{"id", *id}}) : id.error();
    });
    router.add("GET", "/api/projects/{id}/{name}", [](http::Request& r) {
        return http::Response::text(200, r.params["id"] + "/" + r.params["name"]);
    });
    router.add("DELETE", "/api/queue/done",
               [](http::Request&) { return http::Response::empty(204); });
    return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const http::Router router = make_router();
    if (size == 0) return 0;
    bool remote = data[0] & 1;
    http::PeerAddress peer{remote ? "192.168.1.20" : "127.0.0.1", 40000};
    auto head = http::parse_request_head(
        std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), peer);
    if (!head) {
        FUZZ_CHECK(!head.error().empty());
        return 0;
    }
    FUZZ_CHECK(!head->method.empty());
    FUZZ_CHECK(head->body.empty());

    auto refused = api::admit_request_head(*head, kToken);
    if (refused) {
        FUZZ_CHECK(refused->status == 400 || refused->status == 401 || refused->status == 403);
        FUZZ_CHECK(!refused->body.empty());
        return 0;
    }
    // Nobody passes from another machine without the token, except for the dashboard's
    // own page files, which hold no data.
    if (remote && !api::is_dashboard_asset_request(*head)) {
        auto auth = head->header("authorization");
        FUZZ_CHECK(auth && auth->ends_with(kToken));
    }
    auto response = router.dispatch(*head);
    FUZZ_CHECK(response.status >= 200 && response.status < 600);
    return 0;
}
