#include <gtest/gtest.h>

#include <string_view>

#include "http/extract.hpp"

namespace ekke::http {
namespace {

// The REST API takes +json media types as JSON; /mcp takes only application/json.
TEST(JsonContentType, EachRuleAcceptsItsOwnMediaTypes) {
    struct Case {
        std::string_view value;
        bool plain;
        bool plus_suffixed;
    };
    const Case cases[] = {
        {"application/json", true, true},
        {"Application/JSON", true, true},
        {" application/json\t; charset=utf-8", true, true},
        {"application/json;charset=utf-8", true, true},
        {"application/merge-patch+json", false, true},
        {"application/vnd.api+json; charset=utf-8", false, true},
        {"APPLICATION/LD+JSON", false, true},
        {"application/+json", false, false},  // no subtype before the suffix
        {"text/json", false, false},
        {"text/plain+json", false, false},
        {"application/jsonx", false, false},
        {"application/json-seq", false, false},
        {"application", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_json_content_type(c.value, JsonMediaTypes::plain), c.plain)
            << '"' << c.value << '"';
        EXPECT_EQ(is_json_content_type(c.value, JsonMediaTypes::plus_suffixed), c.plus_suffixed)
            << '"' << c.value << '"';
    }
}

}  // namespace
}  // namespace ekke::http
