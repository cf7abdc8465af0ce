/*
 * Makes sure a PostgreSQL database holds the shared-project tables, creating them when it has
 * none. `ensure_shared_schema` works in one transaction guarded by a transaction-scoped advisory
 * lock, so two services starting together do not both create the tables. It reads the highest
 * version in `ekke_schema`. If a version is recorded, it rolls back without touching anything and
 * refuses only a version newer than `kSharedSchemaVersion`. Otherwise it creates every table in
 * `kCreate`, records the version, and commits.
 */
#include "store/shared_schema.hpp"

namespace ekke::store {
namespace {

// Node rows carry their text; vectors, links and file references are rows of their own so a
// change rewrites only the parts it touched (a new neighbour link does not rewrite a vector).
// ekke_changes is the change feed: one row per committed write, numbered under the project
// row's lock (see shared_project.cpp).
constexpr const char* kCreate[] = {
    R"(CREATE TABLE ekke_projects (
        id text PRIMARY KEY,
        name text NOT NULL,
        created_at bigint NOT NULL,
        change_seq bigint NOT NULL DEFAULT 0,
        next_node_id bigint NOT NULL DEFAULT 1,
        next_task_id bigint NOT NULL DEFAULT 1))",
    R"(CREATE TABLE ekke_spaces (
        project text NOT NULL REFERENCES ekke_projects(id) ON DELETE CASCADE,
        number integer NOT NULL,
        provider text NOT NULL,
        model text NOT NULL,
        dim integer NOT NULL,
        PRIMARY KEY (project, number)))",
    R"(CREATE TABLE ekke_nodes (
        project text NOT NULL REFERENCES ekke_projects(id) ON DELETE CASCADE,
        id bigint NOT NULL,
        context text NOT NULL,
        topics jsonb NOT NULL,
        prev bigint,
        next bigint,
        PRIMARY KEY (project, id)))",
    R"(CREATE TABLE ekke_vectors (
        project text NOT NULL,
        node bigint NOT NULL,
        space integer NOT NULL,
        dim integer NOT NULL,
        data bytea NOT NULL,
        PRIMARY KEY (project, node),
        FOREIGN KEY (project, node) REFERENCES ekke_nodes(project, id) ON DELETE CASCADE))",
    R"(CREATE TABLE ekke_links (
        project text NOT NULL,
        node bigint NOT NULL,
        position integer NOT NULL,
        target bigint NOT NULL,
        PRIMARY KEY (project, node, position),
        FOREIGN KEY (project, node) REFERENCES ekke_nodes(project, id) ON DELETE CASCADE))",
    R"(CREATE TABLE ekke_file_refs (
        project text NOT NULL,
        node bigint NOT NULL,
        position integer NOT NULL,
        path text NOT NULL,
        line_start bigint,
        line_end bigint,
        hash text,
        PRIMARY KEY (project, node, position),
        FOREIGN KEY (project, node) REFERENCES ekke_nodes(project, id) ON DELETE CASCADE))",
    R"(CREATE TABLE ekke_tasks (
        project text NOT NULL REFERENCES ekke_projects(id) ON DELETE CASCADE,
        id bigint NOT NULL,
        position bigint NOT NULL,
        topic text NOT NULL,
        description text,
        status text NOT NULL CHECK (status IN ('pending', 'in_progress', 'done')),
        created_at bigint NOT NULL,
        completed_at bigint,
        PRIMARY KEY (project, id)))",
    "CREATE INDEX ekke_tasks_claim ON ekke_tasks (project, status, position)",
    R"(CREATE TABLE ekke_changes (
        project text NOT NULL REFERENCES ekke_projects(id) ON DELETE CASCADE,
        seq bigint NOT NULL,
        origin text NOT NULL,
        kind text NOT NULL,
        ids bigint[] NOT NULL,
        at timestamptz NOT NULL DEFAULT now(),
        PRIMARY KEY (project, seq)))",
};

// Every failure except a too-new schema ends here, always as database_unavailable, with the
// caller's label and the database's own error text.
Failure unreachable(const std::string& label, const pg::Error& error) {
    return Failure{FailureKind::database_unavailable,
                   "The shared database " + label + " could not be prepared: " + error.text};
}

}  // namespace

Outcome<void> ensure_shared_schema(pg::Connection& conn, const std::string& label) {
    // Plain statements go through `run`. Only the version insert needs a parameter, so it calls
    // `conn.exec` directly.
    auto run = [&](std::string_view sql) { return conn.exec(sql); };
    if (auto begun = run("BEGIN"); !begun)
        return std::unexpected(unreachable(label, begun.error()));
    // Rolls back first so the connection is not left inside an aborted transaction. The rollback's
    // own result is ignored so that the first error is the one reported.
    auto give_up = [&](const pg::Error& error) {
        (void)run("ROLLBACK");
        return std::unexpected(unreachable(label, error));
    };
    // One creator at a time; the others find the schema made.
    if (auto locked = run("SELECT pg_advisory_xact_lock(4242001)"); !locked)
        return give_up(locked.error());
    // On a fresh database this creates the version table inside the locked transaction. A second
    // creator waiting on the lock then finds it already there.
    if (auto made = run("CREATE TABLE IF NOT EXISTS ekke_schema (version bigint NOT NULL)"); !made)
        return give_up(made.error());
    // `max()` always yields one row, and that row is NULL when no version is recorded yet. This
    // includes the case where the table was only just created above.
    auto version = run("SELECT max(version) FROM ekke_schema");
    if (!version) return give_up(version.error());
    // A recorded version means the schema exists. Nothing is written, and a version at or below
    // `kSharedSchemaVersion` is accepted as it stands.
    if (version->size() == 1 && !version->is_null(0, 0)) {
        int64_t found = version->int64(0, 0);
        (void)run("ROLLBACK");
        // For example, a found version of 2 against `kSharedSchemaVersion` 1 is refused as
        // bad_input, while a found version of 1 returns success.
        if (found > kSharedSchemaVersion)
            return std::unexpected(
                Failure{FailureKind::bad_input,
                        "The shared database " + label + " holds EkkE schema version " +
                            std::to_string(found) + ", newer than this service understands (" +
                            std::to_string(kSharedSchemaVersion) +
                            "); update EkkE on this machine. The database was not changed."});
        return {};
    }
    // Tables are created in array order, which matters because later tables reference
    // `ekke_projects` and `ekke_nodes`, which must already exist. If any statement fails, the
    // whole transaction is rolled back, so a failed attempt leaves no partial schema.
    for (const char* sql : kCreate)
        if (auto made = run(sql); !made) return give_up(made.error());
    // The version is written in the same transaction as the tables. A waiting creator that gets
    // the lock after this commit therefore sees the version and skips creation.
    if (auto noted = conn.exec("INSERT INTO ekke_schema (version) VALUES ($1)",
                               {pg::Param::of(kSharedSchemaVersion)});
        !noted)
        return give_up(noted.error());
    // The commit also releases the advisory lock.
    if (auto done = run("COMMIT"); !done) return std::unexpected(unreachable(label, done.error()));
    return {};
}

}  // namespace ekke::store
