#include "agent/run.hpp"

#include <atomic>
#include <thread>

#include "agent/context.hpp"
#include "knowledge/search.hpp"
#include "util/json_num.hpp"

namespace ekke::agent {

namespace {

std::atomic<size_t> runs_in_progress{0};

constexpr const char* kSearchStep = "spread_search_context";

}  // namespace

std::shared_ptr<http::EventStream> make_agent_channel() {
    http::EventStream::Options options;
    options.capacity = kChannelCapacity;
    options.overflow = http::EventStream::Overflow::Block;
    return std::make_shared<http::EventStream>(options);
}

AgentEventSender::AgentEventSender(std::shared_ptr<http::EventStream> stream)
    : stream_(std::move(stream)) {}

AgentEventSender::~AgentEventSender() {
    stream_->finish();
}

void AgentEventSender::send(const AgentEvent& event) {
    std::string data;
    try {
        data = to_json(event).dump();
    } catch (const nlohmann::json::exception&) {
        return;  // text that is not UTF-8 cannot be written as JSON
    }
    (void)stream_->push(http::sse::data_frame(data));
}

bool AgentEventSender::client_gone() const {
    return stream_->client_gone();
}

void run_agent_task(const knowledge::Context& state, const AgentRunRequest& request,
                    AgentEventSender& tx) {
    services::HttpClient http(state.settings->outbound);
    // A client that has left has no use for any of this: every outbound call stops early.
    auto client_gone = [&tx] { return tx.client_gone(); };

    constexpr auto defaults = knowledge::kRestSpreadDefaults;
    uint64_t k = request.k.value_or(defaults.k);
    float threshold = request.threshold.value_or(defaults.threshold);
    uint64_t spread_n = request.spread_n.value_or(defaults.spread_n);
    nlohmann::json args = {{"k", k},
                           {"query", request.task},
                           {"spread_n", spread_n},
                           {"threshold", jsonnum::f32_widened(threshold)}};
    tx.send(ToolCall{kSearchStep, std::move(args)});

    // The route holds a model-call slot for the whole run.
    auto hits = knowledge::spread_search_in_slot(state, request.task, {k, threshold, spread_n},
                                                 client_gone);
    if (tx.client_gone()) return;
    std::string context;
    if (hits) {
        context = render_context(hits->hits);
        std::string shown = context.empty() ? "No results found." : context;
        // Notes made by another embedding model were not searched: the step says so.
        if (!hits->unsearched.empty()) shown += "\n\n" + hits->unsearched.notice();
        tx.send(ToolResult{kSearchStep, std::move(shown)});
    } else {
        tx.send(ToolResult{kSearchStep, "(context unavailable: " + hits.error().text + ")"});
    }

    std::string user_text = context.empty()
                                ? request.task
                                : "[CONTEXT]\n" + context + "\n[/CONTEXT]\n\n" + request.task;

    services::ChatConfig config = *state.chat_config->read();

    std::string provider =
        request.provider ? *request.provider : config.default_provider.value_or("ollama");
    std::optional<std::string> model = request.model ? request.model : config.default_model;
    if (!model || model->empty()) {
        tx.send(Error{"No model specified and no default model configured"});
        return;
    }

    services::ChatRequest chat{std::move(provider),
                               std::move(*model),
                               request.history.value_or(std::vector<HistoryMessage>{}),
                               std::move(user_text),
                               request.images.value_or(std::vector<std::string>{}),
                               request.web_search.value_or(false)};
    auto outcome =
        services::call_chat_provider(http, config, state.settings->endpoints, chat, client_gone);
    if (!outcome) {
        tx.send(Error{outcome.error()});
        return;
    }
    if (outcome->web_search) {
        const auto& report = *outcome->web_search;
        tx.send(ToolCall{std::string(services::WebSearchReport::tool_name), report.args()});
        tx.send(
            ToolResult{std::string(services::WebSearchReport::tool_name), report.result_text()});
    }
    if (!outcome->answer.empty()) tx.send(AssistantMessage{outcome->answer});
    tx.send(Done{});
}

void spawn_agent_run(knowledge::Context state, AgentRunRequest request,
                     std::shared_ptr<http::EventStream> stream, RunSlots::Slot slot) {
    runs_in_progress.fetch_add(1);
    try {
        std::thread([state = std::move(state), request = std::move(request),
                     stream = std::move(stream), slot = std::move(slot)]() mutable {
            {
                AgentEventSender tx(std::move(stream));
                try {
                    run_agent_task(state, request, tx);
                } catch (...) {
                    // A poisoned lock (or any other failure) abandons the run; the
                    // stream simply ends.
                }
            }
            slot.reset();
            runs_in_progress.fetch_sub(1);
        }).detach();
    } catch (...) {
        runs_in_progress.fetch_sub(1);
        throw;
    }
}

size_t agent_runs_in_progress() {
    return runs_in_progress.load();
}

}  // namespace ekke::agent
