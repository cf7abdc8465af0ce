#pragma once
// A table of REST calls with the status and the start of the body each must answer.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ekke::test {

struct RouteCase {
    std::string method, target;
    nlohmann::json body;  // null: no body; otherwise sent as application/json
    unsigned status;
    std::string body_prefix;
};

// Runs the cases in order (each may depend on the ones before) and reports mismatches.
void expect_route_cases(uint16_t port, const std::vector<RouteCase>& cases);

}  // namespace ekke::test
