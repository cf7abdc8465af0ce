/*
 * Tests the chat settings file at projects/chat_config.json. Saving writes all four fields in a
 * fixed order, with null for unset ones and owner-only permissions. Loading falls back to
 * all-unset when the file is missing, unreadable, malformed, not an object or holds a wrongly
 * typed value. Saving over an undecodable file first moves it aside as a chat_config.json.corrupt-
 * copy. Updates decoded from JSON leave absent or null keys alone, clear a key sent as an empty
 * string and keep other text exactly as sent. The status view reports only whether each key is
 * usable.
 */
#include "store/chat_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"

namespace ekke {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(ChatConfig, SaveWritesAllFourKeysInFieldOrderPrivatelyAndLoadsBack) {
    test::TempDir dir;
    services::ChatConfig cfg;
    cfg.openai_api_key = "sk-o";
    cfg.default_provider = "groq";
    ASSERT_TRUE(store::save_chat_config(cfg, dir.path()));

    fs::path file = dir / "projects/chat_config.json";
    EXPECT_EQ(store::chat_config_path(dir.path()), file);
    // Two-space indent with no trailing newline; unset optionals appear as null rather than being
    // left out.
    EXPECT_EQ(test::read_text(file),
              "{\n"
              "  \"openai_api_key\": \"sk-o\",\n"
              "  \"groq_api_key\": null,\n"
              "  \"default_provider\": \"groq\",\n"
              "  \"default_model\": null\n"
              "}");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only owner read and write bits, as the file holds API keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    services::ChatConfig back = store::load_chat_config(dir.path());
    EXPECT_EQ(back.openai_api_key, "sk-o");
    EXPECT_FALSE(back.groq_api_key);
    EXPECT_EQ(back.default_provider, "groq");
    EXPECT_FALSE(back.default_model);
}

TEST(ChatConfig, LoadGivesDefaultsForMissingOrInvalidFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
    };
    std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"not JSON", "{\"openai_api_key\": "},
        {"wrong type", R"({"openai_api_key": 5, "default_model": "m"})"},
        {"not an object", R"(["default_model"])"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        if (c.content) {
            fs::create_directories(dir / "projects");
            test::write_text(dir / "projects/chat_config.json", *c.content);
        }
        services::ChatConfig cfg = store::load_chat_config(dir.path());
        EXPECT_FALSE(cfg.openai_api_key || cfg.groq_api_key || cfg.default_provider ||
                     cfg.default_model)
            << c.name;
    }
    test::TempDir dir;
    // A directory at the file's path cannot be read, and loading still yields defaults instead of
    // failing.
    fs::create_directories(dir /
                           "projects/chat_config.json");  // a directory is unreadable as a file
    EXPECT_FALSE(store::load_chat_config(dir.path()).default_model);
}

TEST(ChatConfig, LoadAcceptsMissingNullAndUnknownKeys) {
    test::TempDir dir;
    fs::create_directories(dir / "projects");
    // The unknown "theme" key is ignored and an explicit null loads as unset.
    test::write_text(dir / "projects/chat_config.json",
                     R"({"groq_api_key": "gk", "default_model": null, "theme": "dark"})");
    services::ChatConfig cfg = store::load_chat_config(dir.path());
    EXPECT_EQ(cfg.groq_api_key, "gk");
    EXPECT_FALSE(cfg.openai_api_key);
    EXPECT_FALSE(cfg.default_model);
}

TEST(ChatConfig, SaveMovesAnUndecodableFileAsideInsteadOfDestroyingIt) {
    test::TempDir dir;
    fs::create_directories(dir / "projects");
    // The trailing comma makes this invalid JSON, so it loads as defaults yet must not be lost on
    // the next save.
    const std::string hand_edited = R"({"openai_api_key": "sk-typed-by-hand",})";
    test::write_text(dir / "projects/chat_config.json", hand_edited);

    services::ChatConfig cfg = store::load_chat_config(dir.path());
    cfg.default_model = "m";
    ASSERT_TRUE(store::save_chat_config(cfg, dir.path()));

    EXPECT_EQ(store::load_chat_config(dir.path()).default_model, "m");
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir / "projects")) {
        if (e.path().filename().string().starts_with("chat_config.json.corrupt-")) {
            ++aside;
            EXPECT_EQ(test::read_text(e.path()), hand_edited);
        }
    }
    // Exactly one aside copy, holding the original bytes unchanged.
    EXPECT_EQ(aside, 1);
}

TEST(ChatConfig, SaveReportsFileSystemFailures) {
    test::TempDir dir;
    // A regular file where the directory belongs makes the save fail with a non-empty reason.
    test::write_text(dir / "projects", "a file where the directory should be");
    services::ChatConfig cfg;
    auto saved = store::save_chat_config(cfg, dir.path());
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
}

TEST(ChatConfig, UpdateKeepsAbsentClearsEmptyAndStoresTextAsSent) {
    // Fields in order: OpenAI key, Groq key, provider, model.
    services::ChatConfig cfg{"sk-o", "gk", "openai", "gpt-5.4"};
    auto update = services::ChatConfigUpdate::from_json(
        json{{"groq_api_key", ""}, {"default_model", "  llama3 "}, {"default_provider", nullptr}});
    ASSERT_TRUE(update) << update.error();
    cfg.apply(*update);
    EXPECT_EQ(cfg.openai_api_key, "sk-o");
    EXPECT_FALSE(cfg.groq_api_key);
    EXPECT_EQ(cfg.default_provider, "openai");
    // Surrounding spaces are kept, not trimmed.
    EXPECT_EQ(cfg.default_model, "  llama3 ");
}

TEST(ChatConfig, UpdateDecodingIsStrictAboutTypes) {
    auto bad = services::ChatConfigUpdate::from_json(json{{"openai_api_key", 5}});
    ASSERT_FALSE(bad);
    // The error text must match this wording exactly.
    EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string");
    auto not_object = services::ChatConfigUpdate::from_json(json::array());
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error(), "invalid type: sequence, expected struct ChatConfigUpdate");
    EXPECT_TRUE(services::ChatConfigUpdate::from_json(json::object()));
}

TEST(ChatConfig, StatusViewNeverShowsKeys) {
    EXPECT_EQ(
        services::ChatConfig{}.status_json().dump(),
        R"({"default_model":null,"default_provider":null,"groq_available":false,"openai_available":false})");
    // The dumped keys come out in alphabetical order, and an empty Groq or OpenAI key would report
    // false.
    services::ChatConfig cfg{"", "gk", "groq",
                             "llama"};  // an empty key from a hand-edited file is unavailable
    EXPECT_EQ(
        cfg.status_json().dump(),
        R"({"default_model":"llama","default_provider":"groq","groq_available":true,"openai_available":false})");
}

}  // namespace
}  // namespace ekke
