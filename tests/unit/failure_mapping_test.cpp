// Each failure kind's REST status and MCP tool text, and the REST exception boundary.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "api/app.hpp"
#include "api/failures.hpp"
#include "mcp/failure_text.hpp"
#include "util/locked.hpp"

namespace ekke {
namespace {

TEST(FailureMapping, EveryKindHasItsStatusAndToolText) {
    struct Case {
        FailureKind kind;
        unsigned status;
        const char* tool_text;  // for the failure text "why"
    };
    const Case cases[] = {
        {FailureKind::no_project, 409, "why"},
        {FailureKind::project_changed, 409, "why"},
        {FailureKind::read_only, 503, "why"},
        {FailureKind::manifest_unreadable, 503, "why"},
        {FailureKind::unreadable, 503, "why"},
        {FailureKind::not_found, 404, "why"},
        {FailureKind::in_use, 409, "why"},
        {FailureKind::save_failed, 500, "why"},
        {FailureKind::provider_failed, 502, "Error generating embedding: why"},
        {FailureKind::provider_busy, 503, "why"},
        {FailureKind::bad_input, 400, "Error: why"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)));
        http::Response answer = api::failure_response(Failure{c.kind, "why"});
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, "why");
        EXPECT_EQ(mcp::tool_text(Failure{c.kind, "why"}), c.tool_text);
    }
    EXPECT_EQ(
        mcp::tool_text(Failure{FailureKind::provider_failed, "down"}, "Error embedding chunk: "),
        "Error embedding chunk: down");
}

TEST(ExceptionBoundary, AnswersEveryExceptionAndLogsTheUnexpectedOnes) {
    std::ostringstream log;
    LineWriter errors(log);
    auto ok = api::answer_within_boundary([] { return http::Response::text(201, "made"); },
                                          "POST /api/x", errors);
    EXPECT_EQ(ok.status, 201u);

    auto poisoned = api::answer_within_boundary(
        []() -> http::Response { throw LockPoisoned("graph"); }, "GET /api/y", errors);
    EXPECT_EQ(poisoned.status, 500u);
    EXPECT_EQ(poisoned.body, "graph lock poisoned");
    EXPECT_EQ(log.str(), "") << "a poisoned lock is the stated answer, not an unexpected failure";

    auto thrown =
        api::answer_within_boundary([]() -> http::Response { throw std::runtime_error("boom"); },
                                    "POST /api/vector-db/add-node", errors);
    EXPECT_EQ(thrown.status, 500u);
    EXPECT_NE(thrown.body.find("internal error: boom"), std::string::npos) << thrown.body;
    auto unknown =
        api::answer_within_boundary([]() -> http::Response { throw 7; }, "GET /api/z", errors);
    EXPECT_EQ(unknown.status, 500u);
    EXPECT_EQ(log.str(),
              "Error: POST /api/vector-db/add-node failed: boom\n"
              "Error: GET /api/z failed with an unknown exception\n");
}

}  // namespace
}  // namespace ekke
