/*
 * Integration tests for the /api/service routes: the model lists, switching the embedding
 * provider, and the chat configuration with its file on disk. Each test starts a TestService whose
 * model endpoints are set by endpoints(). A fake server is used where a test needs one, and a
 * closed loopback port otherwise. Most tests call the routes over HTTP. Two build the router with
 * api::routes and dispatch requests to it directly, which lets them set a non-loopback peer
 * address.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api/routes.hpp"
#include "fake_ollama.hpp"
#include "fake_openai.hpp"
#include "http_client.hpp"
#include "test_service.hpp"

namespace ekke {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_json;
using test::http_request;
using test::TestService;

// The list the models route must return once OpenAI is the provider. The test also checks that no
// request reached Ollama for it.
const std::vector<std::string> kOpenAiChatModels = {"gpt-5.5", "gpt-5.4", "gpt-5.4-mini",
                                                    "gpt-5-nano", "gpt-4.1-nano"};

// Every model server points at loopback: the fakes given, or a closed port.
std::function<void(app::ServiceConfig&)> endpoints(const std::string& ollama,
                                                   const std::string& openai = "",
                                                   const std::string& groq = "") {
    // Captures the strings by copy, so the callback stays valid after endpoints() returns. An
    // empty openai or groq argument means a closed port, so any call to that provider fails to
    // connect.
    return [=](app::ServiceConfig& c) {
        c.endpoints.ollama_base = ollama;
        c.endpoints.openai_base = openai.empty() ? fake::closed_port_url() : openai;
        c.endpoints.groq_base = groq.empty() ? fake::closed_port_url() : groq;
    };
}

json get_json(uint16_t port, const std::string& target) {
    auto res = http_request(port, "GET", target);
    EXPECT_EQ(res.status, 200u) << target << ": " << res.body;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value. That value
    // compares unequal to any expected JSON instead of throwing.
    return json::parse(res.body, nullptr, false);
}

TEST(ServiceRoutes, ModelListsFollowTheProvider) {
    fake::FakeOllama ollama;
    ollama.set_models({"qwen3:8b", "llama3.2:latest"});
    TestService svc({}, endpoints(ollama.base_url()));
    uint16_t port = svc.port();

    EXPECT_EQ(get_json(port, "/api/service/models"), json({"qwen3:8b", "llama3.2:latest"}));
    EXPECT_EQ(get_json(port, "/api/service/ollama-models"), json({"qwen3:8b", "llama3.2:latest"}));
    // Each of the two GETs above made one request to Ollama's /api/tags.
    EXPECT_EQ(ollama.requests_to("/api/tags").size(), 2u);

    ASSERT_EQ(
        http_json(port, "POST", "/api/service/configure-provider", {{"provider", "openai"}}).status,
        200u);
    EXPECT_EQ(get_json(port, "/api/service/models"), json(kOpenAiChatModels));
    EXPECT_EQ(ollama.requests_to("/api/tags").size(), 2u) << "the OpenAI list needs no network";
    // The Ollama list ignores the current provider.
    EXPECT_EQ(get_json(port, "/api/service/ollama-models"), json({"qwen3:8b", "llama3.2:latest"}));
}

TEST(ServiceRoutes, ModelListsAreEmptyWhenOllamaFails) {
    fake::FakeOllama broken;
    broken.server().set_reply("/api/tags", fake::Reply::text(500, "boom"));
    // Each base gets its own service: first a port nothing listens on, then a server answering 500
    // to /api/tags.
    for (std::string base : {fake::closed_port_url(), broken.base_url()}) {
        TestService svc({}, endpoints(base));
        for (const char* target : {"/api/service/models", "/api/service/ollama-models"}) {
            auto res = http_request(svc.port(), "GET", target);
            EXPECT_EQ(res.status, 200u) << target;
            // Both failures are hidden from the caller: the route answers 200 with an empty JSON
            // array.
            EXPECT_EQ(res.body, "[]") << target << " with Ollama at " << base;
        }
    }
}

TEST(ServiceRoutes, ConfigureProviderSwitchesOnlyOnExactOpenai) {
    fake::FakeOllama ollama;
    fake::FakeOpenAi openai;
    TestService svc({}, endpoints(ollama.base_url(), openai.base_url()));
    uint16_t port = svc.port();

    // Only the exact lower-case "openai" switches to OpenAI. "OpenAI", an empty name, "ollama"
    // with a model and an unknown name all end on the Ollama embedder with its default model,
    // ignoring any key or model sent. OpenAI without a key or model gets an empty key and
    // text-embedding-3-small.
    struct Case {
        json body;
        bool openai;
        std::string key, model;
    } cases[] = {
        {{{"provider", "openai"}}, true, "", "text-embedding-3-small"},
        {{{"provider", "openai"}, {"api_key", "sk-one"}, {"embed_model", "text-embedding-3-large"}},
         true,
         "sk-one",
         "text-embedding-3-large"},
        {{{"provider", "OpenAI"}, {"api_key", "sk-two"}}, false, "", "mxbai-embed-large:latest"},
        {{{"provider", ""}}, false, "", "mxbai-embed-large:latest"},
        {{{"provider", "ollama"}, {"embed_model", "nomic"}}, false, "", "mxbai-embed-large:latest"},
        {{{"provider", "anthropic"}}, false, "", "mxbai-embed-large:latest"},
    };
    for (const auto& c : cases) {
        // Start from the other provider so every case really swaps.
        svc.state().store->set_embedder(
            services::Embedder::for_provider(c.openai ? "ollama" : "openai", std::nullopt,
                                             std::nullopt, svc.state().config->endpoints));
        auto res = http_json(port, "POST", "/api/service/configure-provider", c.body);
        EXPECT_EQ(res.status, 200u) << c.body;
        // A successful call answers with an empty body, even when the provider name was not taken.
        EXPECT_EQ(res.body, "") << c.body;
        // Copies the current embedder. Its provider is a variant, and get_if tells which client it
        // holds.
        services::Embedder now = *svc.state().embedder->read();
        if (c.openai) {
            const auto* e = std::get_if<services::OpenAiEmbedder>(&now.provider);
            ASSERT_NE(e, nullptr) << c.body;
            EXPECT_EQ(e->api_key, c.key);
            EXPECT_EQ(e->model, c.model);
            // The base URL comes from the configured endpoints, so it points at the fake server.
            EXPECT_EQ(e->base_url, openai.base_url());
        } else {
            const auto* o = std::get_if<services::OllamaClient>(&now.provider);
            ASSERT_NE(o, nullptr) << c.body;
            EXPECT_EQ(o->model, c.model);
            EXPECT_EQ(o->base_url, ollama.base_url());
        }
    }

    // The switched embedder is the one used: its key and model reach OpenAI.
    http_json(port, "POST", "/api/service/configure-provider",
              {{"provider", "openai"}, {"api_key", "sk-live"}, {"embed_model", "m1"}});
    services::Embedder now = *svc.state().embedder->read();
    // embed sends one request to the fake OpenAI server. Its Authorization header and model are
    // checked below.
    ASSERT_TRUE(now.embed("hello").has_value());
    auto sent = openai.requests_to(fake::openai_embeddings_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-live");
    EXPECT_EQ(sent[0].json()["model"], "m1");

    auto missing = http_json(port, "POST", "/api/service/configure-provider", {{"api_key", "x"}});
    EXPECT_EQ(missing.status, 422u);
    // A body without "provider" fails decoding with 422, and the message names the missing field.
    EXPECT_NE(missing.body.find("missing field `provider`"), std::string::npos) << missing.body;
}

TEST(ServiceRoutes, ChatConfigUpdatesMergeAndPersistWithoutEchoingKeys) {
    TestService svc({}, endpoints(fake::closed_port_url()));
    uint16_t port = svc.port();
    // The config file lives under projects in the service root. It is only written once something
    // is set, as the check below shows.
    fs::path file = svc.root() / "projects/chat_config.json";

    // The status answer reports only whether each key is set, plus the two defaults, with the
    // fields in alphabetical order.
    auto status = [&] { return http_request(port, "GET", "/api/service/chat-config").body; };
    EXPECT_EQ(
        status(),
        R"({"default_model":null,"default_provider":null,"groq_available":false,"openai_available":false})");
    EXPECT_FALSE(fs::exists(file));

    auto set = [&](const json& body) {
        auto res = http_json(port, "POST", "/api/service/chat-config", body);
        EXPECT_EQ(res.status, 200u) << res.body;
        EXPECT_EQ(res.body, "");
    };
    set({{"openai_api_key", "sk-openai-secret"},
         {"groq_api_key", "gsk-groq-secret"},
         {"default_provider", "groq"},
         {"default_model", " llama "}});
    // default_model is kept exactly as sent, spaces included.
    std::string shown = status();
    EXPECT_EQ(
        shown,
        R"({"default_model":" llama ","default_provider":"groq","groq_available":true,"openai_available":true})");
    EXPECT_EQ(shown.find("secret"), std::string::npos);
    // The stored file is indented by two spaces and holds the keys as plain text, in this field
    // order.
    EXPECT_EQ(test::read_text(file), R"({
  "openai_api_key": "sk-openai-secret",
  "groq_api_key": "gsk-groq-secret",
  "default_provider": "groq",
  "default_model": " llama "
})");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Mode 0600: read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Absent and null leave values; an empty text clears one.
    set({{"groq_api_key", ""}, {"openai_api_key", nullptr}});
    EXPECT_EQ(
        status(),
        R"({"default_model":" llama ","default_provider":"groq","groq_available":false,"openai_available":true})");
    set({{"default_model", "gpt-5-nano"}});
    // Setting only default_model leaves every other stored field as it was.
    json stored = json::parse(test::read_text(file));
    EXPECT_EQ(stored, json({{"openai_api_key", "sk-openai-secret"},
                            {"groq_api_key", nullptr},
                            {"default_provider", "groq"},
                            {"default_model", "gpt-5-nano"}}));
    // The in-memory config holds the same value as the file.
    EXPECT_EQ(svc.state().chat_config->read()->default_model, "gpt-5-nano");

    // A key of the wrong JSON type fails decoding with 422.
    auto wrong = http_json(port, "POST", "/api/service/chat-config", {{"groq_api_key", 5}});
    EXPECT_EQ(wrong.status, 422u);
}

TEST(ServiceRoutes, HandEditedEmptyKeyIsNotAvailable) {
    TestService svc(
        [](const fs::path& root) {
            fs::create_directories(root / "projects");
            test::write_text(root / "projects/chat_config.json",
                             R"({"openai_api_key": "", "groq_api_key": "g", "extra": 1})");
        },
        endpoints(fake::closed_port_url()));
    // A key that is present but empty counts as not available. The unknown "extra" field does not
    // stop the file from loading, and the absent defaults read as null.
    EXPECT_EQ(
        http_request(svc.port(), "GET", "/api/service/chat-config").body,
        R"({"default_model":null,"default_provider":null,"groq_available":true,"openai_available":false})");
}

TEST(ServiceRoutes, ChatConfigSetterIsLocalOnlyAfterTheBodyIsRead) {
    TestService svc({}, endpoints(fake::closed_port_url()));
    // Paths here carry no /api prefix because requests go straight to this router. Dispatching
    // directly lets each request name its own peer address.
    http::Router api = api::routes(svc.state());
    auto remote_post = [&](std::string body, std::string content_type = "application/json") {
        http::Request req;
        req.method = "POST";
        req.path = "/service/chat-config";
        req.headers = {{"Content-Type", content_type}};
        req.peer = {"192.168.1.20", 50000};
        req.body = std::move(body);
        return api.dispatch(req);
    };

    // A remote peer is refused with 403, and nothing is stored in memory or on disk.
    auto denied = remote_post(R"({"groq_api_key":"gsk-remote"})");
    EXPECT_EQ(denied.status, 403u);
    EXPECT_EQ(denied.body, "chat config can only be set locally");
    EXPECT_FALSE(svc.state().chat_config->read()->groq_api_key.has_value());
    EXPECT_FALSE(fs::exists(svc.root() / "projects/chat_config.json"));

    // Malformed bodies are answered before the local-only check, even from the remote peer: wrong
    // type 422, bad JSON 400, wrong content type 415.
    EXPECT_EQ(remote_post(R"({"groq_api_key":7})").status, 422u);
    EXPECT_EQ(remote_post("{not json").status, 400u);
    EXPECT_EQ(remote_post("{}", "text/plain").status, 415u);

    // The same call from loopback goes through.
    http::Request local;
    local.method = "POST";
    local.path = "/service/chat-config";
    local.headers = {{"Content-Type", "application/json"}};
    local.peer = {"127.0.0.1", 50000};
    local.body = R"({"groq_api_key":"gsk-local"})";
    EXPECT_EQ(api.dispatch(local).status, 200u);
    EXPECT_EQ(svc.state().chat_config->read()->groq_api_key, "gsk-local");
}

TEST(ServiceRoutes, ChatConfigWriteFailureAnswers500AndKeepsTheChange) {
    TestService svc({}, endpoints(fake::closed_port_url()));
    // A directory where the file should be: the replacement cannot be renamed over it.
    fs::create_directories(svc.root() / "projects/chat_config.json");
    auto res = http_json(svc.port(), "POST", "/api/service/chat-config",
                         {{"openai_api_key", "sk-unsaved-secret"}, {"default_model", "m"}});
    // The save fails because a directory sits where the file should be.
    EXPECT_EQ(res.status, 500u);
    EXPECT_FALSE(res.body.empty());
    // The error text does not contain the key's value.
    EXPECT_EQ(res.body.find("sk-unsaved-secret"), std::string::npos) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    // The change still took effect in memory: the new model and openai_available true are
    // reported.
    EXPECT_EQ(
        http_request(svc.port(), "GET", "/api/service/chat-config").body,
        R"({"default_model":"m","default_provider":null,"groq_available":false,"openai_available":true})");
    EXPECT_TRUE(fs::is_directory(svc.root() / "projects/chat_config.json"));
}

}  // namespace
}  // namespace ekke
