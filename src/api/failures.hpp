#pragma once
// How the REST API answers a failure: one status per kind, the failure's own text.
#include "http/http_types.hpp"
#include "util/failure.hpp"

namespace ekke::api {

unsigned status_of(FailureKind kind);

http::Response failure_response(const Failure& failure);

}  // namespace ekke::api
