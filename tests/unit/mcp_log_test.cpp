#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "mcp/call_log.hpp"

namespace ekke {
namespace {

std::vector<uint64_t> ids_of(const std::vector<mcp::McpLogEntry>& entries) {
    std::vector<uint64_t> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

TEST(McpLogStore, IdsStartAtZeroAndSinceIsExclusive) {
    mcp::McpLogStore log;
    EXPECT_TRUE(log.since(std::nullopt).empty());
    EXPECT_EQ(mcp::encode_mcp_log(log.since(std::nullopt)), "[]");

    mcp::McpLogStore session_copy = log;  // every session holds a copy of the same log
    log.record("enqueue", {{"topic", "a"}, {"description", nullptr}}, "Task queued (id:1): a");
    session_copy.record("get_next_task", nlohmann::json::object(), "[TASK:1] a");
    log.record("complete_task", {{"task_id", 1}}, "Task 1 completed. 0 pending tasks remaining.");

    auto all = log.since(std::nullopt);
    EXPECT_EQ(ids_of(all), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(all[1].tool_name, "get_next_task");
    EXPECT_EQ(all[1].args, nlohmann::json::object());
    EXPECT_EQ(all[2].result, "Task 1 completed. 0 pending tasks remaining.");
    EXPECT_GT(all[0].timestamp_ms, 0u);

    struct Case {
        std::optional<uint64_t> since_id;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {0, 1, 2}}, {0, {1, 2}}, {1, {2}}, {2, {}}, {UINT64_MAX, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids_of(session_copy.since(c.since_id)), c.expected)
            << (c.since_id ? std::to_string(*c.since_id) : "absent");
    }
}

TEST(McpLogStore, EntryJsonKeepsFieldOrderAndSortedArgs) {
    mcp::McpLogStore log;
    nlohmann::json args = {
        {"query", "how are refs hashed"}, {"max_chars", nullptr}, {"k", nullptr}};
    std::string long_result(100000, 'x');
    log.record("search_context", args, long_result);
    auto entry = log.since(std::nullopt).at(0);
    EXPECT_EQ(entry.result.size(), long_result.size());

    entry.result = "line\n\"quoted\"";
    EXPECT_EQ(mcp::encode_mcp_log({entry}),
              "[{\"id\":0,\"timestamp_ms\":" + std::to_string(entry.timestamp_ms) +
                  ",\"tool_name\":\"search_context\",\"args\":{\"k\":null,\"max_chars\":null,"
                  "\"query\":\"how are refs hashed\"},\"result\":\"line\\n\\\"quoted\\\"\"}]");
}

TEST(McpLogStore, ConcurrentRecordsGetUniqueIdsAndSinceFiltersById) {
    mcp::McpLogStore log;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([log, t] {
            for (int i = 0; i < kPerThread; ++i)
                log.record("tool" + std::to_string(t), {{"i", i}}, "ok");
        });
    }
    for (auto& th : threads) th.join();

    auto all = log.since(std::nullopt);
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    auto ids = ids_of(all);
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i);

    // Append order may differ from id order; `since` selects by id and keeps append order.
    const uint64_t cut = 600;
    std::vector<uint64_t> expected;
    for (const auto& e : all)
        if (e.id > cut) expected.push_back(e.id);
    EXPECT_EQ(ids_of(log.since(cut)), expected);
    EXPECT_EQ(expected.size(), all.size() - cut - 1);
}

}  // namespace
}  // namespace ekke
