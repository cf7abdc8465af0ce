// Provider settings: chat model lists, the embedding-provider switch and the chat
// configuration (keys are accepted here but never sent back).
#include "api/requests.hpp"
#include "api/routes.hpp"
#include "http/extract.hpp"
#include "services/ollama.hpp"

namespace ekke::api {

void add_service_routes(http::Router& router, ApiState state) {
    router.add("GET", "/service/models", [state](http::Request&) {
        services::Embedder embedder = *state.embedder->read();
        // Only Ollama's list is fetched; OpenAI's is fixed and needs no slot.
        Slots::Slot slot;
        if (embedder.is_ollama() && !(slot = state.model_calls->try_acquire()))
            return model_server_busy(state);
        return http::Response::json(embedder.get_chat_models());
    });

    router.add("GET", "/service/ollama-models", [state](http::Request&) {
        auto slot = state.model_calls->try_acquire();
        if (!slot) return model_server_busy(state);
        auto client = services::OllamaClient::create(state.settings->endpoints.ollama_base, "",
                                                     state.settings->outbound);
        return http::Response::json(client.get_models().value_or(std::vector<std::string>{}));
    });

    router.add("POST", "/service/configure-provider", [state](http::Request& req) {
        auto body = http::decode_body(req, decode_configure_provider);
        if (!body) return body.error();
        // Built before the store takes the lock; the swap itself is the only locked step.
        auto next =
            services::Embedder::for_provider(body->provider, body->api_key, body->embed_model,
                                             state.settings->endpoints, state.settings->outbound);
        state.store->set_embedder(std::move(next));
        return http::Response::empty(200);
    });

    router.add("GET", "/service/chat-config", [state](http::Request&) {
        services::ChatConfig config = *state.chat_config->read();
        return http::Response::json(config.status_json());
    });

    router.add("POST", "/service/chat-config", [state](http::Request& req) {
        // The body is decoded first: a malformed body gets the framework's answer even
        // from a remote caller.
        auto update = http::decode_body(req, decode_chat_config_update);
        if (!update) return update.error();
        if (!req.is_local())
            return http::Response::text(403, "chat config can only be set locally");
        // The error names the file and the system's reason, never the values written.
        auto saved = state.store->update_chat_config(*update);
        if (!saved) return failure_response(saved.error());
        return http::Response::empty(200);
    });
}

}  // namespace ekke::api
