// Read-only routes behind the dashboard: overview counts, paged node listing (filtered by
// topic, and by words through the keyword index), one node with its checked references and
// neighbours, the STALE/MISSING list, a neighbourhood for the graph view, searches answering
// summaries, and a preview of what the two context tools would answer. None of them returns
// an embedding.
#include <system_error>

#include "api/dashboard_queries.hpp"
#include "api/routes.hpp"
#include "api/search_notice.hpp"
#include "http/extract.hpp"
#include "knowledge/embedding.hpp"
#include "knowledge/search.hpp"
#include "mcp/tools_search.hpp"
#include "services/ollama.hpp"
#include "services/openai.hpp"
#include "util/decimal.hpp"

namespace ekke::api {

namespace {

using nlohmann::json;

// Listing pages default to 50 items, and kMaxPage caps both the listing `limit` and the search
// `k`, so `limit=1000` lists 500. The graph view is held to 200 nodes and at most 3 hops, whatever
// depth is asked.
constexpr size_t kDefaultPage = 50;
constexpr size_t kMaxPage = 500;
constexpr size_t kMaxGraphNodes = 200;
constexpr size_t kMaxDepth = 3;

// Groq's production chat models offered by the dashboard; any other name can be typed.
const std::vector<std::string> kGroqChatModels = {"llama-3.3-70b-versatile", "llama-3.1-8b-instant",
                                                  "openai/gpt-oss-120b", "openai/gpt-oss-20b"};

// An optional numeric query parameter; the error is the 400 answer.
http::Extracted<std::optional<uint64_t>> query_u64(const http::Request& req, const char* name) {
    auto text = req.query_param(name);
    // An absent parameter is not an error: it yields an empty optional, and each caller picks its
    // own default.
    if (!text) return std::optional<uint64_t>{};
    auto value = parse_u64(*text);
    // A present but unparsable value, such as `offset=abc`, answers 400 with the parameter's name
    // in front of the message.
    if (!value)
        return std::unexpected(
            http::query_rejection(std::string(name) + ": invalid digit found in string"));
    return value;
}

// Anything that is not an OllamaClient is read as an OpenAiEmbedder through std::get. Both
// branches answer the same two keys, which the overview and embedder-check routes pick apart.
json embedder_json(const services::Embedder& embedder) {
    if (const auto* o = std::get_if<services::OllamaClient>(&embedder.provider))
        return {{"provider", "ollama"}, {"model", o->model}};
    const auto& a = std::get<services::OpenAiEmbedder>(embedder.provider);
    return {{"provider", "openai"}, {"model", a.model}};
}

// The manifest is read under its own lock. With no active id, or an id the manifest cannot find,
// this answers JSON null and leaves `db` empty. An active project whose id fails
// is_safe_project_id is still returned, but without a database path, so the overview then reports
// `graph_file` as null.
json active_project_json(const ApiState& state, std::optional<std::filesystem::path>& db) {
    auto m = state.manifest->read();
    const store::ProjectMeta* active = m->active_id ? m->find(*m->active_id) : nullptr;
    if (!active) return nullptr;
    if (store::is_safe_project_id(active->id))
        db = store::ProjectsManifest::db_path(active->id, state.settings->root);
    return json(active->to_json());
}

// Shared by the search and preview routes. Only `query` is required, and each route supplies its
// own defaults for the rest.
struct SearchBody {
    std::string query;
    std::optional<uint64_t> k, spread_n, max_chars;
    std::optional<float> threshold;
    std::optional<std::string> tool;
};

SearchBody decode_search(const json& j) {
    const auto& obj = jd::object(j, "DashboardSearchRequest");
    return SearchBody{jd::string_field(obj, "query"), jd::opt_u64(obj, "k"),
                      jd::opt_u64(obj, "spread_n"),   jd::opt_u64(obj, "max_chars"),
                      jd::opt_f32(obj, "threshold"),  jd::opt_string(obj, "tool")};
}

}  // namespace

void add_dashboard_routes(http::Router& router, ApiState state) {
    router.add("GET", "/dashboard/overview", [state](http::Request&) {
        std::optional<std::filesystem::path> db;
        json project = active_project_json(state, db);
        // graph_counts holds the graph read lock only while it copies metadata. The project and
        // queue figures are read separately, so they need not match it exactly.
        auto counts = api::graph_counts(*state.graph);
        json dims = json::object();
        // JSON object keys must be strings, so a count map of {384: 12} is sent as {"384": 12}.
        for (const auto& [dim, n] : counts.dims) dims[std::to_string(dim)] = n;
        store::QueueCounts queue = state.queue().counts();
        json file = nullptr;
        // A project without a usable database path gives `graph_file: null`. A path whose size
        // cannot be read still reports the path, with `bytes: null`, instead of failing the route.
        if (db) {
            std::error_code ec;
            auto size = std::filesystem::file_size(*db, ec);
            file = {{"path", store::path_text(*db)}, {"bytes", ec ? json(nullptr) : json(size)}};
        }
        // The embedder is copied out so its lock is released at the end of this statement and not
        // held while the response is built.
        services::Embedder embedder = *state.embedder->read();
        return http::Response::json({
            {"project", std::move(project)},
            {"nodes", counts.nodes},
            {"notes", counts.notes},
            {"inferences", counts.inferences},
            {"plans", counts.plans},
            {"stale", counts.stale},
            {"missing", counts.missing},
            {"queue",
             {{"pending", queue.pending},
              {"in_progress", queue.in_progress},
              {"done", queue.done}}},
            {"graph_file", std::move(file)},
            {"embedding",
             {{"provider", embedder_json(embedder)["provider"]},
              {"model", embedder_json(embedder)["model"]},
              {"dimension", counts.dim},
              {"other_dimension_nodes", counts.other_dim_nodes},
              {"dimensions", std::move(dims)}}},
        });
    });

    router.add("GET", "/dashboard/nodes", [state](http::Request& req) {
        auto offset = query_u64(req, "offset");
        if (!offset) return offset.error();
        auto limit = query_u64(req, "limit");
        if (!limit) return limit.error();
        api::NodeFilter filter;
        // An empty parameter counts as absent, so `?topic=&kind=` lists everything instead of
        // matching an empty topic or rejecting the kind.
        auto given = [&](const char* name) {
            auto text = req.query_param(name);
            if (text && text->empty()) text.reset();
            return text;
        };
        filter.topic = given("topic");
        filter.words = given("q");
        filter.kind = given("kind");
        // `kind` and `sort` are checked here, before the graph is touched. Any other value answers
        // 400.
        if (filter.kind && *filter.kind != "knowledge" && *filter.kind != "inference" &&
            *filter.kind != "plan")
            return http::query_rejection("kind: expected knowledge, inference or plan");
        if (auto sort = given("sort")) {
            if (*sort == "oldest")
                filter.order = api::NodeOrder::oldest;
            else if (*sort != "newest")
                return http::query_rejection("sort: expected newest or oldest");
        }
        // `offset` is not capped. An offset past the end gives an empty `items` while `total`
        // still counts every match. `limit` defaults to 50 and is capped at 500.
        auto page =
            api::list_nodes(*state.graph, offset->value_or(0),
                            std::min<uint64_t>(limit->value_or(kDefaultPage), kMaxPage), filter);
        json items = json::array();
        for (const auto& s : page.items) items.push_back(s.to_json());
        return http::Response::json(
            {{"total", page.total}, {"offset", offset->value_or(0)}, {"items", std::move(items)}});
    });

    router.add("GET", "/dashboard/topics", [state](http::Request&) {
        json out = json::array();
        for (const auto& t : api::topic_counts(*state.graph))
            out.push_back({{"topic", t.topic}, {"count", t.count}});
        return http::Response::json(out);
    });

    // The chat models of one provider: Ollama's installed ones (asked of the local server),
    // OpenAI's fixed list, or Groq's.
    router.add("GET", "/dashboard/chat-models", [state](http::Request& req) {
        // The openai and groq answers are fixed lists that need no network call. Any provider
        // other than the three answers 400.
        std::string provider = req.query_param("provider").value_or("ollama");
        if (provider == "openai")
            return http::Response::json({{"provider", provider},
                                         {"models", services::OpenAiEmbedder::chat_models()},
                                         {"error", nullptr}});
        if (provider == "groq")
            return http::Response::json(
                {{"provider", provider}, {"models", kGroqChatModels}, {"error", nullptr}});
        if (provider != "ollama")
            return http::query_rejection("provider: expected ollama, openai or groq");
        // Asking the local server takes a model-call slot. When none is free, the route answers at
        // once with the busy response instead of waiting.
        auto slot = state.model_calls->try_acquire();
        if (!slot) return model_server_busy(state);
        // A fresh client is created for each request, with an empty model name, since only the
        // list of installed models is asked for.
        auto client = services::OllamaClient::create(state.settings->endpoints.ollama_base, "",
                                                     state.settings->outbound);
        auto models = client.get_models();
        // A failed listing still answers 200, with empty `models` and the error text, so the
        // dashboard can show why.
        if (!models)
            return http::Response::json(
                {{"provider", provider}, {"models", json::array()}, {"error", models.error()}});
        return http::Response::json(
            {{"provider", provider}, {"models", *models}, {"error", nullptr}});
    });

    // Whether the active embedder answers now, with the steps that would fix it when not.
    router.add("GET", "/dashboard/embedder-check", [state](http::Request&) {
        services::Embedder embedder = *state.embedder->read();
        json who = embedder_json(embedder);
        std::string model = who["model"];
        json steps = json::array();
        // The fix-up steps are chosen before the check but are returned only when it fails. On
        // success, `steps` is an empty array.
        if (embedder.is_ollama()) {
            steps = {"Install Ollama from https://ollama.com/download and start it (ollama serve).",
                     "Pull the embedding model: ollama pull " + model,
                     "Or choose OpenAI as the embedding provider below, with an API key."};
        } else {
            steps = {"Enter a valid OpenAI API key for the embedding provider below and Apply.",
                     "Or choose Ollama (install it, then: ollama pull " +
                         std::string(services::DEFAULT_OLLAMA_EMBED_MODEL) + ")."};
        }
        // This performs a real embedding of a fixed phrase. `dimension` is the length of the
        // vector that comes back, not the graph's usual length.
        auto vector = knowledge::embed_query(state, "reachability check");
        json out = {{"provider", who["provider"]},
                    {"model", model},
                    {"ok", vector.has_value()},
                    {"dimension", vector ? json(vector->vector.size()) : json(nullptr)},
                    {"error", vector ? json(nullptr) : json(vector.error().text)},
                    {"steps", vector ? json::array() : steps}};
        return http::Response::json(out);
    });

    router.add("GET", "/dashboard/nodes/{id}", [state](http::Request& req) {
        auto id = http::path_u64(req, "id");
        if (!id) return id.error();
        auto detail = api::node_detail(*state.graph, *id);
        // Ids that parse but name no node answer 404, as text and not JSON.
        if (!detail) return http::Response::text(404, "node not found");
        return http::Response::json(detail->to_json());
    });

    router.add("GET", "/dashboard/stale", [state](http::Request&) {
        json out = json::array();
        for (const auto& s : api::stale_refs(*state.graph)) {
            // Each entry is the checked reference's JSON, with its node's id and preview added.
            json entry = api::checked_ref_json(s.checked);
            entry["node_id"] = s.node_id;
            entry["preview"] = s.preview;
            out.push_back(std::move(entry));
        }
        return http::Response::json(out);
    });

    router.add("GET", "/dashboard/graph", [state](http::Request& req) {
        std::vector<uint64_t> seeds;
        std::string ids = req.query_param("ids").value_or("");
        // Ids are split on commas. For "3,7", `start` goes 0→2→4 and the seeds are 3 and 7. When
        // no comma remains, find returns npos, which min clamps to the string's length. A trailing
        // comma, as in "3,", ends the loop without an error. With no `ids`, there are no seeds.
        for (size_t start = 0; start < ids.size();) {
            size_t comma = std::min(ids.find(',', start), ids.size());
            auto id = parse_u64(std::string_view(ids).substr(start, comma - start));
            if (!id) return http::query_rejection("ids: expected comma-separated node ids");
            seeds.push_back(*id);
            start = comma + 1;
        }
        // `depth` defaults to one hop and is capped at 3, so `depth=10` walks 3 hops.
        auto depth = query_u64(req, "depth");
        if (!depth) return depth.error();
        return http::Response::json(neighbourhood(*state.graph, seeds,
                                                  std::min<uint64_t>(depth->value_or(1), kMaxDepth),
                                                  kMaxGraphNodes));
    });

    // {"query", "k"?, "spread_n"?, "threshold"?, "tool": "search"|"spread"}: summaries with scores.
    router.add("POST", "/dashboard/search", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_search);
        if (!body) return body.error();
        // The query is embedded before anything else, and an embedding failure is answered through
        // its failure kind's status. `k` defaults to 10, capped at 500.
        auto query = knowledge::embed_query(state, body->query);
        if (!query) return failure_response(query.error());
        size_t k = std::min<uint64_t>(body->k.value_or(10), kMaxPage);
        constexpr auto defaults = knowledge::kToolSpreadDefaults;
        // Only the exact name "spread" selects the spread search. A missing or unknown tool runs
        // the plain search. `threshold` and `spread_n` fall back to the tool defaults.
        if (body->tool.value_or("search") == "spread") {
            auto found =
                knowledge::spread_search_vector(state, *query,
                                                {k, body->threshold.value_or(defaults.threshold),
                                                 body->spread_n.value_or(defaults.spread_n)});
            return with_unsearched(http::Response::json(spread_summaries(found.hits)),
                                   found.unsearched);
        }
        auto found = knowledge::search_vector(state, *query, k);
        // found.unsearched goes back with the results through with_unsearched.
        return with_unsearched(http::Response::json(search_summaries(found.hits)),
                               found.unsearched);
    });

    // Exactly the text the named context tool would answer, without recording a call.
    router.add("POST", "/dashboard/preview", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_search);
        if (!body) return body.error();
        // The route state is handed to the context tools as a knowledge::Context. k, max_chars,
        // threshold and spread_n are passed on as optionals, so the tools' own defaults apply to
        // whatever the body leaves out.
        const knowledge::Context& context = state;
        std::string tool = body->tool.value_or("search_context");
        std::string text;
        if (tool == "search_context") {
            text = mcp::search_context(context, {body->query, body->k, body->max_chars});
        } else if (tool == "spread_search_context") {
            text = mcp::spread_search_context(
                context, {body->query, body->k, body->threshold, body->spread_n, body->max_chars});
        } else {
            return http::Response::text(
                400, "tool must be \"search_context\" or \"spread_search_context\"");
        }
        return http::Response::json({{"tool", tool}, {"text", text}});
    });
}

}  // namespace ekke::api
