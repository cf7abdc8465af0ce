// Runs every benchmark and prints each figure next to its floor measured in the same run.
// Usage: ekke_bench [scan|keyword|file|service|refs|reembed|backup|transfer|shared|mcp|hung|
//                    large-add]...
// (all when none is named; mcp, hung and large-add are parts of service)
#include <cstdlib>
#include <cstring>

#include "common.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
        ekke::bench::print_read_ms(argv[2]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "rss") == 0) {
        ekke::bench::rss_after_load(argv[2]);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "refs-rss") == 0) {
        ekke::bench::refs_rss(argv[2], std::atoi(argv[3]));
        return 0;
    }
    auto wanted = [&](const char* name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return true;
        return false;
    };
    ekke::bench::report("benchmark", "figure", "floor (same run)", "ratio");
    if (wanted("scan")) ekke::bench::scan_benchmarks();
    if (wanted("keyword")) ekke::bench::keyword_benchmarks();
    if (wanted("file")) ekke::bench::file_benchmarks();
    if (wanted("service")) ekke::bench::service_benchmarks();
    if (wanted("refs")) ekke::bench::refs_benchmarks();
    if (wanted("reembed")) ekke::bench::reembed_benchmarks();
    if (wanted("backup")) ekke::bench::backup_benchmarks();
    if (wanted("transfer")) ekke::bench::transfer_benchmarks();
    if (wanted("shared")) ekke::bench::shared_benchmarks();
    if (argc >= 2 && wanted("reembed-large")) ekke::bench::reembed_large_benchmarks();
    if (argc >= 2 && wanted("mcp")) ekke::bench::mcp_benchmarks();  // also part of "service"
    if (argc >= 2 && wanted("large-add"))
        ekke::bench::large_add_benchmarks();  // also part of "service"
    if (argc >= 2 && wanted("hung"))
        ekke::bench::hung_model_benchmarks();  // also part of "service"
    return 0;
}
