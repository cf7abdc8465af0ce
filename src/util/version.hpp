#pragma once
// The service's version, from the project version in CMakeLists.txt.
#include <string_view>

namespace ekke {

#ifndef EKKE_VERSION
#error "EKKE_VERSION is set by the build (CMakeLists.txt)"
#endif
inline constexpr std::string_view kVersion = EKKE_VERSION;

}  // namespace ekke
