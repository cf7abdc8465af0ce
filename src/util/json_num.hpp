#pragma once
// JSON number forms for 32-bit floats.
#include <nlohmann/json.hpp>

namespace ekke::jsonnum {

// The shortest decimal that reads back to the same 32-bit float (0.7f -> 0.7);
// non-finite values become null.
nlohmann::json f32(float value);

// The float widened to 64 bits and written in the shortest double form
// (0.7f -> 0.699999988079071); non-finite values become null.
nlohmann::json f32_widened(float value);

}  // namespace ekke::jsonnum
