#include "vectordb/file_ref.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>

#include "util/files.hpp"
#include "util/json_decode.hpp"
#include "util/json_parse.hpp"
#include "util/utf8.hpp"

namespace ekke::vectordb {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <class T>
ordered_json optional_json(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A decimal u32 with an optional leading "+", nothing else.
std::optional<uint32_t> parse_line_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A refused value as the caller wrote it when it is a scalar (short, flat), and by its
// kind otherwise: client containers are never printed back.
std::string shown(const json& v) {
    if (v.is_array()) return "sequence";
    if (v.is_object()) return "map";
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

ordered_json file_ref_input_to_json(const FileRefInput& input) {
    ordered_json out = ordered_json::object();
    out["path"] = input.path;
    out["line_start"] = optional_json(input.line_start);
    out["line_end"] = optional_json(input.line_end);
    return out;
}

ordered_json file_ref_inputs_to_json(const FileRefInputs& inputs) {
    ordered_json out = ordered_json::array();
    for (const auto& i : inputs) out.push_back(file_ref_input_to_json(i));
    return out;
}

json file_ref_schema_defs() {
    auto line = [](const char* description) {
        return json{{"type", {"integer", "null"}},
                    {"format", "uint32"},
                    {"minimum", 0},
                    {"description", description}};
    };
    json input = {
        {"description", "Flat input shape shared by MCP params and REST bodies."},
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "Absolute path to the source file"}}},
          {"line_start", line("First line of the relevant range (1-based, inclusive)")},
          {"line_end",
           line("Last line of the relevant range (1-based, inclusive; defaults to line_start)")}}},
        {"required", {"path"}},
    };
    json inputs = {{"type", "array"}, {"items", {{"$ref", "#/$defs/FileRefInput"}}}};
    return json{{"FileRefInput", std::move(input)}, {"FileRefInputs", std::move(inputs)}};
}

FileRefInput parse_path_spec(std::string_view spec) {
    FileRefInput whole{std::string(spec), std::nullopt, std::nullopt};
    size_t colon = spec.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return whole;
    std::string_view path = spec.substr(0, colon);
    std::string_view rest = spec.substr(colon + 1);
    if (rest.empty()) return whole;
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
        auto start = parse_line_number(rest.substr(0, dash));
        auto end = parse_line_number(rest.substr(dash + 1));
        if (!start || !end) return whole;
        return {std::string(path), start, end};
    }
    auto n = parse_line_number(rest);
    if (!n) return whole;
    return {std::string(path), n, n};
}

Result<FileRefInput> ref_from_item(const json& item) {
    if (item.is_string()) return parse_path_spec(utf8::trim(item.get_ref<const std::string&>()));
    if (item.is_object()) {
        return jd::decode([&] {
            return FileRefInput{jd::string_field(item, "path"), jd::opt_u32(item, "line_start"),
                                jd::opt_u32(item, "line_end")};
        });
    }
    return fail("invalid files entry: " + shown(item));
}

Result<FileRefInputs> refs_from_value(const json& value) {
    if (value.is_null()) return FileRefInputs{};
    if (value.is_string()) {
        std::string_view text = utf8::trim(value.get_ref<const std::string&>());
        if (text.empty()) return FileRefInputs{};
        if (text.front() == '[' || text.front() == '{') {
            // Only arrays and objects can come out of a text starting with a bracket,
            // so this recursion is one level deep.
            if (auto parsed = jd::parse_json(text)) return refs_from_value(*parsed);
        }
        return FileRefInputs{parse_path_spec(text)};
    }
    if (value.is_array()) {
        FileRefInputs out;
        out.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            const json& item = value[i];
            auto r = ref_from_item(item);
            if (!r && item.is_array()) return fail(r.error() + " at index " + std::to_string(i));
            if (!r) return fail(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
    if (value.is_object()) {
        auto r = ref_from_item(value);
        if (!r) return fail(r.error());
        return FileRefInputs{std::move(*r)};
    }
    return fail("invalid files value: " + shown(value));
}

Result<std::string> read_text_file(const std::string& path) {
    auto bytes = files::read_regular_file(path, kMaxRefFileBytes);
    if (!bytes) return fail(bytes.error());
    if (!utf8::is_valid(*bytes)) return fail("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

Result<BuiltRefs> build_refs(const std::vector<FileRefInput>& inputs) {
    BuiltRefs out;
    out.refs.reserve(inputs.size());
    for (const auto& in : inputs) {
        if (!std::filesystem::path(in.path).is_absolute())
            return fail("file paths must be absolute, got: " + in.path);
        FileRef ref{in.path, std::nullopt, std::nullopt, std::nullopt};
        if (in.line_start) {
            uint32_t start = std::max<uint32_t>(*in.line_start, 1);
            ref.line_start = start;
            ref.line_end = (in.line_end && *in.line_end >= start) ? *in.line_end : start;
        }
        auto text = read_text_file(in.path);
        if (text)
            ref.hash = hash_range(*text, ref.line_start, ref.line_end);
        else
            out.warnings.push_back("could not read " + in.path + " (" + text.error() +
                                   "); ref stored without hash");
        out.refs.push_back(std::move(ref));
    }
    return out;
}

std::string hash_range(std::string_view text, std::optional<uint32_t> start,
                       std::optional<uint32_t> end) {
    uint64_t first = 1;
    uint64_t last = UINT64_MAX;
    if (start) {
        first = std::max<uint64_t>(*start, 1);
        uint64_t count = end ? std::max<uint64_t>(*end, first) - first + 1 : 1;
        last = first + count - 1;
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    bool first_taken = true;
    uint64_t number = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, nl - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            pos = nl + 1;
        }
        ++number;
        if (number < first) continue;
        if (number > last) break;
        if (!first_taken) EVP_DigestUpdate(ctx.get(), "\n", 1);
        EVP_DigestUpdate(ctx.get(), line.data(), line.size());
        first_taken = false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned i = 0; i < len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

RefStatus StalenessChecker::check(const FileRef& ref) {
    if (!ref.hash) return RefStatus::NoHash;
    auto it = cache_.find(ref.path);
    if (it == cache_.end()) {
        auto text = read_text_file(ref.path);
        it = cache_
                 .emplace(ref.path,
                          text ? std::optional<std::string>(std::move(*text)) : std::nullopt)
                 .first;
    }
    if (!it->second) return RefStatus::Missing;
    return hash_range(*it->second, ref.line_start, ref.line_end) == *ref.hash ? RefStatus::Fresh
                                                                              : RefStatus::Stale;
}

std::string format_ref(const FileRef& ref, RefStatus status) {
    std::string out = "[source";
    if (status == RefStatus::Stale) out += " STALE";
    if (status == RefStatus::Missing) out += " MISSING";
    out += ": ";
    out += ref.path;
    if (ref.line_start) {
        out += ':';
        out += std::to_string(*ref.line_start);
        if (ref.line_end && *ref.line_end != *ref.line_start) {
            out += '-';
            out += std::to_string(*ref.line_end);
        }
    }
    out += "]";
    return out;
}

FileRefInput file_ref_to_input(const FileRef& ref) {
    return {ref.path, ref.line_start, ref.line_end};
}

}  // namespace ekke::vectordb
