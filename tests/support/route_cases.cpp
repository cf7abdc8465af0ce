#include "route_cases.hpp"

#include <gtest/gtest.h>

#include "http_client.hpp"

namespace ekke::test {

void expect_route_cases(uint16_t port, const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
        auto res = c.body.is_null() ? http_request(port, c.method, c.target)
                                    : http_json(port, c.method, c.target, c.body);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.body.rfind(c.body_prefix, 0), 0u)
            << c.method << " " << c.target << ": " << res.body;
    }
}

}  // namespace ekke::test
