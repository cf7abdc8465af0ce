// The database link file, and what a connection text may show of itself.
#include "store/database_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/pg_connection.hpp"
#include "temp_dir.hpp"

namespace ekke::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

unsigned file_mode(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(DatabaseFile, RoundTripsWithAndWithoutARoot) {
    TempDir dir;
    const fs::path project = dir / "projects" / "7";
    const std::vector<DatabaseLink> links = {
        {"postgresql://team:p%40ss w\xc3\xb6rd@db.example:5433/memory?sslmode=require",
         fs::path("/home/ana/src/app")},
        {"host=/run/postgresql dbname=memory password='it''s \"quoted\"'", std::nullopt},
    };
    for (const DatabaseLink& link : links) {
        SCOPED_TRACE(link.conninfo);
        ASSERT_TRUE(write_database_link(project, link));
        auto read = read_database_link(project);
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ((*read)->conninfo, link.conninfo);
        EXPECT_EQ((*read)->root, link.root);
        EXPECT_EQ(file_mode(database_file(project)), 0600u);
    }
    // Only the file itself: no temporary file is left beside it.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(project)) {
        EXPECT_EQ(e.path().filename(), kDatabaseFileName);
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(DatabaseFile, ReplacingAReadableFileMakesItPrivate) {
    TempDir dir;
    test::write_text(database_file(dir.path()), R"({"conninfo": "host=a", "root": null})");
    ASSERT_EQ(::chmod(database_file(dir.path()).c_str(), 0644), 0);
    ASSERT_TRUE(write_database_link(dir.path(), {"host=b password=x", std::nullopt}));
    EXPECT_EQ(file_mode(database_file(dir.path())), 0600u);
    auto read = read_database_link(dir.path());
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->conninfo, "host=b password=x");
}

TEST(DatabaseFile, AbsentFileIsALocalProject) {
    TempDir dir;
    for (const fs::path& project : {dir.path(), dir / "no" / "such" / "project"}) {
        auto read = read_database_link(project);
        ASSERT_TRUE(read) << read.error();
        EXPECT_FALSE(read->has_value());
    }
}

TEST(DatabaseFile, UndecodableFileIsAnErrorNamingTheFileNotItsContent) {
    TempDir dir;
    const std::string secret = "S3cr3t-Token-91";
    const std::vector<std::string> contents = {
        "{\"conninfo\": \"password=" + secret,                             // cut short
        "[\"password=" + secret + "\"]",                                   // not an object
        "{\"conn\": \"password=" + secret + "\"}",                         // no conninfo
        "{\"conninfo\": [\"password=" + secret + "\"]}",                   // not a string
        "{\"conninfo\": \"password=x\", \"root\": [\"" + secret + "\"]}",  // root not a path
        "{\"conninfo\": \"password=x\", \"root\": \"\"}",                  // empty root
        "\xff\xfe password=" + secret,                                     // not UTF-8 text
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        test::write_text(database_file(dir.path()), content);
        auto read = read_database_link(dir.path());
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(database_file(dir.path()).string()), std::string::npos)
            << read.error();
        EXPECT_EQ(read.error().find(secret), std::string::npos) << read.error();
        EXPECT_EQ(read.error().find("password"), std::string::npos) << read.error();
    }
}

TEST(DatabaseFile, UnwritableFolderIsAnErrorNamingTheFile) {
    TempDir dir;
    test::write_text(dir / "blocker", "a file where the project folder should be");
    auto written = write_database_link(dir / "blocker", {"password=S3cr3t", std::nullopt});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find((dir / "blocker").string()), std::string::npos)
        << written.error();
    EXPECT_EQ(written.error().find("S3cr3t"), std::string::npos);
}

TEST(DatabaseLabel, ShowsHostAndDatabaseOnly) {
    struct Case {
        std::string conninfo;
        std::string host;
        std::string database;
    };
    const std::vector<Case> cases = {
        {"host=/tmp/sock dbname=memory user=ana password=hunter22", "/tmp/sock", "memory"},
        {"hostaddr=10.1.2.3 port=6543 user=ana password=hunter22", "10.1.2.3", "ana"},
        {"user=ana sslmode=require", "localhost", "ana"},
        {"", "localhost", "(default)"},
        {"postgresql://ana:hunter22@db.example:5433/memory?sslmode=require", "db.example",
         "memory"},
        {"postgresql://ana@/memory?host=/var/run/postgresql", "/var/run/postgresql", "memory"},
        {"postgres://db.example", "db.example", "(default)"},
        {"host=a.example,b.example dbname='team memory'", "a.example,b.example", "team memory"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.conninfo);
        auto label = pg::describe(k.conninfo);
        ASSERT_TRUE(label) << label.error();
        EXPECT_EQ(label->host, k.host);
        EXPECT_EQ(label->database, k.database);
    }
}

TEST(DatabaseLabel, UnparseableTextSaysWhyWithoutQuotingIt) {
    for (const std::string text :
         {"host=a hunter22", "host=a no_such_setting=hunter22", "postgresql://ana:hunter22%zz@db/x",
          "password='hunter22", "postgresql://ana:hunter22@[::1/x"}) {
        SCOPED_TRACE(text);
        auto label = pg::describe(text);
        ASSERT_FALSE(label);
        EXPECT_FALSE(label.error().empty());
        EXPECT_EQ(label.error().find("hunter22"), std::string::npos) << label.error();
    }
}

TEST(DatabaseLabel, QuotedIdentifiersDoubleInnerQuotes) {
    EXPECT_EQ(pg::quote_identifier("memory"), "\"memory\"");
    EXPECT_EQ(pg::quote_identifier("a\"b\"\""), "\"a\"\"b\"\"\"\"\"");
    EXPECT_EQ(pg::quote_identifier(""), "\"\"");
}

}  // namespace
}  // namespace ekke::store
