#include "util/json_parse.hpp"

#include <gtest/gtest.h>

namespace ekke {
namespace {

std::string nested(size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParse, ReadsValuesAndKeepsTheLastOfRepeatedKeys) {
    auto r = jd::parse_json(R"( {"a": [1, -2, 2.5, "x", null, true, {"b": {}}], "c": 1, "c": 2} )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"a":[1,-2,2.5,"x",null,true,{"b":{}}],"c":2})");
    EXPECT_TRUE((*r)["a"][0].is_number_unsigned());
    EXPECT_EQ(jd::parse_json("\"\\u00e9\"")->get<std::string>(), "\xc3\xa9");
}

TEST(JsonParse, FailuresNameWhatAndWhereWithoutLibraryTagsOrEchoedInput) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"",
         "unexpected end of input while parsing value, expected '[', '{', or a literal at line 1 "
         "column 1"},
        {R"({"name":)",
         "unexpected end of input while parsing value, expected '[', '{', or a literal at line 1 "
         "column 9"},
        {"{x}",
         "invalid literal while parsing object key, expected string literal at line 1 column 2"},
        {"[1,\n 2\n 3]",
         "unexpected number literal while parsing array, expected ']' at line 3 column 2"},
        {R"({"a" 1})",
         "unexpected number literal while parsing object separator, expected ':' at line 1 column "
         "6"},
        {R"({"a":1}x)",
         "invalid literal while parsing value, expected end of input at line 1 column 8"},
        {"[1e999]", "number out of range at line 1 column 6"},
        {"\"abc", "invalid string: missing closing quote while parsing value at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = jd::parse_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // A long bad literal is not printed back.
    std::string junk = "[" + std::string(10000, 'z') + "]";
    auto r = jd::parse_json(junk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("zzz"), std::string::npos) << r.error().substr(0, 200);
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos);
}

TEST(JsonParse, NestingBeyondTheLimitIsRefusedWhereItGoesTooDeep) {
    EXPECT_TRUE(jd::parse_json(nested(jd::kMaxJsonDepth)));
    EXPECT_TRUE(jd::parse_json("{\"a\":" + nested(jd::kMaxJsonDepth - 1) + "}"));

    auto one_more = jd::parse_json(nested(jd::kMaxJsonDepth + 1));
    ASSERT_FALSE(one_more);
    EXPECT_EQ(one_more.error(), "recursion limit exceeded at line 1 column 65");

    // Far deeper than any stack could take, objects and arrays mixed, on a second line.
    std::string bomb = "\n";
    for (int i = 0; i < 200000; ++i) bomb += i % 2 ? "[" : "{\"k\":";
    auto deep = jd::parse_json(bomb);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 2 column 193");
}

TEST(JsonParse, BracketsInsideStringsDoNotCountAsNesting) {
    std::string text = R"(["[[[[{{{{", "\"[[[[", "\\", "]]]]"])";
    auto r = jd::parse_json(text, 1);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 4u);
    // An escaped quote does not end the string: the brackets after it stay inside.
    EXPECT_TRUE(jd::parse_json(R"(["\"[[[["])", 1));
    EXPECT_FALSE(jd::parse_json(R"(["\\", [[1]]])", 2));
}

}  // namespace
}  // namespace ekke
