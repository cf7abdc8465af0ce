/*
 * Checks what the service serves for the dashboard page and its assets. The root page is expected
 * as HTML with a Content-Security-Policy that allows only same-origin scripts and connections and
 * forbids inline code. It also carries no-cache and an ETag, which turns a matching If-None-Match
 * into an empty 304. Each asset gets its own content type and its own ETag. Unknown files, methods
 * other than GET and paths under /api/ get 404. A second test expects headers of about 24 KiB of
 * cookies to be served and about 40 KiB to be refused with 431.
 */
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

using test::http_request;

TEST(DashboardAssets, ServesThePageWithPolicyTypesAndContentValidators) {
    test::TestService svc;
    auto page = http_request(svc.port(), "GET", "/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<script type=\"module\" src=\"/js/main.js\">"), std::string::npos);
    // A missing header becomes "", so each find below fails instead of throwing.
    auto policy = page.header("content-security-policy").value_or("");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(page.header("cache-control"), "no-cache");
    auto etag = page.header("etag").value_or("");
    ASSERT_FALSE(etag.empty());
    // /index.html must serve the same bytes as /.
    EXPECT_EQ(http_request(svc.port(), "GET", "/index.html").body, page.body);

    // Sending back the ETag just received must give 304 with no body. A stale tag such as
    // "\"old\"" gets the full page again.
    auto again = http_request(svc.port(), "GET", "/", "", {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304u);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(http_request(svc.port(), "GET", "/", "", {{"If-None-Match", "\"old\""}}).status,
              200u);

    for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
             {"/js/main.js", "text/javascript; charset=utf-8"},
             {"/app.css", "text/css; charset=utf-8"},
             {"/favicon.svg", "image/svg+xml"}}) {
        auto res = http_request(svc.port(), "GET", path);
        EXPECT_EQ(res.status, 200u) << path;
        EXPECT_EQ(res.header("content-type"), type) << path;
        // Each asset's ETag must differ from the page's, so a tag cached for one file never
        // validates another.
        EXPECT_NE(res.header("etag"), etag) << path;
    }
    // Unknown files, other methods and the API's own paths are not assets.
    EXPECT_EQ(http_request(svc.port(), "GET", "/nope.js").status, 404u);
    // POST on / is 404 rather than a method error, and /api/index.html is not looked up among the
    // assets.
    EXPECT_EQ(http_request(svc.port(), "POST", "/").status, 404u);
    EXPECT_EQ(http_request(svc.port(), "GET", "/api/index.html").status, 404u);
}

TEST(DashboardAssets, ThePageLoadsWithTheCookiesLocalhostCollects) {
    test::TestService svc;
    // Every local web app leaves its cookies on localhost, and the browser sends them all.
    std::string cookies;
    // Each cookie is "appN_session=", 200 copies of one letter cycling a to z, and "; ". That is
    // about 215 bytes each, so the loop stops after about 115 cookies, at 24 KiB or just over.
    for (int i = 0; cookies.size() < 24 * 1024; ++i)
        cookies += "app" + std::to_string(i) + "_session=" + std::string(200, 'a' + i % 26) + "; ";
    auto page = http_request(svc.port(), "GET", "/", "",
                             {{"Host", "localhost:47821"}, {"Cookie", cookies}});
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");

    // Adding 16 KiB brings the Cookie header to about 40 KiB, which is expected to exceed the
    // service's header limit and get 431 with its reason phrase in the body.
    cookies += std::string(16 * 1024, 'z');
    auto refused = http_request(svc.port(), "GET", "/", "",
                                {{"Host", "localhost:47821"}, {"Cookie", cookies}});
    EXPECT_EQ(refused.status, 431u);
    EXPECT_NE(refused.body.find("Request Header Fields Too Large"), std::string::npos)
        << refused.body;
}

}  // namespace
}  // namespace ekke
