// JSON body extraction into every REST request record: the first byte picks the
// record, the rest is the body. Every body is either decoded or answered with the
// framework's 400 (not JSON) or 422 (JSON of the wrong shape) and a reason.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/agent.hpp"
#include "api/requests.hpp"
#include "fuzz_check.hpp"
#include "http/extract.hpp"

using namespace ekke;
using nlohmann::json;

namespace {

template <class Decoder>
void extract(const http::Request& request, Decoder decoder) {
    auto out = http::decode_body(request, decoder);
    if (out) return;
    const http::Response& r = out.error();
    FUZZ_CHECK(r.status == 400 || r.status == 422);
    FUZZ_CHECK(!r.body.empty());
}

using Decode = std::function<void(const http::Request&)>;

const Decode kRecords[] = {
    [](const http::Request& r) {
        extract(r, [](const json& j) { return api::decode_task_text(j, "AddTaskRequest"); });
    },
    [](const http::Request& r) { extract(r, api::decode_reorder); },
    [](const http::Request& r) {
        extract(r,
                [](const json& j) { return api::decode_project_name(j, "CreateProjectRequest"); });
    },
    [](const http::Request& r) { extract(r, api::decode_configure_provider); },
    [](const http::Request& r) { extract(r, api::decode_chat_config_update); },
    [](const http::Request& r) { extract(r, api::decode_search); },
    [](const http::Request& r) { extract(r, api::decode_spread_search); },
    [](const http::Request& r) { extract(r, api::decode_add_node); },
    [](const http::Request& r) { extract(r, api::decode_refresh_source); },
    [](const http::Request& r) { extract(r, api::decode_delete_node); },
    [](const http::Request& r) { extract(r, api::decode_delete_nodes); },
    [](const http::Request& r) { extract(r, api::decode_edit_node); },
    [](const http::Request& r) { extract(r, api::decode_chunk_config); },
    [](const http::Request& r) { extract(r, agent::AgentRunRequest::decode); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    http::Request request;
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    kRecords[data[0] % std::size(kRecords)](request);
    return 0;
}
