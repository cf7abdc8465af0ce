// Load and save of a 100k x 1,024 graph next to the raw I/O of the same bytes (one read of
// a fresh copy of the file; write + fsync + rename), and the resident memory the loaded
// graph adds next to its raw embedding bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"
#include "vectordb/graph_file.hpp"

namespace ekke::bench {
namespace {

size_t rss_bytes() {
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// One read() of the whole file into a freshly allocated buffer (as any reader must: the
// first touch of fresh memory is part of getting the bytes in).
void raw_read(const std::filesystem::path& path, std::string& into) {
    into = std::string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t size = std::filesystem::file_size(path);
    into.resize_and_overwrite(size, [&](char* p, size_t n) {
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::read(fd, p + done, n - done);
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        return done;
    });
    ::close(fd);
}

}  // namespace

void file_benchmarks() {
    constexpr size_t kNodes = 100'000;
    test::TempDir dir;
    auto file = dir.path() / "vectordb.bin";
    auto raw = dir.path() / "raw.bin";
    std::string bytes;
    {
        vectordb::Graph g;
        fill_graph(g, kNodes);
        bytes = vectordb::encode_graph(g);
        // Alternated, so both see the same state of the disk (its flush times drift).
        std::vector<double> save, raw_save;
        for (int i = 0; i < 5; ++i) {
            save.push_back(time_runs(1, 30.0, [&] {
                if (!g.save_db(file)) std::printf("save failed\n");
            })[0]);
            raw_save.push_back(time_runs(1, 30.0, [&] {
                if (!files::write_file_atomic(raw, bytes)) std::printf("raw write failed\n");
            })[0]);
        }
        report("save 100k x 1024 (" + fmt("%.0f MB)", double(bytes.size()) / 1e6),
               fmt("%.0f ms", median(save) * 1e3),
               fmt("write+fsync+rename %.0f ms", median(raw_save) * 1e3),
               fmt("%.2fx", median(save) / median(raw_save)));
    }
    std::string buffer;
    std::vector<double> load, raw_load;
    for (int i = 0; i < 5; ++i) {
        double t0 = now_s();
        auto g = vectordb::Graph::load_db(file);
        load.push_back(now_s() - t0);
        if (!g || g->size() != kNodes) std::printf("load failed\n");
        raw_load.push_back(time_runs(1, 30.0, [&] { raw_read(raw, buffer); })[0]);
    }
    report("load 100k x 1024", fmt("%.0f ms", median(load) * 1e3),
           fmt("one read() %.0f ms", median(raw_load) * 1e3),
           fmt("%.2fx", median(load) / median(raw_load)));

    buffer = std::string();
    // Resident memory in a fresh process, so no heap left over from the runs above counts.
    std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe rss " + file.string();
    if (std::system(cmd.c_str()) != 0) std::printf("resident memory run failed\n");
}

void print_read_ms(const std::string& file) {
    std::string buffer;
    raw_read(file, buffer);  // warms the page cache as the service's own reads would find it
    double t0 = now_s();
    raw_read(file, buffer);
    std::printf("%.0f\n", (now_s() - t0) * 1e3);
}

void rss_after_load(const std::string& file) {
    size_t before = rss_bytes();
    auto g = vectordb::Graph::load_db(file);
    size_t after = rss_bytes();
    if (!g) return;
    double embed_bytes = double(g->size()) * kDim * 4;
    report("resident memory added by load", fmt("%.0f MiB", double(after - before) / (1 << 20)),
           fmt("raw embedding bytes %.0f MiB", embed_bytes / (1 << 20)),
           fmt("%.2fx", double(after - before) / embed_bytes));
}

}  // namespace ekke::bench
