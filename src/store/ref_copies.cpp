/*
 * Keeps, per project, saved copies of the source lines that file references point at, in one JSON
 * file named kRefCopiesName. remember_ref_lines reads each referenced file, keeps a range only
 * when its hash still matches the reference, and cuts it with range_lines; add_ref_copies takes
 * ready-made copies. Both go through merge_copies, which under one process-wide mutex drops copies
 * whose hash live_hashes no longer reports, lets fresh copies replace old ones of the same hash,
 * keeps the newest within kRefCopiesMaxBytes and rewrites the file atomically.
 */
#include "store/ref_copies.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/json_parse.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke::store {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One writer at a time for every project's copies file: each write reads, merges and
// replaces the whole file.
std::mutex& copies_mutex() {
    static std::mutex m;
    return m;
}

// Cuts `text` to at most `max` bytes on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

json copy_to_json(const RefCopy& c) {
    // Absent line numbers are written as null, which copy_from_json reads back as none.
    auto opt = [](const std::optional<uint32_t>& v) { return v ? json(*v) : json(nullptr); };
    return {{"hash", c.hash},
            {"path", c.path},
            {"line_start", opt(c.line_start)},
            {"line_end", opt(c.line_end)},
            {"lines", c.lines},
            {"cut", c.cut},
            {"at", c.at_ms}};
}

// Only hash and lines are required strings; a missing or mistyped path, cut or at keeps the
// RefCopy default, and an entry lacking a required field is skipped by read_ref_copies.
std::optional<RefCopy> copy_from_json(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto line = [&](const char* key) -> std::optional<uint32_t> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
        // Values above UINT32_MAX are clamped rather than wrapped; negative or fractional numbers
        // read as absent.
        return static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), UINT32_MAX));
    };
    const std::string* hash = text("hash");
    const std::string* lines = text("lines");
    if (!hash || !lines) return std::nullopt;
    RefCopy c;
    c.hash = *hash;
    if (const std::string* path = text("path")) c.path = *path;
    c.line_start = line("line_start");
    c.line_end = line("line_end");
    c.lines = *lines;
    if (auto it = j.find("cut"); it != j.end() && it->is_boolean()) c.cut = it->get<bool>();
    if (auto it = j.find("at"); it != j.end() && it->is_number_unsigned())
        c.at_ms = it->get<uint64_t>();
    return c;
}

}  // namespace

RangeText range_lines(std::string_view text, std::optional<uint32_t> start,
                      std::optional<uint32_t> end, size_t max_bytes, size_t max_lines) {
    uint64_t first = 1, last = UINT64_MAX;
    if (start) {
        first = std::max<uint32_t>(*start, 1);
        last = end && *end >= first ? *end : first;
    }
    RangeText out;
    size_t taken = 0;
    uint64_t number = 0;
    size_t pos = 0;
    // Lines count from 1 and the loop stops once line `last` has been read; a trailing newline
    // adds no empty line because pos then reaches the end.
    while (pos < text.size() && number < last) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++number;
        if (number < first) continue;
        // A CR before the newline is dropped so CRLF files give the same lines as LF ones.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The line limit is tested only when another in-range line exists, so cut is set only when
        // lines really were left out.
        if (taken == max_lines) {
            out.cut = true;
            break;
        }
        std::string_view piece = line;
        // room is what max_bytes still allows after the text so far plus the newline this line
        // needs: with max_bytes 10 and 6 bytes taken, 10 - 7 leaves 3; std::min stops the
        // subtraction going below zero.
        size_t room = max_bytes - std::min(max_bytes, out.lines.size() + (taken ? 1 : 0));
        if (piece.size() > room) {
            piece = cut_utf8(piece, room);
            out.cut = true;
        }
        if (taken) out.lines += '\n';
        out.lines += piece;
        ++taken;
        // Once a line has been shortened nothing more is taken, so the result ends at the cut.
        if (out.cut) break;
    }
    return out;
}

std::vector<RefCopy> read_ref_copies(const fs::path& project_dir) {
    std::vector<RefCopy> out;
    auto bytes = files::read_file(project_dir / kRefCopiesName);
    // A missing file, bad JSON or a wrong shape all yield an empty list rather than an error.
    if (!bytes) return out;
    auto parsed = jd::parse_json(*bytes);
    if (!parsed || !parsed->is_object()) return out;
    auto it = parsed->find("copies");
    if (it == parsed->end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (auto c = copy_from_json(item)) out.push_back(std::move(*c));
    return out;
}

namespace {

// Puts `fresh` into the project's copies (replacing those of the same hash), drops the
// copies of hashes no reference holds and the oldest beyond the bound, and rewrites the file.
Status merge_copies(const fs::path& project_dir, std::vector<RefCopy> fresh,
                    const LiveHashes& live_hashes) {
    // The lock spans read, merge and write so two merges cannot each read the old file and lose
    // the other's copies.
    std::lock_guard lock(copies_mutex());
    // live_hashes runs under this non-recursive mutex, so it must not call back into
    // add_ref_copies or remember_ref_lines.
    const std::unordered_set<std::string> live = live_hashes();
    std::erase_if(fresh, [&](const RefCopy& f) { return !live.contains(f.hash); });
    std::vector<RefCopy> kept = read_ref_copies(project_dir);
    // An old copy goes if its hash is no longer live or if a fresh copy of the same hash arrived.
    std::erase_if(kept, [&](const RefCopy& c) {
        if (!live.contains(c.hash)) return true;
        return std::ranges::any_of(fresh, [&](const RefCopy& f) { return f.hash == c.hash; });
    });
    // Among fresh copies sharing a hash only the first is kept, since each later one finds it
    // already in kept.
    for (auto& f : fresh)
        if (std::ranges::none_of(kept, [&](const RefCopy& c) { return c.hash == f.hash; }))
            kept.push_back(std::move(f));
    // Newest first; the oldest beyond the project's bound are dropped.
    std::ranges::stable_sort(kept, std::greater<>{}, &RefCopy::at_ms);
    // Only the lines text counts toward the budget: copies are kept until the one whose text
    // pushes the total past kRefCopiesMaxBytes, which is dropped with all older ones.
    size_t total = 0, keep = 0;
    for (; keep < kept.size(); ++keep) {
        total += kept[keep].lines.size();
        if (total > kRefCopiesMaxBytes) break;
    }
    kept.resize(keep);
    json copies = json::array();
    for (const auto& c : kept) copies.push_back(copy_to_json(c));
    // The replace handler swaps invalid UTF-8 in stored texts for replacement characters instead
    // of throwing.
    return files::write_file_atomic(
        project_dir / kRefCopiesName,
        json{{"copies", std::move(copies)}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

Status remember_ref_lines(const fs::path& project_dir, std::span<const vectordb::FileRef> refs,
                          const LiveHashes& live_hashes, uint64_t now_ms) {
    // Read the files before taking the lock; only the matching ranges are kept.
    std::vector<RefCopy> fresh;
    std::map<std::string, std::optional<std::string>> texts;  // path -> text (none: unreadable)
    for (const auto& ref : refs) {
        if (!ref.hash) continue;
        // Each path is read at most once even when many references share it; an unreadable file
        // stays as none and its references are skipped.
        auto [it, added] = texts.try_emplace(ref.path);
        if (added) {
            auto text = vectordb::read_text_file(ref.path);
            if (text) it->second = std::move(*text);
        }
        if (!it->second) continue;
        // Only a range whose current text still hashes to the reference's hash is copied.
        if (vectordb::hash_range(*it->second, ref.line_start, ref.line_end) != *ref.hash) continue;
        RangeText lines = range_lines(*it->second, ref.line_start, ref.line_end);
        fresh.push_back({*ref.hash, ref.path, ref.line_start, ref.line_end, std::move(lines.lines),
                         lines.cut, now_ms});
    }
    // The file texts are released before merging so they are not held while waiting for the lock.
    texts.clear();
    return merge_copies(project_dir, std::move(fresh), live_hashes);
}

Status add_ref_copies(const fs::path& project_dir, std::vector<RefCopy> copies,
                      const LiveHashes& live_hashes) {
    // An empty list succeeds without touching the file, whereas remember_ref_lines always merges
    // and so also prunes dead copies.
    if (copies.empty()) return {};
    return merge_copies(project_dir, std::move(copies), live_hashes);
}

}  // namespace ekke::store
