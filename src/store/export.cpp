/*
 * Streams a project's export from its saved files. When a graph file exists, it is opened as a
 * sequence of entries. A header line with the counts comes first, then one line per node and one
 * per task are appended to a piece buffer that goes to the sink once it reaches piece_bytes. After
 * each flush during the node loop, the graph pages already read are released.
 */
#include "store/export.hpp"

#include "store/transfer_format.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke::store {

Status write_export(ProjectFiles& files, const ExportOptions& options, uint64_t now_ms,
                    const std::function<bool(std::string_view)>& sink, size_t piece_bytes) {
    std::optional<vectordb::GraphFileEntries> entries;
    if (files.graph) {
        auto& mapped = *files.graph;
        // The drop callback lets the entry reader release mapped pages itself as it advances.
        auto opened = vectordb::GraphFileEntries::open(
            mapped.bytes(), files.spaces ? &*files.spaces : nullptr,
            [&](size_t begin, size_t end) { mapped.drop(begin, end); });
        if (!opened) return fail(opened.error());
        entries.emplace(std::move(*opened));
    }
    transfer::Header header;
    header.project_id = files.meta.id;
    header.project_name = files.meta.name;
    header.exported_at = transfer::utc_time_text(now_ms);
    header.vectors = options.vectors;
    // Spaces are listed only when vectors are exported, since no node line carries a vector
    // otherwise.
    if (entries && options.vectors) header.spaces = entries->spaces();
    header.nodes = entries ? entries->count() : 0;
    header.tasks = files.queue.tasks.size();

    transfer::LineCopies copies;
    // The map holds pointers into files.ref_copies, which stays unchanged for the whole call.
    for (const auto& c : files.ref_copies) copies.emplace(c.hash, &c);
    std::string piece = transfer::header_line(header);
    size_t dropped = 0;  // the graph file's pages before this are let go
    auto flush = [&](bool always) {
        // flush(false) sends only a full piece, while flush(true) sends anything non-empty. An
        // empty piece counts as "go on".
        if (piece.empty() || (!always && piece.size() < piece_bytes)) return true;
        bool more = sink(piece);
        piece.clear();
        return more;
    };
    while (entries) {
        auto entry = entries->next();
        if (!entry) return fail(entry.error());
        // An empty inner optional marks the end of the entries.
        if (!*entry) break;
        auto& e = **entry;
        std::optional<uint64_t> space;
        if (e.space != vectordb::kUnknownSpace) space = e.space;
        transfer::append_node_line(piece, e.node, space, e.dim,
                                   options.vectors ? e.embed.data() : nullptr, &copies);
        if (piece.size() >= piece_bytes) {
            // When the sink answers false, the export stops early and still succeeds.
            if (!flush(true)) return {};
            // The pages behind are not needed again.
            files.graph->drop(dropped, entries->position());
            dropped = entries->position();
        }
    }
    for (const auto& task : files.queue.tasks) {
        piece += transfer::task_line(task);
        if (!flush(false)) return {};
    }
    // This sends whatever remains, which is the header alone when there are no nodes or tasks. The
    // sink's answer is ignored because nothing follows.
    flush(true);
    return {};
}

}  // namespace ekke::store
