// Export and import of a 100k x 1,024 project: throughput and peak memory of each, next to
// reading and writing the same bytes. Each is run in a child process, so its peak resident
// size is its own.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common.hpp"
#include "store/export.hpp"
#include "store/import.hpp"
#include "store/project_store.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke::bench {
namespace {

namespace fs = std::filesystem;

uint64_t peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}

uint64_t rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    return 0;
}

struct ChildFigures {
    double seconds = 0;
    uint64_t bytes = 0;
    uint64_t peak_kb = 0;
    uint64_t start_kb = 0;
};

// Runs `work` (answering the bytes it moved) in a child; its time and peak size.
ChildFigures in_child(const std::function<uint64_t()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildFigures f;
        f.start_kb = rss_kb();
        double t0 = now_s();
        f.bytes = work();
        f.seconds = now_s() - t0;
        f.peak_kb = peak_rss_kb();
        (void)!write(fds[1], &f, sizeof f);
        _exit(0);
    }
    close(fds[1]);
    ChildFigures f;
    if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return f;
}

}  // namespace

void transfer_benchmarks() {
    constexpr size_t kNodes = 100'000;
    test::TempDir dir;
    const fs::path project = dir.path() / "projects/p1";
    fs::create_directories(project);
    // Inactive, so opening the store does not load it: the export reads its files.
    files::write_file_atomic(dir.path() / "projects/manifest.json",
                             R"({"projects":[{"id":"p1","name":"P","created_at":1}]})");
    uint64_t graph_bytes = 0;
    {
        vectordb::Graph g;
        fill_graph(g, kNodes);
        g.add_space({"ollama", "bench-model", kDim});
        fs::path db = project / "vectordb.bin";
        if (!vectordb::save_graph_files(g, db, project / "vectordb.spaces"))
            std::printf("save failed\n");
        graph_bytes = fs::file_size(db);
    }
    const fs::path out = dir.path() / "export.jsonl";

    auto exported = in_child([&]() -> uint64_t {
        std::ostringstream err;
        auto store =
            store::ProjectStore::open(dir.path(), services::Embedder::ollama_default({}), err);
        if (!store) return 0;
        auto files = (*store)->open_files("p1");
        if (!files) return 0;
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        uint64_t total = 0;
        auto done = store::write_export(*files, {}, store::now_ms(), [&](std::string_view piece) {
            total += piece.size();
            return ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
        });
        ::close(fd);
        return done ? total : 0;
    });
    // The floor: reading the graph file and writing as many bytes as the export holds.
    auto copied = in_child([&]() -> uint64_t {
        auto bytes = files::read_file(project / "vectordb.bin");
        if (!bytes) return 0;
        std::string padded = *bytes;
        padded.resize(exported.bytes);
        return files::write_file_atomic(dir.path() / "copy.bin", padded) ? padded.size() : 0;
    });
    report("export 100k x 1024 (" + fmt("%.0f MB out)", double(exported.bytes) / 1e6),
           fmt("%.0f MB/s, ", double(exported.bytes) / 1e6 / exported.seconds) +
               fmt("peak RSS %.0f MB", double(exported.peak_kb) / 1024) +
               fmt(" (%.0f at start)", double(exported.start_kb) / 1024),
           fmt("read + write the bytes, %.0f MB/s, ", double(copied.bytes) / 1e6 / copied.seconds) +
               fmt("peak %.0f MB", double(copied.peak_kb) / 1024),
           fmt("%.2fx", copied.seconds / exported.seconds));

    // Import: read, check and place the whole file into a graph, then save it.
    auto imported = in_child([&]() -> uint64_t {
        auto file = files::MappedFile::open(out);
        if (!file) return 0;
        size_t at = 0;
        std::string_view all = file->bytes();
        auto plan = store::read_import(
            [&](std::string& piece) -> std::expected<bool, store::ImportProblem> {
                if (at >= all.size()) return false;
                piece.assign(all.substr(at, size_t{1} << 20));
                at += piece.size();
                file->release(at);
                return true;
            },
            false);
        if (!plan) {
            std::printf("import failed: %s\n", plan.error().text().c_str());
            return 0;
        }
        vectordb::Graph g;
        store::ImportCounts counts;
        store::place_nodes(g, *plan, {}, counts);
        *plan = {};
        fs::path db = dir.path() / "imported.bin";
        if (!vectordb::save_graph_files(g, db, dir.path() / "imported.spaces")) return 0;
        return all.size();
    });
    auto loaded = in_child([&]() -> uint64_t {
        auto g = vectordb::load_graph_files(project / "vectordb.bin", project / "vectordb.spaces");
        if (!g) return 0;
        return vectordb::save_graph_files(*g, dir.path() / "again.bin", dir.path() / "again.spaces")
                   ? graph_bytes
                   : 0;
    });
    report("import 100k x 1024 (" + fmt("%.0f MB in)", double(imported.bytes) / 1e6),
           fmt("%.0f MB/s, ", double(imported.bytes) / 1e6 / imported.seconds) +
               fmt("peak RSS %.0f MB", double(imported.peak_kb) / 1024) +
               fmt(" (%.0f at start)", double(imported.start_kb) / 1024),
           fmt("load + save the graph file, %.2f s, ", loaded.seconds) +
               fmt("peak %.0f MB", double(loaded.peak_kb) / 1024),
           fmt("%.2fx", loaded.seconds / imported.seconds));
}

}  // namespace ekke::bench
