#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/utf8.hpp"
#include "vectordb/chunk.hpp"

namespace ekke::vectordb {
namespace {

using Chunks = std::vector<std::string>;

TEST(VectordbChunkText, StatedCases) {
    struct Case {
        std::string text;
        uint64_t size, overlap;
        Chunks want;
    };
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    const std::string e = "\xC3\xA9";         // 2 bytes
    const Case cases[] = {
        {"abcdefghij", 4, 1, {"abcd", "defg", "ghij"}},
        {"abcdefghij", 4, 0, {"abcd", "efgh", "ij"}},
        {"abcd", 4, 1, {"abcd"}},
        {"ab", 4, 1, {"ab"}},
        {"", 4, 1, {""}},
        {"abcdefghij", 10, 9, {"abcdefghij"}},
        {"abcdefghijk", 10, 9, {"abcdefghij", "bcdefghijk"}},
        // Never inside a character: the end moves forward to the next boundary.
        {"abc" + euro + "d", 4, 0, {"abc" + euro, "d"}},
        // The next start is target minus overlap, moved forward to a boundary.
        {e + e + e + e + e, 3, 1, {e + e, e + e, e + e, e + e}},
        {"ab" + euro + euro, 2, 1, {"ab", "b" + euro, euro, euro}},
        // A next start that reaches the end stops the cut.
        {"abcd" + euro, 4, 0, {"abcd", euro}},
        {"abc" + euro, 4, 0, {"abc" + euro}},
        // Out-of-range settings are clamped (size 1, overlap 0) rather than looping forever.
        {"abc", 0, 10, {"a", "b", "c"}},
        {"abcdef", 3, 3, {"abc", "bcd", "cde", "def"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chunk_text(c.text, c.size, c.overlap), c.want)
            << c.text << " " << c.size << "/" << c.overlap;
}

std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Random text of distinct characters of 1 to 4 bytes, so each chunk occurs once and its
// offset is known: every chunk is whole characters, non-last chunks are chunk_size plus at
// most three bytes, the first starts the text, the last ends it, each starts after the
// previous one's start and no later than its end (no gaps), and the overlap is about as asked.
TEST(VectordbChunkText, RandomTextKeepsCharactersWholeAndCoversTheText) {
    const char32_t bases[] = {0x21, 0x100, 0x4E00, 0x1F000};
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        size_t n = rng() % 90;
        for (size_t i = 0; i < n; ++i) text += encode(bases[rng() % 4] + static_cast<char32_t>(i));
        uint64_t size = 1 + rng() % 20;
        uint64_t overlap = rng() % size;
        auto chunks = chunk_text(text, size, overlap);
        ASSERT_FALSE(chunks.empty());
        size_t prev_start = 0, prev_end = 0;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto& c = chunks[i];
            size_t start = text.find(c);
            ASSERT_NE(start, std::string::npos);
            EXPECT_TRUE(utf8::is_valid(c));
            if (i == 0) {
                EXPECT_EQ(start, 0u);
            }
            if (i + 1 < chunks.size()) {
                EXPECT_GE(c.size(), size);
                EXPECT_LE(c.size(), size + 3);
            } else {
                EXPECT_EQ(start + c.size(), text.size());
            }
            if (i > 0) {
                EXPECT_GT(start, prev_start);
                EXPECT_LE(start, prev_end);
                // The next start is target - overlap moved up by at most three bytes.
                EXPECT_LE(prev_end - start, overlap + 3);
                EXPECT_GE(prev_end - start + 3, overlap);
            }
            prev_start = start;
            prev_end = start + c.size();
        }
    }
}

TEST(VectordbBuildTopics, KindFirstThenTrimmedUniqueExtras) {
    EXPECT_EQ(
        build_topics("knowledge", std::vector<std::string>{" api ", "knowledge", "", "api", "Api"}),
        (Chunks{"knowledge", "api", "Api"}));
    EXPECT_EQ(build_topics("inference", std::nullopt), (Chunks{"inference"}));
    EXPECT_EQ(build_topics("plan", std::vector<std::string>{}), (Chunks{"plan"}));
    EXPECT_EQ(build_topics("plan", std::vector<std::string>{"\xC2\xA0 db\t", "   ", "db", "plan "}),
              (Chunks{"plan", "db"}));
    EXPECT_EQ(build_topics(" odd ", std::vector<std::string>{"odd"}), (Chunks{" odd ", "odd"}));
}

}  // namespace
}  // namespace ekke::vectordb
