#include "vectordb/graph_file.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "util/content_hash.hpp"
#include "util/files.hpp"
#include "util/gather_writer.hpp"
#include "util/mapped_file.hpp"
#include "util/utf8.hpp"
#include "util/work_pool.hpp"
#include "vectordb/graph_access.hpp"

namespace ekke::vectordb {
namespace {

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

template <class T>
T from_le(T v) {
    if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
    return v;
}

// ---- encoding ---------------------------------------------------------------------------

size_t text_size(const std::string& s) {
    return 8 + s.size();
}

size_t file_ref_size(const FileRef& r) {
    size_t n = text_size(r.path);
    n += 1 + (r.line_start ? 4 : 0);
    n += 1 + (r.line_end ? 4 : 0);
    n += 1 + (r.hash ? text_size(*r.hash) : 0);
    return n;
}

size_t node_size(const NodeInfo& node) {
    size_t n = 8;                   // id
    n += 8 + node.dimension() * 4;  // embed
    n += text_size(node.context);   // context
    n += 8;                         // topics count
    for (const auto& t : node.topics) n += text_size(t);
    n += 8;  // file_refs count
    for (const auto& r : node.file_refs) n += file_ref_size(r);
    n += 1 + (node.next ? 8 : 0);
    n += 1 + (node.prev ? 8 : 0);
    n += 8 + node.linked.size() * 8;
    return n;
}

// Where encoded bytes go. `copy` takes bytes that live only for the call; `refer` takes
// bytes that stay unchanged in the graph until the output is finished (texts, embedding
// rows), which a file output hands to the kernel without copying them.
class BufferOut {
  public:
    explicit BufferOut(char* out) : out_(out) {}
    void copy(const void* p, size_t n) {
        if (n == 0) return;
        std::memcpy(out_ + pos_, p, n);
        pos_ += n;
    }
    void refer(const void* p, size_t n) { copy(p, n); }
    size_t pos() const { return pos_; }

  private:
    char* out_;
    size_t pos_ = 0;
};

// Hands bytes to the file and, when asked, hashes them on the way.
class FileOut {
  public:
    FileOut(files::GatherWriter& out, ContentHash* hash) : out_(out), hash_(hash) {}
    void copy(const void* p, size_t n) {
        if (hash_) hash_->update(p, n);
        out_.copy(p, n);
    }
    void refer(const void* p, size_t n) {
        if (hash_) hash_->update(p, n);
        out_.refer(p, n);
    }

  private:
    files::GatherWriter& out_;
    ContentHash* hash_;
};

template <class Out>
class Writer {
  public:
    explicit Writer(Out& out) : out_(out) {}

    void bytes(const void* p, size_t n) { out_.copy(p, n); }
    void floats(std::span<const float> v) {
        u64(v.size());
        if constexpr (std::endian::native == std::endian::little) {
            out_.refer(v.data(), v.size() * 4);
        } else {
            for (float f : v) u32(std::bit_cast<uint32_t>(f));
        }
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u32(uint32_t v) {
        v = from_le(v);
        bytes(&v, 4);
    }
    void u64(uint64_t v) {
        v = from_le(v);
        bytes(&v, 8);
    }
    void text(const std::string& s) {
        u64(s.size());
        out_.refer(s.data(), s.size());
    }
    void opt_u32(const std::optional<uint32_t>& v) {
        u8(v ? 1 : 0);
        if (v) u32(*v);
    }
    void opt_u64(const std::optional<uint64_t>& v) {
        u8(v ? 1 : 0);
        if (v) u64(*v);
    }

  private:
    Out& out_;
};

template <class Out>
void write_node(Writer<Out>& w, const NodeInfo& node, std::span<const float> embed) {
    w.u64(node.id);
    w.floats(embed);
    w.text(node.context);
    w.u64(node.topics.size());
    for (const auto& t : node.topics) w.text(t);
    w.u64(node.file_refs.size());
    for (const auto& r : node.file_refs) {
        w.text(r.path);
        w.opt_u32(r.line_start);
        w.opt_u32(r.line_end);
        w.u8(r.hash ? 1 : 0);
        if (r.hash) w.text(*r.hash);
    }
    w.opt_u64(node.next);
    w.opt_u64(node.prev);
    w.u64(node.linked.size());
    for (uint64_t id : node.linked) w.u64(id);
}

template <class Out>
void write_graph(Out& out, const Graph& graph) {
    Writer<Out> w(out);
    w.bytes(kMagicCurrent.data(), kMagicCurrent.size());
    w.u64(graph.size());
    for (const auto& [key, node] : graph.nodes()) {
        w.u64(key);
        write_node(w, node, GraphAccess::block(graph, node).vector(GraphAccess::row(node)));
    }
}

// ---- decoding ---------------------------------------------------------------------------

enum class Layout { Current, V1, Legacy };

const char* layout_name(Layout l) {
    switch (l) {
        case Layout::Current:
            return "EKKEDB02";
        case Layout::V1:
            return "EKKEDB01";
        case Layout::Legacy:
            return "legacy";
    }
    return "?";
}

struct Corrupt : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bounds-checked cursor. Counts read from the file never drive an allocation larger
// than what the remaining bytes could actually hold.
class Reader {
  public:
    Reader(std::string_view data, size_t base) : data_(data), base_(base) {}

    size_t remaining() const { return data_.size() - pos_; }
    size_t pos() const { return pos_; }
    // A reader over the same bytes, starting at `pos` (a position this reader passed).
    Reader at(size_t pos) const { return Reader(data_.substr(pos), base_ + pos); }

    const char* take(size_t n, const char* what) {
        if (n > remaining())
            throw Corrupt("data ends at byte " + std::to_string(base_ + data_.size()) +
                          " while reading " + what + " (needs " + std::to_string(n) +
                          " bytes at byte " + std::to_string(base_ + pos_) + ")");
        const char* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }
    uint8_t u8(const char* what) { return static_cast<uint8_t>(*take(1, what)); }
    uint32_t u32(const char* what) {
        uint32_t v;
        std::memcpy(&v, take(4, what), 4);
        return from_le(v);
    }
    uint64_t u64(const char* what) {
        uint64_t v;
        std::memcpy(&v, take(8, what), 8);
        return from_le(v);
    }
    bool tag(const char* what) {
        size_t at = base_ + pos_;
        uint8_t t = u8(what);
        if (t > 1)
            throw Corrupt("invalid option tag " + std::to_string(t) + " for " + what + " at byte " +
                          std::to_string(at));
        return t == 1;
    }
    std::string text(const char* what) {
        uint64_t len = u64(what);
        size_t at = base_ + pos_;
        const char* p = take(checked_bytes(len, 1, what), what);
        std::string_view s(p, static_cast<size_t>(len));
        if (!utf8::is_valid(s))
            throw Corrupt(std::string("invalid UTF-8 in ") + what + " at byte " +
                          std::to_string(at));
        return std::string(s);
    }
    // Steps over a text, checking only that it fits.
    void skip_text(const char* what) {
        uint64_t len = u64(what);
        take(checked_bytes(len, 1, what), what);
    }
    std::optional<uint32_t> opt_u32(const char* what) {
        if (!tag(what)) return std::nullopt;
        return u32(what);
    }
    std::optional<uint64_t> opt_u64(const char* what) {
        if (!tag(what)) return std::nullopt;
        return u64(what);
    }
    // A run of little-endian floats, left in place: its first byte and its length.
    std::pair<const char*, size_t> floats(const char* what) {
        uint64_t n = u64(what);
        const char* p = take(checked_bytes(n, 4, what), what);
        return {p, static_cast<size_t>(n)};
    }
    void skip_ids(const char* what) {
        uint64_t n = u64(what);
        take(checked_bytes(n, 8, what), what);
    }
    std::vector<uint64_t> ids(const char* what) {
        uint64_t n = u64(what);
        const char* p = take(checked_bytes(n, 8, what), what);
        std::vector<uint64_t> out(static_cast<size_t>(n));
        for (size_t i = 0; i < out.size(); ++i) {
            uint64_t v;
            std::memcpy(&v, p + 8 * i, 8);
            out[i] = from_le(v);
        }
        return out;
    }
    // How many items of at least `min_bytes` each to reserve for a count read from the file.
    size_t capped(uint64_t count, size_t min_bytes) const {
        return static_cast<size_t>(std::min<uint64_t>(count, remaining() / min_bytes));
    }

  private:
    // Byte size of `count` fixed-size items; fails (rather than overflowing) when the
    // remaining data cannot hold them.
    size_t checked_bytes(uint64_t count, size_t item, const char* what) const {
        if (count > remaining() / item)
            throw Corrupt(std::string("data ends at byte ") + std::to_string(base_ + data_.size()) +
                          " while reading " + what + " (" + std::to_string(count) + " items of " +
                          std::to_string(item) + " bytes announced at byte " +
                          std::to_string(base_ + pos_ - 8) + ")");
        return static_cast<size_t>(count * item);
    }

    std::string_view data_;
    size_t base_;
    size_t pos_ = 0;
};

// Smallest encodings, used only to cap preallocation.
constexpr size_t kMinTextBytes = 8;
constexpr size_t kMinFileRefBytes = 8 + 1 + 1 + 1;
constexpr size_t kMinEntryBytes =
    8 + 8 + 8 + 8 + 1 + 1 + 8;  // key, id, embed, context, next, prev, linked

// Where one entry's node record and embedding lie in the source bytes.
struct Entry {
    uint64_t key;
    size_t record;      // reader position of the node record
    const char* embed;  // its floats, little-endian
    size_t dim;
};

// Steps over one node record, checking every length and tag against the bytes but
// building nothing; returns where its embedding lies.
std::pair<const char*, size_t> skip_node(Reader& r, Layout layout) {
    r.u64("node id");
    auto embed = r.floats("embedding");
    r.skip_text("context");
    if (layout != Layout::Legacy) {
        uint64_t n = r.u64("topic count");
        for (uint64_t i = 0; i < n; ++i) r.skip_text("topic");
    }
    if (layout == Layout::Current) {
        uint64_t n = r.u64("file reference count");
        for (uint64_t i = 0; i < n; ++i) {
            r.skip_text("file reference path");
            r.opt_u32("line_start");
            r.opt_u32("line_end");
            if (r.tag("file reference hash")) r.skip_text("file reference hash");
        }
    }
    r.opt_u64("next");
    r.opt_u64("prev");
    r.skip_ids("linked ids");
    return embed;
}

// Reads one node record's metadata (its embedding stays in the source bytes).
NodeInfo read_node(Reader& r, Layout layout) {
    NodeInfo node;
    node.id = r.u64("node id");
    (void)r.floats("embedding");
    node.context = r.text("context");
    if (layout != Layout::Legacy) {
        uint64_t n = r.u64("topic count");
        node.topics.reserve(r.capped(n, kMinTextBytes));
        for (uint64_t i = 0; i < n; ++i) node.topics.push_back(r.text("topic"));
    }
    if (layout == Layout::Current) {
        uint64_t n = r.u64("file reference count");
        node.file_refs.reserve(r.capped(n, kMinFileRefBytes));
        for (uint64_t i = 0; i < n; ++i) {
            FileRef ref;
            ref.path = r.text("file reference path");
            ref.line_start = r.opt_u32("line_start");
            ref.line_end = r.opt_u32("line_end");
            if (r.tag("file reference hash")) ref.hash = r.text("file reference hash");
            node.file_refs.push_back(std::move(ref));
        }
    }
    node.next = r.opt_u64("next");
    node.prev = r.opt_u64("prev");
    node.linked = r.ids("linked ids");
    if (layout == Layout::Legacy) {
        constexpr std::string_view marker = "[INFERENCE:";
        node.topics = {node.context.starts_with(marker) ? "inference" : "knowledge"};
    }
    return node;
}

}  // namespace

std::string encode_graph(const Graph& graph) {
    size_t size = kMagicCurrent.size() + 8;
    for (const auto& [key, node] : graph.nodes()) size += 8 + node_size(node);
    std::string out;
    out.resize_and_overwrite(size, [&](char* buf, size_t) {
        BufferOut to(buf);
        write_graph(to, graph);
        return to.pos();
    });
    return out;
}

Status write_graph_file(int fd, const Graph& graph, SpaceRecord* record) {
    files::GatherWriter out(fd);
    ContentHash hash;
    FileOut to(out, record ? &hash : nullptr);
    write_graph(to, graph);
    if (record) {
        // The spaces of the entries in the order just written: the graph has not changed.
        record->spaces = graph.spaces();
        record->entry_spaces.clear();
        record->entry_spaces.reserve(graph.size());
        for (const auto& [key, node] : graph.nodes())
            record->entry_spaces.push_back(static_cast<uint16_t>(graph.space_of(node)));
        record->graph_size = hash.size();
        record->graph_hash = hash.digest();
    }
    return out.flush();
}

namespace {

// The first fault found in a range of entries, by entry index.
struct Fault {
    size_t entry = SIZE_MAX;
    std::string what;
};

// Builds the located entries of one window into the graph: rows are laid out in file
// order per length and copied into the arena in parallel with reading the node records.
// A repeated key replaces the earlier entry; the earlier row goes to `dead` and is dropped
// once every window is in. Returns the earliest fault among the node records, if any.
Fault assemble(Graph& graph, const std::vector<Entry>& entries, const Reader& r, Layout layout,
               std::span<const uint16_t> entry_spaces,
               std::vector<std::pair<uint32_t, uint32_t>>& dead) {
    auto& blocks = GraphAccess::blocks(graph);
    std::vector<uint32_t> block_of(entries.size()), row_of(entries.size());
    {
        std::vector<std::vector<uint64_t>> keys;
        for (size_t i = 0; i < entries.size(); ++i) {
            SpaceId space = entry_spaces.empty() ? kUnknownSpace : entry_spaces[i];
            uint32_t b = GraphAccess::block_for(graph, space, entries[i].dim);
            if (keys.size() <= b) keys.resize(b + 1);
            block_of[i] = b;
            row_of[i] = static_cast<uint32_t>(keys[b].size());
            keys[b].push_back(entries[i].key);
        }
        std::vector<uint32_t> first(keys.size());
        for (size_t b = 0; b < keys.size(); ++b)
            if (!keys[b].empty()) first[b] = blocks[b].append_unfilled(keys[b]);
        for (size_t i = 0; i < entries.size(); ++i) row_of[i] += first[block_of[i]];
    }

    // One thread reads the node records into the map while the others copy rows in; it
    // joins the copying once done. Rows are handed out in chunks, so the work balances.
    auto& nodes = GraphAccess::nodes(graph);
    Fault fault;
    auto read_records = [&] {
        for (size_t i = 0; i < entries.size(); ++i) {
            Reader record = r.at(entries[i].record);
            NodeInfo info;
            try {
                info = read_node(record, layout);
            } catch (const Corrupt& e) {
                fault = {i, e.what()};
                return;
            }
            auto [it, fresh] = nodes.try_emplace(entries[i].key);
            if (!fresh)
                dead.emplace_back(GraphAccess::block_index(it->second),
                                  GraphAccess::row(it->second));
            it->second = std::move(info);
            GraphAccess::place(it->second, entries[i].dim, block_of[i], row_of[i]);
        }
    };
    constexpr size_t kChunk = 512;
    std::atomic<size_t> next_chunk{0};
    auto copy_rows = [&] {
        for (;;) {
            size_t begin = next_chunk.fetch_add(1) * kChunk;
            if (begin >= entries.size()) return;
            size_t end = std::min(entries.size(), begin + kChunk);
            for (size_t i = begin; i < end; ++i)
                blocks[block_of[i]].fill(row_of[i], entries[i].embed);
        }
    };
    size_t parts = entries.size() < 1024 ? 1 : work_pool::width();
    work_pool::run(parts, [&](size_t p) {
        if (p == 0) read_records();
        copy_rows();
    });
    return fault;
}

// Entries are located and built a window of bytes at a time, so a caller decoding a
// mapped file can let go of the pages behind it: the peak stays near the graph's own size.
constexpr size_t kWindowBytes = size_t{32} << 20;

// The layout the bytes announce and where its entries start (legacy when no magic).
std::pair<Layout, size_t> layout_of(std::string_view bytes) {
    if (bytes.size() >= 8 && bytes.substr(0, 8) == kMagicCurrent) return {Layout::Current, 8};
    if (bytes.size() >= 8 && bytes.substr(0, 8) == kMagicV1) return {Layout::V1, 8};
    return {Layout::Legacy, 0};
}

}  // namespace

Result<Graph> decode_graph(std::string_view bytes, const std::function<void(size_t)>& consumed,
                           const SpaceRecord* record) {
    auto [layout, base] = layout_of(bytes);
    auto failed = [&](const std::string& what) {
        return fail(std::string("corrupt graph file (") + layout_name(layout) +
                    " layout): " + what);
    };
    Reader r(bytes.substr(base), base);
    uint64_t count = 0;
    try {
        count = r.u64("node count");
    } catch (const Corrupt& e) {
        return failed(e.what());
    }
    Graph graph;
    GraphAccess::nodes(graph).reserve(r.capped(count, kMinEntryBytes));
    // The record's spaces are taken as the file is read and checked against its hash at the
    // end; a record for another state of the file leaves every vector of unknown origin.
    if (record && (layout != Layout::Current || record->entry_spaces.size() != count))
        record = nullptr;
    if (record) GraphAccess::spaces(graph) = record->spaces;
    ContentHash hash;
    size_t hashed = 0;
    auto hash_upto = [&](size_t upto) {
        if (!record || upto <= hashed) return;
        hash.update(bytes.substr(hashed, upto - hashed));
        hashed = upto;
    };
    std::vector<std::pair<uint32_t, uint32_t>> dead;  // (block, row) of replaced entries
    std::vector<Entry> entries;
    uint64_t located = 0;
    while (located < count) {
        // First pass over the window: where each entry lies, with every length checked.
        entries.clear();
        size_t window_end = r.pos() + kWindowBytes;
        std::optional<Fault> cut;  // where the first pass stopped, when it did
        try {
            while (located < count && r.pos() < window_end) {
                uint64_t key = r.u64("node key");
                size_t record = r.pos();
                auto [embed, dim] = skip_node(r, layout);
                entries.push_back({key, record, embed, dim});
                ++located;
            }
        } catch (const Corrupt& e) {
            cut = Fault{entries.size(), e.what()};
        }
        // Second pass, in parallel: the rows and the node records (texts checked for UTF-8).
        // A fault in an earlier record is reported before the one that stopped the first pass.
        std::span<const uint16_t> spaces;
        if (record)
            spaces =
                std::span(record->entry_spaces).subspan(located - entries.size(), entries.size());
        Fault fault = assemble(graph, entries, r, layout, spaces, dead);
        if (fault.entry != SIZE_MAX) return failed(fault.what);
        if (cut) return failed(cut->what);
        hash_upto(base + r.pos());
        if (consumed) consumed(base + r.pos());
    }
    hash_upto(bytes.size());
    if (record && (record->graph_size != bytes.size() || record->graph_hash != hash.digest()))
        graph.forget_spaces();
    auto& nodes = GraphAccess::nodes(graph);
    auto& blocks = GraphAccess::blocks(graph);
    // Every announced entry is in the graph, or replaced by a later one with its key: a
    // graph smaller than its file says is never handed out as if it were the file.
    if (nodes.size() + dead.size() != count)
        return failed("the file announces " + std::to_string(count) + " nodes but " +
                      std::to_string(nodes.size() + dead.size()) + " were read");
    // Highest rows first, so the row moved into a freed one is always a live one.
    std::sort(dead.begin(), dead.end(), [](auto a, auto b) { return a.second > b.second; });
    for (auto [b, row] : dead) {
        if (auto moved = blocks[b].remove(row)) GraphAccess::set_row(nodes.at(*moved), row);
    }
    // Tokenizing every text is left to a later build (Graph::build_keywords).
    GraphAccess::defer_keywords(graph);
    return graph;
}

Result<Graph> Graph::load_db(const std::filesystem::path& path) {
    auto file = files::MappedFile::open(path);
    if (!file) return fail(file.error());
    return decode_graph(file->bytes(), [&](size_t upto) { file->release(upto); });
}

Status Graph::save_db(const std::filesystem::path& path) const {
    return files::write_file_atomic_with(path, 0666,
                                         [&](int fd) { return write_graph_file(fd, *this); });
}

Status save_graph_files(const Graph& graph, const std::filesystem::path& graph_path,
                        const std::filesystem::path& spaces_path) {
    SpaceRecord record;
    if (auto saved = files::write_file_atomic_with(
            graph_path, 0666, [&](int fd) { return write_graph_file(fd, graph, &record); });
        !saved)
        return saved;
    if (auto saved = files::write_file_atomic(spaces_path, encode_space_record(record)); !saved)
        return fail("the graph was saved but the record of its embedding spaces was not (" +
                    saved.error() + ")");
    return {};
}

std::optional<SpaceRecord> read_space_record(const std::filesystem::path& path) {
    auto bytes = files::read_file(path);
    if (!bytes) return std::nullopt;
    auto record = decode_space_record(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

Result<Graph> load_graph_files(const std::filesystem::path& graph_path,
                               const std::filesystem::path& spaces_path) {
    auto file = files::MappedFile::open(graph_path);
    if (!file) return fail(file.error());
    auto record = read_space_record(spaces_path);
    return decode_graph(
        file->bytes(), [&](size_t upto) { file->release(upto); }, record ? &*record : nullptr);
}

Result<GraphFileEntries> GraphFileEntries::open(std::string_view bytes, const SpaceRecord* record,
                                                const std::function<void(size_t, size_t)>& passed) {
    GraphFileEntries out;
    auto [layout, base] = layout_of(bytes);
    out.bytes_ = bytes;
    out.layout_ = static_cast<int>(layout);
    Reader r(bytes.substr(base), base);
    try {
        out.count_ = r.u64("node count");
    } catch (const Corrupt& e) {
        return fail(std::string("corrupt graph file (") + layout_name(layout) +
                    " layout): " + e.what());
    }
    out.pos_ = base + r.pos();
    if (record && layout == Layout::Current && record->entry_spaces.size() == out.count_ &&
        record->graph_size == bytes.size()) {
        ContentHash hash;
        for (size_t at = 0; at < bytes.size(); at += kWindowBytes) {
            size_t end = std::min(bytes.size(), at + kWindowBytes);
            hash.update(bytes.substr(at, end - at));
            if (passed) passed(at, end);
        }
        if (hash.digest() == record->graph_hash) {
            out.spaces_ = record->spaces;
            out.entry_spaces_ = record->entry_spaces;
        }
    }
    return out;
}

Result<std::optional<GraphFileEntry>> GraphFileEntries::next() {
    if (read_ == count_) return std::optional<GraphFileEntry>{};
    auto layout = static_cast<Layout>(layout_);
    Reader r(bytes_.substr(pos_), pos_);
    GraphFileEntry entry;
    try {
        entry.key = r.u64("node key");
        size_t record = r.pos();
        auto [embed, dim] = skip_node(r, layout);
        Reader again = r.at(record);
        NodeInfo info = read_node(again, layout);
        entry.node.id = info.id;
        entry.node.context = std::move(info.context);
        entry.node.topics = std::move(info.topics);
        entry.node.file_refs = std::move(info.file_refs);
        entry.node.next = info.next;
        entry.node.prev = info.prev;
        entry.node.linked = std::move(info.linked);
        entry.embed = std::string_view(embed, dim * 4);
        entry.dim = dim;
    } catch (const Corrupt& e) {
        return fail(std::string("corrupt graph file (") + layout_name(layout) +
                    " layout): " + e.what());
    }
    if (!entry_spaces_.empty()) entry.space = entry_spaces_[read_];
    pos_ += r.pos();
    ++read_;
    return std::optional<GraphFileEntry>(std::move(entry));
}

}  // namespace ekke::vectordb
