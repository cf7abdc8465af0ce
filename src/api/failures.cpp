/*
 * Turns a Failure into the REST answer: status_of maps each FailureKind to one HTTP status, and
 * failure_response sends that status with the failure's own text as plain text. Conflicts with the
 * project state answer 409, unavailable stores or providers answer 503, and a failing provider
 * answers 502.
 */
#include "api/failures.hpp"

namespace ekke::api {

unsigned status_of(FailureKind kind) {
    switch (kind) {
        case FailureKind::no_project:
            return 409;
        case FailureKind::project_changed:
            return 409;
        case FailureKind::read_only:
            return 503;
        case FailureKind::manifest_unreadable:
            return 503;
        case FailureKind::unreadable:
            return 503;
        case FailureKind::not_found:
            return 404;
        case FailureKind::in_use:
            return 409;
        case FailureKind::save_failed:
            return 500;
        case FailureKind::provider_failed:
            return 502;
        case FailureKind::provider_busy:
            return 503;
        case FailureKind::database_unavailable:
            return 503;
        case FailureKind::bad_input:
            return 400;
    }
    // Reached only by a value outside the listed enumerators, which is then answered as 500.
    return 500;
}

http::Response failure_response(const Failure& failure) {
    return http::Response::text(status_of(failure.kind), failure.text);
}

}  // namespace ekke::api
