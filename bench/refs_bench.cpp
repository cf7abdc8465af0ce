// The dashboard's reference checks (overview counts and the STALE/MISSING list) on 60 notes
// that reference line ranges of sixteen 8 MiB files: time of one overview plus one stale list,
// next to one read() of the sixteen files; and the peak resident memory they add, one at a
// time and four at once, next to the bytes of the referenced files. The memory runs in a
// fresh process, so nothing allocated by the set-up counts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/dashboard_queries.hpp"
#include "common.hpp"
#include "temp_dir.hpp"
#include "vectordb/file_ref.hpp"

namespace ekke::bench {
namespace {

constexpr size_t kFiles = 16;
constexpr size_t kFileBytes = 8u << 20;
constexpr size_t kNotes = 60;
constexpr uint32_t kRangeLines = 20;

// Line n (1-based) of every benchmark file: fixed width, so the file is a pure function of n.
std::string line_text(size_t n) {
    char buf[96];
    std::snprintf(buf, sizeof buf,
                  "%08zu  the quick brown fox jumps over the lazy dog, line of a source file", n);
    return buf;
}

size_t lines_per_file() {
    return kFileBytes / (line_text(1).size() + 1);
}

std::filesystem::path file_path(const std::filesystem::path& dir, size_t i) {
    return dir / ("src" + std::to_string(i) + ".txt");
}

void write_files(const std::filesystem::path& dir) {
    for (size_t i = 0; i < kFiles; ++i) {
        std::ofstream out(file_path(dir, i), std::ios::binary);
        for (size_t n = 1; n <= lines_per_file(); ++n) out << line_text(n) << '\n';
    }
}

// The hash of lines first..first+count-1, computed from the line function, not the file.
std::string range_hash(uint32_t first, uint32_t count) {
    std::string joined;
    for (uint32_t n = first; n < first + count; ++n) {
        if (n > first) joined += '\n';
        joined += line_text(n);
    }
    return vectordb::hash_range(joined, std::nullopt, std::nullopt);
}

// Each note references two ranges in two of the files; every tenth has a wrong hash (STALE)
// and one references a file that does not exist (MISSING).
void fill_notes(vectordb::Graph& g, const std::filesystem::path& dir) {
    const auto spread = static_cast<uint32_t>(lines_per_file() - kRangeLines);
    for (uint64_t id = 1; id <= kNotes; ++id) {
        vectordb::Node node;
        node.id = id;
        node.embed = std::vector<float>(8, 0.5f);
        node.context = "note " + std::to_string(id);
        node.topics = {"knowledge"};
        for (uint64_t k = 0; k < 2; ++k) {
            uint32_t first = static_cast<uint32_t>((id * 7919 + k * 104729) % spread) + 1;
            std::string hash =
                id % 10 == 0 && k == 0 ? std::string(64, '0') : range_hash(first, kRangeLines);
            node.file_refs.push_back(
                {file_path(dir, (id + k) % kFiles).string(), first, first + kRangeLines - 1, hash});
        }
        if (id == kNotes)
            node.file_refs.push_back({(dir / "gone.txt").string(), 1, 1, std::string(64, '0')});
        g.put(std::move(node));
    }
}

size_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key))
            return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    return 0;
}

void raw_read_all(const std::filesystem::path& dir) {
    std::vector<char> buf(kFileBytes + 4096);
    for (size_t i = 0; i < kFiles; ++i) {
        int fd = ::open(file_path(dir, i).c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
}

// One overview and one stale list, as the dashboard's two pages ask for them.
void overview_and_stale(const api::GraphHandle& graph) {
    auto counts = api::graph_counts(graph);
    auto stale = api::stale_refs(graph);
    if (counts.stale != kNotes / 10 || counts.missing != 1 || stale.size() != kNotes / 10 + 1)
        std::printf("unexpected result: %zu stale, %zu missing, %zu listed\n", counts.stale,
                    counts.missing, stale.size());
}

}  // namespace

void refs_benchmarks() {
    test::TempDir dir;
    write_files(dir.path());
    api::GraphHandle graph("graph");
    fill_notes(*graph.write(), dir.path());
    std::vector<double> checks, reads;
    for (int i = 0; i < 5; ++i) {
        checks.push_back(time_runs(1, 30.0, [&] { overview_and_stale(graph); })[0]);
        reads.push_back(time_runs(1, 30.0, [&] { raw_read_all(dir.path()); })[0]);
    }
    report("overview + stale list, 60 notes, 16x8 MiB", fmt("%.0f ms", median(checks) * 1e3),
           fmt("read() of the 16 files %.0f ms", median(reads) * 1e3),
           fmt("%.2fx", median(checks) / median(reads)));
    for (int threads : {1, 4}) {
        std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe refs-rss " +
                          dir.path().string() + " " + std::to_string(threads);
        if (std::system(cmd.c_str()) != 0) std::printf("resident memory run failed\n");
    }
}

void refs_rss(const std::string& dir, int threads) {
    api::GraphHandle graph("graph");
    fill_notes(*graph.write(), dir);
    size_t before = status_kib("VmHWM:");
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back([&] { overview_and_stale(graph); });
    for (auto& t : running) t.join();
    size_t added = status_kib("VmHWM:") - before;
    double referenced = double(kFiles * kFileBytes) / 1024;
    report("peak RSS added, " + std::to_string(threads) + " at once",
           fmt("%.1f MiB", double(added) / 1024),
           fmt("referenced file bytes %.0f MiB", referenced / 1024),
           fmt("%.3fx", double(added) / referenced));
}

}  // namespace ekke::bench
