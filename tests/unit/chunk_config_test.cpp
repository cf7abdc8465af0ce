/*
 * Tests the chunking settings, three counts stored in projects/chunk_config.json. A missing file,
 * or one that is rejected, loads as the defaults 512, 64 and 5. A complete object of non-negative
 * integers loads after being normalised, in any key order and with extra keys ignored. Saving
 * writes pretty-printed JSON and creates the directory when it is absent.
 */
#include "store/chunk_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "util/files.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;

class ChunkConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ekke-chunkcfg-XXXXXX").string();
        // mkdtemp fills in the XXXXXX suffix in place, so the buffer must be writable; each test
        // gets its own root.
        root_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write_file(std::string_view text) {
        ASSERT_TRUE(files::create_dirs(root_ / "projects"));
        ASSERT_TRUE(files::write_file_atomic(root_ / "projects" / "chunk_config.json", text));
    }
    fs::path root_;
};

// Field order: chunk size, overlap, link count.
const store::ChunkConfig kDefaults{512, 64, 5};

TEST_F(ChunkConfigTest, MissingFileGivesDefaults) {
    EXPECT_EQ(store::ChunkConfig::load(root_), kDefaults);
}

TEST_F(ChunkConfigTest, LoadTable) {
    struct Case {
        const char* text;
        store::ChunkConfig want;
    };
    const Case cases[] = {
        {R"({"chunk_size": 100, "overlap": 10, "link_count": 2})", {100, 10, 2}},
        {R"({"link_count": 0, "overlap": 10, "chunk_size": 100, "extra": "x"})", {100, 10, 0}},
        {R"({"chunk_size": 0, "overlap": 10, "link_count": 5})", {1, 0, 5}},
        {R"({"chunk_size": 50, "overlap": 64, "link_count": 5})", {50, 49, 5}},
        {R"({"chunk_size": 100, "overlap": 10})", kDefaults},
        {R"({"chunk_size": -1, "overlap": 10, "link_count": 5})", kDefaults},
        {R"({"chunk_size": 100.5, "overlap": 10, "link_count": 5})", kDefaults},
        {R"({"chunk_size": "100", "overlap": 10, "link_count": 5})", kDefaults},
        {R"({"chunk_size": 100, "overlap": 10, "link_count": null})", kDefaults},
        {R"([100, 10, 5])", kDefaults},
        {R"({"chunk_size": 100, )", kDefaults},
        {"", kDefaults},
    };
    for (const auto& c : cases) {
        write_file(c.text);
        EXPECT_EQ(store::ChunkConfig::load(root_), c.want) << c.text;
    }
}

TEST_F(ChunkConfigTest, SaveWritesPrettyFileAndCreatesDirectory) {
    ASSERT_TRUE((store::ChunkConfig{512, 64, 5}.save(root_)));
    auto text = files::read_file(root_ / "projects" / "chunk_config.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"chunk_size\": 512,\n  \"overlap\": 64,\n  \"link_count\": 5\n}");

    ASSERT_TRUE((store::ChunkConfig{50, 49, 0}.save(root_)));
    EXPECT_EQ(store::ChunkConfig::load(root_), (store::ChunkConfig{50, 49, 0}));
}

TEST_F(ChunkConfigTest, SaveFailsWhenProjectsIsAFile) {
    ASSERT_TRUE(files::write_file_atomic(root_ / "projects", "not a directory"));
    EXPECT_FALSE(store::ChunkConfig{}.save(root_));
}

TEST(ChunkConfigNormalise, RaisesSizeThenLowersOverlap) {
    EXPECT_EQ((store::ChunkConfig{0, 10, 5}.normalised()), (store::ChunkConfig{1, 0, 5}));
    EXPECT_EQ((store::ChunkConfig{50, 64, 5}.normalised()), (store::ChunkConfig{50, 49, 5}));
    EXPECT_EQ((store::ChunkConfig{50, 49, 0}.normalised()), (store::ChunkConfig{50, 49, 0}));
    // Overlap becomes size minus one without overflowing; size and link count stay at the maximum.
    EXPECT_EQ((store::ChunkConfig{UINT64_MAX, UINT64_MAX, UINT64_MAX}.normalised()),
              (store::ChunkConfig{UINT64_MAX, UINT64_MAX - 1, UINT64_MAX}));
}

}  // namespace
}  // namespace ekke
