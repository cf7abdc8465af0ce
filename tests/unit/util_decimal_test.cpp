#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/decimal.hpp"

namespace ekke {
namespace {

TEST(Decimal, WholeStringOnly) {
    struct Case {
        std::string_view text;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // one past the range
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.want) << '"' << c.text << '"';
}

TEST(Decimal, RangeFollowsTheType) {
    EXPECT_EQ(parse_decimal<uint32_t>("4294967295"), UINT32_MAX);
    EXPECT_EQ(parse_decimal<uint32_t>("4294967296"), std::nullopt);
    EXPECT_EQ(parse_u64("4294967296"), uint64_t{4294967296});
}

}  // namespace
}  // namespace ekke
