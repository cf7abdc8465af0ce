/*
 * Keeps the pairing token in a JSON file under the projects directory and makes a new one when
 * none can be read. Tokens are 32 bytes from OpenSSL's RAND_bytes written as hex, and
 * constant_time_equals compares them without stopping at the first difference.
 */
#include "store/pairing.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "store/projects.hpp"
#include "util/files.hpp"
#include "util/json_decode.hpp"

namespace ekke::store {
namespace fs = std::filesystem;

// Both JSON syntax errors and a missing or non-text "token" become a failed Result.
Result<PairingConfig> PairingConfig::parse(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    return jd::decode(
        [&] { return PairingConfig{jd::string_field(jd::object(doc, "PairingConfig"), "token")}; });
}

std::string PairingConfig::to_file_text() const {
    nlohmann::ordered_json j;
    j["token"] = token;
    return j.dump(2);
}

std::string PairingConfig::load_or_create(const fs::path& root, std::ostream& err) {
    fs::path dir = projects_dir(root);
    // A missing, unreadable, malformed or empty-token file falls through to a fresh token that
    // replaces it.
    if (auto text = files::read_file(dir / "pairing.json")) {
        if (auto cfg = parse(*text); cfg && !cfg->token.empty()) return cfg->token;
    }
    PairingConfig fresh{generate_token()};
    Status saved = files::create_dirs(dir);
    // The write is tried only when the directory could be created.
    if (saved) saved = files::write_file_atomic(dir / "pairing.json", fresh.to_file_text(), 0600);
    if (!saved) err << "Failed to persist pairing token: " << saved.error() << std::endl;
    return fresh.token;
}

std::string generate_token() {
    unsigned char bytes[32];
    // A failing random source throws rather than returning a weaker token.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("secure random source unavailable");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        // High nibble first, so the byte 0x3c becomes "3c".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // Length is not secret (tokens are fixed-size); the contents are.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Every byte is visited, and any differing bit leaves `diff` non-zero.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace ekke::store
