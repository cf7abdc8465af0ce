#pragma once
// The dashboard's files, compiled into the binary from web/ at build time.
#include <string_view>
#include <vector>

namespace ekke::api {

struct Asset {
    std::string_view path;  // "/index.html", "/js/main.js", ...
    std::string_view bytes;
    std::string_view sha256;  // hex digest of `bytes`
};

// Every file under web/, sorted by path.
const std::vector<Asset>& assets();

}  // namespace ekke::api
