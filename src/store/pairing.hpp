#pragma once
// The pairing token that remote callers must present, kept in projects/pairing.json.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace ekke::store {

struct PairingConfig {
    std::string token;

    static Result<PairingConfig> parse(std::string_view text);
    std::string to_file_text() const;

    // Returns the stored token, or makes, saves (mode 0600) and returns a new one.
    // A save failure is reported on `err` and the new token is still returned.
    static std::string load_or_create(const std::filesystem::path& root, std::ostream& err);
};

// 32 bytes from the system's secure random source as 64 lower-case hex digits.
std::string generate_token();

// Byte-for-byte comparison whose time does not depend on where the inputs differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace ekke::store
