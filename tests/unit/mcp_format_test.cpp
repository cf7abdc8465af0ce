#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mcp/format.hpp"
#include "temp_dir.hpp"

namespace ekke::mcp {
namespace {

namespace fs = std::filesystem;
using vectordb::FileRef;
using vectordb::Node;
using vectordb::NodeRole;
using vectordb::StalenessChecker;

Node node(uint64_t id, std::string context, std::vector<FileRef> refs = {}) {
    Node n;
    n.id = id;
    n.context = std::move(context);
    n.file_refs = std::move(refs);
    return n;
}

// A stored reference to lines of `path` as they are now.
FileRef ref_to(const fs::path& path, std::optional<uint32_t> start, std::optional<uint32_t> end) {
    auto built = vectordb::build_refs({{path.string(), start, end}});
    EXPECT_TRUE(built && built->warnings.empty());
    return built->refs.at(0);
}

TEST(McpFormat, BodyCutCountsBytesAndBacksOffToACharacter) {
    StalenessChecker checker;
    const std::string naive = "naïve tex";  // ï takes bytes 2 and 3; 10 bytes
    struct Case {
        std::optional<size_t> max_chars;
        std::string body;
    };
    const std::vector<Case> cases = {
        {std::nullopt, naive}, {100, naive}, {10, naive}, {9, "naïve te"},
        {5, "naïv"},           {3, "na"},    {4, "naï"},  {0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_node(node(42, naive), 0.8734f, c.max_chars, checker),
                  "[42|0.87]\n" + c.body)
            << c.max_chars.value_or(999);
}

TEST(McpFormat, HeadersWithRoleAndScore) {
    StalenessChecker checker;
    EXPECT_EQ(format_node_with_role(node(42, "body"), NodeRole::Seed, 0.91f, std::nullopt, checker),
              "[42|seed|0.91]\nbody");
    EXPECT_EQ(format_node_with_role(node(43, "b"), NodeRole::Prev, 1.0f, std::nullopt, checker),
              "[43|prev|1.00]\nb");
    EXPECT_EQ(format_node_with_role(node(44, "b"), NodeRole::Next, 0.0f, 0, checker),
              "[44|next|0.00]\n");
    EXPECT_EQ(
        format_node_with_role(node(45, "b"), NodeRole::Linked, -0.126f, std::nullopt, checker),
        "[45|linked|-0.13]\nb");
    EXPECT_EQ(format_node(node(18446744073709551615u, "x"), 0.996f, std::nullopt, checker),
              "[18446744073709551615|1.00]\nx");
}

TEST(McpFormat, ReferenceLinesShowFreshStaleMissingAndUnhashed) {
    test::TempDir dir;
    const fs::path a = dir / "a.txt", b = dir / "b.txt";
    test::write_text(a, "one\ntwo\nthree\nfour\n");
    test::write_text(b, "beta\n");
    FileRef range = ref_to(a, 2, 3), whole = ref_to(a, std::nullopt, std::nullopt),
            single = ref_to(b, 1, 1);
    FileRef unhashed{(dir / "gone.txt").string(), 5, 9, std::nullopt};
    Node n = node(7, "text", {range, whole, single, unhashed});
    const std::string A = a.string(), B = b.string(), G = (dir / "gone.txt").string();

    {
        StalenessChecker checker;
        EXPECT_EQ(format_node(n, 0.5f, 0, checker),
                  "[7|0.50]\n\n[source: " + A + ":2-3]\n[source: " + A + "]\n[source: " + B +
                      ":1]\n[source: " + G + ":5-9]");
    }
    // Editing outside the range keeps it fresh; the whole-file reference goes stale.
    test::write_text(a, "one\ntwo\nthree\nFOUR\n");
    {
        StalenessChecker checker;
        EXPECT_EQ(format_node_refs_only(n, checker),
                  "[7]\n[source: " + A + ":2-3]\n[source STALE: " + A + "]\n[source: " + B +
                      ":1]\n[source: " + G + ":5-9]");
    }
    test::write_text(a, "one\nTWO\nthree\nFOUR\n");
    fs::remove(b);
    {
        StalenessChecker checker;
        std::string text = "x";
        append_refs(text, n.file_refs, checker);
        EXPECT_EQ(text, "x\n[source STALE: " + A + ":2-3]\n[source STALE: " + A +
                            "]\n[source MISSING: " + B + ":1]\n[source: " + G + ":5-9]");
    }
}

TEST(McpFormat, OneCheckerReadsEachFileOncePerAnswer) {
    test::TempDir dir;
    const fs::path a = dir / "a.txt";
    test::write_text(a, "alpha\n");
    Node first = node(1, "x", {ref_to(a, 1, 1)}), second = node(2, "y", {ref_to(a, 1, 1)});
    StalenessChecker checker;
    EXPECT_EQ(format_node(first, 1, std::nullopt, checker),
              "[1|1.00]\nx\n[source: " + a.string() + ":1]");
    fs::remove(a);  // the answer under construction keeps the view it started with
    EXPECT_EQ(format_node(second, 1, std::nullopt, checker),
              "[2|1.00]\ny\n[source: " + a.string() + ":1]");
    StalenessChecker next_call;
    EXPECT_EQ(format_node(second, 1, std::nullopt, next_call),
              "[2|1.00]\ny\n[source MISSING: " + a.string() + ":1]");
}

TEST(McpFormat, RefsOnlySnippetForNodesWithoutReferences) {
    StalenessChecker checker;
    EXPECT_EQ(format_node_refs_only(node(7, R"(say "hi")"), checker), R"([7] "say 'hi'")");
    EXPECT_EQ(format_node_refs_only(node(8, ""), checker), R"([8] "")");
    const std::string sixty(60, 'a');
    EXPECT_EQ(format_node_refs_only(node(9, sixty + "bcd"), checker), "[9] \"" + sixty + "\"");
    // A two-byte character straddling byte 60 is left out whole.
    const std::string fifty_nine(59, 'a');
    EXPECT_EQ(format_node_refs_only(node(10, fifty_nine + "ï tail"), checker),
              "[10] \"" + fifty_nine + "\"");
}

TEST(McpFormat, RefSummary) {
    struct Case {
        size_t count;
        bool line_start;
        std::vector<std::string> warnings;
        bool hints;
        std::string appended;
    };
    const std::string tip =
        "\nTip: pass line_start/line_end so recalls read only the relevant lines.";
    const std::string note =
        "\nNote: no source refs attached — pass files[] (absolute path + line range) when this "
        "concerns specific "
        "code.";
    const std::vector<Case> cases = {
        {1, true, {}, true, ", source refs: 1"},
        {1, false, {}, true, ", source refs: 1" + tip},
        {1, false, {}, false, ", source refs: 1"},
        {0, false, {}, true, note},
        {0, false, {}, false, ""},
        {12, true, {"w1", "w2"}, true, ", source refs: 12\nWarning: w1\nWarning: w2"},
        {2, false, {"w"}, true, ", source refs: 2\nWarning: w" + tip},
    };
    for (const auto& c : cases) {
        std::string text = "Saved";
        append_ref_summary(text, c.count, c.line_start, c.warnings, c.hints);
        EXPECT_EQ(text, "Saved" + c.appended) << c.count << c.line_start << c.hints;
    }
}

}  // namespace
}  // namespace ekke::mcp
