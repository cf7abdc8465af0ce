// The graph file decoder on arbitrary bytes: it must refuse or decode without touching
// memory it does not own, and whatever it decodes must survive an encode/decode round
// trip unchanged.
#include "vectordb/graph_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "vectordb/node.hpp"

using namespace ekke::vectordb;

namespace {

std::string encode_one(uint64_t key, const Node& node) {
    Graph one;
    one.put(key, node);
    return encode_graph(one);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto graph = decode_graph(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!graph) {
        FUZZ_CHECK(!graph.error().empty());
        return 0;
    }
    std::string bytes = encode_graph(*graph);
    auto again = decode_graph(bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->size() == graph->size());
    // The keyword index built at load holds exactly the decoded nodes.
    FUZZ_CHECK(graph->keywords().size() == graph->size());
    for (const auto& [key, info] : graph->nodes()) {
        FUZZ_CHECK(again->contains(key));
        FUZZ_CHECK(graph->keywords().contains(key));
        Node node = graph->node(key);
        FUZZ_CHECK(encode_one(key, node) == encode_one(key, again->node(key)));
        // The JSON form sent to clients must render whatever text the file held.
        (void)node_to_json(node).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
