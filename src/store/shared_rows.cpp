/*
 * Translates between the in-memory graph and queue and the project's PostgreSQL rows. On the write
 * side, rows_of_change or rows_of_graph decide which node ids need which rows rewritten, and
 * write_graph_rows deletes stale rows and then upserts spaces, nodes, vectors, links and file refs
 * in that order. Each batch of rows travels as one JSON array that jsonb_to_recordset expands on
 * the server. On the read side, read_nodes, read_spaces and read_queue rebuild the same data,
 * either for the whole project or only for given ids, and merge_queue folds such a partial queue
 * read into the current queue. write_queue_change diffs two queue states and keeps the caller's
 * map of task positions equal to the table; PathMap makes file-ref paths relative to a root and
 * back.
 */
#include "store/shared_rows.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "util/base64.hpp"

namespace ekke::store::shared {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Compact output with no indentation and no ASCII escaping; invalid UTF-8 inside a string is
// replaced instead of throwing, so one bad context string cannot abort a write.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An absent id becomes JSON null, which jsonb_to_recordset turns into SQL NULL in the bigint
// column.
json optional_id(const std::optional<uint64_t>& id) {
    return id ? json(*id) : json(nullptr);
}

// Raw float bytes in host order; read_nodes copies them back with memcpy the same way. The copy is
// skipped for an empty embedding, where data() may be null.
std::string vector_bytes(std::span<const float> embed) {
    std::string bytes(embed.size() * sizeof(float), '\0');
    if (!embed.empty()) std::memcpy(bytes.data(), embed.data(), bytes.size());
    return bytes;
}

// Rows go in batches, so one statement's parameter stays well below the server's limits.
constexpr size_t kBatch = 2000;

// For each slice of up to kBatch ids, `fill` appends zero or more JSON rows per id (links and refs
// add one per entry), and the slice is sent with the project as $1 and the array as $2. For
// example, 4500 ids make three statements of 2000, 2000 and 500 ids. The first failure stops the
// loop and is returned.
template <class Fill>
pg::Expected<void> in_batches(pg::Connection& conn, const std::string& project,
                              const std::vector<uint64_t>& ids, std::string_view sql, Fill&& fill) {
    for (size_t from = 0; from < ids.size(); from += kBatch) {
        json rows = json::array();
        for (size_t i = from; i < std::min(ids.size(), from + kBatch); ++i) fill(rows, ids[i]);
        // A slice whose ids produced no rows, such as nodes that have no links, sends no
        // statement.
        if (rows.empty()) continue;
        if (auto done = conn.exec(sql, {pg::Param::text(project), pg::Param::text(dump(rows))});
            !done)
            return std::unexpected(done.error());
    }
    return {};
}

// Table and column are spliced into the SQL text, so only fixed names may be passed; the ids go as
// an array literal from id_array. No ids means no statement.
pg::Expected<void> delete_where(pg::Connection& conn, std::string_view table,
                                std::string_view column, const std::string& project,
                                const std::vector<uint64_t>& ids) {
    if (ids.empty()) return {};
    std::string sql = "DELETE FROM " + std::string(table) + " WHERE project = $1 AND " +
                      std::string(column) + " = ANY($2::bigint[])";
    if (auto done = conn.exec(sql, {pg::Param::text(project), pg::Param::text(id_array(ids))});
        !done)
        return std::unexpected(done.error());
    return {};
}

// Appended to "WHERE project = $1": with ids it matches against $2, which project_and supplies;
// without ids the whole project is read. Both must get the same `ids` so that the placeholders and
// the parameters agree.
std::string filter(std::string_view column, const std::optional<std::vector<uint64_t>>& ids) {
    return ids ? " AND " + std::string(column) + " = ANY($2::bigint[])" : std::string();
}

std::vector<pg::Param> project_and(const std::string& project,
                                   const std::optional<std::vector<uint64_t>>& ids) {
    std::vector<pg::Param> params{pg::Param::text(project)};
    if (ids) params.push_back(pg::Param::text(id_array(*ids)));
    return params;
}

}  // namespace

std::string PathMap::to_db(const std::string& path) const {
    if (!root || root->empty()) return path;
    fs::path given(path);
    if (!given.is_absolute()) return path;
    fs::path rel = given.lexically_normal().lexically_relative(root->lexically_normal());
    // lexically_relative answers empty when the two paths cannot be related, for example when
    // their root names differ.
    if (rel.empty() || rel.native().starts_with("..")) return path;
    return rel.string();
}

// Joins a stored relative path onto root and normalizes it, so src/a.cpp comes back as
// /work/repo/src/a.cpp. Paths that were stored absolute, because they lay outside root, return
// unchanged.
std::string PathMap::from_db(const std::string& stored) const {
    if (!root || root->empty()) return stored;
    fs::path p(stored);
    if (p.is_absolute()) return stored;
    return (*root / p).lexically_normal().string();
}

// Builds a PostgreSQL array literal, e.g. {3,7,12}; no ids give {}.
std::string id_array(const std::vector<uint64_t>& ids) {
    std::string out = "{";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "}";
}

// The union of every list, sorted and without duplicates, so a node named in several lists appears
// once.
std::vector<uint64_t> GraphRows::touched() const {
    std::set<uint64_t> all;
    for (const auto* list : {&gone, &nodes, &vectors, &no_vector, &links, &refs})
        all.insert(list->begin(), list->end());
    return {all.begin(), all.end()};
}

// When the journal kept the whole graph from before the change, every row is rewritten, and
// next_node_id keeps the larger of the two floors so ids handed out earlier are not issued again.
// Otherwise each touched key compares its saved prior state with the node now in the graph.
GraphRows rows_of_change(const vectordb::Graph& g, const vectordb::ChangeJournal& journal) {
    if (journal.whole_before) {
        GraphRows rows = rows_of_graph(g);
        rows.next_node_id = std::max(rows.next_node_id, journal.whole_before->id_floor());
        return rows;
    }
    GraphRows rows;
    rows.next_node_id = g.id_floor();
    // The count of spaces before the change; write_graph_rows inserts only the spaces from this
    // index on.
    rows.spaces_from = journal.spaces_before ? journal.spaces_before->size() : g.spaces().size();
    for (const auto& [key, before] : journal.touched) {
        const vectordb::NodeInfo* now = g.find(key);
        // A key with no node before was created in this change, so the next id moves past it even
        // if it was deleted again: creating and removing node 41 still leaves next_node_id at 42
        // or more.
        if (!before.node) rows.next_node_id = std::max(rows.next_node_id, key + 1);
        if (!now) {
            // Only a node that existed before gets its row deleted; one created and removed in the
            // same change writes nothing.
            if (before.node) rows.gone.push_back(key);
            continue;
        }
        const vectordb::Node* old = before.node ? &*before.node : nullptr;
        // The node row is rewritten when the node is new or any of its own columns differ.
        if (!old || old->context != now->context || old->topics != now->topics ||
            old->prev != now->prev || old->next != now->next)
            rows.nodes.push_back(key);
        auto embed = g.embedding(key);
        // Same vector only when the node existed, its space is unchanged and every float is equal.
        // Otherwise the key goes to `vectors`, or to `no_vector` when it now has no embedding, so
        // that its vector row is deleted.
        bool same_vector =
            old && before.space == g.space_of(*now) &&
            std::equal(embed.begin(), embed.end(), old->embed.begin(), old->embed.end());
        if (!same_vector) (embed.empty() ? rows.no_vector : rows.vectors).push_back(key);
        if (!old || old->linked != now->linked) rows.links.push_back(key);
        if (!old || old->file_refs != now->file_refs) rows.refs.push_back(key);
    }
    // A node's own row goes first (the others refer to it); sorted for a stable order.
    for (auto* list :
         {&rows.gone, &rows.nodes, &rows.vectors, &rows.no_vector, &rows.links, &rows.refs})
        std::sort(list->begin(), list->end());
    return rows;
}

// Lists every node; the vector, link and ref lists hold only nodes that have such data, because a
// full write deletes all old rows first. An empty graph takes its id floor as the next id.
GraphRows rows_of_graph(const vectordb::Graph& g) {
    GraphRows rows;
    rows.everything = true;
    rows.next_node_id = g.empty() ? g.id_floor() : g.next_id();
    for (const auto& [key, info] : g.nodes()) {
        rows.nodes.push_back(key);
        if (info.dimension() > 0) rows.vectors.push_back(key);
        if (!info.linked.empty()) rows.links.push_back(key);
        if (!info.file_refs.empty()) rows.refs.push_back(key);
    }
    for (auto* list : {&rows.nodes, &rows.vectors, &rows.links, &rows.refs})
        std::sort(list->begin(), list->end());
    return rows;
}

// Rows are written parents first: a full rewrite deletes all nodes and spaces, then removed nodes
// are deleted, new spaces appended, nodes upserted, and only then are their vectors, links and
// refs written. Links and refs have no ON CONFLICT clause, so on a partial write their old rows
// for the listed nodes are deleted just before the insert.
pg::Expected<void> write_graph_rows(pg::Connection& conn, const std::string& project,
                                    const vectordb::Graph& g, const GraphRows& rows,
                                    const PathMap& paths) {
    auto run = [&](std::string_view sql) { return conn.exec(sql, {pg::Param::text(project)}); };
    if (rows.everything) {
        // The rows of every node go with them (ON DELETE CASCADE); the spaces are written anew.
        if (auto done = run("DELETE FROM ekke_nodes WHERE project = $1"); !done)
            return std::unexpected(done.error());
        if (auto done = run("DELETE FROM ekke_spaces WHERE project = $1"); !done)
            return std::unexpected(done.error());
    }
    if (auto done = delete_where(conn, "ekke_nodes", "id", project, rows.gone); !done) return done;

    // Spaces are numbered from 1, as read_spaces expects, and a space that already exists keeps
    // its row. Example: spaces_from 2 and three spaces in the graph write one row, number 3.
    size_t first_space = rows.everything ? 0 : rows.spaces_from;
    if (first_space < g.spaces().size()) {
        json spaces = json::array();
        for (size_t i = first_space; i < g.spaces().size(); ++i) {
            const auto& s = g.spaces()[i];
            spaces.push_back(
                {{"number", i + 1}, {"provider", s.provider}, {"model", s.model}, {"dim", s.dim}});
        }
        auto done = conn.exec(
            "INSERT INTO ekke_spaces (project, number, provider, model, dim) "
            "SELECT $1, r.number, r.provider, r.model, r.dim FROM jsonb_to_recordset($2::jsonb) "
            "AS r(number integer, provider text, model text, dim integer) "
            "ON CONFLICT (project, number) DO NOTHING",
            {pg::Param::text(project), pg::Param::text(dump(spaces))});
        if (!done) return std::unexpected(done.error());
    }

    auto nodes_done = in_batches(
        conn, project, rows.nodes,
        "INSERT INTO ekke_nodes (project, id, context, topics, prev, next) "
        "SELECT $1, r.id, r.context, r.topics, r.prev, r.next FROM jsonb_to_recordset($2::jsonb) "
        "AS r(id bigint, context text, topics jsonb, prev bigint, next bigint) "
        "ON CONFLICT (project, id) DO UPDATE SET context = EXCLUDED.context, "
        "topics = EXCLUDED.topics, prev = EXCLUDED.prev, next = EXCLUDED.next",
        [&](json& out, uint64_t key) {
            // Every id in the list is expected to be a node of `g`; at() is used without checking.
            const auto& info = g.at(key);
            out.push_back({{"id", key},
                           {"context", info.context},
                           {"topics", info.topics},
                           {"prev", optional_id(info.prev)},
                           {"next", optional_id(info.next)}});
        });
    if (!nodes_done) return nodes_done;

    // Nodes that lost their embedding lose their vector row before the new vectors are upserted.
    if (auto done = delete_where(conn, "ekke_vectors", "node", project, rows.no_vector); !done)
        return done;
    auto vectors_done = in_batches(
        conn, project, rows.vectors,
        "INSERT INTO ekke_vectors (project, node, space, dim, data) "
        "SELECT $1, r.node, r.space, r.dim, decode(r.data, 'base64') "
        "FROM jsonb_to_recordset($2::jsonb) AS r(node bigint, space integer, dim integer, "
        "data text) ON CONFLICT (project, node) DO UPDATE SET space = EXCLUDED.space, "
        "dim = EXCLUDED.dim, data = EXCLUDED.data",
        [&](json& out, uint64_t key) {
            // The dimension is taken from the embedding itself, so read_nodes can check the byte
            // length against it.
            auto embed = g.embedding(key);
            out.push_back({{"node", key},
                           {"space", g.space_of(g.at(key))},
                           {"dim", embed.size()},
                           {"data", base64::encode(vector_bytes(embed))}});
        });
    if (!vectors_done) return vectors_done;

    // On a full rewrite the deletion of the nodes has already removed these rows.
    if (!rows.everything)
        if (auto done = delete_where(conn, "ekke_links", "node", project, rows.links); !done)
            return done;
    auto links_done =
        in_batches(conn, project, rows.links,
                   "INSERT INTO ekke_links (project, node, position, target) "
                   "SELECT $1, r.node, r.position, r.target FROM jsonb_to_recordset($2::jsonb) "
                   "AS r(node bigint, position integer, target bigint)",
                   [&](json& out, uint64_t key) {
                       // One row per link; the position keeps the list order, and read_nodes
                       // restores it with ORDER BY node, position.
                       const auto& linked = g.at(key).linked;
                       for (size_t i = 0; i < linked.size(); ++i)
                           out.push_back({{"node", key}, {"position", i}, {"target", linked[i]}});
                   });
    if (!links_done) return links_done;

    if (!rows.everything)
        if (auto done = delete_where(conn, "ekke_file_refs", "node", project, rows.refs); !done)
            return done;
    // Paths go through to_db, so references under this machine's root are stored relative to it.
    return in_batches(
        conn, project, rows.refs,
        "INSERT INTO ekke_file_refs (project, node, position, path, line_start, line_end, hash) "
        "SELECT $1, r.node, r.position, r.path, r.line_start, r.line_end, r.hash "
        "FROM jsonb_to_recordset($2::jsonb) AS r(node bigint, position integer, path text, "
        "line_start bigint, line_end bigint, hash text)",
        [&](json& out, uint64_t key) {
            const auto& refs = g.at(key).file_refs;
            for (size_t i = 0; i < refs.size(); ++i) {
                const auto& ref = refs[i];
                out.push_back(
                    {{"node", key},
                     {"position", i},
                     {"path", paths.to_db(ref.path)},
                     {"line_start", ref.line_start ? json(*ref.line_start) : json(nullptr)},
                     {"line_end", ref.line_end ? json(*ref.line_end) : json(nullptr)},
                     {"hash", ref.hash ? json(*ref.hash) : json(nullptr)}});
            }
        });
}

// Reads the nodes first and builds an id-to-index map, then attaches vectors, links and refs from
// three more queries, skipping rows whose node is not in the map. With `ids` only those nodes are
// read; without it the whole project.
pg::Expected<std::vector<StoredNode>> read_nodes(pg::Connection& conn, const std::string& project,
                                                 const std::optional<std::vector<uint64_t>>& ids,
                                                 const PathMap& paths) {
    auto params = project_and(project, ids);
    // A whole project is a large read: its statements get a deadline to match.
    const pg::Millis deadline = ids ? pg::kDefaultTimeout : pg::Millis{300000};
    std::vector<StoredNode> out;
    std::unordered_map<uint64_t, size_t> at;
    {
        auto rows = conn.exec(
            "SELECT id, context, topics::text, prev, next FROM ekke_nodes "
            "WHERE project = $1" +
                filter("id", ids),
            params);
        if (!rows) return std::unexpected(rows.error());
        out.reserve(rows->size());
        at.reserve(rows->size());
        for (size_t r = 0; r < rows->size(); ++r) {
            StoredNode stored;
            auto& n = stored.node;
            n.id = static_cast<uint64_t>(rows->int64(r, 0));
            n.context = std::string(rows->text(r, 1));
            // Parsed without exceptions: text that does not parse, or is not an array, leaves the
            // topics empty, and entries that are not strings are dropped.
            json topics = json::parse(rows->text(r, 2), nullptr, false);
            if (topics.is_array())
                for (const auto& t : topics)
                    if (t.is_string()) n.topics.push_back(t.get<std::string>());
            if (!rows->is_null(r, 3)) n.prev = static_cast<uint64_t>(rows->int64(r, 3));
            if (!rows->is_null(r, 4)) n.next = static_cast<uint64_t>(rows->int64(r, 4));
            at.emplace(n.id, out.size());
            out.push_back(std::move(stored));
        }
    }
    {
        // Binary results: the vectors come as raw little-endian floats.
        auto rows = conn.exec("SELECT node, space, dim, data FROM ekke_vectors WHERE project = $1" +
                                  filter("node", ids),
                              params, true, deadline);
        if (!rows) return std::unexpected(rows.error());
        for (size_t r = 0; r < rows->size(); ++r) {
            // Vector rows are matched to nodes by id through the map built from the node query.
            auto it = at.find(static_cast<uint64_t>(rows->int64(r, 0)));
            if (it == at.end()) continue;
            auto bytes = rows->text(r, 3);
            size_t dim = static_cast<size_t>(rows->int64(r, 2));
            // A vector whose byte length disagrees with its dim is skipped and the node keeps an
            // empty embedding; dim 4 needs exactly 16 bytes.
            if (bytes.size() != dim * sizeof(float)) continue;
            auto& stored = out[it->second];
            stored.space = static_cast<vectordb::SpaceId>(rows->int64(r, 1));
            stored.node.embed.resize(dim);
            if (dim) std::memcpy(stored.node.embed.data(), bytes.data(), bytes.size());
        }
    }
    {
        auto rows = conn.exec("SELECT node, target FROM ekke_links WHERE project = $1" +
                                  filter("node", ids) + " ORDER BY node, position",
                              params, false, deadline);
        if (!rows) return std::unexpected(rows.error());
        // The ORDER BY means links are appended to each node in their stored position order.
        for (size_t r = 0; r < rows->size(); ++r)
            if (auto it = at.find(static_cast<uint64_t>(rows->int64(r, 0))); it != at.end())
                out[it->second].node.linked.push_back(static_cast<uint64_t>(rows->int64(r, 1)));
    }
    {
        auto rows = conn.exec(
            "SELECT node, path, line_start, line_end, hash FROM ekke_file_refs WHERE project = $1" +
                filter("node", ids) + " ORDER BY node, position",
            params, false, deadline);
        if (!rows) return std::unexpected(rows.error());
        for (size_t r = 0; r < rows->size(); ++r) {
            auto it = at.find(static_cast<uint64_t>(rows->int64(r, 0)));
            if (it == at.end()) continue;
            vectordb::FileRef ref;
            ref.path = paths.from_db(std::string(rows->text(r, 1)));
            // Line numbers are narrowed to 32 bits when they are read back.
            if (!rows->is_null(r, 2)) ref.line_start = static_cast<uint32_t>(rows->int64(r, 2));
            if (!rows->is_null(r, 3)) ref.line_end = static_cast<uint32_t>(rows->int64(r, 3));
            if (!rows->is_null(r, 4)) ref.hash = std::string(rows->text(r, 4));
            out[it->second].node.file_refs.push_back(std::move(ref));
        }
    }
    return out;
}

// Reads the project's embedding spaces in number order; a space's index in the result is its
// number minus one.
pg::Expected<std::vector<vectordb::EmbeddingSpace>> read_spaces(pg::Connection& conn,
                                                                const std::string& project) {
    auto rows = conn.exec(
        "SELECT number, provider, model, dim FROM ekke_spaces WHERE project = $1 ORDER BY number",
        {pg::Param::text(project)});
    if (!rows) return std::unexpected(rows.error());
    std::vector<vectordb::EmbeddingSpace> out;
    for (size_t r = 0; r < rows->size(); ++r) {
        // Numbers run from 1 without gaps; a gap would renumber vectors, so reading stops there.
        if (rows->int64(r, 0) != static_cast<int64_t>(out.size() + 1)) break;
        out.push_back({std::string(rows->text(r, 1)), std::string(rows->text(r, 2)),
                       static_cast<size_t>(rows->int64(r, 3))});
    }
    return out;
}

// Tasks come back ordered by position and then id, which is the queue order. next_id is at least 1
// and past every task read: with next_task_id 5 and a task 9 in the table it becomes 10. A status
// that does not parse reads as Pending.
pg::Expected<StoredQueue> read_queue(pg::Connection& conn, const std::string& project,
                                     uint64_t next_task_id,
                                     const std::optional<std::vector<uint64_t>>& ids) {
    auto rows = conn.exec(
        "SELECT id, position, topic, description, status, created_at, "
        "completed_at FROM ekke_tasks WHERE project = $1" +
            filter("id", ids) + " ORDER BY position, id",
        project_and(project, ids));
    if (!rows) return std::unexpected(rows.error());
    StoredQueue out;
    out.inner.next_id = std::max<uint64_t>(next_task_id, 1);
    for (size_t r = 0; r < rows->size(); ++r) {
        QueueTask task;
        task.id = static_cast<uint64_t>(rows->int64(r, 0));
        task.topic = std::string(rows->text(r, 2));
        if (!rows->is_null(r, 3)) task.description = std::string(rows->text(r, 3));
        task.status = parse_task_status(rows->text(r, 4)).value_or(TaskStatus::Pending);
        task.created_at = static_cast<uint64_t>(rows->int64(r, 5));
        if (!rows->is_null(r, 6)) task.completed_at = static_cast<uint64_t>(rows->int64(r, 6));
        out.positions[task.id] = rows->int64(r, 1);
        out.inner.next_id = std::max(out.inner.next_id, task.id + 1);
        out.inner.tasks.push_back(std::move(task));
    }
    return out;
}

// Keeps the current tasks whose ids are not in `ids`, adds every task from `changed`, and drops
// touched ids that `changed` lacks, since those are gone from the table. The result is
// stable-sorted by (position, id), and a kept task with no recorded position sorts as position 0.
StoredQueue merge_queue(const StoredQueue& current, StoredQueue changed,
                        const std::vector<uint64_t>& ids) {
    std::unordered_set<uint64_t> touched(ids.begin(), ids.end());
    StoredQueue out;
    // next_id only moves forward, whichever side is ahead.
    out.inner.next_id = std::max(current.inner.next_id, changed.inner.next_id);
    for (const auto& t : current.inner.tasks) {
        if (touched.contains(t.id)) continue;
        out.inner.tasks.push_back(t);
        auto pos = current.positions.find(t.id);
        out.positions[t.id] = pos == current.positions.end() ? 0 : pos->second;
    }
    for (auto& t : changed.inner.tasks) {
        out.positions[t.id] = changed.positions[t.id];
        out.inner.tasks.push_back(std::move(t));
    }
    std::stable_sort(out.inner.tasks.begin(), out.inner.tasks.end(),
                     [&](const QueueTask& a, const QueueTask& b) {
                         return std::pair(out.positions[a.id], a.id) <
                                std::pair(out.positions[b.id], b.id);
                     });
    return out;
}

// Diffs `before` against `after`: deletes the rows of removed tasks, upserts new or changed tasks,
// and answers the written ids followed by the removed ids. `positions` must hold the table's
// current positions; it is replaced only after every statement has succeeded.
pg::Expected<std::vector<uint64_t>> write_queue_change(
    pg::Connection& conn, const std::string& project, const TaskQueueInner& before,
    const TaskQueueInner& after, std::unordered_map<uint64_t, int64_t>& positions) {
    std::unordered_map<uint64_t, const QueueTask*> old;
    for (const auto& t : before.tasks) old.emplace(t.id, &t);
    std::unordered_set<uint64_t> kept;
    for (const auto& t : after.tasks) kept.insert(t.id);
    std::vector<uint64_t> gone;
    for (const auto& t : before.tasks)
        if (!kept.contains(t.id)) gone.push_back(t.id);

    // Tasks keep their positions while the order of the old ones holds and new ones come
    // last; otherwise every task is numbered again.
    std::unordered_map<uint64_t, int64_t> next;
    int64_t last = std::numeric_limits<int64_t>::min();
    bool in_order = true;
    for (const auto& t : after.tasks) {
        auto pos = positions.find(t.id);
        // A new task gets the last position plus one, or 1 when it comes first. Example: kept
        // tasks at 3 and 5 and then a new one give 3, 5, 6.
        if (pos == positions.end() || !old.contains(t.id)) {
            next[t.id] = last == std::numeric_limits<int64_t>::min() ? 1 : last + 1;
        } else if (pos->second > last) {
            next[t.id] = pos->second;
        } else {
            in_order = false;
            break;
        }
        last = next[t.id];
    }
    if (!in_order) {
        next.clear();
        int64_t n = 0;
        for (const auto& t : after.tasks) next[t.id] = ++n;
    }

    json rows = json::array();
    std::vector<uint64_t> written;
    for (const auto& t : after.tasks) {
        auto was = old.find(t.id);
        auto pos = positions.find(t.id);
        // A task is skipped only when it is unchanged and keeps its position; everything else is
        // written.
        bool same = was != old.end() && *was->second == t && pos != positions.end() &&
                    pos->second == next[t.id];
        if (same) continue;
        written.push_back(t.id);
        rows.push_back({{"id", t.id},
                        {"position", next[t.id]},
                        {"topic", t.topic},
                        {"description", t.description ? json(*t.description) : json(nullptr)},
                        {"status", task_status_name(t.status)},
                        {"created_at", t.created_at},
                        {"completed_at", t.completed_at ? json(*t.completed_at) : json(nullptr)}});
    }
    // Removed tasks are deleted before the upsert.
    if (auto done = delete_where(conn, "ekke_tasks", "id", project, gone); !done)
        return std::unexpected(done.error());
    if (!rows.empty()) {
        // On conflict every column except created_at is updated, so an existing row keeps its
        // creation time.
        auto done = conn.exec(
            "INSERT INTO ekke_tasks (project, id, position, topic, description, status, "
            "created_at, completed_at) SELECT $1, r.id, r.position, r.topic, r.description, "
            "r.status, r.created_at, r.completed_at FROM jsonb_to_recordset($2::jsonb) AS "
            "r(id bigint, position bigint, topic text, description text, status text, "
            "created_at bigint, completed_at bigint) ON CONFLICT (project, id) DO UPDATE SET "
            "position = EXCLUDED.position, topic = EXCLUDED.topic, description = "
            "EXCLUDED.description, status = EXCLUDED.status, completed_at = EXCLUDED.completed_at",
            {pg::Param::text(project), pg::Param::text(dump(rows))});
        if (!done) return std::unexpected(done.error());
    }
    // Reached only when every statement succeeded, so on an error return the caller's map still
    // matches the table as it was.
    positions = std::move(next);
    written.insert(written.end(), gone.begin(), gone.end());
    return written;
}

}  // namespace ekke::store::shared
