#include "vectordb/file_ref.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>

#include "util/decimal.hpp"
#include "util/files.hpp"
#include "util/json_decode.hpp"
#include "util/json_optional.hpp"
#include "util/json_parse.hpp"
#include "util/utf8.hpp"

namespace ekke::vectordb {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A decimal u32 with an optional leading "+", nothing else.
std::optional<uint32_t> parse_line_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    return parse_decimal<uint32_t>(s);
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
    out["line_start"] = or_null<ordered_json>(input.line_start);
    out["line_end"] = or_null<ordered_json>(input.line_end);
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

namespace {

// Both line numbers or neither, the start at least 1 and the end not below it. A hash does
// not change under it: `hash_range` reads a range the same way.
LineRange normalised(std::optional<uint32_t> line_start, std::optional<uint32_t> line_end) {
    if (!line_start) return {};
    uint32_t start = std::max<uint32_t>(*line_start, 1);
    return {start, (line_end && *line_end >= start) ? *line_end : start};
}

// The hash of a stored reference to the same path and range, if it has one.
const std::string* stored_hash(std::span<const FileRef> stored, const std::string& path,
                               const LineRange& lines) {
    for (const auto& ref : stored)
        if (ref.hash && ref.path == path && normalised(ref.line_start, ref.line_end) == lines)
            return &*ref.hash;
    return nullptr;
}

}  // namespace

Result<BuiltRefs> build_refs(const std::vector<FileRefInput>& inputs,
                             std::span<const FileRef> stored) {
    BuiltRefs out;
    out.refs.reserve(inputs.size());
    for (const auto& in : inputs) {
        if (!std::filesystem::path(in.path).is_absolute())
            return fail("file paths must be absolute, got: " + in.path);
        LineRange lines = normalised(in.line_start, in.line_end);
        FileRef ref{in.path, lines.start, lines.end, std::nullopt};
        auto text = read_text_file(in.path);
        if (text) {
            ref.hash = hash_range(*text, ref.line_start, ref.line_end);
        } else if (const std::string* kept = stored_hash(stored, in.path, lines)) {
            // Unreadable now: keeping the hash keeps the reference checked, so it stays
            // MISSING until the file is back or the reference is replaced.
            ref.hash = *kept;
            out.warnings.push_back("could not read " + in.path + " (" + text.error() +
                                   "); kept the stored hash, still MISSING");
        } else {
            out.warnings.push_back("could not read " + in.path + " (" + text.error() +
                                   "); ref stored without hash");
        }
        out.refs.push_back(std::move(ref));
    }
    return out;
}

struct RangeHasher::Slot {
    uint64_t first = 1, last = UINT64_MAX;  // 1-based, inclusive
    EVP_MD_CTX* ctx = nullptr;
    bool any = false;  // a line was taken: the next one is joined with "\n"
};

RangeHasher::RangeHasher(std::span<const LineRange> ranges) {
    slots_.resize(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        Slot& slot = slots_[i];
        if (const auto& r = ranges[i]; r.start) {
            slot.first = std::max<uint64_t>(*r.start, 1);
            uint64_t count = r.end ? std::max<uint64_t>(*r.end, slot.first) - slot.first + 1 : 1;
            slot.last = slot.first + count - 1;
        }
        slot.ctx = EVP_MD_CTX_new();
        if (!slot.ctx || EVP_DigestInit_ex(slot.ctx, EVP_sha256(), nullptr) != 1) {
            for (size_t k = 0; k <= i; ++k) EVP_MD_CTX_free(slots_[k].ctx);
            throw std::bad_alloc();
        }
        by_first_.push_back(i);
    }
    std::ranges::sort(by_first_, {}, [&](size_t i) { return slots_[i].first; });
}

RangeHasher::~RangeHasher() {
    for (auto& slot : slots_) EVP_MD_CTX_free(slot.ctx);
}

void RangeHasher::put(std::string_view bytes) {
    if (bytes.empty()) return;
    for (size_t i : active_) EVP_DigestUpdate(slots_[i].ctx, bytes.data(), bytes.size());
}

void RangeHasher::start_line() {
    ++line_;
    in_line_ = true;
    std::erase_if(active_, [&](size_t i) { return slots_[i].last < line_; });
    while (next_ < by_first_.size() && slots_[by_first_[next_]].first <= line_)
        active_.push_back(by_first_[next_++]);
    for (size_t i : active_) {
        if (slots_[i].any) EVP_DigestUpdate(slots_[i].ctx, "\n", 1);
        slots_[i].any = true;
    }
}

void RangeHasher::feed(std::string_view piece) {
    while (!piece.empty()) {
        if (!in_line_) {
            // Every range is complete: nothing further can change a digest.
            if (next_ == by_first_.size() &&
                std::ranges::all_of(active_, [&](size_t i) { return slots_[i].last <= line_; }))
                return;
            start_line();
        }
        size_t nl = piece.find('\n');
        std::string_view content = piece.substr(0, nl);
        if (!active_.empty()) {
            // A "\r" held back from the previous piece belongs to the line unless this
            // piece starts with the "\n" that ends the line.
            if (held_cr_ && !(content.empty() && nl != std::string_view::npos)) put("\r");
            held_cr_ = false;
            if (content.ends_with('\r')) {
                content.remove_suffix(1);
                held_cr_ = nl == std::string_view::npos;  // undecided until the next piece
            }
            put(content);
        }
        if (nl == std::string_view::npos) return;
        in_line_ = false;
        piece.remove_prefix(nl + 1);
    }
}

std::vector<std::string> RangeHasher::finish() {
    if (held_cr_) put("\r");  // a lone "\r" at the very end is part of the last line
    held_cr_ = false;
    static constexpr char kHex[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(slots_.size());
    for (auto& slot : slots_) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(slot.ctx, digest, &len);
        std::string hex;
        hex.reserve(2 * len);
        for (unsigned i = 0; i < len; ++i) {
            hex.push_back(kHex[digest[i] >> 4]);
            hex.push_back(kHex[digest[i] & 0xF]);
        }
        out.push_back(std::move(hex));
    }
    return out;
}

std::string hash_range(std::string_view text, std::optional<uint32_t> start,
                       std::optional<uint32_t> end) {
    LineRange range{start, end};
    RangeHasher hasher({&range, 1});
    hasher.feed(text);
    return std::move(hasher.finish().front());
}

Status read_text_pieces(const std::string& path, const std::function<void(std::string_view)>& sink,
                        size_t piece_bytes) {
    utf8::StreamValidator utf8;
    auto read = files::read_regular_file_pieces(
        path, kMaxRefFileBytes,
        [&](std::string_view piece) {
            utf8.feed(piece);
            sink(piece);
        },
        piece_bytes);
    if (!read) return read;
    if (!utf8.finish()) return fail("stream did not contain valid UTF-8");
    return {};
}

void StalenessChecker::expect(const FileRef& ref) {
    if (!ref.hash) return;
    FileState& file = files_[ref.path];
    LineRange range{ref.line_start, ref.line_end};
    if (!file.unreadable && !file.hashed.contains(range)) file.waiting.insert(range);
}

void StalenessChecker::expect(std::span<const FileRef> refs) {
    for (const auto& ref : refs) expect(ref);
}

// One pass over the file hashes every range waiting for it; an unreadable file is marked
// so, and every later check of it gives Missing.
void StalenessChecker::read(const std::string& path, FileState& file) {
    std::vector<LineRange> ranges(file.waiting.begin(), file.waiting.end());
    file.waiting.clear();
    RangeHasher hasher(ranges);
    if (!read_text_pieces(path, [&](std::string_view piece) { hasher.feed(piece); })) {
        file.unreadable = true;
        return;
    }
    auto digests = hasher.finish();
    for (size_t i = 0; i < ranges.size(); ++i) file.hashed[ranges[i]] = std::move(digests[i]);
}

RefStatus StalenessChecker::check(const FileRef& ref) {
    if (!ref.hash) return RefStatus::NoHash;
    FileState& file = files_[ref.path];
    LineRange range{ref.line_start, ref.line_end};
    auto it = file.hashed.find(range);
    if (it == file.hashed.end() && !file.unreadable) {
        file.waiting.insert(range);
        read(ref.path, file);
        it = file.hashed.find(range);
    }
    if (file.unreadable) return RefStatus::Missing;
    return it->second == *ref.hash ? RefStatus::Fresh : RefStatus::Stale;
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
