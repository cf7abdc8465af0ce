// File references: the lenient reader of caller-given `files` values, the path-spec
// parser, the line-range hasher and the reference file reader.
// The first byte picks the part; the rest is its input.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "util/json_parse.hpp"
#include "vectordb/file_ref.hpp"

using namespace ekke::vectordb;

namespace {

bool is_hex_digest(const std::string& h) {
    if (h.size() != 64) return false;
    for (char c : h)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Two line numbers from the front of the input (absent when zero), the rest as text.
struct RangeInput {
    std::optional<uint32_t> start, end;
    std::string_view text;
};

RangeInput take_range(std::string_view in) {
    RangeInput r;
    uint32_t a = 0, b = 0;
    if (in.size() >= 8) {
        std::memcpy(&a, in.data(), 4);
        std::memcpy(&b, in.data() + 4, 4);
        in.remove_prefix(8);
    }
    // Small numbers are the interesting ones; keep large ones rare.
    if (a) r.start = (a & 0x80000000u) ? a : a % 64;
    if (b) r.end = (b & 0x80000000u) ? b : b % 64;
    r.text = in;
    return r;
}

// The lines start..end joined with "\n", built independently of the hasher.
std::string select_lines(std::string_view text, std::optional<uint32_t> start,
                         std::optional<uint32_t> end) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    uint64_t first = 1, last = lines.size();
    if (start) {
        first = std::max<uint64_t>(*start, 1);
        last = end && *end >= first ? *end : first;
    }
    std::string out;
    for (uint64_t n = first; n <= last && n <= lines.size(); ++n) {
        if (n != first) out += '\n';
        out += lines[n - 1];
    }
    return out;
}

void reader(std::string_view in) {
    // Caller JSON arrives through the service's one parser; a bare text is a path spec.
    auto parsed = ekke::jd::parse_json(in);
    nlohmann::json json = parsed ? std::move(*parsed) : nlohmann::json(std::string(in));
    auto refs = refs_from_value(json);
    if (!refs) {
        FUZZ_CHECK(!refs.error().empty());
        return;
    }
    (void)file_ref_inputs_to_json(*refs).dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
    for (const auto& ref : *refs)
        FUZZ_CHECK(is_hex_digest(hash_range("a\nb\nc", ref.line_start, ref.line_end)));
}

void path_spec(std::string_view in) {
    FileRefInput ref = parse_path_spec(in);
    if (!ref.line_start) {
        FUZZ_CHECK(ref.path == in);
        FUZZ_CHECK(!ref.line_end);
        return;
    }
    FUZZ_CHECK(ref.line_end.has_value());
    FUZZ_CHECK(!ref.path.empty() && in.starts_with(ref.path) && in[ref.path.size()] == ':');
}

void hasher(std::string_view in) {
    RangeInput r = take_range(in);
    std::string digest = hash_range(r.text, r.start, r.end);
    FUZZ_CHECK(is_hex_digest(digest));
    std::string selected = select_lines(r.text, r.start, r.end);
    // Hashing the selected lines as a whole text gives the same digest, unless a kept
    // line ends in a carriage return the second split would drop, or the last kept line
    // is empty (a text's final newline ends a line rather than starting one).
    if (selected.find('\r') == std::string::npos && !selected.ends_with('\n'))
        FUZZ_CHECK(hash_range(selected, std::nullopt, std::nullopt) == digest);

    // Several ranges at once, the text fed in pieces cut where the digest says: each digest
    // is the one the whole text gives.
    const std::vector<LineRange> ranges = {{r.start, r.end}, {}, {1, 1}, {r.end, r.start}};
    RangeHasher pieces(ranges);
    std::string_view rest = r.text;
    for (size_t i = 0; !rest.empty(); ++i) {
        size_t n = std::min<size_t>(rest.size(),
                                    1 + static_cast<unsigned char>(digest[i % digest.size()]) % 7);
        pieces.feed(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    std::vector<std::string> got = pieces.finish();
    FUZZ_CHECK(got.size() == ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
        FUZZ_CHECK(got[i] == hash_range(r.text, ranges[i].start, ranges[i].end));
}

// A scratch file of this process, removed when the process ends.
struct ScratchFile {
    std::string path = "/tmp/ekke-fuzz-ref-" + std::to_string(getpid()) + ".txt";
    ~ScratchFile() { ::unlink(path.c_str()); }
};

void file_reader(std::string_view in) {
    static const ScratchFile scratch;
    const std::string& path = scratch.path;
    RangeInput r = take_range(in);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(r.text.data(), static_cast<std::streamsize>(r.text.size()));
    }
    auto built = build_refs({FileRefInput{path, r.start, r.end}});
    FUZZ_CHECK(built.has_value() && built->refs.size() == 1);
    const FileRef& ref = built->refs.front();
    // Read in small pieces, the file is refused exactly when it is refused whole.
    std::string streamed;
    auto read =
        read_text_pieces(path, [&](std::string_view p) { streamed += p; }, 1 + r.text.size() % 5);
    FUZZ_CHECK(streamed == r.text);
    FUZZ_CHECK(read.has_value() == ref.hash.has_value());
    if (!ref.hash) {
        FUZZ_CHECK(built->warnings.size() == 1);
        FUZZ_CHECK(StalenessChecker{}.check(FileRef{path, r.start, r.end, std::string(64, '0')}) ==
                   RefStatus::Missing);
        return;
    }
    FUZZ_CHECK(built->warnings.empty());
    StalenessChecker checker;
    FUZZ_CHECK(checker.check(ref) == RefStatus::Fresh);
    auto again = build_refs({file_ref_to_input(ref)});
    FUZZ_CHECK(again.has_value() && again->refs.front() == ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            reader(in);
            break;
        case 1:
            path_spec(in);
            break;
        case 2:
            hasher(in);
            break;
        default:
            file_reader(in);
            break;
    }
    return 0;
}
