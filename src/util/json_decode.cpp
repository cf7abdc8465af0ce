#include "util/json_decode.hpp"

#include <cmath>
#include <limits>

namespace ekke::jd {

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            return "string " + v.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

void invalid_type(const json& v, const char* expected) {
    throw DecodeError("invalid type: " + describe(v) + ", expected " + expected);
}

const json& object(const json& v, const char* record_name) {
    if (!v.is_object()) invalid_type(v, (std::string("struct ") + record_name).c_str());
    return v;
}

const json& required(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw DecodeError(std::string("missing field `") + key + "`");
    return *it;
}

std::string as_string(const json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

uint64_t as_u64(const json& v) {
    // Values built in code are stored signed even when non-negative.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0))
        return v.get<uint64_t>();
    if (v.is_number_integer())
        throw DecodeError("invalid value: " + describe(v) + ", expected u64");
    invalid_type(v, "u64");
}

uint32_t as_u32(const json& v) {
    bool non_negative = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    if (non_negative && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
        return static_cast<uint32_t>(v.get<uint64_t>());
    if (v.is_number_integer())
        throw DecodeError("invalid value: " + describe(v) + ", expected u32");
    invalid_type(v, "u32");
}

int64_t as_i64(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(v.get<uint64_t>());
        throw DecodeError("invalid value: " + describe(v) + ", expected i64");
    }
    invalid_type(v, "i64");
}

double as_f64(const json& v) {
    if (v.is_number()) return v.get<double>();
    invalid_type(v, "f64");
}

float as_f32(const json& v) {
    if (v.is_number()) return static_cast<float>(v.get<double>());
    invalid_type(v, "f32");
}

bool as_bool(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    invalid_type(v, "a boolean");
}

std::vector<std::string> as_string_list(const json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(as_string(item));
    return out;
}

std::string string_field(const json& obj, const char* key) {
    return as_string(required(obj, key));
}
uint64_t u64_field(const json& obj, const char* key) {
    return as_u64(required(obj, key));
}

namespace {
const json* present(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}
}  // namespace

std::optional<std::string> opt_string(const json& obj, const char* key) {
    if (auto* v = present(obj, key)) return as_string(*v);
    return std::nullopt;
}
std::optional<uint64_t> opt_u64(const json& obj, const char* key) {
    if (auto* v = present(obj, key)) return as_u64(*v);
    return std::nullopt;
}
std::optional<uint32_t> opt_u32(const json& obj, const char* key) {
    if (auto* v = present(obj, key)) return as_u32(*v);
    return std::nullopt;
}
std::optional<float> opt_f32(const json& obj, const char* key) {
    if (auto* v = present(obj, key)) return as_f32(*v);
    return std::nullopt;
}
std::optional<bool> opt_bool(const json& obj, const char* key) {
    if (auto* v = present(obj, key)) return as_bool(*v);
    return std::nullopt;
}
std::optional<std::vector<std::string>> opt_string_list(const json& obj, const char* key) {
    if (auto* v = present(obj, key)) return as_string_list(*v);
    return std::nullopt;
}

size_t as_usize(const json& v) {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<size_t>::max())
        return static_cast<size_t>(v.get<uint64_t>());
    // Values built in code (not parsed) hold non-negative numbers as signed integers.
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<size_t>(v.get<int64_t>());
    if (v.is_number_integer())
        throw DecodeError("invalid value: " + describe(v) + ", expected usize");
    invalid_type(v, "usize");
}

}  // namespace ekke::jd
