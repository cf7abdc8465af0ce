#pragma once
// A small blocking client for PostgreSQL over libpq: one connection, parameterised
// statements with a deadline, and LISTEN/NOTIFY wake-ups. Every wait is bounded, so a
// database that stops answering costs a caller at most its timeout. The connection text
// may hold a password: it is never copied into an error text, a log line or a label.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace ekke::store::pg {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultTimeout{5000};

// Why a call failed. `connection_lost` says the connection is no longer usable (the
// server went away, the deadline passed): the caller opens a new one.
struct Error {
    std::string text;
    std::string sqlstate;  // five characters when the server named one ("40P01"), else empty
    bool connection_lost = false;
};

template <class T>
using Expected = std::expected<T, Error>;

// A statement parameter: a text value, raw bytes sent in binary format (bytea), or null.
struct Param {
    std::optional<std::string> value;
    bool binary = false;

    static Param text(std::string v) { return {std::move(v), false}; }
    static Param bytes(std::string v) { return {std::move(v), true}; }
    static Param null() { return {std::nullopt, false}; }
    static Param of(int64_t v) { return {std::to_string(v), false}; }
    static Param of(uint64_t v) { return {std::to_string(v), false}; }
};

// The rows a statement answered. Values are read by row and column; a value's text is
// its text form, or its raw bytes when the statement asked for binary results.
class Rows {
  public:
    Rows() = default;
    explicit Rows(pg_result* result);
    size_t size() const;
    size_t columns() const;
    bool is_null(size_t row, size_t col) const;
    // The value's bytes as they came (text form, or binary form).
    std::string_view text(size_t row, size_t col) const;
    // An integer column (int2, int4, int8) in either form; 0 for null.
    int64_t int64(size_t row, size_t col) const;
    // A boolean column in either form.
    bool boolean(size_t row, size_t col) const;
    // A bytea column's bytes: raw in binary form, decoded from hex in text form.
    std::string bytes(size_t row, size_t col) const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    uint64_t affected() const;

  private:
    std::shared_ptr<pg_result> result_;
};

struct Notification {
    std::string channel;
    std::string payload;
};

class Connection {
  public:
    // Connects within `timeout`. The error text is libpq's reason, without the connection text.
    static Expected<Connection> open(const std::string& conninfo, Millis timeout = kDefaultTimeout);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Runs one statement (no ';'-separated lists when params are given) and waits at most
    // `timeout` for its answer; past it the statement is cancelled and the connection is
    // reported lost. `binary_result` asks for every column in binary form.
    Expected<Rows> exec(std::string_view sql, std::span<const Param> params = {},
                        bool binary_result = false, Millis timeout = kDefaultTimeout);
    Expected<Rows> exec(std::string_view sql, std::initializer_list<Param> params,
                        bool binary_result = false, Millis timeout = kDefaultTimeout) {
        return exec(sql, std::span<const Param>(params.begin(), params.size()), binary_result,
                    timeout);
    }

    // Waits up to `timeout` for notifications (after a LISTEN) and answers those that
    // arrived; an empty list when none did. A lost connection is an error.
    Expected<std::vector<Notification>> wait_notifications(Millis timeout);

    // Whether the connection is open and was not reported lost.
    bool ok() const;

  private:
    explicit Connection(pg_conn* conn);
    // Closes a connection that can no longer be used and remembers that it was lost.
    void mark_lost();
    pg_conn* conn_ = nullptr;
    bool lost_ = false;
};

// What a connection text may show: the host (or socket directory) and the database name,
// never the user's password or other settings. An unparseable text is an error saying why.
struct DatabaseLabel {
    std::string host;
    std::string database;
};
std::expected<DatabaseLabel, std::string> describe(const std::string& conninfo);

// The text quoted as an SQL identifier ("name" with inner quotes doubled).
std::string quote_identifier(std::string_view name);

}  // namespace ekke::store::pg
