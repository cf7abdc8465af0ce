#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/files.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke::vectordb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ekke-refs-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string write(const std::string& name, std::string_view content) const {
        fs::path p = path_ / name;
        EXPECT_TRUE(files::write_file_atomic(p, content));
        return p.string();
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// SHA-256 values from an independent tool.
constexpr const char* kShaEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kShaBLfC =
    "6c516cfc306e53636a409aa84780db9730490c6b3928ccab0f183a8fbc39124e";  // "b\nc"
constexpr const char* kShaABC =
    "ea7fb08b7a2dc4619ffb7c7bb38d95a2047935fa165d71b12efd3852a2e6d0cc";  // "a\nb\nc"
constexpr const char* kShaLf =
    "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b";  // "\n"
constexpr const char* kShaACr =
    "961a57df036f6c4f44ca8a054271c45e823f469bcc439f0255c40974c3e3d131";  // "a\r"

// Bytes as printable text for failure messages: anything outside ASCII as \xNN.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

FileRefInput in(std::string path, std::optional<uint32_t> s = std::nullopt,
                std::optional<uint32_t> e = std::nullopt) {
    return {std::move(path), s, e};
}

TEST(VectordbFileRef, ParsePathSpec) {
    struct Case {
        const char* spec;
        FileRefInput want;
    };
    const Case cases[] = {
        {"/src/a.txt:10-42", in("/src/a.txt", 10, 42)},
        {"/src/a.txt:7", in("/src/a.txt", 7, 7)},
        {"/src/a.txt", in("/src/a.txt")},
        {"/src/a.txt:x", in("/src/a.txt:x")},
        {"/src/a.txt:10-", in("/src/a.txt:10-")},
        {"/src/a.txt:-5", in("/src/a.txt:-5")},
        {"/src/a.txt:", in("/src/a.txt:")},
        {"/d:1/a.txt:3", in("/d:1/a.txt", 3, 3)},
        {":5", in(":5")},
        {"/a:+5", in("/a", 5, 5)},
        {"/a:+1-+2", in("/a", 1, 2)},
        {"/a:+", in("/a:+")},
        {"/a:1 -2", in("/a:1 -2")},
        {"/a:1--2", in("/a:1--2")},
        {"/a:4294967295", in("/a", 4294967295u, 4294967295u)},
        {"/a:4294967296", in("/a:4294967296")},
        {"/a:0-0", in("/a", 0, 0)},
        {"/a:10-5", in("/a", 10, 5)},
        {"/a:007", in("/a", 7, 7)},
        {"", in("")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_path_spec(c.spec), c.want) << c.spec;
}

TEST(VectordbFileRef, RefsFromValueAcceptsEveryLenientShape) {
    struct Case {
        json value;
        FileRefInputs want;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {" \t\n ", {}},
        {json::array(), {}},
        {"  /a.txt:3  ", {in("/a.txt", 3, 3)}},
        {R"(["/a.txt:1-2", {"path": "/b.txt"}])", {in("/a.txt", 1, 2), in("/b.txt")}},
        {R"( {"path": "/p", "line_end": 4} )", {in("/p", std::nullopt, 4)}},
        {"[x]/a.txt:3", {in("[x]/a.txt", 3, 3)}},
        {"{bad", {in("{bad")}},
        {json::parse(R"({"path": "/a", "line_start": 2, "other": true})"), {in("/a", 2)}},
        {json{{"path", "/a"}, {"line_start", nullptr}, {"line_end", nullptr}}, {in("/a")}},
        {json::array({" /x:5 ", json::parse(R"({"path": "/y", "line_start": 1, "line_end": 9})")}),
         {in("/x", 5, 5), in("/y", 1, 9)}},
    };
    for (const auto& c : cases) {
        auto r = refs_from_value(c.value);
        ASSERT_TRUE(r) << c.value.dump() << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.value.dump();
    }
}

TEST(VectordbFileRef, RefsFromValueErrorTexts) {
    struct Case {
        json value;
        const char* error;
    };
    const Case cases[] = {
        {5, "invalid files value: 5"},
        {true, "invalid files value: true"},
        {1.5, "invalid files value: 1.5"},
        {json::array({5}), "invalid files entry: 5"},
        {json::array({"/ok", nullptr}), "invalid files entry: null"},
        // A nested list is named by its kind and place, never printed back.
        {json::array({"/ok", json::array({"/a"})}), "invalid files entry: sequence at index 1"},
        {"[\"/ok\", [[[\"/a\"]]]]", "invalid files entry: sequence at index 1"},
        {"[5]", "invalid files entry: 5"},
        {json{{"line_start", 1}}, "missing field `path`"},
        {json::array({json{{"path", 3}}}), "invalid type: integer `3`, expected a string"},
        {json{{"path", "/a"}, {"line_start", -1}}, "invalid value: integer `-1`, expected u32"},
        {json{{"path", "/a"}, {"line_end", 4294967296}},
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) {
        auto r = refs_from_value(c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error(), c.error) << c.value.dump();
    }
}

TEST(VectordbFileRef, HashRangeSplitsLinesAndJoinsWithLf) {
    struct Case {
        std::string text;
        std::optional<uint32_t> start, end;
        const char* sha;
    };
    const Case cases[] = {
        {"a\r\nb\r\nc\r\n", 2, 3, kShaBLfC},
        {"a\nb\nc\nd", 2, 3, kShaBLfC},
        {"a\nb\nc", std::nullopt, std::nullopt, kShaABC},
        {"a\r\nb\r\nc\r\n", std::nullopt, std::nullopt, kShaABC},
        {"a\nb\nc\n", std::nullopt, std::nullopt, kShaABC},
        {"a\nb\nc", std::nullopt, 1, kShaABC},  // an end without a start is ignored
        {"a\nb\nc", 0, 3, kShaABC},             // start 0 counts as 1
        {"a\nb\nc", 1, 99, kShaABC},            // as many lines as exist
        {"x\nb\nc", 2, 0,
         "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d"},  // "b"
        {"a\nb\nc", 4, 9, kShaEmpty},
        {"", std::nullopt, std::nullopt, kShaEmpty},
        {"", 1, 1, kShaEmpty},
        {"\n\n", std::nullopt, std::nullopt, kShaLf},
        {"a\r", std::nullopt, std::nullopt, kShaACr},      // a lone final CR is part of the line
        {"a\r\r\n", std::nullopt, std::nullopt, kShaACr},  // only one CR goes with the LF
    };
    for (const auto& c : cases) EXPECT_EQ(hash_range(c.text, c.start, c.end), c.sha) << c.text;
}

TEST(VectordbFileRef, BuildRefsNormalisesLinesAndHashes) {
    TempDir dir;
    std::string f = dir.write("f.txt", "a\nb\nc\n");
    auto r = build_refs({in(f, 0, 0), in(f, 10, 5), in(f, std::nullopt, 5), in(f, 2, 3), in(f, 2)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->warnings.empty());
    ASSERT_EQ(r->refs.size(), 5u);
    auto lines = [](const FileRef& ref) { return std::pair(ref.line_start, ref.line_end); };
    using P = std::pair<std::optional<uint32_t>, std::optional<uint32_t>>;
    EXPECT_EQ(lines(r->refs[0]), P(1, 1));
    EXPECT_EQ(lines(r->refs[1]), P(10, 10));
    EXPECT_EQ(lines(r->refs[2]), P(std::nullopt, std::nullopt));
    EXPECT_EQ(lines(r->refs[3]), P(2, 3));
    EXPECT_EQ(lines(r->refs[4]), P(2, 2));
    EXPECT_EQ(r->refs[2].hash, std::string(kShaABC));
    EXPECT_EQ(r->refs[3].hash, std::string(kShaBLfC));
    EXPECT_EQ(r->refs[1].hash, std::string(kShaEmpty));
    for (const auto& ref : r->refs) EXPECT_EQ(ref.path, f);
}

TEST(VectordbFileRef, BuildRefsWarnsOnUnreadableAndRefusesRelative) {
    TempDir dir;
    std::string good = dir.write("good.txt", "x");
    std::string bad_utf8 = dir.write("bin.dat", "\xff\xfe");
    std::string missing = (dir.path() / "gone.txt").string();
    auto r = build_refs({in(good), in(missing, 3, 4), in(bad_utf8)});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->refs.size(), 3u);
    EXPECT_TRUE(r->refs[0].hash);
    EXPECT_FALSE(r->refs[1].hash);
    EXPECT_EQ(r->refs[1].line_start, 3u);
    EXPECT_FALSE(r->refs[2].hash);
    ASSERT_EQ(r->warnings.size(), 2u);
    EXPECT_EQ(r->warnings[0],
              "could not read " + missing +
                  " (No such file or directory (os error 2)); ref stored without hash");
    EXPECT_EQ(r->warnings[1], "could not read " + bad_utf8 +
                                  " (stream did not contain valid UTF-8); ref stored without hash");

    auto rel = build_refs({in(good), in("rel/path.txt", 1, 2)});
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error(), "file paths must be absolute, got: rel/path.txt");
    EXPECT_TRUE(build_refs({})->refs.empty());
}

// Only regular files are read, and only up to the cap; the rest is refused at once.
TEST(VectordbFileRef, ReadsRegularFilesOnlyAndUpToTheCap) {
    TempDir dir;
    std::string fifo = (dir.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path, error;
    } refused[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dir.path().string(), "Is a directory (os error 21)"},
    };
    for (const auto& c : refused) {
        auto r = read_text_file(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    std::string ten = dir.write("ten.txt", "0123456789");
    EXPECT_EQ(files::read_regular_file(ten, 10).value_or(""), "0123456789");
    auto over = files::read_regular_file(ten, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "file is larger than the limit of 9 bytes");
    StalenessChecker checker;
    EXPECT_EQ(checker.check(FileRef{fifo, std::nullopt, std::nullopt, std::string(64, '0')}),
              RefStatus::Missing);
}

TEST(VectordbFileRef, StalenessFollowsTheFileOnDisk) {
    TempDir dir;
    std::string f = dir.write("src.txt", "one\ntwo\nthree\nfour\n");
    auto built = build_refs({in(f, 2, 3)});
    ASSERT_TRUE(built);
    FileRef ref = built->refs.at(0);
    FileRef unhashed{f, 2, 3, std::nullopt};

    EXPECT_EQ(StalenessChecker{}.check(ref), RefStatus::Fresh);
    dir.write("src.txt", "ONE\r\ntwo\r\nthree\r\nFOUR");  // outside the range, and line endings
    EXPECT_EQ(StalenessChecker{}.check(ref), RefStatus::Fresh);
    dir.write("src.txt", "ONE\ntwo\nTHREE\nfour\n");
    EXPECT_EQ(StalenessChecker{}.check(ref), RefStatus::Stale);

    StalenessChecker cached;
    dir.write("src.txt", "one\ntwo\nthree\n");
    EXPECT_EQ(cached.check(ref), RefStatus::Fresh);
    fs::remove(f);
    EXPECT_EQ(cached.check(ref), RefStatus::Fresh);  // read once per checker
    EXPECT_EQ(StalenessChecker{}.check(ref), RefStatus::Missing);
    EXPECT_EQ(StalenessChecker{}.check(unhashed), RefStatus::NoHash);
    // The stored range is used as stored, not normalised again.
    dir.write("src.txt", "one\ntwo\nthree\n");
    FileRef raw{f, 0, std::nullopt, hash_range("one\ntwo\nthree", 1, 1)};
    EXPECT_EQ(StalenessChecker{}.check(raw), RefStatus::Fresh);
}

// Verdicts on a table of files and stored references, the same whether the checker is told
// of every reference first (one read per file) or meets each one unannounced.
TEST(VectordbFileRef, CheckerVerdictsTable) {
    TempDir dir;
    std::string lf = dir.write("lf.txt", "one\ntwo\nthree\nfour\n");
    std::string crlf = dir.write("crlf.txt", "one\r\ntwo\r\nthree\r\nfour");
    std::string bad = dir.write("bad.txt", std::string("ok\n\xc3", 4));
    std::string empty = dir.write("empty.txt", "");
    std::string gone = (dir.path() / "gone.txt").string();
    using L = std::optional<uint32_t>;
    const L none;
    struct Case {
        FileRef ref;
        RefStatus want;
    };
    auto ref = [](std::string path, L s, L e, std::string_view hashed_text) {
        return FileRef{std::move(path), s, e, hash_range(hashed_text, std::nullopt, std::nullopt)};
    };
    const Case cases[] = {
        {ref(lf, 2, 3, "two\nthree"), RefStatus::Fresh},
        {ref(lf, 2, 3, "two\nTHREE"), RefStatus::Stale},
        {ref(lf, 4, 4, "four"), RefStatus::Fresh},
        {ref(lf, 5, 9, ""), RefStatus::Fresh},  // past the end: the empty text
        {ref(lf, 5, 9, "four"), RefStatus::Stale},
        {ref(lf, 0, none, "one"), RefStatus::Fresh},  // used as stored: start 0 reads line 1
        {ref(lf, 3, 1, "three"), RefStatus::Fresh},   // an end below the start: one line
        {ref(lf, none, none, "one\ntwo\nthree\nfour"), RefStatus::Fresh},
        {ref(lf, none, none, "one\ntwo\nthree"), RefStatus::Stale},
        {ref(crlf, none, none, "one\ntwo\nthree\nfour"), RefStatus::Fresh},
        {ref(crlf, 2, 3, "two\nthree"), RefStatus::Fresh},
        {ref(crlf, 2, 2, "two\r"),
         RefStatus::Stale},  // the "\r" before "\n" is not part of the line
        {ref(empty, none, none, ""), RefStatus::Fresh},
        {ref(empty, 1, 1, "x"), RefStatus::Stale},
        {ref(gone, 1, 2, "one\ntwo"), RefStatus::Missing},
        {ref(bad, 1, 1, "ok"), RefStatus::Missing},  // not UTF-8 anywhere in the file
        {ref(dir.path().string(), 1, 1, ""), RefStatus::Missing},
        {FileRef{gone, 1, 1, std::nullopt}, RefStatus::NoHash},
        {FileRef{lf, 1, 1, std::nullopt}, RefStatus::NoHash},
    };
    StalenessChecker announced;
    for (const auto& c : cases) announced.expect(c.ref);
    for (const auto& c : cases) {
        std::string what = c.ref.path + " " + format_ref(c.ref, c.want);
        EXPECT_EQ(announced.check(c.ref), c.want) << "announced " << what;
        EXPECT_EQ(StalenessChecker{}.check(c.ref), c.want) << "unannounced " << what;
    }
    StalenessChecker one_by_one;  // unannounced, sharing what earlier reads found
    for (const auto& c : cases) EXPECT_EQ(one_by_one.check(c.ref), c.want) << c.ref.path;
}

// Announced ranges of one file are hashed in one read: a change after it is not seen by this
// checker. A range it was not told of needs a read of its own, which sees the change.
TEST(VectordbFileRef, CheckerReadsAFileOnceForEveryAnnouncedRange) {
    TempDir dir;
    std::string f = dir.write("src.txt", "a\nb\nc\nd\n");
    FileRef first{f, 1, 2, hash_range("a\nb", std::nullopt, std::nullopt)};
    FileRef second{f, 3, 4, hash_range("c\nd", std::nullopt, std::nullopt)};

    StalenessChecker announced;
    announced.expect(std::vector{first, second});
    EXPECT_EQ(announced.check(first), RefStatus::Fresh);
    dir.write("src.txt", "a\nb\nC\nd\n");
    EXPECT_EQ(announced.check(second), RefStatus::Fresh);
    fs::remove(f);
    EXPECT_EQ(announced.check(first), RefStatus::Fresh);
    EXPECT_EQ(announced.check(second), RefStatus::Fresh);

    dir.write("src.txt", "a\nb\nc\nd\n");
    StalenessChecker unannounced;
    EXPECT_EQ(unannounced.check(first), RefStatus::Fresh);
    dir.write("src.txt", "a\nb\nC\nd\n");
    EXPECT_EQ(unannounced.check(second), RefStatus::Stale);
    fs::remove(f);
    FileRef third{f, 2, 3, hash_range("b\nC", std::nullopt, std::nullopt)};
    EXPECT_EQ(unannounced.check(third), RefStatus::Missing);
}

// Several ranges hashed from one text cut into pieces anywhere give the digests
// `hash_range` gives for the whole text.
TEST(VectordbFileRef, RangeHasherIgnoresWherePiecesAreCut) {
    using L = std::optional<uint32_t>;
    const std::vector<LineRange> ranges = {
        {}, {1, 1}, {2, 3}, {3, 3}, {2, 9}, {4, 4}, {0, L{}}, {5, 2}, {7, 8}, {L{}, 3},
    };
    const std::string texts[] = {
        "a\r\nb\r\nc\r\n",
        "one\r\r\ntwo\r\nthree\rx\n\nfive",
        "\n\n\r\n\r",
        "caf\xc3\xa9\r\n\xe2\x82\xac line\n\xf0\x9f\x98\x80\r",
        "",
        "x",
    };
    for (const std::string& text : texts) {
        std::vector<std::string> want;
        for (const auto& r : ranges) want.push_back(hash_range(text, r.start, r.end));
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            RangeHasher hasher(ranges);
            hasher.feed(std::string_view(text).substr(0, cut));
            hasher.feed(std::string_view(text).substr(cut));
            EXPECT_EQ(hasher.finish(), want) << "cut at " << cut << " of " << escaped(text);
        }
        RangeHasher bytewise(ranges);
        for (char c : text) bytewise.feed(std::string_view(&c, 1));
        EXPECT_EQ(bytewise.finish(), want) << "byte by byte: " << escaped(text);
    }
}

// Streamed reading gives the file's bytes and refuses what read_text_file refuses, UTF-8
// sequences cut between pieces included.
TEST(VectordbFileRef, ReadTextPiecesValidatesUtf8AcrossPieces) {
    TempDir dir;
    const std::string contents[] = {
        "plain ascii\n",    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 end",
        "\xf0\x9f\x98\x80", std::string("a\xc3", 2),  // cut short at the end
        "a\xe2\x82z",                                 // a continuation missing
        "\xc0\xaf",                                   // overlong
        "\xed\xa0\x80",                               // surrogate
        "\xf4\x90\x80\x80",                           // above U+10FFFF
        "ok \x80 stray",
    };
    for (const std::string& content : contents) {
        std::string f = dir.write("t.txt", content);
        auto whole = read_text_file(f);
        for (size_t piece = 1; piece <= 5; ++piece) {
            std::string got;
            auto r = read_text_pieces(
                f,
                [&](std::string_view p) {
                    EXPECT_LE(p.size(), piece);
                    got += p;
                },
                piece);
            EXPECT_EQ(got, content);
            ASSERT_EQ(r.has_value(), whole.has_value())
                << escaped(content) << " in pieces of " << piece;
            if (!r) {
                EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
            }
        }
    }
    auto dir_read = read_text_pieces(dir.path().string(), [](std::string_view) {});
    ASSERT_FALSE(dir_read);
    EXPECT_EQ(dir_read.error(), "Is a directory (os error 21)");
    std::string ten = dir.write("ten.txt", "0123456789");
    auto over = files::read_regular_file_pieces(ten, 9, [](std::string_view) {});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "file is larger than the limit of 9 bytes");
}

// A refresh keeps the stored hash of a reference whose file cannot be read now, when the path
// and range stay; anything else is built as usual.
TEST(VectordbFileRef, BuildRefsForARefreshKeepsTheHashOfAnUnreadableFile) {
    TempDir dir;
    std::string here = dir.write("here.txt", "a\nb\nc\n");
    std::string gone = (dir.path() / "gone.txt").string();
    const std::string h1(64, '1'), h2(64, '2');
    const std::vector<FileRef> stored = {
        {gone, 2, 3, h1},
        {gone, 0, std::nullopt, h2},  // an older reference: line 0 means line 1
        {here, 1, 1, h1},
        {(dir.path() / "unhashed.txt").string(), std::nullopt, std::nullopt, std::nullopt},
    };
    std::string no_file = read_text_file(gone).error();
    const std::string kept = "); kept the stored hash, still MISSING";
    const std::string without = "); ref stored without hash";
    struct Case {
        FileRefInput input;
        std::optional<std::string> hash;
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {in(gone, 2, 3), h1, "could not read " + gone + " (" + no_file + kept},
        {in(gone, 2, 1), std::nullopt,
         "could not read " + gone + " (" + no_file + without},  // line 2 only
        {in(gone, 1, 1), h2, "could not read " + gone + " (" + no_file + kept},
        {in(gone), std::nullopt, "could not read " + gone + " (" + no_file + without},
        {in(here, 1, 1), hash_range("a", std::nullopt, std::nullopt), ""},  // readable: hashed anew
        {in(stored[3].path), std::nullopt,
         "could not read " + stored[3].path + " (" + no_file + without},
    };
    for (const auto& c : cases) {
        auto r = build_refs({c.input}, stored);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->refs.size(), 1u);
        EXPECT_EQ(r->refs[0].hash, c.hash) << c.input.path;
        EXPECT_EQ(r->warnings,
                  c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning})
            << c.input.path;
    }
    // Kept, the reference is still checked: MISSING now, fresh again when the file is back.
    auto kept_refs =
        build_refs({in(gone, 2, 3)}, std::vector<FileRef>{{gone, 2, 3, hash_range("b\nc", 1, 2)}});
    ASSERT_TRUE(kept_refs);
    EXPECT_EQ(StalenessChecker{}.check(kept_refs->refs.at(0)), RefStatus::Missing);
    dir.write("gone.txt", "a\nb\nc\n");
    EXPECT_EQ(StalenessChecker{}.check(kept_refs->refs.at(0)), RefStatus::Fresh);
}

TEST(VectordbFileRef, FormatRef) {
    struct Case {
        FileRef ref;
        RefStatus status;
        const char* want;
    };
    const Case cases[] = {
        {{"/src/a.txt", 10, 42, "h"}, RefStatus::Fresh, "[source: /src/a.txt:10-42]"},
        {{"/src/a.txt", 7, 7, "h"}, RefStatus::Stale, "[source STALE: /src/a.txt:7]"},
        {{"/src/a.txt", 7, std::nullopt, "h"}, RefStatus::Stale, "[source STALE: /src/a.txt:7]"},
        {{"/src/old.txt", std::nullopt, std::nullopt, "h"},
         RefStatus::Missing,
         "[source MISSING: /src/old.txt]"},
        {{"/src/x.txt", std::nullopt, 5, std::nullopt}, RefStatus::NoHash, "[source: /src/x.txt]"},
        {{"/src/x.txt", 9, 3, std::nullopt}, RefStatus::NoHash, "[source: /src/x.txt:9-3]"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_ref(c.ref, c.status), c.want);
}

TEST(VectordbFileRef, JsonFormsAndSchema) {
    EXPECT_EQ(
        file_ref_inputs_to_json({in("/a", 1), in("/b", 2, 3)}).dump(),
        R"([{"path":"/a","line_start":1,"line_end":null},{"path":"/b","line_start":2,"line_end":3}])");
    EXPECT_EQ(file_ref_to_input(FileRef{"/p", 4, 6, "hash"}), in("/p", 4, 6));

    json defs = file_ref_schema_defs();
    EXPECT_EQ(defs["FileRefInputs"],
              (json{{"type", "array"}, {"items", {{"$ref", "#/$defs/FileRefInput"}}}}));
    const json& input = defs["FileRefInput"];
    EXPECT_EQ(input["type"], "object");
    EXPECT_EQ(input["required"], json::array({"path"}));
    EXPECT_EQ(input["properties"]["line_end"]["type"], json::array({"integer", "null"}));
    EXPECT_EQ(input["properties"]["line_start"]["format"], "uint32");
}

}  // namespace
}  // namespace ekke::vectordb
