// Writes a data root with one active project whose graph has N synthetic nodes, for
// measuring the dashboard on a large graph:  ekke_make_graph <data-root> [nodes] [dims]
// Nodes come in chunk chains of four, each linked to five pseudo-random others; every
// tenth is an inference, every twentieth a plan, every fiftieth has a file reference.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "store/projects.hpp"
#include "vectordb/graph.hpp"

using namespace ekke;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <data-root> [nodes=100000] [dims=1024]\n", argv[0]);
        return 2;
    }
    std::filesystem::path root = argv[1];
    uint64_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    size_t dims = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;

    std::mt19937_64 rng(42);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<uint64_t> pick(1, count);
    vectordb::Graph graph;
    for (uint64_t id = 1; id <= count; ++id) {
        vectordb::Node n;
        n.id = id;
        n.embed.resize(dims);
        for (auto& x : n.embed) x = normal(rng);
        std::string kind = id % 10 == 0 ? "inference" : id % 20 == 5 ? "plan" : "knowledge";
        n.context = (kind == "inference" ? "[INFERENCE: finding "
                     : kind == "plan"    ? "[PLAN: step "
                                         : "Note ") +
                    std::to_string(id) + (kind == "knowledge" ? "" : "] ") + " about module " +
                    std::to_string(id % 97) +
                    ": the quick brown fox jumps over the lazy dog "
                    "while the service keeps every change on disk.";
        n.topics = {kind, "topic" + std::to_string(id % 20)};
        if (id % 50 == 0)
            n.file_refs.push_back({"/nonexistent/src/file" + std::to_string(id % 7) + ".cpp", 1, 10,
                                   std::string(64, '0')});
        if (id % 4 != 1) n.prev = id - 1;
        if (id % 4 != 0 && id < count) n.next = id + 1;
        for (int i = 0; i < 5; ++i) n.linked.push_back(pick(rng));
        graph.put(std::move(n));
    }
    store::ProjectsManifest manifest;
    manifest.projects.push_back({"big", "Large graph", 1});
    manifest.active_id = "big";
    std::filesystem::create_directories(store::project_dir("big", root));
    if (auto saved = manifest.save(root); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    if (auto saved = graph.save_db(store::ProjectsManifest::db_path("big", root)); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    std::printf("wrote %llu nodes of %zu dimensions to %s\n",
                static_cast<unsigned long long>(count), dims,
                store::ProjectsManifest::db_path("big", root).c_str());
}
