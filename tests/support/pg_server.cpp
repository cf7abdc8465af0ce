#include "pg_server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ekke::test {
namespace fs = std::filesystem;

namespace {

const fs::path kBinDir = "/usr/lib/postgresql/15/bin";
const char* const kRunuser = "/usr/sbin/runuser";

bool is_root() {
    return ::geteuid() == 0;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string tail(const std::string& text, size_t n = 3000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

void chown_to_server_user(const fs::path& path) {
    if (!is_root()) return;
    const passwd* pw = ::getpwnam("postgres");
    if (!pw || ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + path.string() + " to the postgres user");
}

// Starts argv with its standard output and error in files, in `cwd`; waits at most
// `limit` and kills it (by its pid) past that. Answers the exit status (-1 when killed).
int spawn_and_wait(const std::vector<std::string>& argv, const fs::path& cwd,
                   const fs::path& out_path, const fs::path& err_path, std::chrono::seconds limit) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::optional<std::string> PgServer::unavailable() {
    for (const char* program : {"initdb", "pg_ctl", "postgres", "psql"}) {
        if (::access((kBinDir / program).c_str(), X_OK) != 0)
            return "PostgreSQL 15 is not installed (no " + (kBinDir / program).string() + ")";
    }
    if (is_root()) {
        if (!::getpwnam("postgres")) return std::string("running as root and no postgres user");
        if (::access(kRunuser, X_OK) != 0) return std::string("running as root and no runuser");
    }
    return std::nullopt;
}

PgServer::PgServer() {
    if (auto why = unavailable()) throw std::runtime_error(*why);
    std::string pattern = "/tmp/ekke-pg-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    data_dir_ = dir_ / "data";
    socket_dir_ = dir_ / "sock";
    try {
        chown_to_server_user(dir_);
        fs::create_directory(socket_dir_);
        chown_to_server_user(socket_dir_);
        run({(kBinDir / "initdb").string(), "-D", data_dir_.string(), "-U", "postgres",
             "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync", "--no-instructions"},
            true);
        // Only the socket, in our own directory; one role must give its password.
        {
            std::ofstream hba(data_dir_ / "pg_hba.conf", std::ios::trunc);
            hba << "local all " << kPasswordRole << " scram-sha-256\n"
                << "local all all trust\n";
            std::ofstream conf(data_dir_ / "postgresql.conf", std::ios::app);
            conf << "listen_addresses = ''\n"
                 << "unix_socket_directories = '" << socket_dir_.string() << "'\n"
                 << "fsync = off\n"
                 << "shared_buffers = 16MB\n";
            if (!hba || !conf) throw std::runtime_error("cannot write the server's settings");
        }
        start();
    } catch (...) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

PgServer::~PgServer() {
    if (running_) {
        try {
            stop_immediate();
        } catch (...) {
        }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string PgServer::conninfo(const std::string& database) const {
    return "host=" + socket_dir_.string() + " dbname=" + database + " user=postgres";
}

void PgServer::start() {
    run({(kBinDir / "pg_ctl").string(), "-D", data_dir_.string(), "-l",
         (dir_ / "server.log").string(), "-w", "-t", "60", "start"},
        true);
    running_ = true;
}

void PgServer::stop_immediate() {
    run({(kBinDir / "pg_ctl").string(), "-D", data_dir_.string(), "-m", "immediate", "-w", "-t",
         "60", "stop"},
        true);
    running_ = false;
}

void PgServer::create_database(const std::string& name) {
    run({(kBinDir / "createdb").string(), "-h", socket_dir_.string(), "-U", "postgres", name},
        false);
}

void PgServer::create_password_role(const std::string& password) {
    std::string quoted = "'";
    for (char c : password) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    psql(std::string("CREATE ROLE ") + kPasswordRole + " LOGIN PASSWORD " + quoted);
}

std::string PgServer::psql(const std::string& sql, const std::string& database) {
    return run({(kBinDir / "psql").string(), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                conninfo(database) + " connect_timeout=10", "-c", sql},
               false);
}

std::string PgServer::run(const std::vector<std::string>& argv, bool as_server_user) {
    std::vector<std::string> full;
    if (as_server_user && is_root()) full = {kRunuser, "-u", "postgres", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    const fs::path out = dir_ / "cmd.out", err = dir_ / "cmd.err";
    int status = spawn_and_wait(full, dir_, out, err, std::chrono::seconds(120));
    std::string stdout_text = slurp(out), stderr_text = slurp(err);
    if (status != 0) {
        std::string what = "`" + argv[0];
        for (size_t i = 1; i < argv.size(); ++i) what += " " + argv[i];
        what +=
            "` failed (status " + std::to_string(status) + "): " + tail(stdout_text + stderr_text);
        if (fs::exists(dir_ / "server.log"))
            what += "\nserver log: " + tail(slurp(dir_ / "server.log"));
        throw std::runtime_error(what);
    }
    return stdout_text;
}

}  // namespace ekke::test
