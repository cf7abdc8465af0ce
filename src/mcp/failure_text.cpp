/*
 * Keeps a per-thread mark saying that the tool call now running answered with a failure, and turns
 * a Failure into the text a tool returns. tool_text sets the mark before it picks the text.
 * take_call_failed reads and clears the mark in one step, so the next call on the same thread
 * starts unmarked.
 */
#include "mcp/failure_text.hpp"

#include <utility>

namespace ekke::mcp {

namespace {
// thread_local, so calls running on different threads never see each other's mark.
thread_local bool call_failed = false;
}  // namespace

void mark_call_failed() {
    call_failed = true;
}

bool take_call_failed() {
    return std::exchange(call_failed, false);
}

std::string tool_text(const Failure& failure, std::string_view provider_prefix) {
    mark_call_failed();
    // Only bad_input and provider_failed get a prefix; every other listed kind breaks out and
    // answers with the failure's text unchanged.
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
