// base64 and gzip as the export and import use them.
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/gzip.hpp"

namespace ekke {
namespace {

// Round-trips padded standard base64. Decode refuses anything non-canonical: short padding, no
// padding, too much padding, nonzero leftover bits (Zh== against Zg==), invalid characters, data
// after padding, leading padding and spaces.
TEST(Base64, EncodesAndDecodesCanonicalTextsOnly) {
    struct Case {
        std::string bytes, text;
    };
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"f", "Zg=="},
                                           {"fo", "Zm8="},
                                           {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg=="},
                                           {std::string("\0\xff\x10", 3), "AP8Q"}}) {
        EXPECT_EQ(base64::encode(c.bytes), c.text);
        EXPECT_EQ(base64::decode(c.text), c.bytes) << c.text;
    }
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm 9"})
        EXPECT_FALSE(base64::decode(bad)) << bad;
}

// Twenty thousand lines are compressed in two writes and a second gzip member is appended; the
// stream is then inflated in 777-byte slices, and the output must be both members joined.
TEST(Gzip, RoundTripsAcrossPiecesAndMembersAndRefusesBombsAndCuts) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    std::string packed;
    gzip::Deflater d;
    d.write(text.substr(0, 1000), packed);
    d.write(text.substr(1000), packed);
    d.finish(packed);
    // A second member follows the first, as concatenated gzip files do.
    std::string second;
    gzip::Deflater d2;
    d2.write("tail\n", second);
    d2.finish(second);
    packed += second;

    std::string out;
    gzip::Inflater in(200);
    for (size_t at = 0; at < packed.size(); at += 777)
        ASSERT_TRUE(in.write(std::string_view(packed).substr(at, 777), out));
    ASSERT_TRUE(in.finish());
    EXPECT_EQ(out, text + "tail\n");

    gzip::Inflater cut(200);
    std::string ignored;
    ASSERT_TRUE(cut.write(std::string_view(packed).substr(0, packed.size() / 3), ignored));
    // Writing a third of the stream succeeds, but finish reports the stream as incomplete.
    EXPECT_FALSE(cut.finish());

    std::string bomb;
    gzip::Deflater z(9);
    // Thirty-two MiB of zeros compress to a small input; inflating it must fail, with the output
    // kept within 10 times the input plus 64 KiB.
    z.write(std::string(size_t{32} << 20, '\0'), bomb);
    z.finish(bomb);
    gzip::Inflater guarded(10, 0);
    std::string big;
    EXPECT_FALSE(guarded.write(bomb, big));
    EXPECT_LE(big.size(), bomb.size() * 10 + (64 << 10));
}

}  // namespace
}  // namespace ekke
