#pragma once
// Strict, serde-like decoding of JSON values into records. Failures carry the
// familiar texts ("missing field `name`", "invalid type: integer `5`, expected a string")
// that the HTTP layer answers with 422 and the MCP layer prefixes with its own words.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace ekke::jd {

using nlohmann::json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "integer `5`", "string \"x\"", "null", "map", "sequence", "boolean `true`", "floating point
// `1.5`"
std::string describe(const json& v);
[[noreturn]] void invalid_type(const json& v, const char* expected);

// Checks that v is an object (expected: "struct <name>").
const json& object(const json& v, const char* record_name);

// Field access on an object. `opt_*` treat an absent key and null alike.
const json& required(const json& obj, const char* key);
std::string as_string(const json& v);
uint64_t as_u64(const json& v);
uint32_t as_u32(const json& v);
int64_t as_i64(const json& v);
float as_f32(const json& v);
double as_f64(const json& v);
bool as_bool(const json& v);
std::vector<std::string> as_string_list(const json& v);

std::string string_field(const json& obj, const char* key);
uint64_t u64_field(const json& obj, const char* key);
std::optional<std::string> opt_string(const json& obj, const char* key);
std::optional<uint64_t> opt_u64(const json& obj, const char* key);
std::optional<uint32_t> opt_u32(const json& obj, const char* key);
std::optional<float> opt_f32(const json& obj, const char* key);
std::optional<bool> opt_bool(const json& obj, const char* key);
std::optional<std::vector<std::string>> opt_string_list(const json& obj, const char* key);

// Machine-word counts; failures name the type "usize".
size_t as_usize(const json& v);

// Runs a decoder that throws DecodeError and turns the failure into an error value.
template <class F>
auto decode(F&& f) -> Result<decltype(f())> {
    try {
        return f();
    } catch (const DecodeError& e) {
        return fail(e.what());
    }
}

}  // namespace ekke::jd
