/*
 * Wraps libpq's asynchronous calls in blocking functions with a deadline. open connects through
 * PQconnectPoll, exec sends one statement, flushes it and gathers its results, and
 * wait_notifications collects NOTIFY messages; all three wait on the socket through wait_socket. A
 * timeout, socket failure or protocol surprise goes through mark_lost, which closes the libpq
 * handle, so later calls on the object are refused and the caller opens a new one. Rows shares
 * ownership of a PGresult and decodes its values in text or binary form. Connection texts are
 * parsed before use so that their password can be scrubbed from error texts.
 */
#include "store/pg_connection.hpp"

#include <endian.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace ekke::store::pg {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on the turns of every wait loop; each turn also checks the deadline.
constexpr int kMaxTurns = 1'000'000;

// The type given to every binary parameter, so the server reads such a value as bytea instead of
// inferring a type for it.
constexpr Oid kByteaOid = 17;

// libpq's messages end in a newline and may span lines; one line reads better in a log.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A newline becomes "; " unless the output is empty or already ends in a space, and
        // trailing spaces and semicolons are trimmed at the end: "a\nb\n" gives "a; b".
        if (c == '\n') {
            if (!out.empty() && out.back() != ' ') out += "; ";
        } else {
            out += c;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
    return out;
}

// Replaces every occurrence of `secret` in `text`: a guard so that a password can never
// travel in an error text, whatever a library message happens to quote.
std::string scrub(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    // The search resumes three characters past each match, just after the "***" written there, so
    // the replacement is never searched again: "pw=x pw" with secret "pw" gives "***=x ***".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

// libpq's parse errors quote pieces of the connection text (`missing "=" after "..."`, or
// the whole URI), which may be the password: every quoted piece is blanked.
std::string blank_quoted(std::string_view text) {
    std::string out;
    bool inside = false;
    for (char c : text) {
        // Quote marks are kept and the text between each pair becomes "...": missing "=" after
        // "abc" comes out as missing "..." after "...". After an unmatched quote everything to the
        // end is dropped.
        if (c == '"') {
            if (inside) out += "...";
            inside = !inside;
            out += c;
        } else if (!inside) {
            out += c;
        }
    }
    return out;
}

// Owns the option array PQconninfoParse returns and frees it once, when the holder goes; get
// answers a keyword's value, or an empty string when the keyword is absent or has no value.
struct Parsed {
    PQconninfoOption* options = nullptr;
    ~Parsed() {
        if (options) PQconninfoFree(options);
    }
    std::string get(std::string_view key) const {
        for (auto* o = options; o && o->keyword; ++o)
            if (key == o->keyword && o->val) return o->val;
        return {};
    }
};

// Parses a connection text (key=value pairs or a postgresql:// URI); the error says why
// without quoting the text.
std::expected<std::unique_ptr<Parsed>, std::string> parse_conninfo(const std::string& conninfo) {
    char* err = nullptr;
    auto parsed = std::make_unique<Parsed>();
    parsed->options = PQconninfoParse(conninfo.c_str(), &err);
    if (!parsed->options) {
        // With no error text libpq had no memory to report in; a given text is blanked and joined
        // into one line before it is freed.
        std::string why = err ? one_line(blank_quoted(err)) : "out of memory";
        if (err) PQfreemem(err);
        return std::unexpected("the connection text is not valid: " + why);
    }
    return parsed;
}

// Waits until the socket is ready for `events` or the deadline passes. Answers 1 when
// ready, 0 at the deadline, -1 on a failure of poll itself.
int wait_socket(int fd, short events, Clock::time_point deadline) {
    // A negative descriptor fails at once with EBADF, so callers report it through strerror just
    // like a failure of poll.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // Each poll waits at most 60 seconds and EINTR retries with the time left, so the deadline is
    // rechecked after every wake-up; running out of turns counts as reaching the deadline.
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        // duration_cast rounds down, so less than one millisecond left already counts as the
        // deadline.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return -1;
    }
    return 0;
}

std::string ms_text(Millis timeout) {
    return std::to_string(timeout.count()) + " ms";
}

// An error with no SQLSTATE that marks the connection as no longer usable.
Error lost(std::string text) {
    return Error{std::move(text), "", true};
}

// A failed statement's error: the server's primary message and SQLSTATE.
Error result_error(const PGresult* r, PGconn* conn) {
    Error e;
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    // Falls back from the primary field to the result's whole message, then to the connection's
    // message, so the text is empty only when all three are.
    e.text = one_line(primary ? primary : PQresultErrorMessage(r));
    if (e.text.empty()) e.text = one_line(PQerrorMessage(conn));
    if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE)) e.sqlstate = state;
    // connection_lost is set when the failure also broke the connection, so exec's finish closes
    // it.
    e.connection_lost = PQstatus(conn) == CONNECTION_BAD;
    return e;
}

// Reads n bytes as one big-endian unsigned number, as PostgreSQL's binary format sends integers:
// the bytes 01 02 give 258.
uint64_t load_be(const char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

// ---- Rows ----

Rows::Rows(pg_result* result) : result_(result, [](pg_result* r) { PQclear(r); }) {}

size_t Rows::size() const {
    // A default-constructed Rows holds no result and reads as zero rows and zero columns.
    return result_ ? static_cast<size_t>(PQntuples(result_.get())) : 0;
}

size_t Rows::columns() const {
    return result_ ? static_cast<size_t>(PQnfields(result_.get())) : 0;
}

bool Rows::is_null(size_t row, size_t col) const {
    // Out-of-range positions read as null, so every accessor below answers its empty value instead
    // of asking libpq out of bounds.
    if (row >= size() || col >= columns()) return true;
    return PQgetisnull(result_.get(), static_cast<int>(row), static_cast<int>(col)) != 0;
}

std::string_view Rows::text(size_t row, size_t col) const {
    if (is_null(row, col)) return {};
    int r = static_cast<int>(row), c = static_cast<int>(col);
    // The view points into the PGresult, so it stays valid only while some Rows copy still holds
    // the result.
    return {PQgetvalue(result_.get(), r, c), static_cast<size_t>(PQgetlength(result_.get(), r, c))};
}

int64_t Rows::int64(size_t row, size_t col) const {
    if (is_null(row, col)) return 0;
    std::string_view v = text(row, col);
    // Format 1 is binary: the width picks int8, int4 or int2, and the cast through the signed type
    // of that width keeps the sign, so the four bytes FF FF FF FE give -2; any other width gives
    // 0.
    if (PQfformat(result_.get(), static_cast<int>(col)) == 1) {
        switch (v.size()) {
            case 8:
                return static_cast<int64_t>(load_be(v.data(), 8));
            case 4:
                return static_cast<int32_t>(static_cast<uint32_t>(load_be(v.data(), 4)));
            case 2:
                return static_cast<int16_t>(static_cast<uint16_t>(load_be(v.data(), 2)));
            default:
                return 0;
        }
    }
    int64_t out = 0;
    // Text form; a value with no leading digits leaves 0.
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
}

bool Rows::boolean(size_t row, size_t col) const {
    if (is_null(row, col)) return false;
    std::string_view v = text(row, col);
    // A binary boolean is one byte, true when non-zero; the text form is "t".
    if (PQfformat(result_.get(), static_cast<int>(col)) == 1) return !v.empty() && v[0] != 0;
    return v == "t" || v == "true";
}

std::string Rows::bytes(size_t row, size_t col) const {
    if (is_null(row, col)) return {};
    std::string_view v = text(row, col);
    if (PQfformat(result_.get(), static_cast<int>(col)) == 1) return std::string(v);
    size_t n = 0;
    // Text values from libpq always end in a NUL, as PQunescapeBytea needs.
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v.data()), &n);
    if (!raw) return {};
    std::string out(reinterpret_cast<const char*>(raw), n);
    PQfreemem(raw);
    return out;
}

uint64_t Rows::affected() const {
    if (!result_) return 0;
    // PQcmdTuples answers an empty string for a statement that counts no rows, which parses to 0.
    std::string_view v = PQcmdTuples(result_.get());
    uint64_t out = 0;
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
}

// ---- Connection ----

Connection::Connection(pg_conn* conn) : conn_(conn) {}

Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), lost_(std::exchange(other.lost_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The handle held before is closed first, so assignment never leaves a libpq connection
        // open with no owner.
        if (conn_) PQfinish(conn_);
        conn_ = std::exchange(other.conn_, nullptr);
        lost_ = std::exchange(other.lost_, false);
    }
    return *this;
}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

// The server side goes too: a statement the cancel missed ends with its session, and the
// locks it holds are released.
void Connection::mark_lost() {
    lost_ = true;
    if (conn_) PQfinish(conn_);
    // With conn_ null, exec and wait_notifications refuse at their first check.
    conn_ = nullptr;
}

bool Connection::ok() const {
    return conn_ && !lost_ && PQstatus(conn_) == CONNECTION_OK;
}

Expected<Connection> Connection::open(const std::string& conninfo, Millis timeout) {
    // Parsed first so that a malformed text is refused with a reason that quotes none of it.
    auto parsed = parse_conninfo(conninfo);
    if (!parsed) return std::unexpected(Error{parsed.error(), "", false});
    // Kept only to scrub it from error texts below; every failure closes the half-open handle and
    // is reported as a lost connection.
    const std::string password = (*parsed)->get("password");
    auto fail = [&](PGconn* c, std::string why) -> Expected<Connection> {
        if (c) PQfinish(c);
        return std::unexpected(lost(scrub(one_line(why), password)));
    };

    // The text is expanded as the first setting; the encoding given after it wins.
    const char* keys[] = {"dbname", "client_encoding", nullptr};
    const char* values[] = {conninfo.c_str(), "UTF8", nullptr};
    // The final 1 asks libpq to expand the dbname value as a whole connection text, so every
    // setting in conninfo applies.
    PGconn* c = PQconnectStartParams(keys, values, 1);
    if (!c) return fail(nullptr, "out of memory");
    if (PQstatus(c) == CONNECTION_BAD) return fail(c, PQerrorMessage(c));

    const auto deadline = Clock::now() + timeout;
    // An asynchronous connect starts as if PQconnectPoll had answered writing, so the first wait
    // is for the socket to become writable.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (int turn = 0; state != PGRES_POLLING_OK; ++turn) {
        if (state == PGRES_POLLING_FAILED) return fail(c, PQerrorMessage(c));
        if (turn >= kMaxTurns) return fail(c, "the connection did not settle");
        // The socket is asked for again every turn because libpq may change it while it tries
        // another host or address.
        int fd = PQsocket(c);
        if (fd < 0) return fail(c, PQerrorMessage(c));
        int ready = wait_socket(fd, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (ready == 0) return fail(c, "no connection within " + ms_text(timeout));
        if (ready < 0) return fail(c, "poll failed: " + std::string(std::strerror(errno)));
        state = PQconnectPoll(c);
    }
    // The server's notices and warnings ("terminating connection ...") are not for this
    // process's standard error, where libpq would print them.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    // Statements are sent without blocking, so a large one cannot stall past the deadline.
    if (PQsetnonblocking(c, 1) != 0) return fail(c, PQerrorMessage(c));
    return Connection(c);
}

Expected<Rows> Connection::exec(std::string_view sql, std::span<const Param> params,
                                bool binary_result, Millis timeout) {
    // A closed or lost connection is refused before anything is sent.
    if (!conn_ || lost_) return std::unexpected(lost("the database connection is closed"));
    const auto deadline = Clock::now() + timeout;

    // Marks the connection unusable and answers why.
    auto give_up = [&](std::string why) -> Expected<Rows> {
        mark_lost();
        return std::unexpected(lost(one_line(why)));
    };

    const std::string query(sql);
    int sent;
    // PQsendQuery is used only with no parameters and text results, and it accepts several
    // ';'-separated statements, whose results are gathered below; otherwise the extended protocol
    // sends exactly one statement.
    if (params.empty() && !binary_result) {
        sent = PQsendQuery(conn_, query.c_str());
    } else {
        // A type of 0 lets the server infer each text parameter's type; a null parameter keeps a
        // null value pointer, and binary ones go as bytea in format 1.
        std::vector<Oid> types(params.size(), 0);
        std::vector<const char*> values(params.size(), nullptr);
        std::vector<int> lengths(params.size(), 0);
        std::vector<int> formats(params.size(), 0);
        for (size_t i = 0; i < params.size(); ++i) {
            const Param& p = params[i];
            if (!p.value) continue;
            values[i] = p.value->data();
            lengths[i] = static_cast<int>(p.value->size());
            if (p.binary) {
                formats[i] = 1;
                types[i] = kByteaOid;
            }
        }
        sent =
            PQsendQueryParams(conn_, query.c_str(), static_cast<int>(params.size()), types.data(),
                              values.data(), lengths.data(), formats.data(), binary_result ? 1 : 0);
    }
    if (!sent) {
        // A failed send leaves the connection usable unless libpq reports it bad, so only then is
        // it closed.
        Error e{one_line(PQerrorMessage(conn_)), "", PQstatus(conn_) == CONNECTION_BAD};
        if (e.connection_lost) mark_lost();
        return std::unexpected(std::move(e));
    }

    auto cancel_and_give_up = [&]() -> Expected<Rows> {
        // The cancel request is made through its own PGcancel object and its error text in buf is
        // ignored: the connection is closed whatever the cancel achieved.
        if (PGcancel* cancel = PQgetCancel(conn_)) {
            char buf[256];
            PQcancel(cancel, buf, sizeof buf);
            PQfreeCancel(cancel);
        }
        return give_up("the database did not answer within " + ms_text(timeout));
    };

    // Send what libpq buffered, reading meanwhile so the server never blocks on us.
    for (int turn = 0;; ++turn) {
        // PQflush answers 1 while data is still queued, 0 once all is sent and -1 on failure.
        int flushed = PQflush(conn_);
        if (flushed == 0) break;
        if (flushed < 0) return give_up(PQerrorMessage(conn_));
        if (turn >= kMaxTurns) return cancel_and_give_up();
        // Waiting for input too, and consuming it, lets the server's replies drain while a large
        // statement is still being written.
        int ready = wait_socket(PQsocket(conn_), POLLIN | POLLOUT, deadline);
        if (ready == 0) return cancel_and_give_up();
        if (ready < 0) return give_up("poll failed: " + std::string(std::strerror(errno)));
        if (!PQconsumeInput(conn_)) return give_up(PQerrorMessage(conn_));
    }

    // Collect every result; the last answers, the first error wins.
    PGresult* last = nullptr;
    std::optional<Error> error;
    auto finish = [&]() -> Expected<Rows> {
        // Rows takes ownership of the last result even when an error is answered, so it is freed
        // as finish returns.
        Rows rows(last);
        if (error) {
            if (error->connection_lost) mark_lost();
            return std::unexpected(std::move(*error));
        }
        return rows;
    };
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        // While libpq cannot complete a result from what it has read, more input is awaited, since
        // PQgetResult would block otherwise.
        if (PQisBusy(conn_)) {
            int ready = wait_socket(PQsocket(conn_), POLLIN, deadline);
            if (ready == 0) {
                if (last) PQclear(last);
                return cancel_and_give_up();
            }
            if (ready < 0 || !PQconsumeInput(conn_)) {
                std::string why = ready < 0 ? "poll failed: " + std::string(std::strerror(errno))
                                            : std::string(PQerrorMessage(conn_));
                if (last) PQclear(last);
                return give_up(why);
            }
            continue;
        }
        PGresult* r = PQgetResult(conn_);
        // A null result ends the statement's results: the last one is answered, or the first error
        // seen.
        if (!r) return finish();
        ExecStatusType status = PQresultStatus(r);
        // A COPY would leave the connection waiting for COPY data that this client never sends, so
        // the connection is closed instead.
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            PQclear(r);
            if (last) PQclear(last);
            return give_up("COPY is not supported on this connection");
        }
        // Later results still replace last, but only the first error is kept, so an earlier
        // failure in a ';' list is the one reported.
        if ((status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
             status == PGRES_NONFATAL_ERROR) &&
            !error) {
            error = result_error(r, conn_);
        }
        if (last) PQclear(last);
        last = r;
    }
    // Running out of turns is treated like a timeout: the statement is cancelled and the
    // connection closed.
    if (last) PQclear(last);
    return cancel_and_give_up();
}

Expected<std::vector<Notification>> Connection::wait_notifications(Millis timeout) {
    if (!conn_ || lost_) return std::unexpected(lost("the database connection is closed"));
    const auto deadline = Clock::now() + timeout;
    std::vector<Notification> out;
    auto take = [&] {
        // Drains every notification libpq has queued, copying channel and payload (empty when
        // null) before freeing each.
        while (PGnotify* n = PQnotifies(conn_)) {
            out.push_back({n->relname ? n->relname : "", n->extra ? n->extra : ""});
            PQfreemem(n);
        }
    };
    auto give_up = [&](std::string why) -> Expected<std::vector<Notification>> {
        mark_lost();
        return std::unexpected(lost(one_line(why)));
    };
    // What already arrived (during an earlier statement, or waiting in the socket).
    if (!PQconsumeInput(conn_)) return give_up(PQerrorMessage(conn_));
    take();
    // The loop stops once anything arrived, so a call answers at the first notification and at
    // most after timeout.
    for (int turn = 0; out.empty() && turn < kMaxTurns; ++turn) {
        int ready = wait_socket(PQsocket(conn_), POLLIN, deadline);
        if (ready == 0) break;
        if (ready < 0) return give_up("poll failed: " + std::string(std::strerror(errno)));
        if (!PQconsumeInput(conn_)) return give_up(PQerrorMessage(conn_));
        take();
    }
    // A timeout with an empty list is not an error, but a connection that broke while waiting is.
    if (PQstatus(conn_) == CONNECTION_BAD) return give_up(PQerrorMessage(conn_));
    return out;
}

// ---- Labels ----

std::expected<DatabaseLabel, std::string> describe(const std::string& conninfo) {
    auto parsed = parse_conninfo(conninfo);
    if (!parsed) return std::unexpected(parsed.error());
    DatabaseLabel label;
    // Falls back from host to hostaddr to "localhost", and from dbname to user to "(default)"; no
    // other setting is read, so the password never reaches the label.
    label.host = (*parsed)->get("host");
    if (label.host.empty()) label.host = (*parsed)->get("hostaddr");
    if (label.host.empty()) label.host = "localhost";
    label.database = (*parsed)->get("dbname");
    if (label.database.empty()) label.database = (*parsed)->get("user");
    if (label.database.empty()) label.database = "(default)";
    return label;
}

std::string quote_identifier(std::string_view name) {
    // Wraps name in double quotes and doubles each inner one: a"b becomes "a""b".
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace ekke::store::pg
