// The PostgreSQL client against a real server (a throwaway cluster on a private socket).
#include "store/pg_connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <memory>

#include "pg_server.hpp"
#include "temp_dir.hpp"

namespace ekke::store::pg {
namespace {

using test::PgServer;
using namespace std::chrono_literals;

// A generous bound for answers that normally take milliseconds.
constexpr Millis kPatience = 10s;

// 1,024 little-endian 32-bit floats, zeros among them so the bytes hold NULs.
std::string vector_bytes() {
    // 1,024 floats of 4 bytes each give 4,096 bytes. For example, i = 1 gives 0.25 - 100 = -99.75.
    std::string out;
    for (int i = 0; i < 1024; ++i) {
        // Each i divisible by 7 (0, 7, 14 and so on) writes four zero bytes.
        float f = i % 7 == 0 ? 0.0f : static_cast<float>(i) * 0.25f - 100.0f;
        uint32_t bits = std::bit_cast<uint32_t>(f);
        // Bytes are emitted lowest first by shifting, so the output is little-endian on any host.
        for (int b = 0; b < 4; ++b) out += static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return out;
}

// Throws instead of using ASSERT because gtest assertions cannot return from a function that
// yields a value.
Connection connect(const std::string& conninfo) {
    auto c = Connection::open(conninfo, kPatience);
    if (!c) throw std::runtime_error("cannot connect: " + c.error().text);
    return std::move(*c);
}

// One server for the suite; tests that stop their server start their own.
class PgConnectionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Created only when a server can run. SetUp then skips each test otherwise.
        if (!PgServer::unavailable()) server_ = std::make_unique<PgServer>();
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (auto why = PgServer::unavailable()) GTEST_SKIP() << *why;
        // Guards against a server that could run but failed to start in SetUpTestSuite.
        ASSERT_TRUE(server_);
    }
    static std::unique_ptr<PgServer> server_;
};
// Shared by every PgConnectionTest and destroyed in TearDownTestSuite.
std::unique_ptr<PgServer> PgConnectionTest::server_;

TEST_F(PgConnectionTest, ParametersAndResultsRoundTripInTextAndBinaryForm) {
    Connection c = connect(server_->conninfo());
    // One column per integer width plus bool, text and bytea, to cover each decoding path.
    ASSERT_TRUE(
        c.exec("CREATE TABLE round_trip (big int8, mid int4, small int2, flag bool, "
               "name text, blob bytea)"));
    const std::string blob = vector_bytes();
    ASSERT_EQ(blob.size(), 4096u);
    ASSERT_NE(blob.find('\0'), std::string::npos);
    // Holds a UTF-8 multibyte character and both quote kinds, which must survive the round trip
    // unescaped.
    const std::string name = "n\xc3\xa4me with 'quotes' and \"more\"";
    // Parameters mix typed and text forms, and the second row holds a SQL NULL, a Param::null and
    // an empty bytea. 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it must
    // travel as an integer.
    auto inserted = c.exec(
        "INSERT INTO round_trip VALUES ($1, $2, $3, $4, $5, $6), ($7, NULL, 1, false, $8, $9)",
        {Param::of(int64_t{-1234567890123}), Param::text("-70000"), Param::text("-12"),
         Param::text("true"), Param::text(name), Param::bytes(blob),
         Param::of(uint64_t{9007199254740993}), Param::null(), Param::bytes("")});
    ASSERT_TRUE(inserted) << inserted.error().text;
    EXPECT_EQ(inserted->affected(), 2u);

    // The server holds every byte, NULs included.
    auto length = c.exec("SELECT octet_length(blob) FROM round_trip WHERE big < 0");
    ASSERT_TRUE(length);
    // 4096 shows the embedded zero bytes did not cut the parameter short.
    EXPECT_EQ(length->int64(0, 0), 4096);

    // Both result formats must decode to the same values.
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary results" : "text results");
        // ORDER BY big puts the negative row first, at index 0.
        auto rows = c.exec("SELECT big, mid, small, flag, name, blob FROM round_trip ORDER BY big",
                           {}, binary);
        ASSERT_TRUE(rows) << rows.error().text;
        ASSERT_EQ(rows->size(), 2u);
        ASSERT_EQ(rows->columns(), 6u);
        EXPECT_EQ(rows->int64(0, 0), -1234567890123);
        EXPECT_EQ(rows->int64(0, 1), -70000);
        EXPECT_EQ(rows->int64(0, 2), -12);
        EXPECT_TRUE(rows->boolean(0, 3));
        EXPECT_EQ(rows->text(0, 4), name);
        EXPECT_EQ(rows->bytes(0, 5), blob);
        EXPECT_EQ(rows->int64(1, 0), 9007199254740993);
        EXPECT_TRUE(rows->is_null(1, 1));
        EXPECT_FALSE(rows->is_null(1, 2));
        EXPECT_FALSE(rows->boolean(1, 3));
        // An empty bytea is not NULL.
        EXPECT_FALSE(rows->is_null(1, 5));
        EXPECT_EQ(rows->bytes(1, 5), "");
    }
    // Rows hold their result after the connection moves on.
    auto kept = c.exec("SELECT name FROM round_trip WHERE big < 0");
    ASSERT_TRUE(c.exec("DROP TABLE round_trip"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text(0, 0), name);
}

TEST_F(PgConnectionTest, StatementListAnswersItsLastResult) {
    Connection c = connect(server_->conninfo());
    // Both statements run, and only the last one's rows come back.
    auto rows = c.exec("SELECT 1; SELECT 2, 'two'");
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->columns(), 2u);
    EXPECT_EQ(rows->int64(0, 0), 2);
    EXPECT_EQ(rows->text(0, 1), "two");
}

TEST_F(PgConnectionTest, FailedStatementsNameTheirSqlstateAndLeaveTheConnectionUsable) {
    Connection c = connect(server_->conninfo());
    // Seeds the value 1 so the duplicate INSERT below breaks the primary key.
    ASSERT_TRUE(c.exec("CREATE TABLE uniq (id int PRIMARY KEY); INSERT INTO uniq VALUES (1)"));
    struct Case {
        const char* sql;
        const char* sqlstate;
    };
    // The expected codes are PostgreSQL's standard SQLSTATEs for undefined table, division by
    // zero, unique violation and syntax error.
    for (const Case& k :
         {Case{"SELECT * FROM no_such_table", "42P01"}, Case{"SELECT 1 / 0", "22012"},
          Case{"INSERT INTO uniq VALUES (1)", "23505"}, Case{"SELEKT 1", "42601"},
          Case{"SELECT 1; SELECT 1 / 0; SELECT 3", "22012"}}) {
        SCOPED_TRACE(k.sql);
        auto rows = c.exec(k.sql);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().sqlstate, k.sqlstate);
        EXPECT_FALSE(rows.error().text.empty());
        // A statement error is not a lost connection: the follow-up SELECT must still work.
        EXPECT_FALSE(rows.error().connection_lost);
        EXPECT_TRUE(c.ok());
        auto after = c.exec("SELECT 7");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->int64(0, 0), 7);
    }
    // A parameterised statement fails the same way.
    auto bad = c.exec("SELECT $1::int", {Param::text("not a number")});
    ASSERT_FALSE(bad);
    // 22P02 is the standard code for invalid text input to a type.
    EXPECT_EQ(bad.error().sqlstate, "22P02");
    ASSERT_TRUE(c.exec("DROP TABLE uniq"));
}

TEST_F(PgConnectionTest, NotificationsFromAnotherConnectionArrive) {
    Connection listener = connect(server_->conninfo());
    Connection sender = connect(server_->conninfo());
    ASSERT_TRUE(listener.exec("LISTEN changes"));

    // Nothing sent yet: the wait ends empty.
    auto none = listener.wait_notifications(50ms);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(sender.exec("SELECT pg_notify('changes', $1)", {Param::text("node 42")}));
    std::vector<Notification> got;
    // Up to ten waits, since a wait may end empty before the notification is read.
    for (int i = 0; i < 10 && got.empty(); ++i) {
        auto n = listener.wait_notifications(kPatience);
        ASSERT_TRUE(n) << n.error().text;
        got = *n;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].channel, "changes");
    EXPECT_EQ(got[0].payload, "node 42");

    // One that arrives while the listener runs a statement is kept for the next wait.
    ASSERT_TRUE(sender.exec("NOTIFY changes, 'during'"));
    // The notification reaches the listener during its own statement and must not be dropped
    // there.
    auto absorbed = listener.exec("SELECT pg_sleep(0.2)");
    ASSERT_TRUE(absorbed);
    got.clear();
    for (int i = 0; i < 10 && got.empty(); ++i) {
        auto n = listener.wait_notifications(kPatience);
        ASSERT_TRUE(n) << n.error().text;
        got = *n;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "during");
}

TEST_F(PgConnectionTest, StatementPastItsDeadlineIsCancelledAndTheConnectionLost) {
    Connection c = connect(server_->conninfo());
    // A 200 ms deadline on a statement that sleeps 5 s.
    auto slow = c.exec("SELECT pg_sleep(5)", {}, false, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().connection_lost);
    // The error text names the deadline, here "200 ms".
    EXPECT_NE(slow.error().text.find("200 ms"), std::string::npos) << slow.error().text;
    // After a timeout the connection is marked lost and refuses further exec and wait calls.
    EXPECT_FALSE(c.ok());
    auto after = c.exec("SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().connection_lost);
    auto wait = c.wait_notifications(10ms);
    ASSERT_FALSE(wait);
    EXPECT_TRUE(wait.error().connection_lost);

    // The cancelled statement does not keep running on the server.
    Connection watcher = connect(server_->conninfo());
    int64_t sleeping = -1;
    // Polls up to 100 times, 50 ms apart, which gives the server about 5 s to drop the backend.
    for (int i = 0; i < 100 && sleeping != 0; ++i) {
        auto n = watcher.exec(
            "SELECT count(*) FROM pg_stat_activity "
            "WHERE query = 'SELECT pg_sleep(5)' AND state = 'active'");
        ASSERT_TRUE(n) << n.error().text;
        sleeping = n->int64(0, 0);
        if (sleeping != 0) ::usleep(50'000);
    }
    EXPECT_EQ(sleeping, 0);
}

TEST_F(PgConnectionTest, ConnectingToAServerThatNeverAnswersEndsAtTheDeadline) {
    // A socket that accepts connections and never says a word.
    test::TempDir dir;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Uses the socket file name libpq derives for port 5432, so "host=<dir>" reaches this socket.
    std::string path = (dir.path() / ".s.PGSQL.5432").string();
    // sun_path must also hold the terminating NUL, so the path must be strictly shorter.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With the socket listening, the kernel queues connections that are never accepted, so the
    // client connects but gets no reply.
    ASSERT_EQ(::listen(fd, 4), 0);
    auto c = Connection::open("host=" + dir.path().string() + " dbname=x user=y", 200ms);
    ::close(fd);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().connection_lost);
    EXPECT_NE(c.error().text.find("200 ms"), std::string::npos) << c.error().text;
}

TEST_F(PgConnectionTest, QuotedIdentifiersNameWhatTheySay) {
    Connection c = connect(server_->conninfo());
    // The name carries a quote, a semicolon and SQL words. Quoted, it must name exactly one table
    // and run nothing else.
    const std::string table = quote_identifier("odd \"table\"; DROP");
    ASSERT_TRUE(c.exec("CREATE TABLE " + table + " (x int)"));
    ASSERT_TRUE(c.exec("INSERT INTO " + table + " VALUES (5)"));
    auto names = c.exec("SELECT relname FROM pg_class WHERE relname LIKE 'odd%'");
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u);
    // pg_class stores the raw name, with the quoting removed.
    EXPECT_EQ(names->text(0, 0), "odd \"table\"; DROP");
    ASSERT_TRUE(c.exec("DROP TABLE " + table));
}

TEST_F(PgConnectionTest, PasswordNeverAppearsInErrorsOrLabels) {
    const std::string secret = "Wr0ng-Secret-7f3a";
    // Creates the role with a known password, so a wrong one fails on authentication rather than
    // for a missing role.
    server_->create_password_role("the-right-one");
    const std::string sock = server_->socket_dir().string();
    const std::string user = PgServer::kPasswordRole;

    // The role does need its password: the right one logs in.
    auto right = Connection::open(
        "host=" + sock + " dbname=postgres user=" + user + " password=the-right-one", kPatience);
    ASSERT_TRUE(right) << right.error().text;
    auto who = right->exec("SELECT current_user");
    ASSERT_TRUE(who);
    EXPECT_EQ(who->text(0, 0), user);

    struct Case {
        std::string conninfo;
        const char* reason;  // a piece the error text must hold
    };
    // Each case pairs a connection string holding the secret with a fragment its failure must
    // mention. The forms are key=value, URI, an unreachable socket and three malformed strings.
    const std::vector<Case> cases = {
        {"host=" + sock + " dbname=postgres user=" + user + " password=" + secret,
         "password authentication failed"},
        {"postgresql://" + user + ":" + secret + "@/postgres?host=" + sock,
         "password authentication failed"},
        {"host=" + sock + "/nowhere dbname=postgres user=postgres password=" + secret,
         "No such file or directory"},
        // Malformed texts: libpq's own parse errors quote the offending piece.
        {"host=" + sock + " " + secret, "missing"},
        {"postgresql://u:" + secret + "%zz@/db", "percent"},
        {"host=" + sock + " password='" + secret, "quote"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        auto c = Connection::open(k.conninfo, kPatience);
        ASSERT_FALSE(c);
        EXPECT_NE(c.error().text.find(k.reason), std::string::npos) << c.error().text;
        // Also checks for "Secret" alone, so a partly echoed password is caught too.
        EXPECT_EQ(c.error().text.find(secret), std::string::npos) << c.error().text;
        EXPECT_EQ(c.error().text.find("Secret"), std::string::npos) << c.error().text;
        // describe either parses a label or returns an error. Neither may hold the secret.
        auto label = describe(k.conninfo);
        if (label) {
            EXPECT_EQ(label->host.find(secret), std::string::npos);
            EXPECT_EQ(label->database.find(secret), std::string::npos);
        } else {
            EXPECT_EQ(label.error().find(secret), std::string::npos) << label.error();
        }
    }
}

TEST(PgServerRestart, LostServerIsReportedAndAFreshConnectionWorksAfterRestart) {
    // Uses its own server because this test stops it and must not disturb the shared one.
    if (auto why = PgServer::unavailable()) GTEST_SKIP() << *why;
    PgServer server;
    Connection c = connect(server.conninfo());
    Connection listener = connect(server.conninfo());
    ASSERT_TRUE(c.exec("CREATE TABLE kept (x int); INSERT INTO kept VALUES (3)"));
    ASSERT_TRUE(listener.exec("LISTEN changes"));

    server.stop_immediate();
    auto rows = c.exec("SELECT 1", {}, false, kPatience);
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().connection_lost) << rows.error().text;
    EXPECT_FALSE(c.ok());
    // The listener learns it too, within its wait.
    Expected<std::vector<Notification>> waited;
    // Up to ten waits, since a wait may end empty before the loss is noticed.
    for (int i = 0; i < 10; ++i) {
        waited = listener.wait_notifications(kPatience);
        if (!waited) break;
    }
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().connection_lost);
    // New connections fail while the server is down.
    EXPECT_FALSE(Connection::open(server.conninfo(), kPatience));

    server.start();
    Connection fresh = connect(server.conninfo());
    // The table written before the stop is still there after the restart.
    auto back = fresh.exec("SELECT x FROM kept");
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->int64(0, 0), 3);
    // The old connection stays lost.
    EXPECT_FALSE(c.exec("SELECT 1"));
}

}  // namespace
}  // namespace ekke::store::pg
