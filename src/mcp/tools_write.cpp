#include "mcp/tools_write.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "knowledge/write.hpp"
#include "mcp/failure_text.hpp"
#include "mcp/format.hpp"

namespace ekke::mcp {

namespace {

bool any_line_start(const std::vector<vectordb::FileRef>& refs) {
    return std::any_of(refs.begin(), refs.end(),
                       [](const vectordb::FileRef& r) { return r.line_start.has_value(); });
}

void append_summary(std::string& text, const knowledge::Written& written, bool hints) {
    append_ref_summary(text, written.refs.size(), any_line_start(written.refs), written.warnings,
                       hints);
}

std::string join_ids(const std::vector<uint64_t>& ids) {
    std::string text;
    for (uint64_t id : ids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(id);
    }
    return text;
}

std::string saved_titled(const ToolServer& server, knowledge::Titled input,
                         const char* saved_label) {
    auto saved = knowledge::save_titled(server, server.store->origin(), std::move(input));
    if (!saved) return tool_text(saved.error());
    std::string id = std::to_string(saved->ids.front());
    if (!saved->saved)
        return failed_text("Saved (id:" + id + ") but failed to persist: " + saved->saved.error());
    std::string text = std::string(saved_label) + " saved (id:" + id + ")";
    append_summary(text, *saved, true);
    return text;
}

}  // namespace

std::string add_knowledge(const ToolServer& server, const AddKnowledgeParams& p) {
    auto added = knowledge::add_text(server, server.store->origin(),
                                     {p.text, p.topics, p.files, {}}, "adding the knowledge");
    if (!added) return tool_text(added.error(), "Error embedding chunk: ");
    if (!added->saved) return failed_text("Added but failed to persist: " + added->saved.error());
    std::string text =
        "Added " + std::to_string(added->ids.size()) + " chunk(s). IDs: " + join_ids(added->ids);
    append_summary(text, *added, true);
    return text;
}

std::string save_inference(const ToolServer& server, const SaveInferenceParams& p) {
    return saved_titled(server,
                        {knowledge::TitledKind::inference, p.topic, p.content, p.topics, p.files},
                        "Inference");
}

std::string save_plan(const ToolServer& server, const SavePlanParams& p) {
    return saved_titled(
        server, {knowledge::TitledKind::plan, p.title, p.content, p.topics, p.files}, "Plan");
}

std::string refresh_source(const ToolServer& server, const RefreshSourceParams& p) {
    const std::string id = std::to_string(p.node_id);
    store::WriteOrigin origin = server.store->origin();
    if (auto refused = server.store->check(origin)) return tool_text(*refused);
    if (!p.files) {
        // Without new references the node's own are re-hashed: there must be some.
        auto graph = server.graph->read();
        const auto* node = graph->find(p.node_id);
        if (!node) return failed_text("Node " + id + " not found");
        if (node->file_refs.empty())
            return failed_text("Node " + id + " has no source refs to refresh");
    }
    auto refreshed = knowledge::refresh_refs(server, origin, p.node_id, p.files);
    if (!refreshed) {
        if (refreshed.error().kind == FailureKind::not_found)
            return failed_text("Node " + id + " not found");
        return tool_text(refreshed.error());
    }
    if (!refreshed->saved)
        return failed_text("Refreshed node " + id +
                           " but failed to persist: " + refreshed->saved.error());
    std::string text = "Node " + id + " refreshed";
    append_ref_summary(text, refreshed->refs.size(), true, refreshed->warnings, false);
    return text;
}

}  // namespace ekke::mcp
