#pragma once
// Why an operation was not done, as a kind a caller can tell apart and a text for a
// person. The REST API and the MCP tools each map kinds to their own answers in one
// place; nothing below them knows about statuses.
#include <expected>
#include <string>
#include <string_view>

namespace ekke {

enum class FailureKind {
    no_project,            // no project is active
    project_changed,       // another project is active than the one the caller started in or names
    read_only,             // the active project's files did not load and must not be written over
    manifest_unreadable,   // the projects manifest did not load and must not be written over
    unreadable,            // a project's files exist but cannot be read
    not_found,             // the node, task or project named does not exist
    in_use,                // the project named is the active one and cannot be removed
    save_failed,           // a file could not be written; nothing changed
    provider_failed,       // the embedding or chat provider answered with an error
    provider_busy,         // every model-call slot is taken
    bad_input,             // the request itself is wrong (a reference that cannot be read, ...)
    database_unavailable,  // a shared project's database cannot be reached; nothing changed
};

struct Failure {
    FailureKind kind;
    std::string text;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(FailureKind kind, std::string text) {
    return std::unexpected<Failure>(Failure{kind, std::move(text)});
}

// The kind's name, for logs and tests.
std::string_view kind_name(FailureKind kind);

}  // namespace ekke
