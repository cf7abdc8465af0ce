/*
 * Keeps the shared chunking settings in one JSON file. parse needs all three unsigned fields and
 * does not normalise them. load normalises what parse gives and falls back to defaults on any
 * failure. save moves an undecodable file aside before its atomic write, and changed merges a
 * partial change and then normalises the result.
 */
#include "store/chunk_config.hpp"

#include "store/projects.hpp"
#include "util/files.hpp"
#include "util/json_decode.hpp"

namespace ekke::store {

namespace fs = std::filesystem;

ChunkConfig ChunkConfig::normalised() const {
    ChunkConfig c = *this;
    // This must run before the overlap clamp: with chunk_size 0, chunk_size - 1 would wrap to the
    // largest uint64_t and no clamp would happen.
    if (c.chunk_size == 0) c.chunk_size = 1;
    // For example, chunk_size 100 with overlap 200 gives overlap 99, and chunk_size 0 with overlap
    // 64 gives chunk_size 1 and overlap 0.
    if (c.overlap > c.chunk_size - 1) c.overlap = c.chunk_size - 1;
    return c;
}

ChunkConfig ChunkConfig::changed(const ChunkConfigChange& change) const {
    // Normalising after the merge means an overlap given alone is clamped against the current
    // chunk_size.
    return ChunkConfig{change.chunk_size.value_or(chunk_size), change.overlap.value_or(overlap),
                       change.link_count.value_or(link_count)}
        .normalised();
}

fs::path ChunkConfig::file_path(const fs::path& root) {
    return projects_dir(root) / "chunk_config.json";
}

nlohmann::ordered_json ChunkConfig::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["chunk_size"] = chunk_size;
    out["overlap"] = overlap;
    out["link_count"] = link_count;
    return out;
}

std::string ChunkConfig::to_file_text() const {
    return to_json().dump(2);
}

Result<ChunkConfig> ChunkConfig::parse(std::string_view text) {
    nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return fail("invalid JSON");
    return jd::decode([&] {
        jd::object(v, "ChunkConfig");
        return ChunkConfig{jd::u64_field(v, "chunk_size"), jd::u64_field(v, "overlap"),
                           jd::u64_field(v, "link_count")};
    });
}

ChunkConfig ChunkConfig::load(const fs::path& root) {
    auto text = files::read_file(file_path(root));
    if (!text) return ChunkConfig{};
    auto parsed = parse(*text);
    // A bad file gives the defaults here but stays where it is; only save moves it aside.
    if (!parsed) return ChunkConfig{};
    return parsed->normalised();
}

Status ChunkConfig::save(const fs::path& root) const {
    if (auto dir = files::create_dirs(projects_dir(root)); !dir) return dir;
    fs::path path = file_path(root);
    // A hand-edited file that does not decode is kept aside rather than replaced.
    if (auto old = files::read_file(path); old && !parse(*old)) {
        if (auto moved = files::move_aside(path); !moved) return fail(moved.error());
    }
    // Unlike the chat settings, this file is created with 0666, so only the process umask limits
    // who can read it.
    return files::write_file_atomic(path, to_file_text(), 0666);
}

}  // namespace ekke::store
