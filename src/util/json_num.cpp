#include "util/json_num.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ekke::jsonnum {

nlohmann::json f32(float value) {
    if (!std::isfinite(value)) return nullptr;
    // A decimal of at most 9 significant digits survives the trip through a double
    // unchanged, so the JSON writer's shortest double form prints exactly this text.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value);
    *end = '\0';
    return std::strtod(buf, nullptr);
}

nlohmann::json f32_widened(float value) {
    if (!std::isfinite(value)) return nullptr;
    return static_cast<double>(value);
}

}  // namespace ekke::jsonnum
