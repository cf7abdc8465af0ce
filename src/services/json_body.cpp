#include "services/json_body.hpp"

#include "util/json_parse.hpp"

namespace ekke::services {

Result<nlohmann::json> parse_json_body(std::string_view body) {
    return jd::parse_json(body);
}

}  // namespace ekke::services
