// A backup of a 100k x 1,024 project (time and bytes written) next to copying its files,
// and a restore of it next to loading the graph.
#include <fstream>
#include <sstream>

#include "common.hpp"
#include "store/project_store.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace ekke::bench {
namespace {

namespace fs = std::filesystem;

// Bytes this process has handed to write() so far.
uint64_t written_bytes() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

uint64_t dir_bytes(const fs::path& dir) {
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

}  // namespace

void backup_benchmarks() {
    constexpr size_t kNodes = 100'000;
    test::TempDir dir;
    const fs::path project = dir.path() / "projects/p1";
    fs::create_directories(project);
    files::write_file_atomic(
        dir.path() / "projects/manifest.json",
        R"({"projects":[{"id":"p1","name":"P","created_at":1}],"active_id":"p1"})");
    {
        vectordb::Graph g;
        fill_graph(g, kNodes);
        if (!g.save_db(project / "vectordb.bin")) std::printf("save failed\n");
    }
    std::ostringstream err;
    auto opened =
        store::ProjectStore::open(dir.path(), services::Embedder::ollama_default({}), err);
    if (!opened) {
        std::printf("open failed: %s\n", opened.error().c_str());
        return;
    }
    auto store = *opened;
    store::BackupPolicy keep_all;
    keep_all.keep_last = 1000;
    keep_all.hourly_ms = UINT64_MAX;
    store->set_backup_policy(keep_all);
    // One real save, so the project has its spaces record and queue as a used one does.
    (void)store->add_task(store->origin(), "a task", std::nullopt);
    (void)store->save_graph_now(store->origin(), "benchmark");
    const uint64_t project_bytes = dir_bytes(project);

    // Alternated with a plain copy of the same files, so both see the same disk.
    std::vector<double> backup, copy;
    uint64_t wrote = 0, held = 0;
    std::string name;
    for (int i = 0; i < 5; ++i) {
        uint64_t before = written_bytes();
        backup.push_back(time_runs(1, 30.0, [&] {
            auto made = store->back_up("p1", "manual");
            if (!made)
                std::printf("backup failed: %s\n", made.error().text.c_str());
            else {
                held = made->bytes;
                name = made->name;
            }
        })[0]);
        wrote = written_bytes() - before;
        const fs::path to = dir.path() / ("copy" + std::to_string(i));
        copy.push_back(time_runs(1, 60.0, [&] {
            fs::create_directories(to);
            for (const auto& e : fs::directory_iterator(project))
                if (e.is_regular_file()) {
                    auto bytes = files::read_file(e.path());
                    if (bytes) (void)files::write_file_atomic(to / e.path().filename(), *bytes);
                }
        })[0]);
        fs::remove_all(to);
    }
    report("backup 100k x 1024 (" + fmt("%.0f MB project)", double(project_bytes) / 1e6),
           fmt("%.2f ms, ", median(backup) * 1e3) + std::to_string(wrote) + " B written, " +
               std::to_string(held) + " B held",
           fmt("copying the files, %.0f ms, ", median(copy) * 1e3) +
               fmt("%.0f MB", double(project_bytes) / 1e6),
           fmt("%.4fx", median(backup) / median(copy)));

    // Restoring installs the files by rename and loads the graph: next to a plain load.
    std::vector<double> restore, load;
    for (int i = 0; i < 3; ++i) {
        restore.push_back(time_runs(1, 60.0, [&] {
            auto restored = store->restore_backup("p1", name);
            if (!restored) std::printf("restore failed: %s\n", restored.error().text.c_str());
        })[0]);
        load.push_back(time_runs(1, 60.0, [&] {
            auto g =
                vectordb::load_graph_files(project / "vectordb.bin", project / "vectordb.spaces");
            if (!g || g->size() != kNodes) std::printf("load failed\n");
        })[0]);
    }
    report("restore of that backup (active project)", fmt("%.0f ms", median(restore) * 1e3),
           fmt("loading the graph, %.0f ms", median(load) * 1e3),
           fmt("%.2fx", median(restore) / median(load)));
}

}  // namespace ekke::bench
