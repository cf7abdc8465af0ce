/*
 * Tests the reference-copy store. range_lines picks a line range out of a file's text under byte
 * and line limits. remember_ref_lines saves copies of referenced lines whose hashes still match
 * the file and are live, and read_ref_copies reads them back. Agreement with vectordb::hash_range
 * is how the tests confirm that the picked lines are the ones a reference covers.
 */
#include "store/ref_copies.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke {
namespace {

TEST(RefCopies, RangeLinesTakesTheHashedLinesWithinBounds) {
    struct Case {
        std::string text;
        std::optional<uint32_t> start, end;
        size_t max_bytes, max_lines;
        std::string lines;
        bool cut;
    };
    // Read across the cases: CRLF becomes LF, an end past the last line stops there, and no start
    // gives the whole text. A start without an end gives only that line. An end before the start
    // yields just the start line, and start 0 acts like 1. A start beyond the text gives nothing.
    // Hitting the line or byte cap sets cut, and with a 3-byte cap the four-byte last case keeps
    // its first two bytes.
    for (const auto& c : std::vector<Case>{
             {"a\nb\nc\n", 2, 3, 100, 100, "b\nc", false},
             {"a\r\nb\r\nc", 2, 9, 100, 100, "b\nc", false},
             {"a\nb\nc\n", std::nullopt, std::nullopt, 100, 100, "a\nb\nc", false},
             {"a\nb\nc\n", 2, std::nullopt, 100, 100, "b", false},
             {"a\nb\nc\n", 3, 1, 100, 100, "c", false},
             {"a\nb\nc\n", 0, 1, 100, 100, "a", false},
             {"a\nb\nc\n", 7, 9, 100, 100, "", false},
             {"a\nb\nc\n", 1, 3, 100, 2, "a\nb", true},
             {"abcdef\ngh", 1, 2, 4, 100, "abcd", true},
             {"\xc3\xa9\xc3\xa9", 1, 1, 3, 100, "\xc3\xa9", true},
         }) {
        auto got = store::range_lines(c.text, c.start, c.end, c.max_bytes, c.max_lines);
        EXPECT_EQ(got.lines, c.lines) << c.text;
        EXPECT_EQ(got.cut, c.cut) << c.text;
        // Within the bounds, the lines are exactly what the reference hash covers.
        if (!c.cut)
            EXPECT_EQ(vectordb::hash_range(got.lines, std::nullopt, std::nullopt),
                      vectordb::hash_range(c.text, c.start, c.end))
                << c.text;
    }
}

TEST(RefCopies, KeepsOnlyMatchingLiveHashesAndReplacesTheFileWhole) {
    test::TempDir dir;
    auto src = dir.path() / "src.txt";
    test::write_text(src, "one\ntwo\n");
    vectordb::FileRef now{src.string(), 1, 1, vectordb::hash_range("one", 1, 1)};
    vectordb::FileRef changed{src.string(), 2, 2, vectordb::hash_range("TWO", 1, 1)};
    vectordb::FileRef dead{src.string(), 2, 2, vectordb::hash_range("two", 1, 1)};
    // The live hashes are supplied through a callable rather than as a plain set.
    auto live = [&] { return std::unordered_set<std::string>{*now.hash, *changed.hash}; };
    // The final argument is the timestamp that comes back as at_ms.
    ASSERT_TRUE(store::remember_ref_lines(dir.path(), std::vector{now, changed, dead}, live, 5));
    auto copies = store::read_ref_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u) << "no copy of lines the file no longer holds, none not live";
    EXPECT_EQ(copies[0].lines, "one");
    EXPECT_EQ(copies[0].at_ms, 5u);
    // A later write drops the copies no reference holds any more.
    ASSERT_TRUE(store::remember_ref_lines(
        dir.path(), {}, [] { return std::unordered_set<std::string>{}; }, 6));
    // The earlier copy is not carried over, so each write replaces the file's contents instead of
    // adding to them.
    EXPECT_TRUE(store::read_ref_copies(dir.path()).empty());
}

}  // namespace
}  // namespace ekke
