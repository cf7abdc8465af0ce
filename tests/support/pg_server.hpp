#pragma once
// A throwaway PostgreSQL 15 server for tests: a fresh cluster in a temporary directory,
// reachable only through a Unix socket in that directory (no TCP). As root it runs as the
// `postgres` user (the server refuses root); otherwise as the current user. Everything is
// stopped and removed on destruction.
//
//   if (auto why = PgServer::unavailable()) GTEST_SKIP() << *why;
//   PgServer pg;                 // initdb + start; throws std::runtime_error on failure
//   auto c = pg::Connection::open(pg.conninfo());
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ekke::test {

class PgServer {
  public:
    // A role that can only log in with its password (every other role is trusted on the
    // socket); create_password_role gives it one.
    static constexpr const char* kPasswordRole = "password_user";

    // Why no server can be started here (the server programs, or the `postgres` user when
    // running as root, are missing); nothing when one can.
    static std::optional<std::string> unavailable();

    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // "host=<socket dir> dbname=<database> user=postgres".
    std::string conninfo(const std::string& database = "postgres") const;
    const std::filesystem::path& socket_dir() const { return socket_dir_; }

    // Starts the server on its existing data (after stop_immediate).
    void start();
    // `pg_ctl stop -m immediate`: every backend dies at once, as in a crash.
    void stop_immediate();
    bool running() const { return running_; }

    void create_database(const std::string& name);
    // Creates kPasswordRole with this password (and lets it log in to every database).
    void create_password_role(const std::string& password);
    // Runs SQL through psql as the superuser and answers its output (unaligned, no headers).
    std::string psql(const std::string& sql, const std::string& database = "postgres");

  private:
    // Runs a server program (as `postgres` when root); throws with its output on failure.
    std::string run(const std::vector<std::string>& argv, bool as_server_user);

    std::filesystem::path dir_;
    std::filesystem::path data_dir_;
    std::filesystem::path socket_dir_;
    bool running_ = false;
};

}  // namespace ekke::test
