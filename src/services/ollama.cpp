#include "services/ollama.hpp"

#include <nlohmann/json.hpp>

#include "services/json_body.hpp"
#include "util/json_decode.hpp"

namespace ekke::services {
namespace {

using nlohmann::json;

// Posts `body` and decodes the answer with `decode`, which throws jd::DecodeError.
template <class T, class F>
Result<T> exchange(const OllamaClient& c, const std::string& path, const json* body, F&& decode,
                   const ShouldAbort& should_abort = {}) {
    auto res = body ? c.http.post_json(c.base_url + path, body->dump(), {}, should_abort)
                    : c.http.get(c.base_url + path, {}, should_abort);
    if (!res) return fail(res.error());
    if (!res->success()) return fail(ollama_status_error(*res));
    auto parsed = parse_json_body(res->body);
    if (!parsed) return fail("error decoding response body: " + parsed.error());
    auto out = jd::decode([&] { return decode(*parsed); });
    if (!out) return fail("error decoding response body: " + out.error());
    return std::move(*out);
}

}  // namespace

std::string ollama_status_error(const HttpResponse& response) {
    return response.error_text("Ollama error");
}

OllamaClient OllamaClient::create(std::string base_url, std::string model, CallTimeouts timeouts) {
    return OllamaClient{std::move(base_url), std::move(model), HttpClient(timeouts)};
}

Result<std::vector<float>> OllamaClient::embed(const std::string& text,
                                               const ShouldAbort& should_abort) const {
    json body = {{"model", model}, {"prompt", text}};
    return exchange<std::vector<float>>(
        *this, "/api/embeddings", &body,
        [](const json& v) {
            const json& emb = jd::required(jd::object(v, "EmbedResponse"), "embedding");
            if (!emb.is_array()) jd::invalid_type(emb, "a sequence");
            std::vector<float> out;
            out.reserve(emb.size());
            for (const auto& x : emb) out.push_back(jd::as_f32(x));
            return out;
        },
        should_abort);
}

Result<std::string> OllamaClient::generate(const std::string& prompt,
                                           const std::string& gen_model) const {
    json body = {{"model", gen_model}, {"prompt", prompt}, {"stream", false}};
    return exchange<std::string>(*this, "/api/generate", &body, [](const json& v) {
        return jd::string_field(jd::object(v, "GenerateResponse"), "response");
    });
}

Result<std::vector<std::string>> OllamaClient::get_models() const {
    return exchange<std::vector<std::string>>(*this, "/api/tags", nullptr, [](const json& v) {
        const json& models = jd::required(jd::object(v, "TagsResponse"), "models");
        if (!models.is_array()) jd::invalid_type(models, "a sequence");
        std::vector<std::string> names;
        for (const auto& m : models)
            names.push_back(jd::string_field(jd::object(m, "ModelInfo"), "name"));
        return names;
    });
}

}  // namespace ekke::services
