#include "services/json_body.hpp"

namespace ekke::services {

Result<nlohmann::json> parse_json_body(std::string_view body) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view msg = e.what();
        if (msg.starts_with("[json.exception.")) {
            if (size_t close = msg.find("] "); close != std::string_view::npos)
                msg.remove_prefix(close + 2);
        }
        return fail(std::string(msg));
    }
}

}  // namespace ekke::services
