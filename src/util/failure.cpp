/*
 * Gives each failure kind a short name for logs and tests.
 */
#include "util/failure.hpp"

namespace ekke {

// The switch names each enumerator. "unknown" is reached only for a value outside them, such as
// one cast from an integer.
std::string_view kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::no_project:
            return "no project";
        case FailureKind::project_changed:
            return "project changed";
        case FailureKind::read_only:
            return "read-only";
        case FailureKind::manifest_unreadable:
            return "manifest unreadable";
        case FailureKind::unreadable:
            return "unreadable";
        case FailureKind::not_found:
            return "not found";
        case FailureKind::in_use:
            return "in use";
        case FailureKind::save_failed:
            return "save failed";
        case FailureKind::provider_failed:
            return "provider failed";
        case FailureKind::provider_busy:
            return "provider busy";
        case FailureKind::bad_input:
            return "bad input";
        case FailureKind::database_unavailable:
            return "database unavailable";
    }
    return "unknown";
}

}  // namespace ekke
