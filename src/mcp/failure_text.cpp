#include "mcp/failure_text.hpp"

namespace ekke::mcp {

std::string tool_text(const Failure& failure, std::string_view provider_prefix) {
    switch (failure.kind) {
        case FailureKind::bad_input:
            return "Error: " + failure.text;
        case FailureKind::provider_failed:
            return std::string(provider_prefix) + failure.text;
        case FailureKind::no_project:
        case FailureKind::project_changed:
        case FailureKind::read_only:
        case FailureKind::manifest_unreadable:
        case FailureKind::unreadable:
        case FailureKind::not_found:
        case FailureKind::in_use:
        case FailureKind::save_failed:
        case FailureKind::provider_busy:
        case FailureKind::database_unavailable:
            break;
    }
    return failure.text;
}

}  // namespace ekke::mcp
